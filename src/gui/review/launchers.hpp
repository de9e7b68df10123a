// The shell's launchers as the review screens call them: every button that starts read-only work goes
// through here, so each is wired in one place.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "litter/litter.hpp"

namespace tarvo {

void launch_scan(AppState& state, const ui::Context& ctx);
void launch_near_match(AppState& state, const ui::Context& ctx);
void launch_compare(AppState& state, const ui::Context& ctx);
// `accept` false checks the folders against the library, true records them.
void launch_library_job(AppState& state, bool accept, const ui::Context& ctx);
// Starts the litter thread on a copy of the folders and hands its receiving end to the state. Called only
// after the top bar's own refusals.
void launch_litter_job(AppState& state, const LitterOptions& options, const ui::Context& ctx);

}  // namespace tarvo
