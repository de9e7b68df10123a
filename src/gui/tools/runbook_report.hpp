// The runbook report window: one line per step that ran, the run's verdict as the title colour, and where
// the run stopped. The shell opens it when a report arrives and hosts it on the modal host.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "runbook/runbook.hpp"

namespace tarvo {

// Shows the modal "tarvo-runbook-report" while `runbook_report_open` is set and a report is held; Close or
// a click on the backdrop clears `runbook_report_open` (the report stays).
void host_runbook_report_window(AppState& state);

// The window's content in the window look; Close clears `open`.
void show_runbook_report_window(const RunbookReport& report, bool& open);
// The body, 680 wide: the close row, the summary line, a separator, one line per step, the stopped line.
void draw_runbook_report(const RunbookReport& report, bool& open);
void draw_runbook_report_close_row(const RunbookReport& report, bool& open);
void draw_runbook_step_line(const RunbookStepResult& step);

}  // namespace tarvo
