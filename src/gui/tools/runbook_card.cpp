/*
 * Turns the guide's runbook checkboxes and fields in AppState into a Runbook and starts it.
 * draw_guide_runbook_section binds each control straight to a state field and disables all of them
 * while not idle or while runbook_progress is set. On "Run selected steps", build_guide_runbook
 * adds steps in a fixed order (scan, compare, copy, verify, retire), leaving out any whose inputs
 * are missing. An empty runbook becomes an error status; otherwise start_runbook_job receives it.
 * The guide is asked to close either way.
 */
#include "gui/tools/runbook_card.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "gui/shell/runbook_jobs.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

constexpr float kReceiptFieldWidth = 220.0f;
constexpr float kDriveFieldWidth = 60.0f;
constexpr float kButtonGap = 4.0f;

// The order of entries in the direction combo.
constexpr CopyDirection kDirections[] = {CopyDirection::ToRight, CopyDirection::ToLeft, CopyDirection::Both};

// Values up to 2 are cast straight to CopyDirection; any larger stored value reads as ToRight.
CopyDirection direction_of(uint8_t value) {
  return value <= 2 ? static_cast<CopyDirection>(value) : CopyDirection::ToRight;
}

}  // namespace

Runbook build_guide_runbook(const AppState& state) {
  // stop_on_failure is set on every runbook built here.
  Runbook runbook{.name = kGuideRunbookName, .steps = {}, .stop_on_failure = true};
  const std::string a(trim_unicode_space(state.compare_left));
  const std::string b(trim_unicode_space(state.compare_right));
  // Compare and copy need both folder texts, after trimming.
  const bool both = !a.empty() && !b.empty();
  const CopyDirection direction = direction_of(state.runbook_copy_direction);

  // Scanning needs at least one root; its deep flag follows near_enabled.
  if (state.runbook_scan && !state.roots.empty())
    runbook.steps.push_back(ScanStep{.roots = state.roots, .deep = state.near_enabled});
  if (state.runbook_compare && both)
    runbook.steps.push_back(CompareStep{.a = a, .b = b, .include_hidden = state.compare_include_hidden});
  if (state.runbook_copy && both)
    runbook.steps.push_back(CopyStep{.a = a, .b = b, .direction = direction, .apply = !state.dry_run});
  if (state.runbook_verify) {
    const std::string receipt(trim_unicode_space(state.runbook_receipt));
    if (!receipt.empty()) {
      // A typed receipt takes precedence over the copy's own.
      runbook.steps.push_back(VerifyStep{.receipt = receipt});
    } else if (state.runbook_copy && !state.dry_run) {
      // The copy's own receipt; only under a folder that was given, never relative to the current one.
      const std::string& destination = direction == CopyDirection::ToLeft ? a : b;
      // Verify needs only one folder while copy needs both. So with a = "D:\x", b empty and
      // ToRight, the destination is empty and no verify step is added.
      if (!destination.empty())
        runbook.steps.push_back(VerifyStep{.receipt = runbook_copy_receipt(a, b, direction)});
    }
  }
  if (state.runbook_retire) {
    // The drive comes from the first ASCII letter typed, so "D:" gives 'D'. Text with no letter
    // adds no retire step.
    if (std::optional<char> letter = first_ascii_letter(state.runbook_retire_drive))
      runbook.steps.push_back(RetireStep{.drive = *letter});
  }
  return runbook;
}

// Returns true when any entry is clicked, even the one already selected.
bool draw_copy_direction_choices(uint8_t& direction) {
  bool changed = false;
  for (CopyDirection d : kDirections) {
    const bool current = direction_of(direction) == d;
    if (ui::selectable(copy_direction_name(d), current)) {
      direction = static_cast<uint8_t>(d);
      changed = true;
    }
  }
  return changed;
}

void draw_runbook_copy_step(bool& step, uint8_t& direction, bool enabled) {
  ui::begin_row();
  ui::checkbox("Copy missing", step, {.enabled = enabled});
  if (ui::begin_combo("runbook-copy-direction", copy_direction_name(direction_of(direction)),
                      {.enabled = enabled})) {
    draw_copy_direction_choices(direction);
    ui::end_combo();
  }
  ui::end_row();
}

void draw_runbook_verify_step(bool& step, std::string& receipt, bool enabled) {
  ui::begin_row();
  ui::checkbox("Verify a receipt", step, {.enabled = enabled});
  ui::text_field(
      receipt,
      {.id = "runbook-receipt", .hint = "receipt.json", .width = kReceiptFieldWidth, .enabled = enabled});
  ui::end_row();
}

void draw_runbook_retire_step(bool& step, std::string& drive, bool enabled) {
  ui::begin_row();
  ui::checkbox("Retire check", step, {.enabled = enabled});
  ui::text_field(drive, {.id = "runbook-drive", .hint = "D:", .width = kDriveFieldWidth, .enabled = enabled});
  ui::end_row();
}

void draw_guide_runbook_section(bool idle, AppState& state, const ui::Context& ctx,
                                bool& guide_close_requested) {
  // Every control, including the Run button, uses this one flag, so nothing can be edited while a
  // runbook is in progress.
  const bool enabled = idle && !state.runbook_progress;
  ui::checkbox("Scan the chosen folders", state.runbook_scan, {.enabled = enabled});
  ui::checkbox("Compare A and B", state.runbook_compare, {.enabled = enabled});
  draw_runbook_copy_step(state.runbook_copy, state.runbook_copy_direction, enabled);
  draw_runbook_verify_step(state.runbook_verify, state.runbook_receipt, enabled);
  draw_runbook_retire_step(state.runbook_retire, state.runbook_retire_drive, enabled);
  ui::space(kButtonGap);
  if (!ui::button("Run selected steps", {.enabled = enabled})) return;

  Runbook runbook = build_guide_runbook(state);
  // Set before the empty check, so the guide also closes when the error status is shown.
  guide_close_requested = true;  // the status, or the report later, is seen in the main window
  if (runbook.steps.empty()) {
    set_status_str(state, "runbook: select at least one step with the folders it needs", true);
    return;
  }
  start_runbook_job(state, std::move(runbook), ctx);
}

}  // namespace tarvo
