// The scan, near-duplicate and checkpoint jobs run through real frames: launch, progress, intake, follow-up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gui/shell/frame.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "shell_env.hpp"
#include "snapshot/snapshot.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ShellEnv;

// Lists the .json files directly under data/snapshots. The error_code overload makes a missing
// folder give an empty list instead of throwing.
std::vector<fs::path> checkpoints(const fs::path& data) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "snapshots", ec))
    if (entry.path().extension() == ".json") found.push_back(entry.path());
  return found;
}

// Returns true as soon as one finding is not of the Exact kind; the tests use it to tell a
// near-phase result apart from an exact-only one.
bool has_near_finding(const ScanResult& result) {
  for (const Finding& f : result.findings)
    if (f.kind != FindingKind::Exact) return true;
  return false;
}

// Holds an AppState together with a harness whose every frame runs update_app on that state, so a
// job started on the state is taken in by pumping frames. The update lambda captures this, so a
// Frames must stay where it was built.
struct Frames {
  AppState state;
  ui::Harness h;
  Frames() {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
  // The scan outcome counts as taken in once both the receiving channel and the progress handle
  // are cleared; this is false if that never happens within the patience limit.
  bool scan_taken_in() {
    return testing::pump_until(h, [&] { return !state.scan_channel && !state.scan_progress; });
  }
};

TEST(ScanRoadTest, ScanOfAFolderReachesTheResultWithLogLinesCheckpointAndUsage) {
  struct Case {
    const char* name;
    bool metrics;
    bool near;
  };
  const Case cases[] = {
      {"exact only, metrics on", true, false},
      {"exact only, metrics off", false, false},
      {"with the near-duplicate phase", true, true},
  };
  for (const Case& c : cases) {
    // A fresh ShellEnv for each case keeps the usage file, the log and the checkpoints of one case
    // out of the next.
    ShellEnv env;
    if (c.metrics) {
      // The opt-in is written only in the metrics cases; without it, the usage file must not
      // record the completed scan.
      ASSERT_TRUE(telemetry::write_usage_opt_in(true));
    }
    fs::path root = env.dir() / "photos";
    testing::write_duplicates(root);
    if (c.near) testing::write_near_pair(root);

    Frames f;
    f.state.roots = {root};
    f.state.near_enabled = c.near;
    // start_scan sets scan_progress and writes the start line before it returns, so both are
    // checked before any frame runs.
    start_scan(f.state, f.h.context());
    ASSERT_TRUE(f.state.scan_progress) << c.name;
    EXPECT_EQ(f.state.activity_log.back(),
              std::string("exact phase on 1 root(s); near-duplicate phase ") + (c.near ? "queued" : "off"));
    ASSERT_TRUE(f.scan_taken_in()) << c.name;
    ASSERT_TRUE(f.state.result) << c.name;

    // write_duplicates writes 3 files and write_near_pair 2 more, giving 5. The findings count in
    // the completion line stays 1, because the near pair differ in their bytes and are not an
    // exact match.
    const size_t files = c.near ? 5 : 3;
    // Only a prefix is compared, because the line ends with the elapsed time.
    const std::string complete =
        strprintf("scan complete: %zu files, 1 findings, 0 cached hash(es) in ", files);
    bool logged_complete = false;
    // The whole log is searched, because lines from the queued near phase may already follow the
    // completion line.
    for (const std::string& line : f.state.activity_log) logged_complete |= line.starts_with(complete);
    EXPECT_TRUE(logged_complete) << c.name;
    EXPECT_TRUE(env.logged("scan: start roots=" + root.string() + " deep=" + (c.near ? "true" : "false")))
        << c.name;
    EXPECT_TRUE(env.logged(strprintf("scan: done files=%zu findings=1 cache_hits=0 elapsed_ms=", files)))
        << c.name;
    std::string usage = testing::read_all(env.data() / "usage.jsonl");
    EXPECT_EQ(usage.find("\"scan_completed\"") != std::string::npos, c.metrics) << c.name << usage;
    ASSERT_TRUE(f.state.selected_finding) << c.name;
    EXPECT_FALSE(f.state.cached);
    // The save may still be in flight when the result is taken in, which is why the checkpoint
    // file is waited for below rather than checked at once.
    EXPECT_TRUE(f.state.checkpoint_saved_at);

    if (c.near) {
      // The phase was queued in the same frame; its result replaces the exact one and is saved again.
      ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.near_channel; })) << c.name;
      ASSERT_TRUE(f.state.result);
      EXPECT_TRUE(has_near_finding(*f.state.result));
      EXPECT_EQ(f.state.status_text, "near-match phase complete: 1 merge candidate pair(s)");
      // Frames go on while the save lands, as in the window: a save still busy with the exact result is
      // followed by the near result's on a later frame.
      EXPECT_TRUE(testing::pump_until(f.h, [&] {
        std::optional<Checkpoint> saved = load_checkpoint({root});
        return saved && has_near_finding(saved->result);
      })) << c.name;
    } else {
      EXPECT_FALSE(f.state.near_channel);
      // The save runs off the frame loop, so waiting without frames is enough to see the file
      // appear.
      EXPECT_TRUE(testing::wait_until([&] { return load_checkpoint({root}).has_value(); })) << c.name;
    }
    // Even after the near result is saved over the exact one, there is still one checkpoint file
    // for the root.
    EXPECT_EQ(checkpoints(env.data()).size(), 1u) << c.name;
  }
}

// A folder the walk cannot read holds a copy: the status and the Review header name it with the reason,
// rather than the scan reading as if everything was compared.
TEST(ScanRoadTest, AFolderThatCouldNotBeReadIsNamedWithItsCause) {
  ShellEnv env;
  const fs::path root = env.dir() / "photos";
  testing::write_duplicates(root);
  // This file has the same content as a.txt, so a real copy sits in the folder that cannot be
  // listed.
  testing::write_file(root / "locked" / "a.txt", "the same words twice\n");
  testing::write_file(root / "locked2" / "b.txt", "other\n");
  // While the guard lives, listing root/locked fails with EACCES.
  platform::FaultGuard locked("list_dir", root / "locked", EACCES);
  Frames f;
  f.state.roots = {root};
  start_scan(f.state, f.h.context());
  ASSERT_TRUE(f.scan_taken_in());
  ASSERT_TRUE(f.state.result);
  const std::string want = path_text(root / "locked") + " could not be read (" + errno_text(EACCES) +
                           "); its files were not compared";
  EXPECT_EQ(f.state.status_text, want);
  EXPECT_TRUE(f.state.status_failed);
  EXPECT_NE(std::find(f.state.activity_log.begin(), f.state.activity_log.end(), want),
            f.state.activity_log.end());
  // The frames draw the Review view with the new result, whose header must carry the same text.
  f.h.frames(2);
  EXPECT_NE(f.h.find(want), nullptr) << "the Review header says it too";

  // Two places: the first is named and the rest counted.
  platform::FaultGuard locked2("list_dir", root / "locked2", EACCES);
  start_scan(f.state, f.h.context());
  ASSERT_TRUE(f.scan_taken_in());
  EXPECT_EQ(f.state.status_text, path_text(root / "locked") + " and 1 more could not be read (" +
                                     errno_text(EACCES) + "); their files were not compared");

  // A scan that read everything says nothing of the kind.
  ScanResult clean;
  EXPECT_EQ(unreadable_note(clean), "");
}

// A scan engine that holds the first run until released, and returns `outcome` otherwise.
struct HeldEngine {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m and only ever set to true; the wait's predicate reads it under that lock.
  bool released = false;
  // Atomic, so engine threads can count their calls without taking the mutex.
  std::atomic<int> calls{0};
  void release() {
    std::lock_guard g(m);
    released = true;
    cv.notify_all();
  }
  // The number of this call, from 1; the first call returns only once released.
  int hold_first() {
    // fetch_add returns the value before the increment, so the first caller gets 1.
    int n = calls.fetch_add(1) + 1;
    if (n != 1) return n;
    std::unique_lock g(m);
    // The wait is bounded by kPatience, so the first call also returns when no release comes in
    // time.
    cv.wait_for(g, testing::kPatience, [&] { return released; });
    return n;
  }
};

// Builds a bare result whose total_files is the marker that shows which run's outcome the state is
// holding.
ScanResult result_of(const std::vector<fs::path>& roots, uint64_t files) {
  ScanResult r;
  r.roots = roots;
  r.stats.total_files = files;
  return r;
}

TEST(ScanRoadTest, AnOutcomeOfAReplacedRunNeverOverwritesTheNewerOne) {
  ShellEnv env;
  fs::path first = env.dir() / "first", second = env.dir() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  HeldEngine held;
  // The run over first is held and reports 1000 files, while the run over second returns at once
  // with 2. No near engine is given.
  ScanEnginesOverride engines(
      [&](const ScanOptions& o, ScanProgress&) -> Result<ScanResult> {
        if (o.roots.front() == first) held.hold_first();  // the replaced run ends only when released
        return result_of(o.roots, o.roots.front() == first ? 1000 : 2);
      },
      nullptr);

  Frames f;
  f.state.roots = {first};
  start_scan(f.state, f.h.context());
  f.state.roots = {second};
  // Starting again replaces the first run while its engine call is still blocked, so two jobs are
  // alive at once.
  start_scan(f.state, f.h.context());
  ASSERT_TRUE(f.scan_taken_in());
  ASSERT_TRUE(f.state.result);
  EXPECT_EQ(f.state.result->stats.total_files, 2u);
  held.release();
  // The replaced run has ended, its outcome sent, before the frames that could take it in.
  ASSERT_TRUE(testing::wait_until([&] { return f.state.jobs.running() == 0; }));
  f.h.frames(3);
  EXPECT_EQ(f.state.result->stats.total_files, 2u);

  // A near-duplicate phase abandoned by a new scan never brings its result back.
  HeldEngine near_held;
  // The exact engine now reports 7 files. The near engine's first call is held, and then writes 99
  // near pairs into the result it was given.
  ScanEnginesOverride near_engines(
      [&](const ScanOptions& o, ScanProgress&) -> Result<ScanResult> { return result_of(o.roots, 7); },
      [&](ScanResult& r, const ScanOptions&, ScanProgress&) -> Status {
        near_held.hold_first();
        r.stats.near_pairs = 99;
        return {};
      });
  start_near_match(f.state, f.h.context());  // held
  ASSERT_TRUE(f.state.near_channel);
  f.state.near_enabled = false;  // the next scan queues no second phase
  // A new scan abandons the held near phase: its channel is gone right after the call.
  start_scan(f.state, f.h.context());
  EXPECT_FALSE(f.state.near_channel);
  ASSERT_TRUE(f.scan_taken_in());
  near_held.release();
  ASSERT_TRUE(testing::wait_until([&] { return f.state.jobs.running() == 0; }));
  f.h.frames(3);
  ASSERT_TRUE(f.state.result);
  EXPECT_EQ(f.state.result->stats.total_files, 7u);
  // The 99 never arrives: the held result carries the new scan's 7 files and no near pairs.
  EXPECT_EQ(f.state.result->stats.near_pairs, 0u);
}

TEST(ScanRoadTest, CancelStopsTheScanWithTheCancelTextsAndTheWindowGoesOn) {
  ShellEnv env;
  ScanEnginesOverride engines(
      [](const ScanOptions&, ScanProgress& p) -> Result<ScanResult> {
        // The engine waits for the cancel flag for at most the patience limit, then reports the
        // engine's own cancel text.
        testing::wait_until([&] { return p.cancelled(); });
        if (p.cancelled()) return fail("scan cancelled — partial results discarded");
        return ScanResult{};
      },
      nullptr);
  Frames f;
  f.state.roots = {env.dir()};
  start_scan(f.state, f.h.context());
  // One frame draws the progress area, so the Cancel button exists to be clicked.
  f.h.frame();
  ASSERT_TRUE(f.state.scan_progress);
  ASSERT_TRUE(f.h.click("Cancel scan"));
  EXPECT_EQ(f.state.status_text, "cancelling scan…");
  EXPECT_EQ(f.state.activity_log.back(), "cancelling scan — stopping at the next file boundary");
  ASSERT_TRUE(f.scan_taken_in());
  // The user-facing text replaces the engine's failure text, and status_failed stays false,
  // because a cancel is not counted as a failure.
  EXPECT_EQ(f.state.status_text, "scan cancelled — nothing was changed");
  EXPECT_FALSE(f.state.status_failed);
  EXPECT_EQ(f.state.activity_log.back(), "scan cancelled; no partial findings were used");
  EXPECT_FALSE(f.state.result);
  EXPECT_TRUE(env.logged("scan: cancel requested"));
  EXPECT_TRUE(env.logged("scan: cancelled by user"));
  EXPECT_TRUE(f.h.find("scan cancelled — nothing was changed"));  // the toast still paints
}

TEST(ScanRoadTest, AThrowingEngineBecomesAFailureTextAndTheNextScanRuns) {
  struct Case {
    const char* name;
    bool near;  // the near-duplicate engine throws instead of the scan
    const char* status;
  };
  const Case cases[] = {
      {"scan", false,
       "scan failed: the scan stopped on an internal error (index out of range); nothing was changed. Fix: "
       "this "
       "is a Tarvo bug; please report it."},
      {"near", true,
       "near-match phase failed: the near-match phase stopped on an internal error (index out of range); "
       "nothing was changed. Fix: this is a Tarvo bug; please report it."},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    // Atomic, because the job threads read it while the test thread writes it.
    std::atomic<bool> throwing{true};
    ScanEnginesOverride engines(
        [&](const ScanOptions& o, ScanProgress&) -> Result<ScanResult> {
          // The exception's message, "index out of range", shows up inside the failure text
          // checked below.
          if (!c.near && throwing) throw std::out_of_range("index out of range");
          return result_of(o.roots, 1);
        },
        [&](ScanResult&, const ScanOptions&, ScanProgress&) -> Status {
          if (c.near && throwing) throw std::out_of_range("index out of range");
          return {};
        });
    Frames f;
    f.state.roots = {env.dir()};
    f.state.near_enabled = c.near;
    start_scan(f.state, f.h.context());
    ASSERT_TRUE(testing::pump_until(f.h, [&] { return f.state.status_failed; })) << c.name;
    EXPECT_EQ(f.state.status_text, c.status) << c.name;
    EXPECT_EQ(f.state.activity_log.back(), c.status) << c.name;
    // After the failure, neither job leaves its progress handle behind.
    EXPECT_FALSE(f.state.scan_progress || f.state.near_progress) << c.name;
    if (!c.near) {
      EXPECT_TRUE(env.logged("scan: failed the scan stopped on an internal error"));
    }

    throwing = false;
    // The follow-up scan runs with no near phase and no throw, which shows that the failed job
    // left nothing that blocks the next one.
    f.state.near_enabled = false;
    start_scan(f.state, f.h.context());
    ASSERT_TRUE(f.scan_taken_in()) << c.name;
    EXPECT_TRUE(f.state.result) << c.name;
  }
}

TEST(ScanLaunchTest, RefusalsChangeNothingButTheStatusAndNotFoundLines) {
  ShellEnv env;
  fs::path present = env.dir();
  auto previous = std::make_shared<const ScanResult>();
  struct Case {
    const char* name;
    std::vector<fs::path> roots;
    const char* status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no folders", {}, "add a folder first", {}},
      {"two of three missing",
       {env.dir() / "gone1", present, env.dir() / "gone2"},
       "2 folder(s) do not exist - remove them and retry",
       {"not found: " + (env.dir() / "gone1").string(), "not found: " + (env.dir() / "gone2").string()}},
  };
  for (const Case& c : cases) {
    AppState state;
    state.roots = c.roots;
    // A previous result, marked as cached, is set so the test can show that a refused start leaves
    // both exactly as they were.
    state.result = previous;
    state.cached = true;
    start_scan(state, ui::Context());
    EXPECT_EQ(state.status_text, c.status) << c.name;
    EXPECT_TRUE(state.status_failed) << c.name;
    // Each missing root gets its own "not found" line, in root order, and the present root gets
    // none; no folders at all logs nothing.
    EXPECT_EQ(std::vector<std::string>(state.activity_log.begin(), state.activity_log.end()), c.log)
        << c.name;
    EXPECT_EQ(state.result, previous) << c.name;
    EXPECT_TRUE(state.cached) << c.name;
    EXPECT_FALSE(state.scan_channel || state.scan_progress) << c.name;
  }
}

TEST(ScanLaunchTest, StartLinesNameEveryRootAndWhetherTheNearPhaseFollows) {
  ShellEnv env;
  ScanEnginesOverride engines(
      [](const ScanOptions&, ScanProgress&) -> Result<ScanResult> { return ScanResult{}; }, nullptr);
  fs::path a = env.dir() / "a", b = env.dir() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  AppState state;
  state.roots = {a, b};
  // These fields come from earlier work; starting a scan clears the action and the selection, but
  // keeps the handled findings.
  state.last_action = "batch Recycle: 1 removed, 0 failed";
  state.selected_finding = 4;
  state.handled_findings = {4};
  start_scan(state, ui::Context());
  // The roots are joined with ';'. The line reads deep=false because near_enabled is false by
  // default.
  EXPECT_TRUE(env.logged("scan: start roots=" + a.string() + ";" + b.string() + " deep=false"));
  EXPECT_EQ(state.activity_log.back(), "exact phase on 2 root(s); near-duplicate phase off");
  EXPECT_FALSE(state.status_text);
  EXPECT_FALSE(state.last_action || state.selected_finding);
  EXPECT_EQ(state.handled_findings.size(), 1u);  // emptied only when the new result arrives
}

TEST(ScanLaunchTest, NearPhaseRefusesInItsOrder) {
  // Only the receiving end of each channel is kept, which is enough for the state field to count
  // as set.
  auto removal = [] {
    auto [tx, rx] = make_job_channel<JobResult<RemovalOutcome>>();
    return Receiver<JobResult<RemovalOutcome>>(std::move(rx));
  };
  auto near = [] {
    auto [tx, rx] = make_job_channel<ScanJobMessage>();
    return Receiver<ScanJobMessage>(std::move(rx));
  };
  auto held = std::make_shared<const ScanResult>();
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    const char* status;
    bool failed;
  };
  const Case cases[] = {
      {"cached result, nothing running",
       [&](AppState& s) {
         s.result = held;
         s.cached = true;
       },
       "this is a cached result. Rescan before reading files or merging.", true},
      {"no result", [](AppState&) {}, "run the exact scan first", true},
      {"phase running",
       [&](AppState& s) {
         s.result = held;
         s.near_channel = near();
         s.scan_progress = std::make_shared<ScanProgress>();
       },
       "the near-match phase is already running", false},
      {"scan running",
       [&](AppState& s) {
         s.result = held;
         s.scan_progress = std::make_shared<ScanProgress>();
       },
       "wait for the current operation to finish", false},
      {"removal running",
       [&](AppState& s) {
         s.result = held;
         s.removal_channel = removal();
       },
       "wait for the current operation to finish", false},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    AppState state;
    c.setup(state);
    // A refusal must keep any channel that was already there, and must not add one.
    const bool had_near = state.near_channel.has_value();
    start_near_match(state, ui::Context());
    EXPECT_EQ(state.status_text, c.status) << c.name;
    EXPECT_EQ(state.status_failed, c.failed) << c.name;
    EXPECT_FALSE(state.near_enabled) << c.name;
    EXPECT_FALSE(state.near_progress) << c.name;
    EXPECT_EQ(state.near_channel.has_value(), had_near) << c.name;
    EXPECT_TRUE(state.activity_log.empty()) << c.name;
  }
}

TEST(ScanLaunchTest, NoThreadForTheJobLeavesEveryJobFieldAsItWas) {
  ShellEnv env;
  auto previous = std::make_shared<const ScanResult>();
  for (bool near : {false, true}) {
    AppState state;
    state.roots = {env.dir()};
    state.result = previous;
    // The guard makes spawning a thread fail with EAGAIN, whose system message appears in the
    // status text.
    platform::FaultGuard no_threads("spawn", {}, EAGAIN);
    if (near) {
      start_near_match(state, ui::Context());
    } else {
      start_scan(state, ui::Context());
    }
    const char* job = near ? "near-match phase" : "scan";
    EXPECT_EQ(state.status_text,
              strprintf("could not start the %s: Resource temporarily unavailable; nothing was changed. Fix: "
                        "close some programs and retry.",
                        job))
        << job;
    EXPECT_TRUE(state.status_failed);
    EXPECT_EQ(state.result, previous) << job;
    EXPECT_FALSE(state.scan_channel || state.scan_progress || state.near_channel || state.near_progress)
        << job;
    EXPECT_FALSE(state.near_enabled) << job;
    // Both generation counters are still 0, so a refused launch does not count as a run.
    EXPECT_EQ(state.scan_generation + state.near_generation, 0u) << job;
    EXPECT_FALSE(env.logged("scan: start")) << job;
  }
}

TEST(CheckpointSaveTest, AnEarlierSaveThatRunsLastKeepsTheLaterResult) {
  for (bool earlier_runs_first : {true, false}) {
    ShellEnv env;
    fs::path root = env.dir() / "r";
    auto exact = std::make_shared<const ScanResult>(result_of({root}, 1));
    auto near = std::make_shared<const ScanResult>(result_of({root}, 2));
    // The two claims are taken in order. Whichever job runs last, the later claim's 2-file result
    // is the one that stays on disk.
    uint64_t first = claim_checkpoint_save(*exact);
    uint64_t second = claim_checkpoint_save(*near);
    if (earlier_runs_first) {
      run_checkpoint_save_job(exact, first);
      run_checkpoint_save_job(near, second);
    } else {
      run_checkpoint_save_job(near, second);
      run_checkpoint_save_job(exact, first);
    }
    std::optional<Checkpoint> saved = load_checkpoint({root});
    ASSERT_TRUE(saved) << earlier_runs_first;
    EXPECT_EQ(saved->result.stats.total_files, 2u) << earlier_runs_first;
  }
}

TEST(CheckpointSaveTest, AFailedSaveIsSilentAndKeepsTheOldCheckpoint) {
  ShellEnv env;
  fs::path root = env.dir() / "r";
  auto old_result = std::make_shared<const ScanResult>(result_of({root}, 1));
  run_checkpoint_save_job(old_result, claim_checkpoint_save(*old_result));
  // From here on, writes fail with ENOSPC, so the second save cannot replace the first.
  platform::FaultGuard full("write", {}, ENOSPC);
  auto new_result = std::make_shared<const ScanResult>(result_of({root}, 2));
  run_checkpoint_save_job(new_result, claim_checkpoint_save(*new_result));
  EXPECT_EQ(load_checkpoint({root})->result.stats.total_files, 1u);
  // The failed save writes no log line at all; the earlier save wrote none either.
  EXPECT_TRUE(env.log_lines().empty());
}

}  // namespace
}  // namespace tarvo
