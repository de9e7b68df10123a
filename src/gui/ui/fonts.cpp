// Fonts baked per size and the window theme. ImGui 1.86 scales text only by baking a font per pixel size, so
// every size the screens use is baked up front in three faces; a request between sizes takes the nearest.
#include <imgui.h>

#include <cmath>
#include <cstddef>

#include "gui/ui/internal.hpp"

namespace tarvo::ui {

namespace font_data {
extern const unsigned char dejavu_sans[];
extern const std::size_t dejavu_sans_size;
extern const unsigned char dejavu_sans_bold[];
extern const std::size_t dejavu_sans_bold_size;
extern const unsigned char dejavu_sans_mono[];
extern const std::size_t dejavu_sans_mono_size;
}  // namespace font_data

namespace {

constexpr size_t kSizeCount = std::size(kFontSizes);
constexpr size_t kStyleCount = 3;

// Latin with its extensions (foreign file names), Greek, Cyrillic, General Punctuation ("—", "…", "•"),
// arrows ("→"), the few mathematical signs the texts use ("−", "≤", "≥") and U+FFFD, which stands for the
// undecodable bytes of a path.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // General Punctuation
    0x2190, 0x21FF,  // Arrows
    0x2212, 0x2212,  // minus sign
    0x2264, 0x2265,  // less-than or equal, greater-than or equal
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

size_t nearest_size_index(float size) {
  if (size <= 0) size = kBodySize;
  size_t best = 0;
  for (size_t i = 1; i < kSizeCount; ++i)
    if (std::fabs(kFontSizes[i] - size) < std::fabs(kFontSizes[best] - size)) best = i;
  return best;
}

}  // namespace

void add_fonts(ImFontAtlas& atlas) {
  const unsigned char* data[kStyleCount] = {font_data::dejavu_sans, font_data::dejavu_sans_bold,
                                            font_data::dejavu_sans_mono};
  const size_t sizes[kStyleCount] = {font_data::dejavu_sans_size, font_data::dejavu_sans_bold_size,
                                     font_data::dejavu_sans_mono_size};
  const char* names[kStyleCount] = {"DejaVu Sans", "DejaVu Sans Bold", "DejaVu Sans Mono"};
  atlas.Clear();
  // Fonts are added style-major, size-minor: font(style, size) indexes the atlas directly.
  for (size_t s = 0; s < kStyleCount; ++s) {
    for (size_t i = 0; i < kSizeCount; ++i) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes are static data of the program
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", names[s], kFontSizes[i]);
      atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data[s]), static_cast<int>(sizes[s]),
                                 kFontSizes[i], &cfg, kGlyphRanges);
    }
  }
  // Large atlases pack better wide; the texture stays far below any GL limit.
  atlas.TexDesiredWidth = 4096;
}

ImFont* font(FontStyle style, float size) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const size_t index = static_cast<size_t>(style) * kSizeCount + nearest_size_index(size);
  if (index >= static_cast<size_t>(atlas->Fonts.Size)) return ImGui::GetFont();
  return atlas->Fonts[static_cast<int>(index)];
}

void install_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  style.Colors[ImGuiCol_Text] = detail::to_vec4(colors::light);
  style.Colors[ImGuiCol_WindowBg] = detail::to_vec4(colors::panel_fill);
  style.Colors[ImGuiCol_PopupBg] = detail::to_vec4(colors::window_fill);
  style.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  // The dark theme's hovered and pressed blues are bright enough that light text on them reads at about
  // 2.5 to 1; these keep every text readable (see readable_on).
  style.Colors[ImGuiCol_ButtonHovered] = detail::to_vec4(colors::button_hovered);
  style.Colors[ImGuiCol_ButtonActive] = detail::to_vec4(colors::button_pressed);
  style.Colors[ImGuiCol_Header] = detail::to_vec4(colors::row_selected);
  style.Colors[ImGuiCol_HeaderHovered] = detail::to_vec4(colors::row_hovered);
  style.Colors[ImGuiCol_HeaderActive] = detail::to_vec4(colors::row_pressed);
  ImGui::GetIO().FontDefault = font(FontStyle::Regular, kBodySize);
}

}  // namespace tarvo::ui
