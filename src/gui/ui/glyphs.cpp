// Characters beyond the glyph set baked at start. Baking every Han, Kana and Hangul character into every
// size would cost tens of megabytes of atlas and seconds of start-up, so a character is baked into a font
// when text drawn or measured in that font holds it: the facade notes it (prepare_text), the frame draws a
// placeholder, and between frames bake_noted_characters adds its glyph. The embedded face of the font's style
// is asked first, then the system's fonts, then the other embedded faces; a character none of them has is
// drawn as U+25A1, never as U+FFFD, which stands for bytes that are not valid UTF-8.
//
// ImGui 1.86 rebuilds an atlas whole, rasterising every glyph of every font again (well over 100 ms for the
// fonts baked at start). New glyphs are rasterised alone instead, packed into the rows below the last glyph,
// and entered into the fonts' tables. A texture on the GPU grows by more rows than a bake takes, so the bakes
// after it fill rows it already has and send only those; every glyph's texture coordinates are scaled when it
// grows. Each font also gets a merged input per face for the characters taken from it, so a whole rebuild (a
// font baked late) bakes them again.
#include <imgui.h>
#include <imgui_internal.h>
// stb_truetype's packing functions take stb_rect_pack's rectangles, as the library was built with them.
#include <stb_rect_pack.h>
#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gui/ui/internal.hpp"
#include "platform/fonts.hpp"

namespace tarvo::ui {

namespace {

constexpr ImWchar kMark = static_cast<ImWchar>(kNoFontMark);
// The oversampling the fonts of the atlas are baked with (fonts.cpp).
constexpr int kOversampleH = 2;
constexpr int kOversampleV = 1;
// The tallest texture the rows may grow to: every OpenGL 3 driver takes textures this large.
constexpr int kMaxTextureRows = 16384;
// A texture that grows with AtlasGrowth::Reserve gains at least this many rows and a quarter of its height:
// a screenful of new characters in two sizes takes about 60 rows, so the copy a growth costs comes once in
// several bakes, less often as the atlas grows, for at most a quarter more texture than the glyphs fill.
constexpr int kMinReserveRows = 256;

// A font face glyphs are taken from: an embedded face or a system font file, mapped once for the process.
struct Face {
  std::string name;
  const unsigned char* data = nullptr;
  size_t size = 0;
  int index = 0;  // the face within a collection
  stbtt_fontinfo info{};
  std::unique_ptr<platform::MappedFile> file;
};

struct Faces {
  std::vector<std::unique_ptr<Face>> all;
  std::array<int, 3> embedded{-1, -1, -1};
  std::vector<int> system;  // per system font: its face, -1 unreadable, -2 not read yet
  std::unordered_map<char32_t, int> system_face_of;  // per character: the system face, -1 when none has it
  std::unordered_set<char32_t> no_font;              // characters no face has
};

// Only the window thread (or a test's frame) touches these, like ImGui itself.
Faces& faces() {
  static Faces f;
  return f;
}

bool has_glyph(const Face& face, char32_t c) {
  return stbtt_FindGlyphIndex(&face.info, static_cast<int>(c)) != 0;
}

int add_face(std::unique_ptr<Face> face) {
  faces().all.push_back(std::move(face));
  return static_cast<int>(faces().all.size()) - 1;
}

// Sets up `face.info` from `face.data`; false when the bytes are not a font stb_truetype reads.
bool init_face(Face& face) {
  if (face.size < 12) return false;
  const int offset = stbtt_GetFontOffsetForIndex(face.data, face.index);
  if (offset < 0 || static_cast<size_t>(offset) >= face.size) return false;
  return stbtt_InitFont(&face.info, face.data, offset) != 0;
}

int embedded_face(FontStyle style) {
  int& slot = faces().embedded[static_cast<size_t>(style)];
  if (slot == -1) {
    const auto [data, size] = detail::embedded_font(style);
    auto face = std::make_unique<Face>();
    face->name = detail::embedded_font_name(style);
    face->data = data;
    face->size = size;
    init_face(*face);
    slot = add_face(std::move(face));
  }
  return slot;
}

int system_face(size_t i) {
  Faces& f = faces();
  const std::vector<platform::SystemFont>& fonts = platform::system_fonts();
  if (f.system.size() != fonts.size()) f.system.assign(fonts.size(), -2);
  if (f.system[i] != -2) return f.system[i];
  f.system[i] = -1;
  auto mapped = platform::map_file(fonts[i].file);
  if (!mapped) return -1;
  auto face = std::make_unique<Face>();
  face->name = path_text(fonts[i].file);
  face->data = (*mapped)->data();
  face->size = (*mapped)->size();
  face->index = fonts[i].index;
  face->file = std::move(*mapped);
  if (!init_face(*face)) return -1;
  f.system[i] = add_face(std::move(face));
  return f.system[i];
}

// The first system font with a glyph for `c`, asked once per character.
int system_face_for(char32_t c) {
  Faces& f = faces();
  if (const auto it = f.system_face_of.find(c); it != f.system_face_of.end()) return it->second;
  int found = -1;
  const size_t n = platform::system_fonts().size();
  for (size_t i = 0; i < n && found < 0; ++i) {
    if (!platform::system_font_may_have(i, c)) continue;
    const int face = system_face(i);
    if (face >= 0 && has_glyph(*f.all[static_cast<size_t>(face)], c)) found = face;
  }
  f.system_face_of.emplace(c, found);
  return found;
}

// The face a font of `style` takes `c` from: its own embedded face, the system's, the other embedded faces.
int face_for(FontStyle style, char32_t c) {
  const int own = embedded_face(style);
  if (has_glyph(*faces().all[static_cast<size_t>(own)], c)) return own;
  if (const int system = system_face_for(c); system >= 0) return system;
  for (FontStyle other : {FontStyle::Regular, FontStyle::Strong, FontStyle::Mono}) {
    const int face = embedded_face(other);
    if (has_glyph(*faces().all[static_cast<size_t>(face)], c)) return face;
  }
  return -1;
}

// The characters one font takes from one face, which its merged input in the atlas bakes on a rebuild.
struct Merge {
  ImFont* font = nullptr;
  int face = -1;
  ImFontGlyphRangesBuilder chars;
  ImVector<ImWchar> ranges;
};

struct AtlasGlyphs {
  const ImFontAtlas* atlas = nullptr;
  std::vector<std::pair<ImFont*, ImWchar>> noted;
  std::vector<std::unique_ptr<Merge>> merges;
  // The rows of the texture that hold glyphs; -1 when all of them do (the atlas was just built).
  int rows_used = -1;
};

std::vector<AtlasGlyphs>& registry() {
  static std::vector<AtlasGlyphs> r;
  return r;
}

AtlasGlyphs& glyphs_of(const ImFontAtlas* atlas) {
  for (AtlasGlyphs& e : registry())
    if (e.atlas == atlas) return e;
  registry().push_back(AtlasGlyphs{.atlas = atlas});
  return registry().back();
}

// Points `c` of `font` at glyph `index`. ImFont::AddRemapChar leaves the table entries it grows over with an
// advance of -1, which would measure and draw the characters between as stepping back; these get the
// fallback's advance, as the font's own build gives them.
void set_lookup(ImFont& font, ImWchar c, int index) {
  const int old_size = font.IndexLookup.Size;
  if (c >= old_size) {
    font.GrowIndex(c + 1);
    for (int i = old_size; i <= c; ++i) font.IndexAdvanceX[i] = font.FallbackAdvanceX;
  }
  font.IndexLookup[c] = static_cast<ImWchar>(index);
  font.IndexAdvanceX[c] = font.Glyphs[index].AdvanceX;
  const int page = c / 4096;
  font.Used4kPagesMap[page >> 3] |= static_cast<ImU8>(1 << (page & 7));
}

int glyph_index(const ImFont& font, const ImFontGlyph* glyph) {
  return static_cast<int>(glyph - font.Glyphs.Data);
}

// True when `font` has its own glyph for `c`, not the mark standing in for it.
bool has_own_glyph(const ImFont& font, ImWchar c) {
  const ImFontGlyph* g = font.FindGlyphNoFallback(c);
  return g != nullptr && g->Codepoint == c;
}

// The merged inputs point at fonts and ranges the atlas does not own; after ConfigData grew (and may have
// moved) each font's pointer to its own input is set again, as a build would.
void refresh_configs(ImFontAtlas& atlas, AtlasGlyphs& g) {
  for (ImFontConfig& cfg : atlas.ConfigData)
    if (!cfg.MergeMode && cfg.DstFont != nullptr) cfg.DstFont->ConfigData = &cfg;
  for (const auto& m : g.merges)
    for (ImFontConfig& cfg : atlas.ConfigData)
      if (cfg.MergeMode && cfg.DstFont == m->font && cfg.FontData == faces().all[m->face]->data &&
          cfg.FontNo == faces().all[m->face]->index)
        cfg.GlyphRanges = m->ranges.Data;
}

// Adds `chars` to the merged input of (`font`, `face`), making the input when it is the first.
void record_merge(ImFontAtlas& atlas, AtlasGlyphs& g, ImFont* font, int face, const std::vector<int>& chars) {
  Merge* merge = nullptr;
  for (const auto& m : g.merges)
    if (m->font == font && m->face == face) merge = m.get();
  if (merge == nullptr) {
    g.merges.push_back(std::make_unique<Merge>());
    merge = g.merges.back().get();
    merge->font = font;
    merge->face = face;
    const Face& f = *faces().all[static_cast<size_t>(face)];
    ImFontConfig cfg;
    cfg.MergeMode = true;
    cfg.DstFont = font;
    cfg.FontData = const_cast<unsigned char*>(f.data);
    cfg.FontDataSize = static_cast<int>(std::min<size_t>(f.size, INT32_MAX));
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = f.index;
    cfg.SizePixels = font->FontSize;
    cfg.OversampleH = kOversampleH;
    cfg.OversampleV = kOversampleV;
    cfg.PixelSnapH = false;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%.30s", f.name.c_str());
    // Pushed as it is rather than through AddFont, which would mark the built atlas as stale.
    atlas.ConfigData.push_back(cfg);
  }
  for (int c : chars) merge->chars.AddChar(static_cast<ImWchar>(c));
  merge->ranges.clear();
  merge->chars.BuildRanges(&merge->ranges);
  refresh_configs(atlas, g);
}

// Scales every texture coordinate of the atlas from `old_height` rows to `new_height`.
void rescale_rows(ImFontAtlas& atlas, int old_height, int new_height) {
  const float k = static_cast<float>(old_height) / static_cast<float>(new_height);
  for (ImFont* font : atlas.Fonts)
    for (ImFontGlyph& glyph : font->Glyphs) {
      glyph.V0 *= k;
      glyph.V1 *= k;
    }
  atlas.TexUvWhitePixel.y *= k;
  for (ImVec4& line : atlas.TexUvLines) {
    line.y *= k;
    line.w *= k;
  }
  atlas.TexHeight = new_height;
  atlas.TexUvScale.y = 1.0f / static_cast<float>(new_height);
}

// Valid UTF-8 of a character past U+FFFF, at `s` (4 bytes).
bool astral_at(const unsigned char* s, size_t left) {
  if (left < 4 || s[0] < 0xF0 || s[0] > 0xF4) return false;
  if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return false;
  if (s[0] == 0xF0 && s[1] < 0x90) return false;  // overlong
  if (s[0] == 0xF4 && s[1] > 0x8F) return false;  // past U+10FFFF
  return true;
}

}  // namespace

namespace detail {

std::string_view drawable_text(std::string_view text, std::string& scratch) {
  // The toolkit keeps characters in 16 bits and reads one past U+FFFF as U+FFFD: such a character (an
  // emoji, a rare ideograph) is given the mark of a character without a glyph instead.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size() && !(bytes[i] >= 0xF0 && astral_at(bytes + i, text.size() - i))) ++i;
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    if (bytes[i] >= 0xF0 && astral_at(bytes + i, text.size() - i)) {
      scratch += "\xE2\x96\xA1";  // U+25A1
      i += 4;
    } else {
      scratch += text[i++];
    }
  }
  return scratch;
}

std::string_view prepare_text(ImFont* font, std::string_view text, std::string& scratch) {
  text = drawable_text(text, scratch);
  note_text(font, text);
  return text;
}

void note_text(ImFont* font, std::string_view text) {
  if (font == nullptr || font->IndexLookup.Size == 0) return;
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    if (static_cast<unsigned char>(*s) < 0x80) {
      ++s;
      continue;
    }
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0 || c > 0xFFFF) continue;
    const auto wc = static_cast<ImWchar>(c);
    // U+FFFD is the fallback glyph itself, which the trimmed lookup tables leave out (fonts.cpp).
    if (wc == font->FallbackChar || font->FindGlyphNoFallback(wc) != nullptr) continue;
    // Drawn as the mark from now on: for good when no face has the character, else until it is baked.
    if (const ImFontGlyph* mark = font->FindGlyphNoFallback(kMark))
      set_lookup(*font, wc, glyph_index(*font, mark));
    if (!faces().no_font.contains(c)) glyphs_of(font->ContainerAtlas).noted.emplace_back(font, wc);
  }
}

void forget_noted_characters(const ImFontAtlas* atlas) {
  AtlasGlyphs& g = glyphs_of(atlas);
  g.noted.clear();
  g.merges.clear();
  g.rows_used = -1;
}

void atlas_built(const ImFontAtlas* atlas) {
  glyphs_of(atlas).rows_used = -1;
}

}  // namespace detail

bool bake_pending(const ImFontAtlas& atlas) {
  return !glyphs_of(&atlas).noted.empty() || detail::fonts_wanted(atlas);
}

std::string font_source(FontStyle style, char32_t c) {
  const int face = face_for(style, c);
  return face < 0 ? std::string() : faces().all[static_cast<size_t>(face)]->name;
}

AtlasRows bake_noted_characters(ImFontAtlas& atlas, AtlasGrowth growth) {
  AtlasGlyphs& g = glyphs_of(&atlas);
  if (g.noted.empty() || atlas.TexWidth <= 0 || atlas.TexHeight <= 0) return {};
  std::vector<std::pair<ImFont*, ImWchar>> noted = std::exchange(g.noted, {});

  // The characters of each (font, face), each once.
  struct Batch {
    ImFont* font;
    int face;
    std::vector<int> chars;
    std::vector<stbtt_packedchar> packed;
    stbtt_pack_range range{};
    size_t first_rect = 0;
  };
  std::vector<Batch> batches;
  for (const auto& [font, c] : noted) {
    if (std::ranges::find(atlas.Fonts, font) == atlas.Fonts.end() || has_own_glyph(*font, c)) continue;
    const std::optional<FontStyle> style = detail::font_style_of(atlas, font);
    const int face = style ? face_for(*style, c) : -1;
    if (face < 0) {
      faces().no_font.insert(c);
      continue;
    }
    auto it = std::ranges::find_if(batches, [&](const Batch& b) { return b.font == font && b.face == face; });
    if (it == batches.end()) it = batches.insert(batches.end(), Batch{.font = font, .face = face});
    if (std::ranges::find(it->chars, c) == it->chars.end()) it->chars.push_back(c);
  }
  const int old_height = atlas.TexHeight;
  const int first_row = g.rows_used >= 0 ? std::min(g.rows_used, old_height) : old_height;
  const int room = kMaxTextureRows - first_row;
  if (batches.empty() || room <= atlas.TexGlyphPadding) return {};

  // Packed into a band below the texture as tall as the room left; only the rows used are kept.
  const int width = atlas.TexWidth;
  stbtt_pack_context spc;
  if (!stbtt_PackBegin(&spc, nullptr, width, room, 0, atlas.TexGlyphPadding, nullptr)) return {};
  stbtt_PackSetOversampling(&spc, kOversampleH, kOversampleV);
  std::vector<stbrp_rect> rects;
  for (Batch& b : batches) {
    b.packed.assign(b.chars.size(), stbtt_packedchar{});
    b.range.font_size = b.font->FontSize;
    b.range.array_of_unicode_codepoints = b.chars.data();
    b.range.num_chars = static_cast<int>(b.chars.size());
    b.range.chardata_for_range = b.packed.data();
    b.first_rect = rects.size();
    rects.resize(rects.size() + b.chars.size());
    stbtt_PackFontRangesGatherRects(&spc, &faces().all[static_cast<size_t>(b.face)]->info, &b.range, 1,
                                    rects.data() + b.first_rect);
  }
  stbtt_PackFontRangesPackRects(&spc, rects.data(), static_cast<int>(rects.size()));
  int used = 0;
  for (const stbrp_rect& r : rects)
    if (r.was_packed && r.w > 0 && r.h > 0) used = std::max(used, r.y + r.h + atlas.TexGlyphPadding);
  used = std::min(used, room);
  AtlasRows out;
  out.width = width;
  out.first_row = first_row;
  out.rows = used;
  out.height = std::max(old_height, first_row + used);
  if (growth == AtlasGrowth::Reserve && out.height > old_height)
    out.height = std::min(kMaxTextureRows,
                          std::max(out.height, old_height + std::max(kMinReserveRows, old_height / 4)));
  out.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(used), 0);
  spc.pixels = out.pixels.data();
  spc.height = used;
  for (Batch& b : batches)
    stbtt_PackFontRangesRenderIntoRects(&spc, &faces().all[static_cast<size_t>(b.face)]->info, &b.range, 1,
                                        rects.data() + b.first_rect);
  stbtt_PackEnd(&spc);

  if (out.height != old_height) rescale_rows(atlas, old_height, out.height);
  g.rows_used = first_row + used;
  // What AddGlyph reads of an input: the merged inputs' advance and snapping.
  ImFontConfig merged;
  merged.PixelSnapH = false;
  for (Batch& b : batches) {
    std::vector<int> baked;
    // AddGlyph may move the glyphs; the fallback (U+FFFD, past the end of the trimmed tables) is kept by
    // index.
    const ptrdiff_t fallback =
        b.font->FallbackGlyph != nullptr ? b.font->FallbackGlyph - b.font->Glyphs.Data : -1;
    for (size_t i = 0; i < b.chars.size(); ++i) {
      const stbrp_rect& r = rects[b.first_rect + i];
      const auto c = static_cast<ImWchar>(b.chars[i]);
      if (!r.was_packed) {
        g.noted.emplace_back(b.font, c);  // no room this time: the next bake tries again
        continue;
      }
      stbtt_packedchar& pc = b.packed[i];
      pc.y0 = static_cast<unsigned short>(pc.y0 + first_row);
      pc.y1 = static_cast<unsigned short>(pc.y1 + first_row);
      stbtt_aligned_quad q;
      float x = 0, y = 0;
      stbtt_GetPackedQuad(b.packed.data(), width, out.height, static_cast<int>(i), &x, &y, &q, 0);
      const float top = IM_ROUND(b.font->Ascent);
      b.font->AddGlyph(&merged, c, q.x0, q.y0 + top, q.x1, q.y1 + top, q.s0, q.t0, q.s1, q.t1, pc.xadvance);
      set_lookup(*b.font, c, b.font->Glyphs.Size - 1);
      baked.push_back(c);
    }
    if (fallback >= 0) b.font->FallbackGlyph = &b.font->Glyphs[static_cast<int>(fallback)];
    b.font->DirtyLookupTables = false;
    if (!baked.empty()) record_merge(atlas, g, b.font, b.face, baked);
  }

  // Pixels kept in memory (a test's atlas) take the new rows and grow with the texture.
  if (atlas.TexPixelsAlpha8 != nullptr && used > 0) {
    const auto row_offset = [&](int row) { return static_cast<size_t>(width) * static_cast<size_t>(row); };
    if (out.height != old_height) {
      auto* grown = static_cast<unsigned char*>(IM_ALLOC(row_offset(out.height)));
      std::memcpy(grown, atlas.TexPixelsAlpha8, row_offset(first_row));
      std::memset(grown + row_offset(first_row), 0, row_offset(out.height - first_row));
      IM_FREE(atlas.TexPixelsAlpha8);
      atlas.TexPixelsAlpha8 = grown;
    }
    std::memcpy(atlas.TexPixelsAlpha8 + row_offset(first_row), out.pixels.data(), out.pixels.size());
    if (atlas.TexPixelsRGBA32 != nullptr) {
      IM_FREE(atlas.TexPixelsRGBA32);
      atlas.TexPixelsRGBA32 = nullptr;
    }
  }
  return out;
}

}  // namespace tarvo::ui
