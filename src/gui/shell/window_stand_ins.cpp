// STAND-IN: placeholders for the feedback form and the feedback saves until the tool
// screens and feedback jobs that provide them are merged; this file goes away then.
#include "gui/shell/window_pieces.hpp"

namespace tarvo {

void draw_feedback_form(AppState& state, bool& keep_open, bool& send) {
  ui::label("[feedback form]");
  ui::text_field(state.feedback_message, {.id = "feedback-message", .multiline = true});
  if (ui::button("Send feedback")) send = true;
  if (ui::button("Close", {.id = "feedback-close"})) keep_open = false;
}

JobResult<FeedbackOutcome> save_feedback_now(const FeedbackRequest& request) {
  (void)request;
  return std::unexpected(std::string("feedback bundles are not written yet"));
}

void capture_feedback_screenshot(ui::Image image, FeedbackRequest request, ui::Context ctx, FeedbackSlot slot,
                                 std::shared_ptr<std::atomic<bool>> done) {
  (void)image, (void)request, (void)ctx, (void)slot, (void)done;
}

}  // namespace tarvo
