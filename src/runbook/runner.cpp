/*
 * Runs a runbook's steps in order on the calling thread and builds its report. For each step,
 * run_runbook updates the progress record's stage text and start phase, then calls run_guarded,
 * which turns an engine error or any exception into a failed outcome. Each outcome is stored with
 * its kind. With stop_on_failure set, the first failed step ends the loop. Afterwards the elapsed
 * time and all_ok are derived, the phase returns to Idle, finished is set, and a closing stage
 * line states the verdict.
 */
#include <chrono>
#include <exception>
#include <string>

#include "runbook/runbook.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tarvo {

namespace {

// The phase shown while a step of `kind` starts; the step's engine moves it on from there.
ScanPhase start_phase(RunbookStepKind kind) {
  // Copy starts at Screening and Verify at Hashing; the other kinds start at Listing, as does a
  // value outside the enumerators, through the default label.
  switch (kind) {
    case RunbookStepKind::Copy:
      return ScanPhase::Screening;
    case RunbookStepKind::Verify:
      return ScanPhase::Hashing;
    case RunbookStepKind::Scan:
    case RunbookStepKind::Compare:
    case RunbookStepKind::Retire:
    default:
      return ScanPhase::Listing;
  }
}

std::string internal_failure(RunbookStepKind kind, const char* what) {
  return strprintf(
      "the %s step stopped on an unexpected internal error: %s. Fix: this is a Tarvo bug; please report it.",
      runbook_step_kind_name(kind), what);
}

// The step's outcome; an error or anything thrown becomes a failed entry's summary.
RunbookStepOutcome run_guarded(const RunbookStepRunner& run_step, const RunbookStep& step,
                               RunbookStepKind kind, ScanProgress& progress) {
  try {
    Result<RunbookStepOutcome> outcome = run_step(step, progress);
    if (outcome) return std::move(*outcome);
    return {.summary = "failed: " + outcome.error().chain(), .ok = false};
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& e) {
    return {.summary = "failed: " + internal_failure(kind, e.what()), .ok = false};
  } catch (...) {
    return {.summary = "failed: " + internal_failure(kind, "an unknown exception"), .ok = false};
  }
}

}  // namespace

const char* runbook_step_kind_name(RunbookStepKind kind) {
  switch (kind) {
    case RunbookStepKind::Scan:
      return "scan";
    case RunbookStepKind::Compare:
      return "compare";
    case RunbookStepKind::Copy:
      return "copy";
    case RunbookStepKind::Verify:
      return "verify";
    case RunbookStepKind::Retire:
      return "retire";
  }
  // Reached only for a value outside the enumerators, such as a cast from an out-of-range number.
  return "retire";
}

RunbookStepKind runbook_step_kind(const RunbookStep& step) {
  // This relies on the variant's alternatives staying in enum order, so index 2 (CopyStep) maps to
  // Copy; reordering either one breaks the mapping.
  return static_cast<RunbookStepKind>(step.index());
}

const char* runbook_verdict_text(const RunbookReport& report) {
  // stopped_at is checked first, so a stopped run reads as stopped even though its last entry also
  // failed.
  if (report.stopped_at) return "stopped on a failed step";
  for (const RunbookStepResult& entry : report.steps)
    if (!entry.ok) return "one or more steps failed";
  return "all steps ok";
}

uint64_t unix_millis(platform::SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

RunbookReport run_runbook(const Runbook& runbook, ScanProgress& progress) {
  return run_runbook(
      runbook, progress, [](const RunbookStep& step, ScanProgress& p) { return run_runbook_step(step, p); },
      platform::clock());
}

RunbookReport run_runbook(const Runbook& runbook, ScanProgress& progress, const RunbookStepRunner& run_step,
                          const platform::Clock& clock) {
  const uint64_t started = unix_millis(clock.system_now());
  const size_t n = runbook.steps.size();
  progress.set_phase(ScanPhase::Idle);
  set_job_phase(progress, strprintf("runbook '%s': %zu step(s)", runbook.name.c_str(), n));

  RunbookReport report;
  report.name = runbook.name;
  report.steps.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const RunbookStep& step = runbook.steps[i];
    const RunbookStepKind kind = runbook_step_kind(step);
    set_job_phase(progress, strprintf("runbook '%s': step %zu/%zu \xE2\x80\x94 %s", runbook.name.c_str(),
                                      i + 1, n, runbook_step_kind_name(kind)));
    progress.set_phase(start_phase(kind));
    RunbookStepOutcome outcome = run_guarded(run_step, step, kind, progress);
    const bool ok = outcome.ok;
    report.steps.push_back({.summary = std::move(outcome.summary), .ok = ok, .kind = kind});
    if (!ok && runbook.stop_on_failure) {
      // The index counts from 0, so a failure in the third step records 2.
      report.stopped_at = i;
      break;
    }
  }

  const uint64_t finished = unix_millis(clock.system_now());
  // This guards against a wall clock that moved backwards: started 5000 and finished 4990 gives 0,
  // not a wrapped value.
  report.elapsed_ms = finished > started ? finished - started : 0;
  // Any skipped step makes all_ok false. For example, with 3 steps and a stop after the second,
  // the report holds 2 entries, and 2 ≠ 3. An empty runbook gives 0 == 0, so all_ok is true.
  report.all_ok = report.steps.size() == n;
  for (const RunbookStepResult& entry : report.steps) report.all_ok = report.all_ok && entry.ok;

  progress.set_phase(ScanPhase::Idle);
  progress.finished.store(true);
  // This line is written after finished is set, so the last stage text carries the final verdict.
  set_job_phase(progress, strprintf("runbook '%s': %zu/%zu step(s), %s", runbook.name.c_str(),
                                    report.steps.size(), n, runbook_verdict_text(report)));
  return report;
}

}  // namespace tarvo
