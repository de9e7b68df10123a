// The anonymous diagnosis is started by a launcher of its own; until it exists the button starts nothing and
// the review stage around it works unchanged.
#include "gui/review/stage_links.hpp"

namespace tarvo::review {

void request_anonymous_diagnosis(AppState& state, const ui::Context& ctx) {
  (void)state, (void)ctx;  // link: the anonymous diagnosis launcher
}

}  // namespace tarvo::review
