// The Review stage: the three columns the Duplicates workspace shows once a scan result exists (the scan
// funnel, the review header with the findings list, and the finding detail).
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// Draws the three columns side by side in the rest of the current area, each `column_height` points high.
// Draws nothing without a result.
void draw_review_stage(AppState& state, const ui::Context& ctx, float column_height);

}  // namespace tarvo
