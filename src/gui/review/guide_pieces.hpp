// The parts of two guide cards that the tool screens draw: the Runbook card's step selection with its
// "Run selected steps" button, and the Privacy card's row of buttons.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// The step check boxes and rows, then "Run selected steps", greyed while `idle` is false. Starting a runbook
// (or refusing one) sets `close_requested`.
void draw_guide_runbook_section(bool idle, AppState& state, const ui::Context& ctx, bool& close_requested);

// "View usage report", "Clear local usage data", "Share anonymous usage with operator", "Clear scan cache",
// "Read the terms".
void draw_privacy_card(AppState& state);

}  // namespace tarvo
