#include "gui/shell/guide_window.hpp"

#include <utility>

#include "gui/review/guide.hpp"

namespace tarvo {

namespace {

// The guide's own frame: square, bordered, without shadow, over a darker backdrop than the other windows.
constexpr ui::FrameStyle kGuideFrame{.margin = ui::Margin::all(16),
                                     .fill = ui::colors::window_fill,
                                     .stroke = ui::colors::rule,
                                     .stroke_width = 1,
                                     .radius = 0};
constexpr uint8_t kGuideBackdropAlpha = 170;

}  // namespace

void show_what_now_window(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  if (!state.what_now_open) return;
  std::string summary = guide_summary(state);
  bool close_requested = false;
  GuideStage stage = state.guide_stage;
  const ui::ModalResult modal = ui::begin_modal(
      "tarvo-what-now", {.backdrop_alpha = kGuideBackdropAlpha,
                         .frame = kGuideFrame,
                         .width = kGuideBodyWidth + kGuideFrame.margin.left + kGuideFrame.margin.right,
                         .hold_top = true});
  draw_what_now_guide(std::move(summary), close_requested, stage, state, ctx);
  ui::end_modal();
  // Stored also when the window closes in this frame: a card button's stage survives a close.
  state.guide_stage = stage;
  // The confirmation lies above the guide and takes an Escape first: one key closes one window.
  const bool escape = input.key_pressed(ui::Key::Escape) && !state.pending;
  if (close_requested || modal.backdrop_clicked || escape) state.what_now_open = false;
}

}  // namespace tarvo
