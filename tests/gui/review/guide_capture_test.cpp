// Shows the "What now?" guide on each of its eight cards in the real window at the minimum window size
// (1040 × 640) and saves each as PNG: the test binary runs itself under a virtual X display with
// TARVO_GUIDE_CAPTURE_DIR set and, in that mode (before main), captures and exits. Keep the pictures with
// TARVO_KEEP_GUIDE_CAPTURE=<folder>.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

constexpr const char* kCards[] = {"folders", "scan",   "review",  "compare",
                                  "library", "drives", "runbook", "privacy"};

std::vector<fs::path> pictures(const fs::path& dir) {
  std::vector<fs::path> pngs;
  for (const char* card : kCards) pngs.push_back(dir / (std::string("27-guide-") + card + ".png"));
  return pngs;
}

class GuideShots : public testing::ShotApp {
 public:
  explicit GuideShots(const fs::path& dir) : ShotApp(pictures(dir)) {
    state_->roots = {"/home/anna/Documents", "/media/anna/BACKUP-2019/Documents"};
    auto result = std::make_shared<ScanResult>();
    result->stats.total_files = 48213;
    result->stats.exact_groups = 312;
    result->stats.near_pairs = 0;
    result->findings.resize(312);
    state_->result = result;
    state_->what_now_open = true;
    telemetry::UsageSummary summary;
    summary.events = 42;
    summary.report_lines = {"usage metrics: on", "events: 42 in 3 session(s)",
                            "from 2024-05-01 08:12 UTC to 2024-05-03 17:40 UTC", "scan_completed: 12",
                            "app_started: 9"};
    state_->usage_summary = summary;
    state_->activity_log = {
        "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off."};
  }

 protected:
  void prepare(size_t card) override { state_->guide_stage = static_cast<GuideStage>(card); }
  void draw(const ui::Context& ctx, const ui::FrameInput& input) override {
    state_->what_now_open = true;
    update_app(*state_, ctx, input);
  }
};

const int capture_mode =
    testing::window_mode("TARVO_GUIDE_CAPTURE_DIR", testing::minimum_window(),
                         [](const char* dir) { return std::make_unique<GuideShots>(dir); });

TEST(GuideWindowCapture, EachCardInTheRealWindowAtMinimumSize) {
  testing::TempDir tmp;
  const int status = testing::rerun_under_xvfb(
      {{"TARVO_GUIDE_CAPTURE_DIR", tmp.path().string()}, {"TARVO_DATA_DIR", tmp.path().string()}});
  ASSERT_EQ(testing::exit_code(status), 0);
  for (const fs::path& png : pictures(tmp.path())) {
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << png.filename();
    EXPECT_EQ(size->width, 1040u) << png.filename();
    EXPECT_EQ(size->height, 640u) << png.filename();
  }
  testing::keep_pictures("TARVO_KEEP_GUIDE_CAPTURE", pictures(tmp.path()));
}

}  // namespace
}  // namespace tarvo
