// The runbook job: the steps the guide's runbook card selected, run in order on a job thread of their own,
// and the frame's intake of the one report it sends.
#pragma once

#include <functional>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "runbook/runbook.hpp"

namespace tarvo {

// Starts `runbook` with a fresh progress record and channel (replacing the previous ones), forgets the last
// report and closes its window, adds "runbook started: selected steps run in order" to the activity log and
// writes "runbook: started from GUI" to the log file. When no thread can be had it reports that through the
// status message, leaves the state as it was and returns false.
bool start_runbook_job(AppState& state, Runbook runbook, const ui::Context& ctx);

// Runs the runbook, sends its report and repaints. Something thrown past the runner is written to the log
// file and ends the job without a report, which the intake reports.
void run_runbook_job(JobSender<RunbookReport> sender, Runbook runbook, ScanProgressPtr progress,
                     ui::Context ctx);

// Polls the runbook channel once: a report is logged step by step, recorded as `runbook_completed`, kept in
// `runbook_report` and opens the report window; a job gone without one is reported as a failure. Either way
// the receiver and `runbook_progress` are dropped.
void take_runbook_result(AppState& state);

// ---- test seam ----

using RunbookEngine = std::function<RunbookReport(const Runbook& runbook, ScanProgress& progress)>;

// Replaces what the body runs while it lives.
class RunbookEngineOverride {
 public:
  explicit RunbookEngineOverride(RunbookEngine engine);
  ~RunbookEngineOverride();
  RunbookEngineOverride(const RunbookEngineOverride&) = delete;
  RunbookEngineOverride& operator=(const RunbookEngineOverride&) = delete;
};

}  // namespace tarvo
