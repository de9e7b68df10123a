#include "gui/shell/frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "gui/review/review.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/guide_window.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/library_jobs.hpp"
#include "gui/shell/pending.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "gui/tools/compare_view.hpp"
#include "gui/tools/drives_view.hpp"
#include "gui/tools/library.hpp"
#include "gui/tools/litter_view.hpp"
#include "gui/tools/runbook_report.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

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

// The work the command line asked for, started once by the first frame. Each flag is cleared before its
// launcher runs, so a launcher that refuses (a missing folder, say) is not asked again.
void start_one_shots(AppState& state, const ui::Context& ctx) {
  if (state.auto_scan) {
    state.auto_scan = false;
    start_scan(state, ctx);
  }
  if (state.auto_compare) {
    state.auto_compare = false;
    start_compare(state, ctx);
  }
  if (state.auto_library) {
    state.auto_library = false;
    start_library_job(state, state.auto_library_accept, ctx);
  }
}

// Two spellings of one folder are one root: paths are compared component by component, so a trailing
// separator, a doubled one or a "." inside the path makes no difference.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty()) continue;                   // a trailing separator
    if (part == "." && !parts.empty()) continue;  // "." inside the path; a leading one stays
    parts.push_back(part);
  }
  return parts;
}

bool is_root(const AppState& state, const fs::path& path) {
  for (const fs::path& root : state.roots) {
    if (components(root) == components(path)) return true;
  }
  return false;
}

// Ctrl+O: the folder picker. Every picked folder is logged, also one that is already a root, and the next
// picker opens where this one ended.
void pick_folder_on_ctrl_o(AppState& state, const ui::FrameInput& input) {
  if (!input.ctrl_pressed(ui::Key::O)) return;
  std::optional<fs::path> picked = pick_folder(state.last_picked_folder);
  if (!picked) return;
  push_log(state, "added " + path_text(*picked));
  state.last_picked_folder = *picked;
  if (!is_root(state, *picked)) state.roots.push_back(*picked);
}

// The holder probe asked for on the command line, taken once. It starts after this frame's drive intake, so
// its report is taken in on a later frame.
void start_holder_probe_once(AppState& state, const ui::Context& ctx) {
  std::optional<char> letter = std::exchange(state.holders_letter, std::nullopt);
  if (!letter) return;
  start_holder_probe(state, *letter, ctx);
}

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

bool blank(const std::string& text) {
  return trim_unicode_space(text).empty();
}

// Folders dropped onto the window: in the Compare view they fill folder A, then folder B; anywhere else (and
// a dropped file in the Compare view) they become roots, once each.
void take_dropped_paths(AppState& state, const ui::FrameInput& input) {
  for (const fs::path& path : input.dropped) {
    if (path.empty()) continue;
    if (state.view == View::Compare && is_existing_folder(path)) {
      if (blank(state.compare_left)) {
        state.compare_left = path_text(path);
        push_log(state, "compare A: " + path_text(path));
      } else if (blank(state.compare_right)) {
        state.compare_right = path_text(path);
        push_log(state, "compare B: " + path_text(path));
      } else {
        set_status_str(state, "both compare folders are set - clear one before dropping another", true);
      }
      continue;
    }
    if (is_root(state, path)) continue;
    push_log(state, "added " + path_text(path));
    state.roots.push_back(path);
  }
}

// Scans, compares and copies move their progress rows every frame, so while one runs the window repaints
// on its own; other jobs repaint once when they end.
void pace_repaints(const AppState& state, const ui::Context& ctx) {
  bool copying = state.copy_job && state.copy_job->progress;
  bool removing = state.removal_channel && state.removal_progress;
  if (state.scan_progress || state.compare_progress || copying || removing) ctx.request_repaint_after(120ms);
}

void draw_central_panel(AppState& state, const ui::Context& ctx) {
  // Every view ends with the toast; its rows are kept free before any view sizes a scroll area, so a
  // message (a refusal most of all) is never drawn below the window's edge.
  ui::reserve_bottom(status_toast_height(state));
  ui::space(6);
  ui::begin_row();
  draw_top_bar(state, ctx);
  ui::end_row();
  switch (state.view) {
    case View::Compare:
      ui::separator();
      draw_compare_view(state, ctx);
      draw_status_toast(state);
      break;
    case View::Litter:
      draw_folders_stage(state, /*findings_controls=*/false);
      ui::separator();
      host_litter_view(state, ctx);
      break;
    case View::Library:
      ui::separator();
      host_library_view(state);
      draw_status_toast(state);
      break;
    case View::Drives:
      ui::separator();
      host_drives_view(state, ctx);
      break;
    case View::Duplicates:
    default:  // a view value above 4 reads as the Duplicates workspace
      draw_duplicates_workspace(state, ctx);
      draw_status_toast(state);
      break;
  }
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
  take_drive_event(state);
  start_one_shots(state, ctx);
  pick_folder_on_ctrl_o(state, input);
  take_job_results(state, ctx);
  end_overdue_screenshot(state);
  start_holder_probe_once(state, ctx);
  take_dropped_paths(state, input);
  pace_repaints(state, ctx);
  draw_central_panel(state, ctx);
}

void update_app(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  ui::begin_main_window();
  update_jobs_and_views(state, ctx, input);
  ui::end_main_window();
  // Above the views, in this order; a later window lies above an earlier one.
  show_what_now_window(state, ctx, input);
  host_runbook_report_window(state);
  apply_pending_action(state, ctx, input);
  host_feedback_window(state, ctx, input);
}

void close_app(AppState& state, const ui::FrameInput& leftover) {
  save_pending_feedback_at_close(state, leftover);
  // The jobs are stopped here rather than with the state, so that what the close ended still reaches the log.
  state.jobs.close();
  log_copy_ended_at_close(state);
  log_feedback_saved_at_close(state);
}

std::unique_ptr<ShellApp> create_shell_app(LaunchOptions options) {
  ui::install_theme();
  ui::enable_keyboard_navigation();
  return std::make_unique<ShellApp>(create_app_state(std::move(options)));
}

namespace {

std::string recent_activity(const AppState& state) {
  std::string recent;
  if (!state.activity_log.empty()) {
    recent = state.activity_log.back();
    if (state.activity_log.size() >= 2) {
      recent += '\n';
      recent += state.activity_log[state.activity_log.size() - 2];
    }
  }
  return recent;
}

constexpr float kActivitySize = 10.5f;

// The lines that came with the status shown now, apart from it.
const std::vector<SettleLine>& status_notes(const AppState& state) {
  static const std::vector<SettleLine> none;
  return state.status_text && state.status_notes_at == state.status_set_at ? state.status_notes : none;
}

}  // namespace

float status_toast_height(const AppState& state) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float width = ui::available_width();
  // A status line is always allowed for, so that a message appearing does not shift the view above it.
  float status = ui::text_height(state.status_text.value_or(""), {}, width) + st.ItemSpacing.y;
  for (const SettleLine& line : status_notes(state))
    status += ui::text_height(line.text, {}, width) + st.ItemSpacing.y;
  const float rule = 1.0f + st.ItemSpacing.y;
  std::string recent = recent_activity(state);
  if (recent.find('\n') == std::string::npos) recent += "\n";  // two lines' room from the start
  const float activity = ui::text_height(recent, {.size = kActivitySize}, width);
  return status + rule + activity + st.ItemSpacing.y;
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
      for (const SettleLine& line : status_notes(state))
        ui::label(line.text, {.color = line.waits ? ui::colors::yellow : ui::colors::grey});
      // An idle window draws no frame on its own: ask for the one that takes the message away.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(6) - age);
      ui::current_context().request_repaint_after(std::max(left, std::chrono::milliseconds(0)));
    } else {
      state.status_text.reset();  // gone for good; the time and failure flag stay as they were
    }
  }
  ui::separator();
  ui::label(recent_activity(state), {.size = kActivitySize, .color = ui::colors::grey});
}

}  // namespace tarvo
