// Runbooks: short lists of safe steps (scan, compare, copy, verify, retire) run one after another on one
// thread, ending in one report. The runner never fails as a whole: every problem becomes a failed step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.hpp"
#include "drives/drives.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "platform/platform.hpp"

namespace tarvo {

enum class RunbookStepKind : uint8_t { Scan = 0, Compare = 1, Copy = 2, Verify = 3, Retire = 4 };

// The name a step kind is shown under: "scan", "compare", "copy", "verify" or "retire".
const char* runbook_step_kind_name(RunbookStepKind kind);

// ---- steps ----

// Scans the roots with fixed options (the window's similarity threshold does not apply).
struct ScanStep {
  std::vector<fs::path> roots;
  bool deep = false;  // run the near-duplicate stage
};

// Compares folder A (left) with folder B (right); reads only.
struct CompareStep {
  fs::path a;
  fs::path b;
  bool include_hidden = false;
};

// Compares A and B afresh and plans the copy of `direction`; writes only when `apply` is set.
struct CopyStep {
  fs::path a;
  fs::path b;
  CopyDirection direction = CopyDirection::ToRight;
  bool apply = false;
};

// Re-checks every file a receipt lists.
struct VerifyStep {
  fs::path receipt;
};

// Assesses a drive before it is retired; never touches the drive.
struct RetireStep {
  char drive = 'A';
};

// One step; the alternative's index is its RunbookStepKind value.
using RunbookStep = std::variant<ScanStep, CompareStep, CopyStep, VerifyStep, RetireStep>;

RunbookStepKind runbook_step_kind(const RunbookStep& step);

struct Runbook {
  std::string name;
  std::vector<RunbookStep> steps;
  bool stop_on_failure = false;  // the first failed step ends the run
};

// What a step returns when its engine succeeded.
struct RunbookStepOutcome {
  std::string summary;  // one line
  bool ok = false;
};

// ---- report ----

// The outcome of one step that ran.
struct RunbookStepResult {
  std::string summary;
  bool ok = false;
  RunbookStepKind kind = RunbookStepKind::Scan;
};

// The result of one runbook run.
struct RunbookReport {
  std::string name;
  std::vector<RunbookStepResult> steps;  // one per step that ran, in run order
  uint64_t elapsed_ms = 0;
  bool all_ok = false;                 // every step of the runbook ran and is ok
  std::optional<uint64_t> stopped_at;  // the failed step (from 0) that ended the run
};

// "stopped on a failed step", "one or more steps failed" or "all steps ok".
const char* runbook_verdict_text(const RunbookReport& report);

// The receipt a runbook's copy step writes: "runbook-receipt.json" in the ".tarvo" folder of A for a copy to
// the left, of B otherwise.
fs::path runbook_copy_receipt(const fs::path& a, const fs::path& b, CopyDirection direction);

// The folders the runbook's copy steps write into when they run: A for a copy to the left, B for a copy to
// the right, both for a copy both ways; only steps with `apply` set. Empty when the runbook writes no file.
std::vector<fs::path> runbook_write_roots(const Runbook& runbook);

// Whole Unix milliseconds of a wall-clock time; 0 before 1970.
uint64_t unix_millis(platform::SystemTime t);

// ---- running ----

// Runs one step on the calling thread with the job's progress record, which the engines update. Returns the
// step's summary and verdict, or the engine's error with its causes unchanged. Only a copy step with
// `apply` set writes files. The retire check reads the volumes through `volumes`.
Result<RunbookStepOutcome> run_runbook_step(const RunbookStep& step, ScanProgress& progress);
Result<RunbookStepOutcome> run_runbook_step(const RunbookStep& step, ScanProgress& progress,
                                            VolumeBackend& volumes);

using RunbookStepRunner = std::function<Result<RunbookStepOutcome>(const RunbookStep&, ScanProgress&)>;

// Runs the steps in order, writing the stage texts, phase and `finished` of `progress` (never reading its
// cancel flag), applies the stop rule and returns the report. Never fails: a step's error, or anything it
// throws, becomes a failed entry. The second form takes the step runner and the clock (tests).
RunbookReport run_runbook(const Runbook& runbook, ScanProgress& progress);
RunbookReport run_runbook(const Runbook& runbook, ScanProgress& progress, const RunbookStepRunner& run_step,
                          const platform::Clock& clock);

}  // namespace tarvo
