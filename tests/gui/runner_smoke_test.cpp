// Opens the real window under a virtual X display: the test binary runs itself under xvfb-run with
// TARVO_RUNNER_SELFTEST_PNG set, and in that mode (before main) draws a small demo screen through the runner,
// takes a screenshot, writes it as PNG and exits.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "../support/fs_fixture.hpp"
#include "../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Each update draws the same demo screen: a header row, a tinted notice frame and a modal laid
// over it. The eighth update asks for a screenshot, and a later update receives it in its input,
// writes it as PNG and asks the window to close. The exit codes tell the parent test what went
// wrong: 4 if the PNG cannot be written, 3 if 600 frames pass without a screenshot.
class DemoApp : public ui::App {
 public:
  explicit DemoApp(fs::path out) : out_(std::move(out)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    // The loop neither returns nor skips drawing after request_close, so the frame that delivers
    // the screenshot is still drawn in full.
    for (const ui::Screenshot& shot : input.screenshots) {
      auto written = ui::write_png(shot.image, out_);
      // std::_Exit ends the child at once with its own code and skips static destructors and
      // atexit handlers, so a write failure cannot look like success.
      if (!written) {
        std::fprintf(stderr, "%s\n", written.error().chain().c_str());
        std::_Exit(4);
      }
      ctx.request_close();
    }
    ui::begin_main_window();
    ui::begin_row();
    ui::label("TARVO", {.size = 17, .color = ui::colors::blue, .strong = true});
    ui::label("duplicates  +  merges", {.size = 11, .color = ui::colors::grey});
    ui::selectable("Duplicates", true);
    ui::selectable("Compare", false);
    ui::button("What now?", {.fill = ui::colors::guide_fill, .strong = true});
    ui::button("Scanning...", {.enabled = false, .fill = ui::colors::dark_fill});
    ui::progress_bar(0, "hashing", {.width = 210, .animate = true});
    ui::spinner(13);
    ui::end_row();
    ui::separator();
    ui::begin_frame({.margin = {.left = 10, .right = 10, .top = 7, .bottom = 7},
                     .fill = ui::Color{60, 50, 20},
                     .radius = 4});
    ui::begin_row({.wrap = true});
    ui::label("DRY RUN IS ON — no duplicate is removed and no merge is written.",
              {.color = ui::colors::yellow, .strong = true});
    // The mono label mixes accented Latin, Greek, Cyrillic, arrows, ellipsis and the UTF-8 bytes
    // of U+FFFD, so the capture draws non-ASCII glyphs in the mono face.
    ui::label("Ünïcödé · Ελληνικά · кириллица → • … \xEF\xBF\xBD", {.mono = true});
    ui::end_row();
    ui::end_frame();
    ui::label("NEEDS A DECISION", {.size = 10.5, .color = ui::colors::grey, .strong = true});
    ui::end_main_window();
    // The modal opens after end_main_window, so it and its backdrop are drawn over the main
    // screen.
    ui::begin_modal("tarvo-what-now", {.backdrop_alpha = 170,
                                       .frame = ui::FrameStyle{.margin = ui::Margin::all(16),
                                                               .fill = ui::colors::window_fill,
                                                               .stroke = ui::colors::rule,
                                                               .stroke_width = 1}});
    ui::fix_content_width(620);
    ui::begin_row();
    ui::label("WHAT NOW?", {.size = 18, .color = ui::colors::blue, .strong = true});
    // Reserving the width of the same "Close" label pushes that button flush to the row's right
    // edge.
    ui::align_right(ui::button_width("Close"));
    ui::button("Close");
    ui::end_row();
    ui::label(
        "Start at any stage. These are several doors into the same app, not a checklist you have to "
        "finish in order.",
        {.size = 12, .color = ui::colors::grey});
    ui::separator();
    ui::begin_frame({.margin = ui::Margin::symmetric(9, 7), .fill = ui::colors::dark_fill, .radius = 4});
    ui::label(
        "near-duplicates is ON: every eligible file is read. On a whole drive this can take hours — "
        "Cancel and scan a subfolder, or turn it off.",
        {.size = 10.5, .color = ui::colors::orange});
    ui::end_frame();
    ui::end_modal();
    // frame_ equals 8 only once, so exactly one screenshot is requested, after seven frames in
    // which the layout can settle.
    if (++frame_ == 8) ctx.request_screenshot(std::string("demo"));
    // This code differs from 2 (no window) and 4 (write failed), so the parent can tell why the
    // child stopped.
    if (frame_ > 600) std::_Exit(3);  // no screenshot arrived
  }

 private:
  fs::path out_;
  int frame_ = 0;
};

// The self-test mode, run before main when the variable is set.
const int selftest = [] {
  // This initializer runs during static initialization, before gtest's main. With the variable
  // unset or empty it yields 0 and the tests run as usual. Once it is set, it never returns: it
  // exits with 2 if no window opens, otherwise with 0 or 5 depending on whether the PNG exists.
  const char* out = std::getenv("TARVO_RUNNER_SELFTEST_PNG");
  if (!out || !*out) return 0;
  const fs::path path = out;
  // The factory captures path by reference. That is sound because path lives in this lambda until
  // _Exit, which comes after run_window returns.
  auto ran = runner::run_window({}, [&](const ui::Context&) { return std::make_unique<DemoApp>(path); });
  if (!ran) {
    std::fprintf(stderr, "could not open a window: %s\n", ran.error().chain().c_str());
    std::_Exit(2);
  }
  std::_Exit(fs::exists(path) ? 0 : 5);
}();

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Uses libpng's simplified API. The format is set to RGBA before PNG_IMAGE_SIZE, so the buffer is
// width×height×4 bytes; a row stride of 0 means packed rows. Any failure returns a Decoded with
// zero size and no pixels.
Decoded read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

TEST(RunnerSmoke, OpensTheWindowAndTakesAScreenshot) {
  const tarvo::testing::TempDir dir;
  const fs::path png = dir / "window.png";
  // Reruns this same binary through /proc/<pid>/exe under the xvfb prefix, with the variable set
  // only for that child, so the self-test initializer takes over there. The path is single-quoted
  // for the shell, and stderr is merged into stdout.
  const std::string cmd = "TARVO_RUNNER_SELFTEST_PNG='" + png.string() + "' " +
                          tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  // WIFEXITED is checked first, so a child killed by a signal is not misread as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const Decoded img = read_png(png);
  EXPECT_EQ(img.width, 1320);
  EXPECT_EQ(img.height, 860);
  ASSERT_EQ(img.rgba.size(), size_t(1320) * 860 * 4);
  // Not blank: many colours, including the light text of the modal, and every pixel opaque.
  std::set<uint32_t> colours;
  bool light_text = false;
  // Each pixel's RGB is packed into one 24-bit key to count distinct colours. ASSERT stops the
  // test at the first pixel that is not opaque.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    colours.insert(uint32_t(img.rgba[i]) << 16 | uint32_t(img.rgba[i + 1]) << 8 | img.rgba[i + 2]);
    light_text = light_text || (img.rgba[i] > 200 && img.rgba[i + 1] > 200 && img.rgba[i + 2] > 200);
    ASSERT_EQ(img.rgba[i + 3], 255);
  }
  // More than 50 distinct colours rules out a blank or single-fill capture.
  EXPECT_GT(colours.size(), 50u);
  EXPECT_TRUE(light_text);
  if (std::getenv("TARVO_KEEP_SCREENSHOT")) {
    fs::copy_file(png, std::getenv("TARVO_KEEP_SCREENSHOT"), fs::copy_options::overwrite_existing);
  }
}

// Clears both display variables so run_window must fail. It must fail before it ever calls the
// factory, which is why created stays false.
TEST(RunnerSmoke, NoDisplayIsAnErrorBeforeAnyFrame) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_wayland = wayland ? wayland : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  bool created = false;
  auto ran = runner::run_window({}, [&](const ui::Context&) -> std::unique_ptr<ui::App> {
    created = true;
    return nullptr;
  });
  // The variables are restored before any assertion can end the test, so later tests see the
  // original environment. A variable that was unset before stays unset.
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  if (wayland) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
  ASSERT_FALSE(ran.has_value());
  EXPECT_FALSE(ran.error().message().empty());
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace tarvo
