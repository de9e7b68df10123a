/*
 * Builds the review columns on ImGui child windows and paints separator lines through the ui
 * facade in the theme's separator colour. Every begin_column needs a matching end_column, since
 * the child window it opens is only closed by EndChild.
 */
#include "gui/review/columns.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/ui/ui.hpp"

namespace tarvo {

void begin_column(std::string_view id, float width, float height, bool scroll) {
  ImGuiWindowFlags flags = 0;
  if (!scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  // Sizes are held to at least 1 point, since ImGui reads 0 as filling the remaining space.
  ImGui::BeginChild(std::string(id).c_str(), ImVec2(std::max(1.0f, width), std::max(1.0f, height)), false,
                    flags);
}

void end_column() {
  ImGui::EndChild();
}

void separator_column(std::string_view id, float width, float height) {
  begin_column(id, width, height, false);
  // The line in the middle of the column, in the theme's separator colour.
  const ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_Separator);
  const ui::Rect r = ui::allocate(width, std::max(1.0f, height - 1.0f));
  const float x = r.x0 + std::floor(width * 0.5f);
  ui::paint_rect({x, r.y0, x + 1.0f, r.y1},
                 ui::Color{static_cast<uint8_t>(c.x * 255), static_cast<uint8_t>(c.y * 255),
                           static_cast<uint8_t>(c.z * 255), static_cast<uint8_t>(c.w * 255)});
  end_column();
}

void row_rule() {
  const ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_Separator);
  const ui::Rect r = ui::allocate(1.0f, ImGui::GetFrameHeight());
  ui::paint_rect(r, ui::Color{static_cast<uint8_t>(c.x * 255), static_cast<uint8_t>(c.y * 255),
                              static_cast<uint8_t>(c.z * 255), static_cast<uint8_t>(c.w * 255)});
}

}  // namespace tarvo
