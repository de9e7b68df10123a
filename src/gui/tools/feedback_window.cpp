/*
 * Draws the feedback dialog's content each frame into the fields that FeedbackForm refers to: the
 * heading with Close, the message field, the kind and attachment choices, the privacy note and
 * Send. It changes only those fields: Close clears open, and Send or Ctrl+Enter raises send.
 * focused makes the message field take the keyboard focus only on the first frame after opening.
 */
#include "gui/tools/feedback_window.hpp"

#include "base/base.hpp"
#include "feedback/feedback.hpp"

namespace tarvo {

namespace {

constexpr const char* kIntro =
    "This creates a local bundle and, when an operator inbox is configured, copies it there. It is not "
    "uploaded anywhere else.";
constexpr const char* kHint = "What went wrong, or what should Tarvo do differently?";
constexpr const char* kPrivacyNote =
    "The screenshot can show file names and paths. The log can contain paths you opened. Turn either off if "
    "that is not okay.";

}  // namespace

void draw_close_button(bool& open) {
  ui::align_right(ui::button_width("Close"));
  if (ui::button("Close")) open = false;
}

void draw_feedback_close_row(bool& open) {
  ui::begin_row();
  ui::label("SEND FEEDBACK", {.size = kFeedbackHeadingSize, .color = ui::colors::blue, .wrap = false});
  draw_close_button(open);
  ui::end_row();
}

void draw_feedback_kind_choices(uint64_t& kind) {
  // A kind past the end of the list is shown selected as the last name; with four names, a kind of
  // 9 highlights index 3. kind itself stays as it is until the user picks one.
  const uint64_t current = kind < FEEDBACK_KIND_NAMES.size() ? kind : FEEDBACK_KIND_NAMES.size() - 1;
  for (uint64_t i = 0; i < FEEDBACK_KIND_NAMES.size(); ++i) {
    if (ui::selectable(FEEDBACK_KIND_NAMES[i], i == current)) kind = i;
  }
}

void draw_feedback_options(FeedbackForm& form) {
  ui::begin_row();
  if (ui::begin_combo("feedback-kind", feedback_kind_name(form.kind), {.width = 120})) {
    draw_feedback_kind_choices(form.kind);
    ui::end_combo();
  }
  ui::checkbox("include a screenshot of this window", form.include_screenshot);
  ui::checkbox("include the recent log", form.include_log);
  ui::end_row();
}

void draw_feedback_form(FeedbackForm& form, const ui::FrameInput& input) {
  ui::fix_content_width(kFeedbackFormWidth);
  draw_feedback_close_row(form.open);
  ui::label(kIntro);
  ui::space(4);
  const bool focus = !form.focused;
  // Set before the field is drawn, so focus is requested only in the frame where focused was still
  // false.
  form.focused = true;  // the cursor goes into the field once per opening
  ui::text_field(form.message, {.id = "feedback-message",
                                .hint = kHint,
                                .width = kFeedbackFormWidth,
                                .multiline = true,
                                .focus = focus,
                                .rows = kFeedbackMessageRows});
  if (input.ctrl_pressed(ui::Key::Enter)) form.send = true;
  draw_feedback_options(form);
  ui::label(kPrivacyNote, {.size = kFeedbackNoteSize, .color = ui::colors::grey});
  ui::space(4);
  // A message made only of Unicode blanks counts as blank and disables the button.
  const bool blank = trim_unicode_space(form.message).empty();
  if (ui::button("Send feedback", {.enabled = !blank})) form.send = true;
  if (blank) ui::label("Write a message first.", {.size = kFeedbackNoteSize, .color = ui::colors::orange});
}

void show_feedback_window(FeedbackForm& form, const ui::FrameInput& input) {
  draw_feedback_form(form, input);
}

}  // namespace tarvo
