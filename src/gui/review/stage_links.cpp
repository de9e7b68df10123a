// The anonymous diagnosis of the review header: the button hands over to the shell's launcher.
#include "gui/review/stage_links.hpp"

#include "gui/shell/feedback_jobs.hpp"

namespace tarvo::review {

void request_anonymous_diagnosis(AppState& state, const ui::Context& ctx) {
  start_anonymous_diagnosis(state, ctx);
}

}  // namespace tarvo::review
