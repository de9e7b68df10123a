/*
 * Carries a feedback submission from the form to a saved bundle and back to the window.
 * submit_feedback either saves at once or asks the frame for a screenshot and parks the request in
 * `pending_feedback`. The picture, the time-out and the window's close each try to claim the
 * shared `screenshot_done` flag by exchange, and only the first one to set it saves the request.
 * Saves run on job threads, or inline when none can start, and leave their result in the shared
 * feedback slot. take_feedback_result takes the result from the slot on the window thread, and
 * log_feedback_saved_at_close only reads it.
 */
#include "gui/shell/feedback_jobs.hpp"

#include <chrono>
#include <utility>

#include "gui/shell/helpers.hpp"
#include "gui/tools/feedback_window.hpp"
#include "platform/platform.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Every path yields a result for the slot: a failed save becomes its error chain, and a thrown
// exception becomes "feedback could not be saved: …".
JobResult<FeedbackOutcome> save_as_job_result(FeedbackRequest request, std::optional<CapturedFrame> frame) {
  try {
    auto saved = save_feedback(std::move(request), std::move(frame));
    if (!saved) return std::unexpected(saved.error().chain());
    return std::move(*saved);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("feedback could not be saved: ") + e.what());
  }
}

const char* bool_text(bool v) {
  return v ? "true" : "false";
}

// Starts a job thread; a thread that cannot be started (the window is closing) saves on this thread instead,
// so nothing is lost.
void start_job(const JobStarter& jobs, std::function<void()> body) {
  // Runs `body` on this thread when no job thread can be started.
  auto started = jobs.start(body);
  if (!started) body();
}

}  // namespace

void run_feedback_job(FeedbackRequest request, CapturedFrame frame, FeedbackSlot slot, ui::Context ctx) {
  // The repaint lets the next frame take the result from the slot.
  put_feedback(*slot, save_as_job_result(std::move(request), std::move(frame)));
  ctx.request_repaint();
}

void run_wrong_result_report_job(FeedbackRequest request, FeedbackSlot slot, ui::Context ctx) {
  put_feedback(*slot, save_as_job_result(std::move(request), std::nullopt));
  ctx.request_repaint();
}

// No repaint is requested, so the result waits for whatever frame comes next.
void run_feedback_job_quiet(FeedbackRequest request, FeedbackSlot slot) {
  put_feedback(*slot, save_as_job_result(std::move(request), std::nullopt));
}

FeedbackRequest build_form_request(const AppState& state) {
  FeedbackRequest r;
  r.message = std::string(trim_unicode_space(state.feedback_message));
  r.kind = std::string(feedback_kind_name(state.feedback_kind));
  r.view = view_name(state.view);
  // A small snapshot of the window: flags and counts only; with no scan result, "findings" is 0.
  r.state =
      json::Value::object({{"compare_ready", json::Value::boolean(state.compare_report != nullptr)},
                           {"findings", json::Value::u64(state.result ? state.result->findings.size() : 0)},
                           {"library_ready", json::Value::boolean(state.library_outcome != nullptr)},
                           {"roots", json::Value::u64(state.roots.size())}});
  r.roots = state.roots.size();
  r.include_screenshot = state.feedback_screenshot;
  r.include_diagnostics = state.feedback_diagnostics;
  r.deep = state.near_enabled;
  r.dry_run = state.dry_run;
  return r;
}

void submit_feedback(AppState& state, const ui::Context& ctx) {
  // A blank message does nothing; the window stays open with its text.
  if (trim_unicode_space(state.feedback_message).empty()) return;
  state.feedback_open = false;
  state.feedback_status = "preparing feedback…";
  state.feedback_status_failed = false;
  // Cleared before each new request, so a true value left by an earlier submission cannot make
  // this picture be dropped.
  state.screenshot_done->store(false);
  telemetry::append_log_line(strprintf("feedback: submit screenshot=%s diagnostics=%s",
                                       bool_text(state.feedback_screenshot),
                                       bool_text(state.feedback_diagnostics)));
  FeedbackRequest request = build_form_request(state);
  if (request.include_screenshot) {
    // A copy waits in `pending_feedback` for the time-out or the close, while the original travels
    // with the screenshot request.
    state.pending_feedback = request;
    state.screenshot_requested_at = platform::mono_now();
    ctx.request_screenshot(FeedbackCapture{std::move(request), ctx, state.feedback_slot,
                                           state.screenshot_done, state.jobs.starter()});
    ctx.request_repaint();
    return;
  }
  // Without a screenshot, the flag is claimed here and the bundle is written on the window thread
  // before this returns.
  state.screenshot_done->store(true);
  put_feedback(*state.feedback_slot, save_as_job_result(std::move(request), std::nullopt));
}

void capture_feedback_screenshot(const ui::Image& image, const FeedbackCapture& capture) {
  telemetry::append_log_line_str("feedback: screenshot callback");
  // exchange returns the old value, so only the first claimant, whether picture or time-out, goes
  // on.
  if (capture.taken->exchange(true)) return;  // the time-out or an earlier picture saved the request
  CapturedFrame frame;
  frame.pixels = image.rgba;
  // A negative width or height becomes 0.
  frame.width = image.width > 0 ? static_cast<uint32_t>(image.width) : 0;
  frame.height = image.height > 0 ? static_cast<uint32_t>(image.height) : 0;
  start_job(capture.jobs, [request = capture.request, frame = std::move(frame), slot = capture.slot,
                           ctx = capture.ctx]() { run_feedback_job(request, frame, slot, ctx); });
}

void take_feedback_screenshots(const ui::FrameInput& input) {
  for (const ui::Screenshot& shot : input.screenshots) {
    // The pointer form of any_cast returns null for screenshots that carry something else, so
    // those are skipped.
    if (const auto* capture = std::any_cast<FeedbackCapture>(&shot.user_data))
      capture_feedback_screenshot(shot.image, *capture);
  }
}

void end_overdue_screenshot(AppState& state) {
  if (!state.pending_feedback) return;
  // E.g. a request made 4.9 s ago waits; at 5.0 s it is saved without the picture.
  if (seconds_since(state.screenshot_requested_at) < FEEDBACK_SCREENSHOT_TIMEOUT_SECS) return;
  // The request leaves `pending_feedback` before the claim, so it is not looked at again even when
  // the picture won.
  FeedbackRequest request = std::move(*state.pending_feedback);
  state.pending_feedback.reset();
  if (state.screenshot_done->exchange(true)) return;  // the picture came and its save is under way
  telemetry::append_log_line_str("feedback: screenshot timed out; saving without it");
  start_job(state.jobs.starter(), [request = std::move(request), slot = state.feedback_slot]() {
    run_feedback_job_quiet(request, slot);
  });
}

void save_pending_feedback_at_close(AppState& state, const ui::FrameInput& leftover) {
  // Pictures delivered after the last frame are handled first, and may claim the request
  // themselves.
  take_feedback_screenshots(leftover);
  if (!state.pending_feedback) return;
  FeedbackRequest request = std::move(*state.pending_feedback);
  state.pending_feedback.reset();
  if (state.screenshot_done->exchange(true)) return;  // the picture came and its save is under way
  telemetry::append_log_line_str("feedback: window closed before the screenshot; saving without it");
  // Saved on this thread, since the close has already ended the frames that would start or take in
  // a job.
  put_feedback(*state.feedback_slot, save_as_job_result(std::move(request), std::nullopt));
}

void take_feedback_result(AppState& state) {
  std::optional<JobResult<FeedbackOutcome>> taken = take_feedback(*state.feedback_slot);
  if (!taken) return;
  // A result arrived, so no waiting request is kept for the time-out.
  state.pending_feedback.reset();
  if (!*taken) {
    const std::string& error = taken->error();
    push_log(state, "feedback failed: " + error);
    set_status(state, "feedback failed: " + error, true);
    state.feedback_status = "failed: " + error;
    state.feedback_status_failed = true;
    return;
  }
  const FeedbackOutcome& outcome = **taken;
  std::string text = "feedback saved: " + path_text(outcome.folder);
  if (outcome.inbox_copy) text += "; copied to " + path_text(*outcome.inbox_copy);
  // A copy that did not reach the inbox is said where the user looks, not only inside the report.
  if (outcome.inbox_failure) text += " (not copied to the inbox: " + *outcome.inbox_failure + ")";
  push_log(state, text);
  set_status(state, text, false);
  state.feedback_status = "saved to " + path_text(outcome.folder);
  state.feedback_status_failed = false;
  json::Value fields = json::Value::object();
  fields.set("kind", json::Value::string(std::string(feedback_kind_name(state.feedback_kind))));
  fields.set("screenshot", json::Value::boolean(outcome.screenshot_path.has_value()));
  fields.set("copied_to_inbox", json::Value::boolean(outcome.inbox_copy.has_value()));
  telemetry::record_usage_event("feedback_saved", std::move(fields));
  telemetry::append_log_line("feedback: saved dir=" + path_text(outcome.folder));
}

void log_feedback_saved_at_close(AppState& state) {
  // Read, not taken: the slot is shared, and whoever else holds it still finds the outcome there.
  std::lock_guard guard(state.feedback_slot->lock);
  const std::optional<JobResult<FeedbackOutcome>>& saved = state.feedback_slot->value;
  if (!saved) return;
  if (!*saved) {
    telemetry::append_log_line("feedback: failed at the window's close error=" + saved->error());
    return;
  }
  const FeedbackOutcome& outcome = **saved;
  telemetry::append_log_line("feedback: saved at the window's close dir=" + path_text(outcome.folder) +
                             (outcome.screenshot_path ? " screenshot=yes" : " screenshot=no"));
}

// `scan` and `compare` point into the state (null when absent) and are valid only while the state
// keeps those results.
DiagnosisInputs diagnosis_inputs(const AppState& state) {
  DiagnosisInputs in;
  in.view = view_name(state.view);
  in.pivot = state.findings_pivot;
  in.deep = state.near_enabled;
  in.dry_run = state.dry_run;
  in.findings_filter = state.findings_filter;
  in.roots = state.roots.size();
  in.last_action = state.last_action;
  in.last_failure = state.last_failure;
  in.scan = state.result.get();
  in.compare = state.compare_report.get();
  return in;
}

void start_anonymous_diagnosis(AppState& state, const ui::Context& ctx) {
  FeedbackRequest request = build_diagnosis_request(diagnosis_inputs(state));
  // The status is shown before the job starts; the result later arrives through the same slot as
  // form feedback.
  set_status_str(state, "capturing anonymous diagnosis…", false);
  start_job(state.jobs.starter(), [request = std::move(request), slot = state.feedback_slot, ctx]() {
    run_wrong_result_report_job(request, slot, ctx);
  });
}

void host_feedback_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  // Screenshots are taken in each frame even when the form is closed, because the picture for a
  // submitted request arrives in a later frame.
  take_feedback_screenshots(input);
  if (!state.feedback_open) return;
  bool keep_open = true;
  bool send = false;
  FeedbackForm form{keep_open,
                    state.feedback_message,
                    state.feedback_kind,
                    state.feedback_screenshot,
                    state.feedback_diagnostics,
                    state.feedback_focused,
                    send};
  const ui::ModalResult modal = ui::begin_modal("tarvo-feedback", {.backdrop_alpha = 100});
  show_feedback_window(form, input);
  ui::end_modal();
  // The form closes when it clears `keep_open` or when the backdrop is clicked.
  if (!keep_open || modal.backdrop_clicked) state.feedback_open = false;
  // The send follows the modal, so submit_feedback sees the form's final text and switches.
  if (send) submit_feedback(state, ctx);
}

}  // namespace tarvo
