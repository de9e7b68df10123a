// The Review stage's layout: funnel (292 points), a separator, the review header (the width left, at least
// 320 points), a separator and the finding detail (390 points), each a column of its own height that scrolls
// by itself when its content is taller.
#include "gui/review/review_columns.hpp"

#include <algorithm>
#include <cmath>

#include "gui/review/columns.hpp"
#include "gui/review/review_parts.hpp"
#include "gui/review/screens.hpp"

namespace tarvo {

namespace {

constexpr float kFunnelWidth = 292;
constexpr float kSeparatorWidth = 6;
constexpr float kDetailWidth = 390;
constexpr float kHeaderMinWidth = 320;
// The header takes the width left less 404 points: the second separator, the detail column and 8 points of
// slack.
constexpr float kHeaderWidthLess = 404;

}  // namespace

void draw_review_stage(AppState& state, const ui::Context& ctx, float column_height) {
  if (!state.result) return;
  // Held for the whole frame, so a result replaced while drawing (it is not) could not pull it away.
  const std::shared_ptr<const ScanResult> result = state.result;
  const float h = std::max(column_height, 1.0f);

  begin_column("##review-funnel", kFunnelWidth, h);
  draw_scan_funnel(state, *result);
  end_column();
  ui::same_line(0);
  separator_column("##review-sep-1", kSeparatorWidth, h);
  ui::same_line(0);
  const float header_width = std::max(ui::available_width() - kHeaderWidthLess, kHeaderMinWidth);
  begin_column("##review-header", header_width, h);
  review::draw_review_header(state, ctx, *result);
  end_column();
  ui::same_line(0);
  separator_column("##review-sep-2", kSeparatorWidth, h);
  ui::same_line(0);
  begin_column("##review-detail", kDetailWidth, h);
  review::draw_finding_detail(state, result);
  end_column();
}

}  // namespace tarvo
