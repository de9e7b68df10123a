// STAND-IN: placeholders for the runbook step selection and the Privacy buttons until the tool screens
// that draw them are merged; this file goes away then.
#include "gui/review/guide_pieces.hpp"

namespace tarvo {

void draw_guide_runbook_section(bool idle, AppState& state, const ui::Context& ctx, bool& close_requested) {
  (void)idle, (void)state, (void)ctx, (void)close_requested;
  ui::label("[runbook steps]");
}

void draw_privacy_card(AppState& state) {
  (void)state;
  ui::label("[privacy buttons]");
}

}  // namespace tarvo
