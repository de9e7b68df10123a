// Floating windows above the views that the shell hosts itself: the "What now?" guide and the feedback form
// with its submission. Each is a modal with its own backdrop; window thread only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "feedback/feedback.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// What a feedback screenshot request carries to the frame that answers it.
struct FeedbackShot {
  FeedbackRequest request;
  ui::Context ctx;
  FeedbackSlot slot;
  std::shared_ptr<std::atomic<bool>> done;
};

// "tarvo-what-now" while `what_now_open`: the summary, the guide body, the stage written back, and the
// close on the body's request, a primary click on its backdrop or Escape.
void show_what_now_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

// "tarvo-feedback" while `feedback_open`; closed by its Close button or a click on its backdrop, never by
// Escape. A send from the form is submitted in the same frame.
void show_feedback_window(AppState& state, const ui::Context& ctx);

// The form's kind as sent: 0 "bug", 1 "idea", 2 "praise", anything larger "question".
const char* feedback_kind_text(uint64_t kind);

// The request a send of the form makes, with `message` already trimmed.
FeedbackRequest build_feedback_request(const AppState& state, std::string message);

// Sends the form: a blank message is ignored; otherwise the window closes, the request is built, and either a
// screenshot is asked for (the request waits in `pending_feedback`) or the bundle is written here and its
// outcome left in the feedback slot for the next frame.
void submit_feedback(AppState& state, const ui::Context& ctx);

// Hands each feedback screenshot of this frame's input to the feedback job (at most once per request).
void take_feedback_screenshots(const ui::FrameInput& input);

}  // namespace tarvo
