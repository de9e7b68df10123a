// Walks every view and every floating window of the real window at the minimum window size (1040 × 640) and
// saves each as PNG: the test binary runs itself under a virtual X display with TARVO_WINDOW_WALK_DIR set
// and, in that mode (before main), walks and exits. Keep the pictures with TARVO_KEEP_WINDOW_WALK=<folder>.
// Each step also checks the recorded frame for anything that still stands in for a missing piece.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {
namespace {

struct WalkStep {
  const char* name;
  std::function<void(AppState&)> show;
};

void closed(AppState& s) {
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

class WalkApp : public ui::App {
 public:
  WalkApp(fs::path out) : out_(std::move(out)), report_(out_ / "stand-ins.txt") {
    state_.roots = {"/home/anna/Documents", "/media/anna/BACKUP-2019/Documents"};
    auto result = std::make_shared<ScanResult>();
    result->roots = state_.roots;
    result->stats.total_files = 48213;
    state_.result = result;
    state_.compare_left = "/home/anna/Documents";
    state_.compare_right = "/media/anna/BACKUP-2019/Documents";
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      const auto step = std::any_cast<size_t>(shot.user_data);
      if (!ui::write_png(shot.image, out_ / (std::string("27-walk-") + walk()[step].name + ".png")))
        std::_Exit(4);
      if (step + 1 == walk().size()) {
        ctx.request_close();
        return;
      }
      step_ = step + 1;
      frames_ = 0;
    }
    if (frames_ == 0) {
      closed(state_);
      walk()[step_].show(state_);
    }
    ui::FrameRecord record;
    ui::set_recorder(&record);
    update_app(state_, ctx, input);
    ui::set_recorder(nullptr);
    for (const ui::Item& item : record) {
      if (!looks_like_stand_in(item)) continue;
      const std::string line = std::string(walk()[step_].name) + ": " + item.text;
      if (seen_.insert(line).second) report_ << line << "\n" << std::flush;
    }
    if (++frames_ == 4) ctx.request_screenshot(step_);
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  std::ofstream report_;
  std::set<std::string> seen_;
  AppState state_;
  size_t step_ = 0;
  int frames_ = 0;
};

const int walk_mode = [] {
  const char* out = std::getenv("TARVO_WINDOW_WALK_DIR");
  if (!out || !*out) return 0;
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 640;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<WalkApp>(out);
  });
  std::_Exit(ran ? 0 : 2);
}();

TEST(WindowWalk, EveryViewAndWindowDrawsItsRealPieces) {
  char tmpl[] = "/tmp/tarvo-window-walk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  const std::string cmd = "TARVO_WINDOW_WALK_DIR='" + dir.string() + "' TARVO_DATA_DIR='" + dir.string() +
                          "' SystemDrive= TARVO_DIR= " + tarvo::testing::xvfb_run_prefix() + " /proc/" +
                          std::to_string(getpid()) + "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const WalkStep& step : walk()) {
    const fs::path png = dir / (std::string("27-walk-") + step.name + ".png");
    EXPECT_TRUE(fs::exists(png)) << step.name;
    if (const char* keep = std::getenv("TARVO_KEEP_WINDOW_WALK"))
      fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
  }
  std::ifstream report(dir / "stand-ins.txt");
  std::string stand_ins((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stand_ins, "") << "pieces still stood in for";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
