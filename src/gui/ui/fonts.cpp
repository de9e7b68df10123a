// Fonts baked per size and the window theme. ImGui 1.86 scales text only by baking a font per pixel size, so
// each (face, size) the screens use is baked up front; a request between sizes takes the nearest, and one
// not baked at start is baked between frames. Every font carries the glyph range below, U+FFFD and the
// no-font mark included; any other character a text holds is baked when it is drawn (glyphs.cpp).
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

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
// arrows ("→"), the few mathematical signs the texts use ("−", "≤", "≥"), U+25A1 "□", drawn for a character
// no font has, and U+FFFD, which stands for the undecodable bytes of a path.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // General Punctuation
    0x2190, 0x21FF,  // Arrows
    0x2212, 0x2212,  // minus sign
    0x2264, 0x2265,  // less-than or equal, greater-than or equal
    0x25A1, 0x25A1,  // white square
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

constexpr size_t slot_of(FontStyle style, size_t size_index) {
  return static_cast<size_t>(style) * kSizeCount + size_index;
}

// The fonts the screens draw with from their first frame: baking a font costs start-up time and atlas memory
// in every size, so only these are baked before the window opens. Any other is baked between frames the first
// time a screen asks for it (bake_requested_fonts).
// clang-format off
constexpr std::pair<FontStyle, float> kStartFonts[] = {
    {FontStyle::Regular, kBodySize},
    {FontStyle::Regular, 9.5f}, {FontStyle::Regular, 10.0f}, {FontStyle::Regular, 10.5f},
    {FontStyle::Regular, 11.0f}, {FontStyle::Regular, 11.5f}, {FontStyle::Regular, 12.0f},
    {FontStyle::Regular, 14.0f}, {FontStyle::Regular, 18.0f}, {FontStyle::Regular, 20.0f},
    {FontStyle::Strong, 10.5f}, {FontStyle::Strong, 11.0f}, {FontStyle::Strong, 12.0f},
    {FontStyle::Strong, 13.0f}, {FontStyle::Strong, 14.0f}, {FontStyle::Strong, 16.0f},
    {FontStyle::Strong, 17.0f}, {FontStyle::Strong, 18.0f}, {FontStyle::Strong, 22.0f},
    {FontStyle::Mono, 10.0f}, {FontStyle::Mono, 10.5f}, {FontStyle::Mono, 11.0f},
    {FontStyle::Mono, 11.5f}, {FontStyle::Mono, 13.0f},
};
// clang-format on

// The fonts of one atlas by style and size, and those asked for but not in it yet.
struct AtlasFonts {
  const ImFontAtlas* atlas = nullptr;
  std::array<ImFont*, kStyleCount * kSizeCount> fonts{};
  std::vector<size_t> wanted;
};

// Only the window thread (or a test's frame) touches ImGui and so these.
std::vector<AtlasFonts>& registry() {
  static std::vector<AtlasFonts> r;
  return r;
}

std::vector<std::pair<FontStyle, float>>& late_requests() {
  static std::vector<std::pair<FontStyle, float>> r;
  return r;
}

AtlasFonts& fonts_of(const ImFontAtlas* atlas) {
  for (AtlasFonts& e : registry())
    if (e.atlas == atlas) return e;
  registry().push_back(AtlasFonts{.atlas = atlas});
  return registry().back();
}

ImFont* add_font(ImFontAtlas& atlas, FontStyle style, size_t size_index) {
  const auto [data, data_size] = detail::embedded_font(style);
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", detail::embedded_font_name(style),
                kFontSizes[size_index]);
  // The atlas copies font bytes it does not own, once per font: 24 copies of up to 740 KiB, each kept for
  // the atlas's life. Handed the program's static bytes as its own, it keeps the pointer; the flag is taken
  // back at once, so the atlas never frees them.
  cfg.FontDataOwnedByAtlas = true;
  ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(data_size),
                                             kFontSizes[size_index], &cfg, kGlyphRanges);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return added;
}

// The lookup tables map every character up to the font's largest to its glyph and advance; a character past
// their end draws and measures as the fallback glyph. Every font bakes U+FFFD, ImGui's fallback, so the
// tables ran to 65,534 entries. Entries at their end that only repeat the fallback are dropped: the tables
// then end after the last character the font has besides U+FFFD, with the same result for every character.
void trim_lookup_tables(ImFont& font) {
  if (font.FallbackGlyph == nullptr) return;
  int end = font.IndexLookup.Size;
  while (end > 0) {
    const ImWchar i = font.IndexLookup[end - 1];
    if (i != static_cast<ImWchar>(-1) && &font.Glyphs[i] != font.FallbackGlyph) break;
    --end;
  }
  if (end == font.IndexLookup.Size) return;
  // Copies, since an ImVector keeps its capacity when it shrinks.
  ImVector<float> advance;
  advance.resize(end);
  std::copy_n(font.IndexAdvanceX.Data, end, advance.Data);
  font.IndexAdvanceX.swap(advance);
  ImVector<ImWchar> lookup;
  lookup.resize(end);
  std::copy_n(font.IndexLookup.Data, end, lookup.Data);
  font.IndexLookup.swap(lookup);
}

}  // namespace

namespace detail {

std::pair<const unsigned char*, size_t> embedded_font(FontStyle style) {
  switch (style) {
    case FontStyle::Strong:
      return {font_data::dejavu_sans_bold, font_data::dejavu_sans_bold_size};
    case FontStyle::Mono:
      return {font_data::dejavu_sans_mono, font_data::dejavu_sans_mono_size};
    default:
      return {font_data::dejavu_sans, font_data::dejavu_sans_size};
  }
}

const char* embedded_font_name(FontStyle style) {
  switch (style) {
    case FontStyle::Strong:
      return "DejaVu Sans Bold";
    case FontStyle::Mono:
      return "DejaVu Sans Mono";
    default:
      return "DejaVu Sans";
  }
}

std::optional<FontStyle> font_style_of(const ImFontAtlas& atlas, const ImFont* font) {
  const AtlasFonts& entry = fonts_of(&atlas);
  for (size_t slot = 0; slot < entry.fonts.size(); ++slot)
    if (entry.fonts[slot] == font) return static_cast<FontStyle>(slot / kSizeCount);
  return std::nullopt;
}

bool fonts_wanted(const ImFontAtlas& atlas) {
  return !fonts_of(&atlas).wanted.empty();
}

}  // namespace detail

AtlasPixels build_atlas(ImFontAtlas& atlas) {
  const bool building = atlas.TexPixelsAlpha8 == nullptr;
  AtlasPixels out;
  atlas.GetTexDataAsAlpha8(&out.pixels, &out.width, &out.height);
  if (building) {
    for (ImFont* f : atlas.Fonts) trim_lookup_tables(*f);
    detail::atlas_built(&atlas);
  }
  return out;
}

void add_fonts(ImFontAtlas& atlas) {
  atlas.Clear();
  detail::forget_noted_characters(&atlas);
  AtlasFonts& entry = fonts_of(&atlas);
  entry.fonts.fill(nullptr);
  entry.wanted.clear();
  for (const auto& [style, size] : kStartFonts) {
    const size_t index = nearest_size_index(size);
    ImFont*& slot = entry.fonts[slot_of(style, index)];
    if (slot == nullptr) slot = add_font(atlas, style, index);
  }
  // Large atlases pack better wide; the texture stays far below any GL limit. Its height is what the glyphs
  // take, not the next power of two: every texel is memory twice over (the pixels, then the texture).
  atlas.TexDesiredWidth = 4096;
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
}

void add_all_fonts(ImFontAtlas& atlas) {
  add_fonts(atlas);
  AtlasFonts& entry = fonts_of(&atlas);
  for (FontStyle style : {FontStyle::Regular, FontStyle::Strong, FontStyle::Mono})
    for (size_t i = 0; i < kSizeCount; ++i) {
      ImFont*& slot = entry.fonts[slot_of(style, i)];
      if (slot == nullptr) slot = add_font(atlas, style, i);
    }
}

bool bake_requested_fonts(ImFontAtlas& atlas) {
  AtlasFonts& entry = fonts_of(&atlas);
  bool added = false;
  for (size_t slot : entry.wanted) {
    if (entry.fonts[slot] != nullptr) continue;
    entry.fonts[slot] = add_font(atlas, static_cast<FontStyle>(slot / kSizeCount), slot % kSizeCount);
    added = true;
  }
  entry.wanted.clear();
  return added;
}

float baked_size(float size) {
  return kFontSizes[nearest_size_index(size)];
}

std::vector<std::pair<FontStyle, float>> take_fonts_baked_late() {
  return std::exchange(late_requests(), {});
}

ImFont* font(FontStyle style, float size) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  AtlasFonts& entry = fonts_of(atlas);
  const size_t index = nearest_size_index(size);
  const size_t slot = slot_of(style, index);
  if (ImFont* f = entry.fonts[slot]) return f;
  // Not baked yet: this frame draws with the nearest baked size of the style, the next with the font itself.
  if (std::find(entry.wanted.begin(), entry.wanted.end(), slot) == entry.wanted.end()) {
    entry.wanted.push_back(slot);
    const std::pair<FontStyle, float> request{style, kFontSizes[index]};
    if (std::find(late_requests().begin(), late_requests().end(), request) == late_requests().end())
      late_requests().push_back(request);
  }
  ImFont* nearest = nullptr;
  for (size_t i = 0; i < kSizeCount; ++i) {
    ImFont* f = entry.fonts[slot_of(style, i)];
    if (f != nullptr && (nearest == nullptr || std::fabs(kFontSizes[i] - kFontSizes[index]) <
                                                   std::fabs(nearest->FontSize - kFontSizes[index])))
      nearest = f;
  }
  if (nearest != nullptr) return nearest;
  ImFont* body = entry.fonts[slot_of(FontStyle::Regular, nearest_size_index(kBodySize))];
  return body != nullptr ? body : ImGui::GetFont();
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
