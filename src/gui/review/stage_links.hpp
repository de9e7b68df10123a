// Where the Review stage hands over to pieces that other screens of the workspace draw: the scan funnel
// column, the three status banners of the review header, and the anonymous diagnosis. Each is a thin
// forwarder, so the stage's own code names them once and does not depend on where they live.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "model/model.hpp"

namespace tarvo::review {

// The left column's content: the scan funnel of `result`.
void draw_funnel_column(AppState& state, const ui::Context& ctx, const ScanResult& result);

// The content of each banner; the header has already opened the banner's frame around it.
void draw_cached_result_banner_content(AppState& state, const ui::Context& ctx);
void draw_near_phase_banner_content(AppState& state, const ui::Context& ctx);
void draw_exact_ready_banner_content(AppState& state, const ui::Context& ctx);

// "This result looks wrong — send anonymous diagnosis": starts the anonymous diagnosis job.
void request_anonymous_diagnosis(AppState& state, const ui::Context& ctx);

}  // namespace tarvo::review
