/*
 * Shows the two floating modals the shell hosts itself and carries a feedback send from the form
 * to its saved bundle. The guide window edits a copy of the guide stage and writes it back after
 * the modal ends. The feedback window hands a send to submit_feedback, which builds a
 * FeedbackRequest from AppState and then takes one of two paths. With a screenshot wanted, the
 * request travels inside a FeedbackShot that take_feedback_screenshots later recovers from a
 * frame's input. Without one, the bundle is saved at once. Both paths share the `screenshot_done`
 * flag and the feedback slot with the code that reports the outcome.
 */
#include "gui/shell/floating.hpp"

#include <utility>

#include "gui/review/guide.hpp"
#include "gui/shell/window_pieces.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// The guide's own frame: square, bordered, without shadow, over a darker backdrop than the other windows.
constexpr ui::FrameStyle kGuideFrame{.margin = ui::Margin::all(16),
                                     .fill = ui::colors::window_fill,
                                     .stroke = ui::colors::rule,
                                     .stroke_width = 1,
                                     .radius = 0};
constexpr uint8_t kGuideBackdropAlpha = 170;
// The feedback form's backdrop. A higher alpha is a more opaque shade, so the guide's 170 against
// this 100 gives it the darker backdrop.
constexpr uint8_t kWindowBackdropAlpha = 100;

}  // namespace

void show_what_now_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  if (!state.what_now_open) return;
  std::string summary = guide_summary(state);
  bool close_requested = false;
  // The body works on this copy of the stage, which is written back only after end_modal.
  GuideStage stage = state.guide_stage;
  // The margins are added to the width so the body itself gets exactly kGuideBodyWidth: with 16 on
  // each side the modal is kGuideBodyWidth + 32.
  const ui::ModalResult modal = ui::begin_modal(
      "tarvo-what-now", {.backdrop_alpha = kGuideBackdropAlpha,
                         .frame = kGuideFrame,
                         .width = kGuideBodyWidth + kGuideFrame.margin.left + kGuideFrame.margin.right});
  draw_what_now_guide(std::move(summary), close_requested, stage, state, ctx);
  ui::end_modal();
  // Stored also when the window closes in this frame: a card button's stage survives a close.
  state.guide_stage = stage;
  // Three independent ways to close: the body's own request, a click on the backdrop, or Escape in
  // this frame's input.
  if (close_requested || modal.backdrop_clicked || input.key_pressed(ui::Key::Escape))
    state.what_now_open = false;
}

void show_feedback_window(AppState& state, const ui::Context& ctx) {
  if (!state.feedback_open) return;
  bool keep_open = true;
  bool send = false;
  const ui::ModalResult modal = ui::begin_modal("tarvo-feedback", {.backdrop_alpha = kWindowBackdropAlpha});
  // The form reports a close by setting keep_open to false and a send by setting send to true.
  draw_feedback_form(state, keep_open, send);
  ui::end_modal();
  if (!keep_open || modal.backdrop_clicked) state.feedback_open = false;
  // The close is applied before the send, but submit_feedback also closes the window, so a send
  // closes it even while keep_open stays true.
  if (send) submit_feedback(state, ctx);
}

const char* feedback_kind_text(uint64_t kind) {
  switch (kind) {
    case 0:
      return "bug";
    case 1:
      return "idea";
    case 2:
      return "praise";
    // Kind 3 and every larger value fall here.
    default:
      return "question";
  }
}

FeedbackRequest build_feedback_request(const AppState& state, std::string message) {
  FeedbackRequest request;
  request.message = std::move(message);
  request.kind = feedback_kind_text(state.feedback_kind);
  request.view = view_name(state.view);
  // A small snapshot of the app: the root and finding counts, with findings 0 when no result is
  // held, and whether a compare report and a library outcome exist.
  request.state = json::Value::object({
      {"roots", json::Value::u64(state.roots.size())},
      {"findings", json::Value::u64(state.result ? state.result->findings.size() : 0)},
      {"compare_ready", json::Value::boolean(state.compare_report != nullptr)},
      {"library_ready", json::Value::boolean(state.library_outcome != nullptr)},
  });
  request.roots = state.roots.size();
  request.include_screenshot = state.feedback_screenshot;
  request.include_diagnostics = state.feedback_diagnostics;
  request.deep = state.near_enabled;
  request.dry_run = state.dry_run;
  return request;
}

void submit_feedback(AppState& state, const ui::Context& ctx) {
  // Trimming first makes a message of only white space count as blank, so it returns with the
  // window still open and the status unchanged.
  std::string message(trim_unicode_space(state.feedback_message));
  if (message.empty()) return;
  state.feedback_open = false;
  state.feedback_status = "preparing feedback…";
  state.feedback_status_failed = false;
  // Cleared before either path, so the flag reads false until the screenshot path finishes or the
  // bundle below is saved.
  state.screenshot_done->store(false);
  telemetry::append_log_line(std::string("feedback: submit screenshot=") +
                             (state.feedback_screenshot ? "true" : "false") +
                             " diagnostics=" + (state.feedback_diagnostics ? "true" : "false"));
  FeedbackRequest request = build_feedback_request(state, std::move(message));
  if (request.include_screenshot) {
    // A copy stays in AppState, because the request itself is moved into the FeedbackShot. The
    // time lets end_overdue_screenshot notice a picture that never arrives.
    state.pending_feedback = request;
    state.screenshot_requested_at = platform::mono_now();
    ctx.request_screenshot(FeedbackShot{std::move(request), ctx, state.feedback_slot, state.screenshot_done});
    // Asks for a frame even if the window is otherwise idle.
    ctx.request_repaint();
    return;
  }
  // Without a picture the bundle is written here, within the frame; the next frame's intake reports it.
  state.screenshot_done->store(true);
  put_feedback(*state.feedback_slot, save_feedback_now(request));
}

void take_feedback_screenshots(const ui::FrameInput& input) {
  for (const ui::Screenshot& shot : input.screenshots) {
    // The pointer form of any_cast gives null when user_data holds another type. Such shots belong
    // to other requesters and are skipped.
    const auto* data = std::any_cast<FeedbackShot>(&shot.user_data);
    if (!data) continue;
    capture_feedback_screenshot(shot.image, data->request, data->ctx, data->slot, data->done);
  }
}

}  // namespace tarvo
