// Draws the Privacy card with a usage report in the real window at the minimum window size (1040 × 640) and
// saves it as PNG: the test binary runs itself under a virtual X display with TARVO_PRIVACY_CAPTURE_PNG set
// and, in that mode (before main), captures and exits. Keep the picture with
// TARVO_KEEP_PRIVACY_CAPTURE=<file>.
#include <gtest/gtest.h>

#include "../../support/window_run.hpp"
#include "gui/tools/privacy_card.hpp"

namespace tarvo {
namespace {

constexpr float kCardWidth = 620.0f;

class PrivacyShot : public testing::ShotApp {
 public:
  explicit PrivacyShot(fs::path out) : ShotApp({std::move(out)}) {
    state_->usage_opt_in = true;
    telemetry::UsageSummary summary;
    summary.events = 1234;
    summary.report_lines = {
        "usage metrics  ON (opt-in) - stored only on this machine",
        "events  1,234 in 17 session(s), 2024-03-02 08:15:00 UTC to 2024-05-30 19:42:11 UTC",
        "by event  scan_completed 610, app_started 402, compare_completed 120, copy_applied 60, "
        "runbook_completed 30, feedback_saved 12",
        "bad lines  3 skipped (not JSON, or the wrong schema)",
        "files  /home/user/.local/share/Tarvo/usage.jsonl and /home/user/.local/share/Tarvo/usage.1.jsonl"};
    state_->usage_summary = summary;
  }

 protected:
  // A floating window of the guide's width, as the card is shown in the guide.
  void draw(const ui::Context& ctx, const ui::FrameInput&) override {
    ui::begin_main_window();
    ui::end_main_window();
    ui::begin_modal("privacy-capture");
    ui::fix_content_width(kCardWidth);
    draw_privacy_card(*state_, ctx);
    ui::end_modal();
  }
};

const int capture_mode =
    testing::window_mode("TARVO_PRIVACY_CAPTURE_PNG", testing::minimum_window(),
                         [](const char* out) { return std::make_unique<PrivacyShot>(out); });

TEST(PrivacyWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  testing::TempDir tmp;
  const fs::path png = tmp / "privacy.png";
  ASSERT_EQ(testing::exit_code(testing::rerun_under_xvfb({{"TARVO_PRIVACY_CAPTURE_PNG", png.string()}})), 0);
  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1040u);
  EXPECT_EQ(size->height, 640u);
  testing::keep_picture("TARVO_KEEP_PRIVACY_CAPTURE", png);
}

}  // namespace
}  // namespace tarvo
