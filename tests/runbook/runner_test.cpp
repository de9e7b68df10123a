// The runbook runner with a scripted step function and a hand-set clock: the stop rule, the verdict, the
// rendering of step errors, the duration and the stage texts the window reads.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runbook/runbook.hpp"

namespace tarvo {
namespace {

using std::chrono::milliseconds;

// Each step answers from the script, in call order, and notes the stage text and phase it was started
// under.
struct Script {
  // Answers are taken in call order through at(calls++), so a run that calls more steps than the
  // script holds gets std::out_of_range from the step function instead of reading past the end.
  std::vector<Result<RunbookStepOutcome>> answers;
  std::vector<std::string> stages;
  // One entry per step call: the value of progress.phase at the moment the step starts.
  std::vector<uint8_t> phases;
  size_t calls = 0;
  // When null, time never moves and every run lasts 0 ms. When set, each step call moves the
  // clock's system time by per_step, which may be negative to act like a clock set back.
  platform::FakeClock* clock = nullptr;
  milliseconds per_step{0};

  RunbookStepRunner runner() {
    // The returned function captures this, so the Script must outlive every run that uses it and
    // must not be moved or copied after runner() is called.
    return [this](const RunbookStep&, ScanProgress& progress) -> Result<RunbookStepOutcome> {
      stages.push_back(read_shared_text(progress));
      phases.push_back(progress.phase.load());
      // The clock moves before the answer is returned, so the time the runner reads after the step
      // already includes this step.
      if (clock) clock->set_system(clock->system_now() + per_step);
      return answers.at(calls++);
    };
  }
};

Result<RunbookStepOutcome> ok(std::string summary) {
  return RunbookStepOutcome{.summary = std::move(summary), .ok = true};
}
Result<RunbookStepOutcome> not_ok(std::string summary) {
  return RunbookStepOutcome{.summary = std::move(summary), .ok = false};
}

// A fixed start well after the epoch, so both ends of a forward run convert to positive
// milliseconds.
const platform::SystemTime kStart = platform::SystemTime{} + std::chrono::seconds(1700000000);

TEST(RunbookRunnerTest, EmptyRunbookEndsAllOk) {
  Script script;
  platform::FakeClock clock(kStart);
  ScanProgress progress;
  // A nonzero phase before the run shows that the run puts the phase back to 0 even when there are
  // no steps.
  progress.phase = 3;
  RunbookReport report =
      run_runbook({.name = "empty", .steps = {}, .stop_on_failure = true}, progress, script.runner(), clock);
  EXPECT_EQ(report.name, "empty");
  EXPECT_TRUE(report.steps.empty());
  EXPECT_TRUE(report.all_ok);
  EXPECT_FALSE(report.stopped_at);
  // The clock never moves here, so the start and end readings are equal.
  EXPECT_EQ(report.elapsed_ms, 0u);
  EXPECT_STREQ(runbook_verdict_text(report), "all steps ok");
  EXPECT_EQ(read_shared_text(progress), "runbook 'empty': 0/0 step(s), all steps ok");
  EXPECT_EQ(progress.phase.load(), 0);
  EXPECT_TRUE(progress.finished.load());
}

TEST(RunbookRunnerTest, FailingSecondStepWithAndWithoutStop) {
  struct Case {
    bool stop;
    size_t entries;
    std::optional<uint64_t> stopped_at;
    const char* verdict;
  };
  // With stop, the failed copy at index 1 ends the run: 2 entries, and stopped_at is 1. Without
  // stop, the retire step still runs: 3 entries, and stopped_at is empty.
  for (const Case& c : {Case{true, 2, 1, "stopped on a failed step"},
                        Case{false, 3, std::nullopt, "one or more steps failed"}}) {
    SCOPED_TRACE(c.stop);
    // Three answers; under stop only the first two are taken, so script.calls also shows how many
    // steps ran.
    Script script{.answers = {ok("scanned"), not_ok("planned 3, copied 2, failed 1 file(s); receipt r"),
                              ok("R: ready to eject")}};
    platform::FakeClock clock(kStart);
    ScanProgress progress;
    const Runbook runbook{.name = "nightly",
                          .steps = {ScanStep{}, CopyStep{}, RetireStep{.drive = 'R'}},
                          .stop_on_failure = c.stop};
    RunbookReport report = run_runbook(runbook, progress, script.runner(), clock);
    ASSERT_EQ(report.steps.size(), c.entries);
    EXPECT_EQ(script.calls, c.entries);
    EXPECT_TRUE(report.steps[0].ok);
    EXPECT_EQ(report.steps[0].kind, RunbookStepKind::Scan);
    EXPECT_FALSE(report.steps[1].ok);
    EXPECT_EQ(report.steps[1].kind, RunbookStepKind::Copy);
    EXPECT_EQ(report.steps[1].summary, "planned 3, copied 2, failed 1 file(s); receipt r");
    EXPECT_EQ(report.stopped_at, c.stopped_at);
    EXPECT_FALSE(report.all_ok);
    EXPECT_STREQ(runbook_verdict_text(report), c.verdict);
    // The final text counts the entries that ran against the steps listed, for example 2/3 under
    // stop and 3/3 without it.
    EXPECT_EQ(read_shared_text(progress),
              "runbook 'nightly': " + std::to_string(c.entries) + "/3 step(s), " + c.verdict);
    // Stage texts count steps from 1; each step starts in its kind's phase.
    EXPECT_EQ(script.stages[0], "runbook 'nightly': step 1/3 — scan");
    EXPECT_EQ(script.stages[1], "runbook 'nightly': step 2/3 — copy");
    EXPECT_EQ(script.phases[0], 1);
    EXPECT_EQ(script.phases[1], 2);
  }
}

TEST(RunbookRunnerTest, LastStepFailingUnderStopStillRecordsWhereItStopped) {
  Script script{.answers = {ok("a"), not_ok("b")}};
  platform::FakeClock clock(kStart);
  ScanProgress progress;
  RunbookReport report =
      run_runbook({.name = "n", .steps = {CompareStep{}, VerifyStep{}}, .stop_on_failure = true}, progress,
                  script.runner(), clock);
  EXPECT_EQ(report.steps.size(), 2u);
  EXPECT_EQ(report.stopped_at, 1u);
  EXPECT_STREQ(runbook_verdict_text(report), "stopped on a failed step");
  // The compare step starts in phase 1 and the verify step in phase 3, the same as scan and copy
  // in the test above.
  EXPECT_EQ(script.phases, (std::vector<uint8_t>{1, 3}));
}

TEST(RunbookRunnerTest, ErrorsAndThrowsBecomeFailedEntries) {
  Script script{.answers = {fail(Error("The system cannot find the path specified (os error 3)")
                                     .with_context("folder A does not exist: /gone")),
                            ok("unused")}};
  platform::FakeClock clock(kStart);
  ScanProgress progress;
  RunbookReport report =
      run_runbook({.name = "n", .steps = {CompareStep{}, RetireStep{}}, .stop_on_failure = false}, progress,
                  script.runner(), clock);
  ASSERT_EQ(report.steps.size(), 2u);
  // An error result becomes the summary "failed: " followed by the error's chain, outer context
  // first.
  EXPECT_EQ(report.steps[0].summary,
            "failed: folder A does not exist: /gone: The system cannot find the path specified (os error 3)");
  EXPECT_FALSE(report.steps[0].ok);
  EXPECT_EQ(report.steps[0].kind, RunbookStepKind::Compare);

  // A step that throws is our own fault; the run still ends in a report.
  RunbookStepRunner throwing = [](const RunbookStep&, ScanProgress&) -> Result<RunbookStepOutcome> {
    throw std::runtime_error("boom");
  };
  report = run_runbook({.name = "n", .steps = {VerifyStep{}, ScanStep{}}, .stop_on_failure = true}, progress,
                       throwing, clock);
  // Under stop, the throwing verify step ends the run with one entry, so the scan step never runs.
  ASSERT_EQ(report.steps.size(), 1u);
  EXPECT_EQ(
      report.steps[0].summary,
      "failed: the verify step stopped on an unexpected internal error: boom. Fix: this is a Tarvo bug; "
      "please report it.");
  EXPECT_EQ(report.stopped_at, 0u);
}

TEST(RunbookRunnerTest, DurationFollowsTheWallClockAndNeverWraps) {
  struct Case {
    const char* name;
    platform::SystemTime start;
    milliseconds per_step;
    uint64_t elapsed;
  };
  // Each run has two steps. Forward: 2 × 1250 = 2500 ms. Set back: the end lands 180 s before the
  // start, and the difference is clamped to 0, not wrapped. Before 1970: the run goes from −10 s
  // to −2 s, and unix_millis gives 0 for both ends, so the difference is 0.
  const Case cases[] = {
      {"forward", kStart, milliseconds(1250), 2500},
      {"set back during the run", kStart, milliseconds(-90000), 0},
      {"before 1970 counts as 0", platform::SystemTime{} - std::chrono::seconds(10), milliseconds(4000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeClock clock(c.start);
    Script script{.answers = {ok("a"), ok("b")}, .clock = &clock, .per_step = c.per_step};
    ScanProgress progress;
    RunbookReport report =
        run_runbook({.name = "n", .steps = {ScanStep{}, ScanStep{}}, .stop_on_failure = true}, progress,
                    script.runner(), clock);
    EXPECT_EQ(report.elapsed_ms, c.elapsed);
    EXPECT_TRUE(report.all_ok);
  }
}

TEST(RunbookRunnerTest, UnixMillisTruncates) {
  // 1999 µs truncates to 1 ms, not rounds to 2.
  EXPECT_EQ(unix_millis(platform::SystemTime{} + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(unix_millis(platform::SystemTime{} + std::chrono::seconds(1700000000) +
                        std::chrono::microseconds(123999)),
            1700000000123u);
  // Any time before the epoch maps to 0 rather than wrapping the unsigned result.
  EXPECT_EQ(unix_millis(platform::SystemTime{} - std::chrono::microseconds(1)), 0u);
}

}  // namespace
}  // namespace tarvo
