// The feedback form the shell hosts, and the feedback saves it leads to.
#pragma once

#include <atomic>
#include <memory>

#include "feedback/feedback.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// The feedback form over the state's feedback fields; Close clears `keep_open`, "Send feedback" sets `send`.
void draw_feedback_form(AppState& state, bool& keep_open, bool& send);

// Writes the bundle of `request` without a screenshot, here on the calling thread: the outcome, or the error
// in chain form.
JobResult<FeedbackOutcome> save_feedback_now(const FeedbackRequest& request);

// Takes the answered screenshot of a feedback send once (through `done`) and starts the feedback job with it.
void capture_feedback_screenshot(ui::Image image, FeedbackRequest request, ui::Context ctx, FeedbackSlot slot,
                                 std::shared_ptr<std::atomic<bool>> done);

}  // namespace tarvo
