// Feedback from the window: the submission of the feedback form, the screenshot it waits for (with its
// 5-second time-out), the three feedback-type jobs that write a bundle and leave the outcome in the feedback
// slot, the anonymous diagnosis, and the intake that reports the outcome. Window thread only, except the job
// bodies.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "feedback/feedback.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

inline constexpr float FEEDBACK_SCREENSHOT_TIMEOUT_SECS = 5.0f;

// What travels with a screenshot request: the request to save, what the save reports through, and the
// window's job group its thread is counted in.
struct FeedbackCapture {
  FeedbackRequest request;
  ui::Context ctx;
  FeedbackSlot slot;
  std::shared_ptr<std::atomic<bool>> taken;
  JobStarter jobs;
};

// The job bodies: `save_feedback`, the outcome (or the error's chain) into the slot, then a repaint (not for
// the quiet one, which is taken in by whatever frame comes next).
void run_feedback_job(FeedbackRequest request, CapturedFrame frame, FeedbackSlot slot, ui::Context ctx);
void run_wrong_result_report_job(FeedbackRequest request, FeedbackSlot slot, ui::Context ctx);
void run_feedback_job_quiet(FeedbackRequest request, FeedbackSlot slot);

// The feedback request of the form as the state holds it now (message trimmed).
FeedbackRequest build_form_request(const AppState& state);

// The form's send: nothing for a blank message; otherwise closes the window and either asks the frame for a
// screenshot (the request waits in `pending_feedback`) or writes the bundle at once on this thread.
void submit_feedback(AppState& state, const ui::Context& ctx);

// The picture the frame delivered for `capture`: used only when neither the time-out nor an earlier picture
// came first; then the bundle is written on a job thread.
void capture_feedback_screenshot(const ui::Image& image, const FeedbackCapture& capture);

// Hands every feedback screenshot of this frame's input to `capture_feedback_screenshot`.
void take_feedback_screenshots(const ui::FrameInput& input);

// A request that waited 5 seconds for its screenshot is saved without it, unless the picture already came.
void end_overdue_screenshot(AppState& state);
// The window closed while a request waited for its screenshot: the picture taken after the last frame, when
// `leftover` holds it, goes with it; otherwise it is saved now, on this thread, without one.
void save_pending_feedback_at_close(AppState& state, const ui::FrameInput& leftover);

// Takes the slot's outcome and reports it: status, activity and log-file lines, the window's status line and
// the usage event.
void take_feedback_result(AppState& state);
// After the window's close has stopped the jobs: writes to the log file where a feedback saved at the close
// went, with or without its screenshot, or why it could not be saved.
void log_feedback_saved_at_close(AppState& state);

// The window's state as the diagnosis sees it.
DiagnosisInputs diagnosis_inputs(const AppState& state);
// Snapshots the state into a diagnosis request and starts the job that writes its bundle.
void start_anonymous_diagnosis(AppState& state, const ui::Context& ctx);

// The feedback window on the modal host, and the send it asked for. Drawn while `feedback_open`.
void host_feedback_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

}  // namespace tarvo
