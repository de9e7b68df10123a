// The runbook card of the "What now?" guide: the five step choices (scan, compare, and the copy, verify and
// retire rows), the "Run selected steps" button, the runbook those choices make, and its start. The guide
// draws the card's heading, its running note and "Open last runbook report" around it.
#pragma once

#include <cstdint>
#include <string>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "runbook/runbook.hpp"

namespace tarvo {

// The name of every runbook the card starts.
inline constexpr const char* kGuideRunbookName = "What now runbook";

// The runbook the card's choices make, from a copy of what the state holds at the click. Its steps come in
// the fixed order scan, compare, copy, verify, retire, each only when the folders or texts it needs are
// there (A and B are the Compare view's folder texts, trimmed); no steps when nothing can run.
Runbook build_guide_runbook(const AppState& state);

// The card: with `idle` false (a runbook runs) every control is shown greyed and ignores input. "Run
// selected steps" builds the runbook and starts it, or refuses with the failure status "runbook: select at
// least one step with the folders it needs"; either way it sets `guide_close_requested`.
void draw_guide_runbook_section(bool idle, AppState& state, const ui::Context& ctx,
                                bool& guide_close_requested);

// The step rows, one horizontal row each; `enabled` false greys them.
void draw_runbook_copy_step(bool& step, uint8_t& direction, bool enabled = true);
void draw_runbook_verify_step(bool& step, std::string& receipt, bool enabled = true);
void draw_runbook_retire_step(bool& step, std::string& drive, bool enabled = true);
// The entries of the open direction combo; true when one was chosen.
bool draw_copy_direction_choices(uint8_t& direction);

}  // namespace tarvo
