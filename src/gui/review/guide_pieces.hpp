// The Privacy card's row of buttons, drawn by the tool screens.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// "View usage report", "Clear local usage data", "Share anonymous usage with operator", "Clear scan cache",
// "Read the terms".
void draw_privacy_card(AppState& state);

}  // namespace tarvo
