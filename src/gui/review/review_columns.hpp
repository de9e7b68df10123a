// The review stage's columns right of the scan funnel: the review header with its scan report and the
// findings list, and the finding detail.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// Drawn by the workspace inside an area exactly as wide as what is left right of the funnel column and its
// separator, and exactly as high as the review columns (available_width() and available_height() give both).
void draw_review_columns(AppState& state, const ui::Context& ctx);

}  // namespace tarvo
