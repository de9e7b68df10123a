// What the frame does with each job outcome it takes in: texts, state changes, follow-up work.
#include <gtest/gtest.h>

#include "gui/shell/frame.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "platform/platform.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ShellEnv;

// A receiver whose job has already sent `message`, and whose sender is gone.
template <class M>
Receiver<M> delivered(M message) {
  // The sender is destroyed at the end of this function, so the receiver holds one message and
  // then a closed channel.
  auto [tx, rx] = make_job_channel<M>();
  tx.send(std::move(message));
  return Receiver<M>(std::move(rx));
}

// A receiver whose job's thread ended without sending anything.
template <class M>
Receiver<M> abandoned() {
  auto [tx, rx] = make_job_channel<M>();
  // The detached thread owns the sender and drops it on exit without sending anything.
  platform::spawn_detached([tx = std::move(tx)] {}).value();
  std::optional<M> none;
  // Waiting for Disconnected makes the job's end certain before the test takes results, so the
  // outcome does not depend on thread timing.
  testing::wait_until([&] { return rx.try_receive(none) == ChannelPoll::Disconnected; });
  return Receiver<M>(std::move(rx));
}

std::vector<std::string> log_of(const AppState& s) {
  // Copied into a vector so whole logs compare with EXPECT_EQ.
  return {s.activity_log.begin(), s.activity_log.end()};
}

Finding finding(uint64_t id, FindingKind kind) {
  Finding f;
  f.id = id;
  f.kind = kind;
  return f;
}

// A batch removal's status is its own line, exactly as ever; what its first step found about stopped runs
// comes as short lines of their own under it (a warning where something waits) and in the activity log,
// each naming where the log file is, while the full lines, with every path and Fix, go to that file alone.
TEST(RemovalIntakeTest, WhatTheSettlingFoundStandsApartFromTheStatus) {
  ShellEnv env;
  // The log folder has a non-ASCII name, so the path shown in the note must come through path_text
  // intact.
  const fs::path log = env.dir() / path_from_utf8("logs of \xC3\xA4") / "tarvo.log";
  fs::create_directories(log.parent_path());
  telemetry::LogPathOverride use(log);
  // The toast is drawn below at the moment its status was set, however slow the machine.
  platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 1000s);
  platform::ClockOverride use_clock(clock);
  AppState s;
  RemovalOutcome outcome;
  outcome.groups = {GroupOutcome{.id = 1, .removed = 2, .failed = 0}};
  outcome.journal = "/j/undo-1.jsonl";
  outcome.mode = RemovalMode::Hardlink;
  const std::string full =
      "/d: not there now; a stopped removal recorded names of its own in it, which wait until it is back. "
      "Fix: "
      "put the folder back there, then run the removal again; if it is gone for good, move the journal "
      "/j/undo-0.jsonl out of its folder";
  const SettleLine brief{
      "A stopped removal's folder /d is not there: put it back, then remove again (details in "
      "the log file).",
      true};
  // The full line goes only to the log file; the brief line is what the user sees, with the log
  // file's path put into its parentheses.
  outcome.stopped_runs = {full};
  outcome.stopped_runs_brief = {brief};
  // The status text counts removed copies and failures from the group outcomes: 2 removed, 0
  // failed, 1 group.
  s.removal_channel = delivered(JobResult<RemovalOutcome>(outcome));
  s.removal_progress = std::make_shared<RemovalProgress>(2);
  take_job_results(s, ui::Context());
  EXPECT_EQ(
      s.status_text,
      "2 extra copy(ies) removed, 0 failed; 1 group(s) cleared, one kept copy in each. Totals updated.");
  const SettleLine shown{
      "A stopped removal's folder /d is not there: put it back, then remove again (details in "
      "the log file " +
          path_text(log) + ").",
      true};
  EXPECT_EQ(s.status_notes, std::vector<SettleLine>{shown});
  // The notes carry the same time as the status, so the toast shows them together.
  EXPECT_EQ(s.status_notes_at, s.status_set_at);
  const std::vector<std::string> activity = log_of(s);
  EXPECT_NE(std::find(activity.begin(), activity.end(), shown.text), activity.end());
  // The full line, with its journal path and Fix, must stay out of the on-screen activity log.
  EXPECT_EQ(std::find(activity.begin(), activity.end(), full), activity.end());
  EXPECT_NE(testing::read_all(log).find("reclaim: " + full), std::string::npos);
  ui::Harness h;
  h.set_update([&](const ui::Context&, const ui::FrameInput&) { draw_status_toast(s); });
  h.frame();
  const ui::Item* line = h.find(shown.text);
  ASSERT_NE(line, nullptr);
  // The brief line's true flag marks it as a warning, which the toast draws in yellow.
  EXPECT_EQ(line->color, ui::colors::yellow);
}

TEST(ScanIntakeTest, ErrorTextsReadAsCancelOrFailure) {
  struct Case {
    std::string error;
    std::vector<std::string> log;
    const char* status;
    bool failed;
    const char* file;
  };
  // Any error containing "cancelled" reads as a cancel, even where the word sits inside a path, as
  // in the second case. A cancel is not a failure and logs the same fixed lines; every other error
  // is shown and logged as a failure with its text.
  const Case cases[] = {
      {"scan cancelled — partial results discarded",
       {"scan cancelled; no partial findings were used"},
       "scan cancelled — nothing was changed",
       false,
       "scan: cancelled by user"},
      {"could not list /srv/cancelled plans: Permission denied",
       {"scan cancelled; no partial findings were used"},
       "scan cancelled — nothing was changed",
       false,
       "scan: cancelled by user"},
      {"could not read /srv/a: Input/output error",
       {"scan failed: could not read /srv/a: Input/output error"},
       "scan failed: could not read /srv/a: Input/output error",
       true,
       "scan: failed could not read /srv/a: Input/output error"},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    AppState s;
    s.scan_generation = 3;
    // The message carries generation 3, the same as the state's, so it is applied.
    s.scan_channel = delivered(ScanJobMessage{3, std::unexpected(c.error)});
    s.scan_progress = std::make_shared<ScanProgress>();
    s.scan_started_at = s.scan_progress_logged_at = platform::mono_now();
    take_job_results(s, ui::Context());
    EXPECT_EQ(log_of(s), c.log) << c.error;
    EXPECT_EQ(s.status_text, c.status) << c.error;
    EXPECT_EQ(s.status_failed, c.failed) << c.error;
    EXPECT_EQ(env.log_lines().back(), c.file) << c.error;
    // Whatever the outcome, every field of the running scan is cleared and no result is kept.
    EXPECT_FALSE(s.scan_channel || s.scan_progress || s.scan_started_at || s.scan_progress_logged_at);
    EXPECT_FALSE(s.result);
  }
}

TEST(ScanIntakeTest, ResultSelectsTheFirstNearFindingElseTheFirstAndEmptiesHandled) {
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    std::optional<uint64_t> selected;
  };
  // The first Diverged or Similar finding is selected ahead of earlier exact ones; with no near
  // finding the first one is chosen, and with none at all nothing is.
  const Case cases[] = {
      {"no findings", {}, std::nullopt},
      {"all exact", {finding(5, FindingKind::Exact), finding(6, FindingKind::Exact)}, 5},
      {"near after exact",
       {finding(5, FindingKind::Exact), finding(6, FindingKind::Exact), finding(9, FindingKind::Diverged),
        finding(10, FindingKind::Similar)},
       9},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    AppState s;
    ScanResult r;
    r.roots = {env.dir()};
    r.findings = c.findings;
    r.stats.total_files = 1234567;
    r.stats.cache_hits = 1000;
    r.stats.elapsed_ms = 61500;
    // A new result clears the findings marked handled, since their ids came from the old result.
    s.handled_findings = {5};
    s.scan_generation = 1;
    s.scan_channel = delivered(ScanJobMessage{1, r});
    take_job_results(s, ui::Context());
    ASSERT_TRUE(s.result) << c.name;
    EXPECT_EQ(s.selected_finding, c.selected) << c.name;
    EXPECT_TRUE(s.handled_findings.empty()) << c.name;
    EXPECT_FALSE(s.status_text) << c.name;
    // The counts are printed with thousands separators, and 61500 ms prints as 1m 01s, the half
    // second dropped.
    EXPECT_EQ(log_of(s).back(),
              strprintf("scan complete: 1,234,567 files, %zu findings, 1,000 cached hash(es) in 1m 01s",
                        c.findings.size()))
        << c.name;
    EXPECT_EQ(env.log_lines().back(),
              strprintf("scan: done files=1234567 findings=%zu cache_hits=1000 elapsed_ms=61500",
                        c.findings.size()))
        << c.name;
  }
}

// Both outcomes carry a generation older than the state's (3 against 4, 1 against 2). They are
// dropped without any status or log line, but their channels and progress are still cleared.
TEST(ScanIntakeTest, AnOutcomeTaggedForAnotherRunIsNotApplied) {
  ShellEnv env;
  auto shown = std::make_shared<const ScanResult>();
  AppState s;
  s.result = shown;
  s.scan_generation = 4;
  s.near_generation = 2;
  ScanResult stale;
  stale.stats.total_files = 99;
  s.scan_channel = delivered(ScanJobMessage{3, stale});
  s.scan_progress = std::make_shared<ScanProgress>();
  s.near_channel = delivered(ScanJobMessage{1, stale});
  s.near_progress = std::make_shared<ScanProgress>();
  take_job_results(s, ui::Context());
  EXPECT_EQ(s.result, shown);
  EXPECT_FALSE(s.scan_channel || s.scan_progress || s.near_channel || s.near_progress);
  EXPECT_FALSE(s.status_text);
  EXPECT_TRUE(s.activity_log.empty());
}

TEST(NearIntakeTest, OutcomesReplaceTheResultOrReportTheFailure) {
  struct Case {
    const char* name;
    std::optional<JobResult<ScanResult>> message;  // none: the thread ended without one
    const char* status;
    bool failed;
    bool replaced;
    std::vector<std::string> log;
  };
  ScanResult three;
  three.stats.near_pairs = 3;
  // A near phase that fails or ends without a message keeps the shown result; only a replaced
  // result is followed by a saved checkpoint.
  const Case cases[] = {
      {"pairs", three, "near-match phase complete: 3 merge candidate pair(s)", false, true, {}},
      {"no pairs", ScanResult{}, "near-match phase complete: no merge candidates", false, true, {}},
      {"error",
       std::unexpected(std::string("chunking /a: Input/output error")),
       "near-match phase failed: chunking /a: Input/output error",
       true,
       false,
       {"near-match phase failed: chunking /a: Input/output error"}},
      {"ended without a message", std::nullopt, "near-match phase stopped unexpectedly", true, false, {}},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    AppState s;
    auto shown = std::make_shared<const ScanResult>();
    s.result = shown;
    s.selected_finding = 7;
    s.handled_findings = {7};
    s.near_generation = 1;
    s.near_channel = c.message ? delivered(ScanJobMessage{1, *c.message}) : abandoned<ScanJobMessage>();
    s.near_progress = std::make_shared<ScanProgress>();
    take_job_results(s, ui::Context());
    EXPECT_EQ(s.status_text, c.status) << c.name;
    EXPECT_EQ(s.status_failed, c.failed) << c.name;
    EXPECT_EQ(s.result != shown, c.replaced) << c.name;
    EXPECT_EQ(s.checkpoint_saved_at.has_value(), c.replaced) << c.name;
    EXPECT_EQ(log_of(s), c.log) << c.name;
    // Unlike a new scan, the near phase keeps the selection and the handled findings.
    EXPECT_EQ(s.selected_finding, 7u) << c.name;
    EXPECT_EQ(s.handled_findings.size(), 1u) << c.name;
    EXPECT_FALSE(s.near_channel || s.near_progress) << c.name;
  }
}

// A scan thread ending with no message clears its fields and reports nothing. A near phase ending
// the same way does report a failure, as tested above.
TEST(ScanIntakeTest, AScanWhoseThreadEndsWithoutAMessageClosesSilently) {
  ShellEnv env;
  AppState s;
  s.scan_channel = abandoned<ScanJobMessage>();
  s.scan_progress = std::make_shared<ScanProgress>();
  s.scan_started_at = s.scan_progress_logged_at = platform::mono_now();
  take_job_results(s, ui::Context());
  EXPECT_FALSE(s.scan_channel || s.scan_progress || s.scan_started_at || s.scan_progress_logged_at);
  EXPECT_FALSE(s.status_text);
  EXPECT_TRUE(s.activity_log.empty());
  EXPECT_TRUE(env.log_lines().empty());
}

TEST(ScanIntakeTest, HeartbeatEveryFiveSecondsOfARunningScan) {
  ShellEnv env;
  platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 100s);
  platform::ClockOverride use(clock);
  AppState s;
  s.scan_progress = std::make_shared<ScanProgress>();
  s.scan_progress->set_phase(ScanPhase::Hashing);
  s.scan_progress->done = 3;
  s.scan_progress->total = 10;
  s.scan_progress->opened = 2;
  s.scan_progress->bytes_read = 4096;
  s.scan_started_at = s.scan_progress_logged_at = clock.mono_now();
  // Starting from the moment last logged: 4900 ms writes nothing, 100 ms more reaches 5 s and
  // writes one line, 4999 ms more (9999 ms) writes nothing, and 1 ms more reaches 10 s and writes
  // a second line.
  const std::pair<std::chrono::milliseconds, size_t> steps[] = {
      {4900ms, 0}, {100ms, 1}, {4999ms, 1}, {1ms, 2}};
  for (const auto& [advance, lines] : steps) {
    clock.advance(advance);
    take_job_results(s, ui::Context());
    EXPECT_EQ(env.log_lines().size(), lines);
  }
  // The heartbeat shows the phase, stage done/total, files opened, bytes read and whole seconds
  // since the scan began.
  EXPECT_EQ(env.log_lines().front(), "scan: phase=hashing stage=3/10 opened=2 read=4096 elapsed=5s");
  EXPECT_EQ(env.log_lines().back(), "scan: phase=hashing stage=3/10 opened=2 read=4096 elapsed=10s");
}

TEST(DriveIntakeTest, HolderReportsAndEjectOutcomes) {
  const std::string wrapped_prefix =
      "Tarvo only names holders for drives it identifies as external, and it did not identify this one — so "
      "there is no evidence to show, and no process is being blamed by guesswork.\n\nRun Tarvo by itself "
      "(Tarvo.ps1 -Console) if this is unexpected; it needs the USB device detail that Windows' WMI "
      "provides.\n\n";
  struct Case {
    const char* name;
    std::optional<DriveEvent> event;  // none: the thread ended without one
    std::string report;
    std::vector<std::string> log;
    std::optional<std::string> status;
    bool failed;
  };
  // A holder report that says no external drive was found is shown after the explaining text. For
  // a failed eject, the status takes only the first line of the text while the activity log keeps
  // all of it.
  const Case cases[] = {
      {"holders",
       DriveHolders{"E: held by backup.exe (pid 42)"},
       "E: held by backup.exe (pid 42)",
       {"holder report ready"},
       std::nullopt,
       false},
      {"no external drive, inside a longer text",
       DriveHolders{"probe: No external drive found for E:"},
       wrapped_prefix + "probe: No external drive found for E:",
       {"holder report ready"},
       std::nullopt,
       false},
      {"eject failed, several lines",
       DriveEject{"E: still mounted\r\n  lock: denied\n  dismount: skipped", true},
       "",
       {"E: still mounted\r\n  lock: denied\n  dismount: skipped"},
       "E: still mounted",
       true},
      {"eject done",
       DriveEject{"E: ejected and gone", false},
       "",
       {"E: ejected and gone"},
       "E: ejected and gone",
       false},
      {"ended without a message", std::nullopt, "", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ShellEnv env;
    AppState s;
    s.drive_activity = "probing E:";
    s.drive_channel = c.event ? delivered(*c.event) : abandoned<DriveEvent>();
    take_drive_event(s);
    EXPECT_EQ(s.holder_report, c.report) << c.name;
    EXPECT_EQ(log_of(s), c.log) << c.name;
    EXPECT_EQ(s.status_text, c.status) << c.name;
    EXPECT_EQ(s.status_failed, c.failed) << c.name;
    // Any outcome, silence included, ends the drive job: its activity text and channel are
    // cleared.
    EXPECT_FALSE(s.drive_activity || s.drive_channel) << c.name;
  }
}

TEST(DriveIntakeTest, NothingYetLeavesTheJobRunning) {
  // The sender stays alive in this scope, so the channel is empty but still open, which
  // take_drive_event treats as a job still running.
  auto [tx, rx] = make_job_channel<DriveEvent>();
  AppState s;
  s.drive_activity = "ejecting E:";
  s.drive_channel = std::move(rx);
  take_drive_event(s);
  EXPECT_TRUE(s.drive_channel && s.drive_activity);
}

}  // namespace
}  // namespace tarvo
