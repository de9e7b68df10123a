// Shows the "What now?" guide on each of its eight cards in the real window at the minimum window size
// (1040 × 640) and saves each as PNG: the test binary runs itself under a virtual X display with
// TARVO_GUIDE_CAPTURE_DIR set and, in that mode (before main), captures and exits. Keep the pictures with
// TARVO_KEEP_GUIDE_CAPTURE=<folder>.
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

constexpr const char* kCards[] = {"folders", "scan",   "review",  "compare",
                                  "library", "drives", "runbook", "privacy"};

class CaptureApp : public ui::App {
 public:
  explicit CaptureApp(fs::path out) : out_(std::move(out)) {
    state_.roots = {"/home/anna/Documents", "/media/anna/BACKUP-2019/Documents"};
    auto result = std::make_shared<ScanResult>();
    result->stats.total_files = 48213;
    result->stats.exact_groups = 312;
    result->stats.near_pairs = 0;
    result->findings.resize(312);
    state_.result = result;
    state_.what_now_open = true;
    telemetry::UsageSummary summary;
    summary.events = 42;
    summary.report_lines = {"usage metrics: on", "events: 42 in 3 session(s)",
                            "from 2024-05-01 08:12 UTC to 2024-05-03 17:40 UTC", "scan_completed: 12",
                            "app_started: 9"};
    state_.usage_summary = summary;
    state_.activity_log = {
        "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off."};
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      const auto card = std::any_cast<size_t>(shot.user_data);
      if (!ui::write_png(shot.image, out_ / (std::string("27-guide-") + kCards[card] + ".png")))
        std::_Exit(4);
      if (card + 1 == std::size(kCards)) {
        ctx.request_close();
        return;
      }
      state_.guide_stage = static_cast<GuideStage>(card + 1);
      frames_ = 0;
    }
    state_.what_now_open = true;
    update_app(state_, ctx, input);
    if (++frames_ == 4) ctx.request_screenshot(static_cast<size_t>(state_.guide_stage));
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  AppState state_;
  int frames_ = 0;
};

const int capture_mode = [] {
  const char* out = std::getenv("TARVO_GUIDE_CAPTURE_DIR");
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

TEST(GuideWindowCapture, EachCardInTheRealWindowAtMinimumSize) {
  char tmpl[] = "/tmp/tarvo-guide-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  const std::string cmd = "TARVO_GUIDE_CAPTURE_DIR='" + dir.string() + "' TARVO_DATA_DIR='" + dir.string() +
                          "' " + tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const char* card : kCards) {
    const fs::path png = dir / (std::string("27-guide-") + card + ".png");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << card;
    EXPECT_EQ(image.width, 1040u) << card;
    EXPECT_EQ(image.height, 640u) << card;
    png_image_free(&image);
    if (const char* keep = std::getenv("TARVO_KEEP_GUIDE_CAPTURE"))
      fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
