// Closing the window while jobs still run: nothing a job reads may be destroyed under it. The close sets the
// cancel flag of every job that has one and waits for every job thread to end before the state goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "gui/shell/drive_jobs.hpp"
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

TEST(WindowCloseTest, StopsAScanAndWaitsForAnEjectsVolumeListing) {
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
        // The volume list read after the eject, held where the drive table is being read.
        listing_started = true;
        listing_may_end.wait();
        closed_during_listing = closed.load();
        return std::vector<platform::VolumeInfo>{};
      });

  ui::Harness h;
  auto app = std::make_unique<ShellApp>(std::make_unique<AppState>());
  AppState& s = app->state();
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

  std::thread close([&] {
    app.reset();
    closed = true;
  });
  // The scan is asked to stop; the listing, which has no cancel point, is waited for.
  EXPECT_TRUE(wait_until([&] { return scan->cancelled(); }));
  EXPECT_FALSE(closed.load());
  open_listing.set_value();
  close.join();
  EXPECT_TRUE(scan_saw_cancel.load());
  EXPECT_FALSE(closed_during_scan.load());
  EXPECT_FALSE(closed_during_listing.load());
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
