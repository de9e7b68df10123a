// The Review stage's layout: funnel (292 points), a separator, the review header (the width left, at least
// 320 points), a separator and the finding detail (390 points), each a column of its own height that scrolls
// by itself when its content is taller.
#include "gui/review/review_columns.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "gui/review/review_parts.hpp"
#include "gui/review/stage_links.hpp"

namespace tarvo {

namespace {

constexpr float kFunnelWidth = 292;
constexpr float kSeparatorWidth = 6;
constexpr float kDetailWidth = 390;
constexpr float kHeaderMinWidth = 320;
// The header takes the width left less 404 points: the second separator, the detail column and 8 points of
// slack.
constexpr float kHeaderWidthLess = 404;

// The facade has no child area of a fixed size; the columns are the one place that needs it.
template <class Draw>
void column(const char* id, float width, float height, Draw draw) {
  ImGui::BeginChild(id, ImVec2(width, height), false);
  draw();
  ImGui::EndChild();
}

void separator_column(float height) {
  const ui::Rect r = ui::allocate(kSeparatorWidth, height);
  const ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_Separator);
  auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  const float x = r.x0 + std::floor(kSeparatorWidth / 2);
  ui::paint_rect({x, r.y0, x + 1, r.y1}, ui::Color{byte(c.x), byte(c.y), byte(c.z), byte(c.w)});
}

}  // namespace

void draw_review_stage(AppState& state, const ui::Context& ctx, float column_height) {
  if (!state.result) return;
  // Held for the whole frame, so a result replaced while drawing (it is not) could not pull it away.
  const std::shared_ptr<const ScanResult> result = state.result;
  const float h = std::max(column_height, 1.0f);

  column("##review-funnel", kFunnelWidth, h, [&] { review::draw_funnel_column(state, ctx, *result); });
  ui::same_line(0);
  separator_column(h);
  ui::same_line(0);
  const float header_width = std::max(ui::available_width() - kHeaderWidthLess, kHeaderMinWidth);
  column("##review-header", header_width, h, [&] { review::draw_review_header(state, ctx, *result); });
  ui::same_line(0);
  separator_column(h);
  ui::same_line(0);
  column("##review-detail", kDetailWidth, h, [&] { review::draw_finding_detail(state, result); });
}

void draw_review_columns(AppState& state, const ui::Context& ctx) {
  draw_review_stage(state, ctx, std::max(ui::available_height() - 118.0f, 120.0f));
}

}  // namespace tarvo
