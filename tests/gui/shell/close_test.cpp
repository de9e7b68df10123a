// Closing the window while jobs still run: nothing a job reads may be destroyed under it. The close sets the
// cancel flag of every job that has one and waits for every job that writes to end before the state goes; a
// job that only reads or asks the system is given a grace and then left, for the process to end under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/job_group.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;
using testing::wait_until;

// Blocks until the close sets `progress`'s cancel flag, as a scan of a large tree stops at its next file
// boundary; gives up after a minute so a close that never cancels fails the test instead of hanging it.
bool wait_for_cancel(const ScanProgress& progress) {
  return wait_until([&] { return progress.cancelled(); }, std::chrono::minutes(1));
}

TEST(WindowCloseTest, StopsAScanWaitsForItAndLeavesAVolumeListingThatDoesNotEnd) {
  ShellEnv env;
  std::atomic<bool> closed{false};
  std::atomic<bool> scan_saw_cancel{false};
  std::atomic<bool> closed_during_scan{false};
  std::atomic<bool> listing_started{false};
  std::atomic<bool> closed_during_listing{false};
  std::promise<void> open_listing;
  std::shared_future<void> listing_may_end = open_listing.get_future().share();
  ScanEnginesOverride scan_engines(
      [&](const ScanOptions&, ScanProgress& progress) -> Result<ScanResult> {
        scan_saw_cancel = wait_for_cancel(progress);
        closed_during_scan = closed.load();
        return fail("scan cancelled — partial results discarded");
      },
      nullptr);
  DriveEnginesOverride drive_engines(
      nullptr,
      [](char letter, bool) -> std::expected<EjectReport, std::string> {
        return EjectReport{{"drive letter E: gone"}, letter, true};
      },
      [&] {
        // The volume list read after the eject, held as a hung network drive would hold it.
        listing_started = true;
        listing_may_end.wait();
        closed_during_listing = closed.load();
        return std::vector<platform::VolumeInfo>{};
      });

  ui::Harness h;
  auto app = std::make_unique<ShellApp>(std::make_unique<AppState>());
  AppState& s = app->state();
  s.jobs.set_close_grace(std::chrono::milliseconds(0));
  h.set_app(*app);
  s.roots = {env.dir()};
  start_scan(s, h.context());
  start_eject(s, 'E', h.context());
  ASSERT_TRUE(wait_until([&] {
    h.frame();  // takes the eject's outcome in, which starts the volume listing
    return listing_started.load();
  }));
  ASSERT_TRUE(s.scan_progress);
  const ScanProgressPtr scan = s.scan_progress;
  const size_t left_before = left_job_threads();

  // The scan is asked to stop and waited for; the listing, which writes nothing and has no cancel point, is
  // left once the grace is over.
  app.reset();
  closed = true;
  EXPECT_TRUE(scan->cancelled());
  EXPECT_TRUE(scan_saw_cancel.load());
  EXPECT_FALSE(closed_during_scan.load());
  EXPECT_EQ(left_job_threads(), left_before + 1);
  open_listing.set_value();
  EXPECT_TRUE(wait_until([&] { return left_job_threads() == left_before; }));
  EXPECT_TRUE(closed_during_listing.load());
}

// A feedback still waiting for its screenshot when the window closes is saved, without the picture that never
// came, rather than lost.
TEST(WindowCloseTest, FeedbackAwaitingItsScreenshotIsSavedWithoutItAtTheClose) {
  ShellEnv env;
  ui::Harness h;
  auto app = std::make_unique<ShellApp>(std::make_unique<AppState>());
  AppState& s = app->state();
  h.set_app(*app);
  s.feedback_message = "sent just before closing";
  s.feedback_screenshot = true;
  submit_feedback(s, h.context());
  ASSERT_TRUE(s.pending_feedback);
  const FeedbackSlot slot = s.feedback_slot;
  app->closed({});
  app.reset();
  std::optional<JobResult<FeedbackOutcome>> saved = take_feedback(*slot);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(*saved) << saved->error();
  const FeedbackOutcome& outcome = **saved;
  EXPECT_EQ(outcome.folder.parent_path(), env.data() / "feedback");
  EXPECT_FALSE(outcome.screenshot_path);
  EXPECT_NE(testing::read_all(outcome.report_path).find("screenshot was requested but no frame was captured"),
            std::string::npos);
  EXPECT_TRUE(env.logged("feedback: window closed before the screenshot; saving without it"));
  EXPECT_TRUE(env.logged("feedback: saved at the window's close dir=" + path_text(outcome.folder) +
                         " screenshot=no"));
}

// A job that writes is waited for to its end however short the grace.
TEST(JobGroupTest, AJobThatWritesIsWaitedForWhateverTheGrace) {
  JobGroup group;
  group.set_close_grace(std::chrono::milliseconds(0));
  std::promise<void> open;
  std::shared_future<void> may_end = open.get_future().share();
  std::atomic<bool> writer_done{false};
  std::atomic<bool> writer_started{false};
  ASSERT_TRUE(group.start([&] {
    writer_started = true;
    may_end.wait();
    writer_done = true;
  }));
  ASSERT_TRUE(wait_until([&] { return writer_started.load(); }));
  std::thread opener([&] {
    // Opened only once the close is under way, so the close cannot have found the writer ended already.
    wait_until([&] { return !group.starter().start([] {}); });
    open.set_value();
  });
  const size_t left = group.close();
  opener.join();
  EXPECT_TRUE(writer_done.load());
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(group.running(), 0u);
}

TEST(JobGroupTest, CloseRefusesLaterStartsAndSetsTheFlagsOfRunningJobs) {
  JobGroup group;
  auto progress = std::make_shared<ScanProgress>();
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(
      group.start([progress, &stopped] { stopped = wait_for_cancel(*progress); }, cancel_flag_of(progress)));
  ASSERT_TRUE(group.start([] {}));  // a job without a cancel flag
  group.close();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(group.running(), 0u);
  // What the job held is released before the close returns.
  EXPECT_EQ(progress.use_count(), 1);
  bool ran = false;
  EXPECT_FALSE(group.starter().start([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvo
