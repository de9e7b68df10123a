// The rows of buttons that end five of the guide's cards. Each takes the user straight to the next step of
// its stage: a view, a job, the running scan's cancel, or another card. None of them changes a file.
#include "gui/review/guide.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/library_jobs.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

void draw_guide_duplicates_row(AppState& state, bool& close_requested, const ui::Context& ctx) {
  if (ui::button("Open duplicates",
                 {.hover = "Open the review pane where the scan results and removal actions live."})) {
    state.view = View::Duplicates;
    close_requested = true;
  }
  const bool can_scan = !state.roots.empty() && !state.scan_progress;
  if (ui::button("Scan these folders", {.enabled = can_scan})) {
    start_scan(state, ctx);
    close_requested = true;
  }
}

void draw_guide_scan_row(bool& close_requested, ScanProgress& progress, AppState& state) {
  if (ui::button("See live counts")) close_requested = true;
  // Every click asks again and says so again; the guide stays open on the live counters.
  if (ui::button("Cancel scan", {.id = "guide-cancel-scan"})) {
    progress.cancel.store(true);
    push_log_str(state, "cancelling scan — stopping at the next file boundary");
    telemetry::append_log_line_str("scan: cancel requested from What now?");
  }
}

void draw_guide_review_row(View& view, bool& close_requested, GuideStage& stage) {
  if (ui::button("Open findings")) {
    view = View::Duplicates;
    close_requested = true;
  }
  if (ui::button("Compare two folders")) {
    view = View::Compare;
    close_requested = true;
  }
  if (ui::button("Scan another folder")) stage = GuideStage::Folders;
}

void draw_guide_library_row(AppState& state, bool& close_requested, const ui::Context& ctx) {
  if (ui::button("Open Library")) {
    state.view = View::Library;
    close_requested = true;
  }
  const bool can_check = !state.roots.empty() && !state.library_progress;
  if (ui::button("Check now", {.enabled = can_check})) {
    state.view = View::Library;
    start_library_job(state, false, ctx);
    close_requested = true;
  }
}

void draw_guide_drives_row(AppState& state, bool& close_requested, const ui::Context& ctx) {
  if (ui::button("Open Drives")) {
    state.view = View::Drives;
    close_requested = true;
  }
  // The list is read off the window thread (a network volume that stopped answering must not freeze the
  // window); it replaces the Drives view's list as soon as it arrives.
  if (ui::button("Refresh volume list")) {
    start_volume_refresh(state, ctx);
    push_log_str(state, "volume list refreshed");
  }
}

}  // namespace tarvo
