// The forwarders of stage_links.hpp. The funnel, the banners and the diagnosis launcher are built
// separately; until each is linked in here its forwarder draws or starts nothing, and the review stage
// around it works unchanged.
#include "gui/review/stage_links.hpp"

namespace tarvo::review {

void draw_funnel_column(AppState& state, const ui::Context& ctx, const ScanResult& result) {
  (void)state, (void)ctx, (void)result;  // link: the scan funnel
}

void draw_cached_result_banner_content(AppState& state, const ui::Context& ctx) {
  (void)state, (void)ctx;  // link: the cached-result banner
}

void draw_near_phase_banner_content(AppState& state, const ui::Context& ctx) {
  (void)state, (void)ctx;  // link: the near-match phase banner
}

void draw_exact_ready_banner_content(AppState& state, const ui::Context& ctx) {
  (void)state, (void)ctx;  // link: the exact-results-ready banner
}

void request_anonymous_diagnosis(AppState& state, const ui::Context& ctx) {
  (void)state, (void)ctx;  // link: the anonymous diagnosis launcher
}

}  // namespace tarvo::review
