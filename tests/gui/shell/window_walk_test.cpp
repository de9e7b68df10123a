// Walks every view and every floating window of the real window at the minimum window size (1040 × 640) and
// saves each as PNG: the test binary runs itself under a virtual X display with TARVO_WINDOW_WALK_DIR set
// and, in that mode (before main), walks and exits. Keep the pictures with TARVO_KEEP_WINDOW_WALK=<folder>.
// Each step also checks the recorded frame for anything that still stands in for a missing piece.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

struct WalkStep {
  const char* name;
  std::function<void(AppState&)> show;
};

void close_floating_windows(AppState& s) {
  s.what_now_open = false;
  s.runbook_report_open = false;
  s.feedback_open = false;
  s.pending.reset();
}

const std::vector<WalkStep>& walk() {
  static const std::vector<WalkStep> steps = {
      {"duplicates", [](AppState& s) { s.view = View::Duplicates; }},
      {"compare", [](AppState& s) { s.view = View::Compare; }},
      {"library", [](AppState& s) { s.view = View::Library; }},
      {"litter", [](AppState& s) { s.view = View::Litter; }},
      {"drives", [](AppState& s) { s.view = View::Drives; }},
      {"guide-runbook",
       [](AppState& s) {
         s.view = View::Duplicates;
         s.what_now_open = true;
         s.guide_stage = GuideStage::Runbook;
       }},
      {"guide-privacy",
       [](AppState& s) {
         s.what_now_open = true;
         s.guide_stage = GuideStage::Privacy;
       }},
      {"runbook-report",
       [](AppState& s) {
         s.runbook_report = std::make_shared<const RunbookReport>();
         s.runbook_report_open = true;
       }},
      {"confirm", [](AppState& s) { s.pending = RemoveAllGroups{RemovalMode::Recycle}; }},
      {"feedback", [](AppState& s) { s.feedback_open = true; }},
  };
  return steps;
}

// Texts that only a stand-in draws: a bracketed name where a piece belongs.
bool looks_like_stand_in(const ui::Item& item) {
  return item.text.size() > 2 && item.text.front() == '[' && item.text.back() == ']';
}

std::vector<fs::path> pictures(const fs::path& dir) {
  std::vector<fs::path> pngs;
  for (const WalkStep& step : walk()) pngs.push_back(dir / (std::string("27-walk-") + step.name + ".png"));
  return pngs;
}

class WalkApp : public testing::ShotApp {
 public:
  explicit WalkApp(const fs::path& dir) : ShotApp(pictures(dir)), report_(dir / "stand-ins.txt") {
    state_->roots = {"/home/anna/Documents", "/media/anna/BACKUP-2019/Documents"};
    auto result = std::make_shared<ScanResult>();
    result->roots = state_->roots;
    result->stats.total_files = 48213;
    state_->result = result;
    state_->compare_left = "/home/anna/Documents";
    state_->compare_right = "/media/anna/BACKUP-2019/Documents";
  }

 protected:
  void prepare(size_t step) override {
    step_ = step;
    close_floating_windows(*state_);
    walk()[step].show(*state_);
  }

  void draw(const ui::Context& ctx, const ui::FrameInput& input) override {
    ui::FrameRecord record;
    ui::set_recorder(&record);
    update_app(*state_, ctx, input);
    ui::set_recorder(nullptr);
    for (const ui::Item& item : record) {
      if (!looks_like_stand_in(item)) continue;
      const std::string line = std::string(walk()[step_].name) + ": " + item.text;
      if (seen_.insert(line).second) report_ << line << "\n" << std::flush;
    }
  }

 private:
  std::ofstream report_;
  std::set<std::string> seen_;
  size_t step_ = 0;
};

const int walk_mode = testing::window_mode("TARVO_WINDOW_WALK_DIR", testing::minimum_window(),
                                           [](const char* dir) { return std::make_unique<WalkApp>(dir); });

TEST(WindowWalk, EveryViewAndWindowDrawsItsRealPieces) {
  testing::TempDir tmp;
  const int status = testing::rerun_under_xvfb({{"TARVO_WINDOW_WALK_DIR", tmp.path().string()},
                                                {"TARVO_DATA_DIR", tmp.path().string()},
                                                {"SystemDrive", ""},
                                                {"TARVO_DIR", ""}});
  ASSERT_EQ(testing::exit_code(status), 0);
  for (const fs::path& png : pictures(tmp.path())) EXPECT_TRUE(fs::exists(png)) << png.filename();
  testing::keep_pictures("TARVO_KEEP_WINDOW_WALK", pictures(tmp.path()));
  EXPECT_EQ(testing::read_all(tmp / "stand-ins.txt"), "") << "pieces still stood in for";
}

}  // namespace
}  // namespace tarvo
