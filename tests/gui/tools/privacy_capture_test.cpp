// Draws the Privacy card with a usage report in the real window at the minimum window size (1040 × 640) and
// saves it as PNG: the test binary runs itself under a virtual X display with TARVO_PRIVACY_CAPTURE_PNG set
// and, in that mode (before main), captures and exits. Keep the picture with
// TARVO_KEEP_PRIVACY_CAPTURE=<file>.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/tools/privacy_card.hpp"

namespace tarvo {
namespace {

constexpr float kCardWidth = 620.0f;

class CaptureApp : public ui::App {
 public:
  explicit CaptureApp(fs::path out) : out_(std::move(out)) {
    state_.usage_opt_in = true;
    telemetry::UsageSummary summary;
    summary.events = 1234;
    summary.report_lines = {
        "usage metrics  ON (opt-in) - stored only on this machine",
        "events  1,234 in 17 session(s), 2024-03-02 08:15:00 UTC to 2024-05-30 19:42:11 UTC",
        "by event  scan_completed 610, app_started 402, compare_completed 120, copy_applied 60, "
        "runbook_completed 30, feedback_saved 12",
        "bad lines  3 skipped (not JSON, or the wrong schema)",
        "files  /home/user/.local/share/Tarvo/usage.jsonl and /home/user/.local/share/Tarvo/usage.1.jsonl"};
    state_.usage_summary = summary;
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, out_)) std::_Exit(4);
      ctx.request_close();
      return;
    }
    // A floating window of the guide's width, as the card is shown in the guide.
    ui::begin_main_window();
    ui::end_main_window();
    ui::begin_modal("privacy-capture");
    ui::fix_content_width(kCardWidth);
    draw_privacy_card(state_, ctx);
    ui::end_modal();
    if (++frames_ == 4) ctx.request_screenshot(0);
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  AppState state_;
  int frames_ = 0;
};

const int capture_mode = [] {
  const char* out = std::getenv("TARVO_PRIVACY_CAPTURE_PNG");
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

TEST(PrivacyWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  char tmpl[] = "/tmp/tarvo-privacy-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path png = fs::path(tmpl) / "privacy.png";
  const std::string cmd = "TARVO_PRIVACY_CAPTURE_PNG='" + png.string() + "' " +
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
  if (const char* keep = std::getenv("TARVO_KEEP_PRIVACY_CAPTURE"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tarvo
