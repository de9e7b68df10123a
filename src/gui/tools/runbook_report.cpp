/*
 * Draws the runbook report as a modal. Each frame, host_runbook_report_window checks
 * `runbook_report_open` and the held report, then opens the modal and calls
 * show_runbook_report_window. That calls draw_runbook_report, which draws the close row and then
 * one line per step. Closing only clears the open flag on the state.
 */
#include "gui/tools/runbook_report.hpp"

#include <string>

namespace tarvo {

namespace {

constexpr float kContentWidth = 680.0f;
constexpr float kTitleSize = 18.0f;
constexpr float kKindSize = 11.0f;
constexpr uint8_t kBackdropAlpha = 100;
// Joins the parts of the summary line.
constexpr const char* kDot = " \xC2\xB7 ";

}  // namespace

void draw_runbook_report_close_row(const RunbookReport& report, bool& open) {
  ui::begin_row();
  ui::label(
      "RUNBOOK RESULT",
      {.size = kTitleSize, .color = report.all_ok ? ui::colors::green : ui::colors::red, .wrap = false});
  ui::align_right(ui::button_width("Close"));
  if (ui::button("Close")) open = false;
  ui::end_row();
}

void draw_runbook_step_line(const RunbookStepResult& step) {
  ui::begin_row({.wrap = true});
  ui::label(step.ok ? "OK" : "FAIL", {.color = step.ok ? ui::colors::green : ui::colors::red, .wrap = false});
  ui::label(runbook_step_kind_name(step.kind),
            {.size = kKindSize, .color = ui::colors::grey, .mono = true, .wrap = false});
  ui::label(step.summary);
  ui::end_row();
}

void draw_runbook_report(const RunbookReport& report, bool& open) {
  ui::fix_content_width(kContentWidth);
  draw_runbook_report_close_row(report, open);
  // Name, number of step results and elapsed time, joined by kDot.
  ui::label(report.name + kDot + std::to_string(report.steps.size()) + " step(s)" + kDot +
            format_duration_ms(report.elapsed_ms));
  ui::separator();
  for (const RunbookStepResult& step : report.steps) draw_runbook_step_line(step);
  // `stopped_at` counts from zero and is shown counting from one: 2 prints "stopped at step 3".
  if (report.stopped_at) {
    ui::label(strprintf("stopped at step %llu; later steps were not run",
                        static_cast<unsigned long long>(*report.stopped_at + 1)),
              {.color = ui::colors::orange});
  }
}

void show_runbook_report_window(const RunbookReport& report, bool& open) {
  draw_runbook_report(report, open);
}

void host_runbook_report_window(AppState& state) {
  // Nothing is drawn unless the flag is set and a report is held.
  if (!state.runbook_report_open || !state.runbook_report) return;
  // Held for the frame: the window never sees a report replaced under it.
  const std::shared_ptr<const RunbookReport> report = state.runbook_report;
  bool open = true;
  // The modal host's default frame is the toolkit's window look (fill, border, rounding).
  const ui::ModalResult modal = ui::begin_modal("tarvo-runbook-report", {.backdrop_alpha = kBackdropAlpha});
  show_runbook_report_window(*report, open);
  ui::end_modal();
  // The report itself stays held after closing, so setting the flag again shows it unchanged.
  if (!open || modal.backdrop_clicked) state.runbook_report_open = false;
}

}  // namespace tarvo
