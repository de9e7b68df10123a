// Closing the real window: a copy in the middle of a big file stops between two reads and removes its
// temporary file, also when the close is the system's request that the program end, and a feedback whose
// screenshot was asked for in the window's last frame is saved with it. The test binary runs itself under a
// virtual X display; the child drives the window and closes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../support/signals.hpp"
#include "../../support/window_run.hpp"
#include "custody/custody.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/job_runner.hpp"
#include "gui/shell/launch.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

constexpr const char* kRunVar = "TARVO_CLOSE_WINDOW_RUN";
constexpr const char* kDirVar = "TARVO_CLOSE_WINDOW_DIR";
constexpr uint64_t kBigFile = 64ull << 20;  // 64 pieces of the copy's 1 MiB reads

// The copy's progress record, and whether the copy has written its first piece.
std::atomic<ScanProgress*> g_copy_progress{nullptr};
std::atomic<bool> g_copy_under_way{false};

// Drives the window: starts the work of `mode` in its first frame and asks the window to close once the work
// is where the close must find it.
class CloseDriver final : public ui::App {
 public:
  CloseDriver(std::unique_ptr<ShellApp> inner, std::string mode, fs::path dir)
      : inner_(std::move(inner)), mode_(std::move(mode)), dir_(std::move(dir)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    inner_->update(ctx, input);
    AppState& s = inner_->state();
    if (frames_++ == 0) {
      if (mode_ == "copy" || mode_ == "copy-sigterm") start_copy(s, ctx);
      if (mode_ == "feedback") {
        s.feedback_message = "the window closed right after Send";
        s.feedback_screenshot = true;
        submit_feedback(s, ctx);  // the picture is taken after this frame: the window never draws another
        ctx.request_close();
        return;
      }
    }
    // Under way: close now. Ended without getting there (a failure before the first piece): close too, and
    // the parent finds no mark of the copy having been under way.
    if (mode_ == "copy" && (g_copy_under_way.load() || !s.copy_job)) {
      ctx.request_close();
      return;
    }
    // Under way: the system asks the program to end, and the window must close as at its close button.
    if (mode_ == "copy-sigterm" && (g_copy_under_way.load() || !s.copy_job)) {
      // A close that never comes ends the run after many frames (counted, not timed, so a loaded machine
      // only makes them slower).
      if (frames_since_signal_ < 0) {
        frames_since_signal_ = 0;
        ::kill(::getpid(), SIGTERM);
      } else if (++frames_since_signal_ > 3000) {
        testing::write_file(dir_ / "signal-not-taken", "");
        ctx.request_close();
        return;
      }
    }
    ctx.request_repaint_after(std::chrono::milliseconds(10));
  }
  void closed(const ui::FrameInput& leftover) override { inner_->closed(leftover); }

 private:
  void start_copy(AppState& s, const ui::Context& ctx) {
    auto plan = std::make_shared<CopyPlan>();
    plan->left_root = dir_ / "a";
    plan->right_root = dir_ / "b";
    plan->items.push_back(
        {"big.bin", dir_ / "a" / "big.bin", dir_ / "b" / "big.bin", kBigFile, FileSide::Right});
    plan->bytes = kBigFile;
    auto progress = std::make_shared<ScanProgress>();
    g_copy_progress = progress.get();
    auto [sender, receiver] = make_job_channel<JobResult<CopyRunResult>>();
    const bool started = start_job_thread(
        s, "copy",
        [sender = std::move(sender), plan, progress, ctx]() mutable {
          run_copy_missing_job(std::move(sender), plan, std::nullopt, std::move(progress), std::move(ctx));
        },
        cancel_flag_of(progress));
    if (!started) std::_Exit(5);
    s.copy_direction = static_cast<uint8_t>(CopyDirection::ToRight);
    s.copy_job.emplace();
    s.copy_job->receiver = std::move(receiver);
    s.copy_job->progress = std::move(progress);
  }

  std::unique_ptr<ShellApp> inner_;
  std::string mode_;
  fs::path dir_;
  int frames_ = 0;
  int frames_since_signal_ = -1;
};

// After the first piece the copy waits here until the close has asked it to stop (at most a minute), so the
// close always finds it in the middle of the file however the machine is loaded.
void hold_copy_until_cancelled(size_t) {
  if (g_copy_under_way.exchange(true)) return;
  testing::write_file(fs::path(std::getenv(kDirVar)) / "copy-under-way", "");
  ScanProgress* progress = g_copy_progress.load();
  testing::wait_until([&] { return progress && progress->cancelled(); }, std::chrono::minutes(1));
}

const int window_run = testing::window_mode(kRunVar, {}, [](const char* mode) {
  static CopyHooksGuard hooks(CopyHooks{.between_reads = hold_copy_until_cancelled});
  static telemetry::LogPathOverride log(fs::path(std::getenv(kDirVar)) / "tarvo.log");
  const fs::path dir = std::getenv(kDirVar);
  // The window keeps a signal that was ignored when it began ignored, and whoever started the tests may have
  // left SIGTERM so (a shell's `trap '' TERM`, nohup): the run that is sent it takes it by default.
  if (std::string_view(mode) == "copy-sigterm") {
    static const testing::DefaultSignals by_default({SIGTERM});
  }
  return std::make_unique<CloseDriver>(create_shell_app(LaunchOptions{}), mode, dir);
});

struct WindowRun {
  testing::TempDir tmp;
  std::string output;
  int status = 0;
  void run(const std::string& mode) {
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "xdg");
    status = testing::rerun_under_xvfb({{kRunVar, mode},
                                        {kDirVar, tmp.path().string()},
                                        {"TARVO_DATA_DIR", (tmp / "data").string()},
                                        {"LOCALAPPDATA", (tmp / "data").string()},
                                        {"XDG_DATA_HOME", (tmp / "xdg").string()},
                                        {"HOME", tmp.path().string()}},
                                       tmp / "out.txt", tmp.path());
    output = testing::read_all(tmp / "out.txt");
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A copy of a big file is under way when the window is closed in `mode`; returns the log.
std::string close_during_a_copy(WindowRun& run, const std::string& mode) {
  testing::write_file(run.tmp / "a" / "big.bin", std::string(kBigFile, 'c'));
  fs::create_directories(run.tmp / "b");
  run.run(mode);
  EXPECT_EQ(testing::exit_code(run.status), 0) << run.output;
  EXPECT_TRUE(fs::exists(run.tmp / "copy-under-way")) << run.output;
  // Neither the copy (it stopped part-way) nor its temporary file; at most the undo journal's folder.
  for (const std::string& name : names_in(run.tmp / "b")) EXPECT_EQ(name, ".tarvo") << run.output;
  // The log says that the close stopped it, in which file, and that the temporary file went.
  const std::string log = testing::read_all(run.tmp / "tarvo.log");
  EXPECT_NE(log.find("copy: stopped by the window's close direction=to-right copied=0 stopped_in=" +
                     path_text(run.tmp / "b" / "big.bin") + " (its temporary file was removed)"),
            std::string::npos)
      << log;
  return log;
}

TEST(CloseWindowTest, ACopyInTheMiddleOfAFileStopsAndLeavesNoTemporaryFile) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  close_during_a_copy(run, "copy");
}

// SIGTERM (a kill, the session's end) closes the window as its close does: the copy stops between two reads,
// its temporary file goes, and the process ends with 0 after saying why it closed.
TEST(CloseWindowTest, SigtermClosesTheWindowAsItsCloseDoes) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  const std::string log = close_during_a_copy(run, "copy-sigterm");
  EXPECT_FALSE(fs::exists(run.tmp / "signal-not-taken")) << run.output;
  EXPECT_NE(
      log.find("window: the system asked the program to end (SIGTERM); closing as at the window's close"),
      std::string::npos)
      << log;
}

TEST(CloseWindowTest, FeedbackSentInTheLastFrameIsSavedWithItsScreenshot) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run.run("feedback");
  ASSERT_EQ(testing::exit_code(run.status), 0) << run.output;
  const fs::path feedback = run.tmp / "data" / "feedback";
  ASSERT_TRUE(fs::is_directory(feedback)) << run.output;
  const std::vector<std::string> bundles = names_in(feedback);
  ASSERT_EQ(bundles.size(), 1u);
  const fs::path bundle = feedback / bundles[0];
  EXPECT_TRUE(fs::is_regular_file(bundle / "screenshot.png"));
  EXPECT_NE(testing::read_all(bundle / "report.json").find("the window closed right after Send"),
            std::string::npos);
  const std::string log = testing::read_all(run.tmp / "tarvo.log");
  EXPECT_NE(log.find("feedback: saved at the window's close dir=" + path_text(bundle) + " screenshot=yes"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarvo
