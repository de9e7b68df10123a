/*
 * Defines the review columns' entry point; its body uses neither argument.
 */
#include "gui/review/review_columns.hpp"

namespace tarvo {

void draw_review_columns(AppState& state, const ui::Context& ctx) {
  (void)state;
  (void)ctx;
}

}  // namespace tarvo
