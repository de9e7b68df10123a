// The feedback window: a small modal form in which the user writes a message, picks a kind, decides whether a
// screenshot of the window and the recent log go along, and sends it. The form only edits the fields it is
// given and raises `send`; the shell's frame turns a send into a feedback request and a bundle.
#pragma once

#include <cstdint>
#include <string>

#include "gui/ui/ui.hpp"

namespace tarvo {

inline constexpr float kFeedbackFormWidth = 620.0f;
inline constexpr float kFeedbackHeadingSize = 18.0f;
inline constexpr float kFeedbackNoteSize = 10.5f;
inline constexpr float kFeedbackMessageRows = 5.0f;

// What the form edits: the open flag is the shell's copy (Close clears it), `send` is false on entry.
struct FeedbackForm {
  bool& open;
  std::string& message;
  uint64_t& kind;  // 0 bug, 1 idea, 2 praise, larger question
  bool& include_screenshot;
  bool& include_log;
  bool& focused;  // the message field had the keyboard focus since the window opened
  bool& send;
};

// The dialog's content: the form, `kFeedbackFormWidth` points wide. Ctrl+Enter in `input` sends like the
// button does.
void show_feedback_window(FeedbackForm& form, const ui::FrameInput& input);

// The pieces, top to bottom.
void draw_feedback_form(FeedbackForm& form, const ui::FrameInput& input);
void draw_feedback_close_row(bool& open);
void draw_feedback_options(FeedbackForm& form);
void draw_feedback_kind_choices(uint64_t& kind);
// A "Close" button at the right end of the current row that clears `open`.
void draw_close_button(bool& open);

}  // namespace tarvo
