// The "What now?" guide window above the views: a modal over its own darker backdrop, drawn after the views
// and before the runbook report, the confirmation and the feedback windows. Window thread only.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// "tarvo-what-now" while `what_now_open`: the summary, the guide body, the stage written back, and the
// close on the body's request, a primary click on its backdrop or Escape.
void show_what_now_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

}  // namespace tarvo
