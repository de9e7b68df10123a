#include "gui/review/review.hpp"

#include "gui/review/review_columns.hpp"

namespace tarvo {

void draw_duplicates_workspace(AppState& state, const ui::Context& ctx) {
  ui::separator();
  if (state.result) draw_review_columns(state, ctx);
}

}  // namespace tarvo
