// The body of the confirmation dialog and the removal progress row. Neither changes a file: the dialog sets
// one of two flags that the shell acts on, the row sets the removal's cancel flag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "compare/compare.hpp"
#include "gui/shell/actions.hpp"
#include "gui/shell/app_state.hpp"
#include "model/model.hpp"

namespace tarvo {

// What the dialog reads for one frame.
struct ConfirmInputs {
  const PendingAction& action;
  bool dry_run = true;
  const ScanResult* result = nullptr;
  const std::unordered_set<uint64_t>& handled;
  bool include_hidden = false;
  const CompareReport* compare_report = nullptr;
  // Enter acts on the button that holds the keyboard focus: a Cancel button cancels, anything else applies.
  bool enter_pressed = false;
  bool escape_pressed = false;  // Escape cancels
  // Tab presses of the frame (+1 each) less Shift+Tab presses: the focus moves that many buttons on.
  int tab_steps = 0;
};

// The two flags the shell owns for the frame.
struct ConfirmFlags {
  bool keep_open = true;   // cleared by either "Cancel", Escape, or Enter on a Cancel
  bool confirmed = false;  // set by the primary button or Enter anywhere else
};

// The dialog's content: heading with Cancel, what the action does, its cautions, the dry-run note, the
// buttons. Width fixed at 560 points. The primary button takes the keyboard focus when the dialog opens, so
// the focus ring and Enter agree; Tab and Shift+Tab move it round the dialog's three buttons.
void draw_confirm_body(const ConfirmInputs& in, ConfirmFlags& flags);

// The groups a removal of every group would take from `result` now (0 without a result).
uint64_t removable_group_count(const ScanResult* result, const std::unordered_set<uint64_t>& handled);

// The removal row's content: spinner, label, bar, counters and "Cancel removal" (which sets `cancel` and the
// status "stopping after the current file"). The caller draws the frame around it.
void draw_removal_progress(AppState& state, RemovalProgress& progress);

}  // namespace tarvo
