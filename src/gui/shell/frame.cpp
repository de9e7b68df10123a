#include "gui/shell/frame.hpp"

#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// F1 toggles the guide; any number of presses in one frame counts once.
void toggle_guide_on_f1(AppState& state, const ui::FrameInput& input) {
  if (!input.key_pressed(ui::Key::F1)) return;
  if (state.what_now_open) {
    state.what_now_open = false;
    return;
  }
  state.guide_stage = guide_stage_for(state);
  state.what_now_open = true;
  telemetry::append_log_line(std::string("what-now: open stage=") + guide_stage_name(state.guide_stage));
}

void draw_central_panel(AppState& state, const ui::Context& ctx) {
  (void)ctx;
  ui::space(6);
  // The top bar (view tabs and the current view's action strip), the Folders stage of the Duplicates and
  // Litter views and the running scan's strip come here, above the separator.
  ui::separator();
  // The panes of the current view come here; each view ends with the toast.
  draw_status_toast(state);
}

}  // namespace

GuideStage guide_stage_for(const AppState& state) {
  if (state.view == View::Library) return GuideStage::Library;
  if (state.view == View::Drives) return GuideStage::Drives;
  if (state.library_progress) return GuideStage::Library;
  if (state.view == View::Compare) return GuideStage::Compare;
  if (state.compare_progress) return GuideStage::Compare;
  if (state.scan_progress) return GuideStage::Scan;
  if (state.result) return GuideStage::Review;
  if (!state.roots.empty()) return GuideStage::Scan;
  return GuideStage::Folders;
}

void update_jobs_and_views(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  toggle_guide_on_f1(state, input);
  // In this order, before the central panel: the drive channel; the command line's one-shot starts (scan,
  // compare, library: `auto_*`, each cleared before its launcher runs); Ctrl+O; the intake of every job
  // channel and the feedback slot; the feedback screenshot time-out; the command line's holder probe
  // (`holders_letter`); dropped folders (`input.dropped`); repaint pacing while a scan, compare or copy runs.
  draw_central_panel(state, ctx);
}

void update_app(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  ui::begin_main_window();
  update_jobs_and_views(state, ctx, input);
  ui::end_main_window();
  // Above the views, in this order: the "What now?" guide, the runbook report window, the confirmation of the
  // pending action, and the feedback window with its submission.
}

std::unique_ptr<ShellApp> create_shell_app(LaunchOptions options) {
  ui::install_theme();
  return std::make_unique<ShellApp>(create_app_state(std::move(options)));
}

void draw_status_toast(AppState& state) {
  if (state.status_text) {
    auto age = platform::mono_now() - state.status_set_at;
    float seconds = 0.0f;
    if (age.count() > 0) {
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(age - whole);
      seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    }
    if (seconds < 6.0f) {
      ui::label(*state.status_text, {.color = state.status_failed ? ui::colors::red : ui::colors::green});
    } else {
      state.status_text.reset();  // gone for good; the time and failure flag stay as they were
    }
  }
  ui::separator();
  std::string recent;
  if (!state.activity_log.empty()) {
    recent = state.activity_log.back();
    if (state.activity_log.size() >= 2) {
      recent += '\n';
      recent += state.activity_log[state.activity_log.size() - 2];
    }
  }
  ui::label(recent, {.size = 10.5f, .color = ui::colors::grey});
}

}  // namespace tarvo
