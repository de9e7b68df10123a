// Draws the Litter view in the real window at the minimum window size (1040 × 640) and saves it as PNG: the
// test binary runs itself under a virtual X display with TARVO_LITTER_CAPTURE_PNG set and, in that mode
// (before main), captures and exits. Keep the picture with TARVO_KEEP_LITTER_CAPTURE=<file>.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {
namespace {

constexpr uint64_t kNow = 1'750'000'000;
constexpr uint64_t kDay = 86400;

InspectedFile inspected(const char* path, uint64_t size, uint64_t days_old, bool hidden = false) {
  return InspectedFile{kNow - days_old * kDay, fs::path(path), size, hidden, false};
}

// A report as the rules make it from a walk of a downloads folder, a backup and a browser profile.
LitterReport sample_report() {
  LitterWalk walk;
  walk.files = {inspected("/home/ana/Downloads/ubuntu-24.04-desktop-amd64.iso.part", 2'400'000'000, 40),
                inspected("/home/ana/Downloads/ubuntu-24.04-desktop-amd64.iso.crdownload", 900'000'000, 41),
                inspected("/home/ana/Downloads/Setup-Photos-3.2.exe", 84'000'000, 400),
                inspected("/home/ana/Downloads/report (1).pdf", 102'400, 300),
                inspected("/media/backup/2023/report.pdf", 2'200'000, 300),
                inspected("/home/ana/Pictures/Thumbs.db", 48'128, 900, true),
                inspected("/home/ana/Documents/~$budget.xlsx", 165, 220, true),
                inspected("/home/ana/Downloads/movie.mkv.part", 350'000'000, 2)};
  walk.profiles["/home/ana/.config/chromium"] =
      BrowserProfile{"chromium", "/home/ana/.config/chromium", 412'000'000, kNow - 3600};
  walk.empty_folders = {"/home/ana/Downloads/old-attempt"};
  walk.notes = {"/media/usb-stick does not exist; skipped"};
  walk.files_inspected = 48213;
  return litter_report_from_walk({"/home/ana", "/media/backup", "/media/usb-stick"}, walk, LitterOptions{},
                                 kNow);
}

class CaptureApp : public ui::App {
 public:
  explicit CaptureApp(fs::path out) : out_(std::move(out)) {
    state_.view = View::Litter;
    state_.roots = {"/home/ana", "/media/backup", "/media/usb-stick"};
    state_.litter_report = sample_report();
    state_.activity_log = {"litter review started: metadata only, nothing is changed"};
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, out_)) std::_Exit(4);
      ctx.request_close();
      return;
    }
    update_app(state_, ctx, input);
    if (++frames_ == 4) ctx.request_screenshot(0);
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  AppState state_;
  int frames_ = 0;
};

const int capture_mode = [] {
  const char* out = std::getenv("TARVO_LITTER_CAPTURE_PNG");
  if (!out || !*out) return 0;
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 640;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<CaptureApp>(out);
  });
  std::_Exit(ran ? 0 : 2);
}();

TEST(LitterWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  char tmpl[] = "/tmp/tarvo-litter-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path png = fs::path(tmpl) / "litter.png";
  const std::string cmd = "TARVO_LITTER_CAPTURE_PNG='" + png.string() + "' " +
                          tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
  EXPECT_EQ(image.width, 1040u);
  EXPECT_EQ(image.height, 640u);
  png_image_free(&image);
  if (const char* keep = std::getenv("TARVO_KEEP_LITTER_CAPTURE"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tarvo
