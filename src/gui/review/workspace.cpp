#include <algorithm>

#include "gui/review/banners.hpp"
#include "gui/review/columns.hpp"
#include "gui/review/review.hpp"
#include "gui/review/review_columns.hpp"
#include "gui/review/screens.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo {

namespace {

constexpr float kFunnelWidth = 292.0f;
constexpr float kSeparatorWidth = 6.0f;
// Room kept under the columns for the status toast and the activity lines.
constexpr float kBelowColumns = 118.0f;
constexpr float kMinColumnHeight = 120.0f;

void draw_running_scan_strip(AppState& state) {
  const ScanProgressPtr progress = state.scan_progress;
  if (!progress) return;
  ScanStripSnapshot snapshot = read_scan_strip_snapshot(state, *progress);
  ui::begin_frame({.margin = {8, 8, 5, 5}, .fill = ui::colors::dark_fill});
  draw_scan_strip(snapshot);
  ui::end_frame();
  if (snapshot.cancel_clicked) cancel_scan(state);
}

}  // namespace

void draw_review_stage(AppState& state, const ui::Context& ctx, float column_height) {
  // The result is held for the whole stage, so a result replaced by a click inside it stays alive this frame.
  const std::shared_ptr<const ScanResult> result = state.result;
  begin_column("review-funnel", kFunnelWidth, column_height);
  draw_scan_funnel(state, *result);
  end_column();
  ui::same_line(0);
  separator_column("review-funnel-separator", kSeparatorWidth, column_height);
  ui::same_line(0);
  begin_column("review-columns", ui::available_width(), column_height, false);
  draw_review_columns(state, ctx);
  end_column();
}

void draw_duplicates_workspace(AppState& state, const ui::Context& ctx) {
  draw_folders_stage(state);
  draw_running_scan_strip(state);
  ui::separator();
  if (!state.result) {
    ui::space(40);
    draw_scan_intro(state);
    return;
  }
  const float column_height = std::max(ui::available_height() - kBelowColumns, kMinColumnHeight);
  if (state.dry_run) {
    ui::begin_frame(kDryRunBannerFrame);
    show_dry_run_banner(state);
    ui::end_frame();
    ui::space(6);
  }
  // The removal progress row goes here while a removal job runs.
  draw_review_stage(state, ctx, column_height);
}

}  // namespace tarvo
