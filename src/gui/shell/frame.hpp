// The per-frame update of the application: the first half takes keys, job results and dropped folders and
// draws the central panel; the second half shows the floating windows above it.
#pragma once

#include <memory>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// One frame of the application, on the window thread.
void update_app(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

// The window has closed: a feedback whose screenshot is still awaited is saved (with the picture when it was
// taken after the last frame, else without it); then the state's jobs are stopped and waited for, and the log
// file says how a copy still running ended and where a feedback saved at the close went.
void close_app(AppState& state, const ui::FrameInput& leftover);

// The first half of a frame: shortcuts, one-shot starts, job results, dropped folders, the central panel.
void update_jobs_and_views(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

// The card F1 opens the guide on, from the view and what runs or is held.
GuideStage guide_stage_for(const AppState& state);

// Paints the status message while it is younger than 6 seconds (clearing it for good once older), a
// separator, and the two newest activity-log lines.
void draw_status_toast(AppState& state);
// The height the toast block takes at the current width: the status line (allowed for even while none is
// shown), the separator and the two activity lines.
float status_toast_height(const AppState& state);

// The application object the window runs.
class ShellApp final : public ui::App {
 public:
  explicit ShellApp(std::unique_ptr<AppState> state) : state_(std::move(state)) {}
  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    update_app(*state_, ctx, input);
  }
  void closed(const ui::FrameInput& leftover) override { close_app(*state_, leftover); }
  AppState& state() { return *state_; }

 private:
  std::unique_ptr<AppState> state_;
};

// The application creator the window calls once before the first frame: installs the window's visuals on the
// GUI context, then builds the state from the command line.
std::unique_ptr<ShellApp> create_shell_app(LaunchOptions options);

}  // namespace tarvo
