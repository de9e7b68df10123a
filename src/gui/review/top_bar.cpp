#include "gui/review/review.hpp"

namespace tarvo {

void draw_top_bar(AppState& state, const ui::Context& ctx) {
  (void)state;
  (void)ctx;
  ui::label("TARVO", {.size = 17, .color = ui::colors::blue, .strong = true});
}

}  // namespace tarvo
