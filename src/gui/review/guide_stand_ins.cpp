// STAND-IN: placeholders for the Privacy buttons until the tool screen that draws them is merged; this file
// goes away then.
#include "gui/review/guide_pieces.hpp"

namespace tarvo {

void draw_privacy_card(AppState& state) {
  (void)state;
  ui::label("[privacy buttons]");
}

}  // namespace tarvo
