/*
 * Draws the duplicates workspace from top to bottom: the folder stage, a strip for any running
 * scan, then the scan intro when there is no result yet, or else the dry-run banner, a removal
 * progress row and the review columns. The columns get whatever height is left, never less than a
 * floor.
 */
#include <algorithm>

#include "gui/review/banners.hpp"
#include "gui/review/confirm.hpp"
#include "gui/review/review.hpp"
#include "gui/review/review_columns.hpp"
#include "gui/review/screens.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo {

namespace {

// Floor for the review columns: with 80 pixels available they still get 120.
constexpr float kMinColumnHeight = 120.0f;
constexpr ui::FrameStyle kRemovalRowFrame{
    .margin = {.left = 10, .right = 10, .top = 7, .bottom = 7}, .fill = ui::colors::dark_fill, .radius = 4};
constexpr float kRemovalRowGap = 4.0f;

void draw_running_scan_strip(AppState& state) {
  const ScanProgressPtr progress = state.scan_progress;
  if (!progress) return;
  ScanStripSnapshot snapshot = read_scan_strip_snapshot(state, *progress);
  ui::begin_frame({.margin = {8, 8, 5, 5}, .fill = ui::colors::dark_fill});
  draw_scan_strip(snapshot);
  ui::end_frame();
  // The cancel is acted on only after the strip's frame has ended.
  if (snapshot.cancel_clicked) cancel_scan(state);
}

}  // namespace

void draw_duplicates_workspace(AppState& state, const ui::Context& ctx) {
  draw_folders_stage(state);
  draw_running_scan_strip(state);
  ui::separator();
  if (!state.result) {
    ui::space(40);
    draw_scan_intro(state);
    return;
  }
  if (state.dry_run) {
    ui::begin_frame(kDryRunBannerFrame);
    show_dry_run_banner(state);
    ui::end_frame();
    ui::space(6);
  }
  // The row needs both the channel and the progress to appear.
  if (state.removal_channel && state.removal_progress) {
    const RemovalProgressPtr progress = state.removal_progress;
    ui::begin_frame(kRemovalRowFrame);
    draw_removal_progress(state, *progress);
    ui::end_frame();
    ui::space(kRemovalRowGap);
  }
  // Measured below the banner and the removal row: the shell keeps the toast's rows free already.
  const float column_height = std::max(ui::available_height(), kMinColumnHeight);
  draw_review_stage(state, ctx, column_height);
}

}  // namespace tarvo
