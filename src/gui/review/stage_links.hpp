// Where the Review stage hands over to the anonymous diagnosis, which lives outside the workspace.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo::review {

// "This result looks wrong — send anonymous diagnosis": starts the anonymous diagnosis job.
void request_anonymous_diagnosis(AppState& state, const ui::Context& ctx);

}  // namespace tarvo::review
