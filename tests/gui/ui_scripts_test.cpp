// File names in scripts the embedded fonts lack, drawn through the facade's labels in headless frames: the
// characters are baked between frames from a font on the machine (fonts-wqy-microhei on Linux; under Wine
// the same file, which scripts/test-windows.sh puts into the prefix's fonts folder).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gui/ui/harness.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo::ui {
namespace {

// How a character of a name must be drawn.
enum class Drawn { Own, NoFontMark, Replacement };

struct Name {
  const char* script;
  std::string text;
  Drawn non_ascii;  // what every character outside ASCII draws as
};

const std::vector<Name>& names() {
  static const std::vector<Name> list = {
      {"Chinese",
       "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6.txt",  // 简体中文文件
       Drawn::Own},
      {"Japanese Kana",
       "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA_"
       "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A.md",  // ひらがな_カタカナ
       Drawn::Own},
      {"Japanese Kanji", "\xE5\x86\x99\xE3\x81\x97_libappstream4_copyright",  // 写し
       Drawn::Own},
      {"Korean Hangul",
       "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x8C\x8C\xEC\x9D\xBC.hwp",  // 한국어 파일
       Drawn::Own},
      {"Finnish", "\xC3\x84iti ja \xC3\x96ljy", Drawn::Own},                  // Äiti ja Öljy
      {"private use, no font", "mark \xEE\x80\x80 here", Drawn::NoFontMark},  // U+E000
      {"invalid bytes", "bad \xFF\xFE name", Drawn::Replacement},
  };
  return list;
}

// The characters of `text` as the toolkit reads them (invalid bytes as U+FFFD).
std::vector<unsigned> characters(const std::string& text) {
  std::vector<unsigned> out;
  const char* s = text.c_str();
  const char* end = s + text.size();
  while (s < end) {
    unsigned c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    out.push_back(c);
  }
  return out;
}

// The coverage bytes of a glyph's rectangle in the atlas's pixels.
std::vector<unsigned char> glyph_pixels(const ImFontAtlas& atlas, const ImFontGlyph& g) {
  const int x0 = static_cast<int>(g.U0 * atlas.TexWidth + 0.5f),
            x1 = static_cast<int>(g.U1 * atlas.TexWidth + 0.5f);
  const int y0 = static_cast<int>(g.V0 * atlas.TexHeight + 0.5f),
            y1 = static_cast<int>(g.V1 * atlas.TexHeight + 0.5f);
  std::vector<unsigned char> out;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      out.push_back(atlas.TexPixelsAlpha8[static_cast<size_t>(y) * atlas.TexWidth + x]);
  return out;
}

bool any_ink(const std::vector<unsigned char>& pixels) {
  for (unsigned char p : pixels)
    if (p > 64) return true;
  return false;
}

// A harness drawing `draw` over an atlas of the test's own whose pixels stay in memory.
struct OwnAtlas {
  ImFontAtlas atlas;
  Harness h;
  OwnAtlas() {
    add_fonts(atlas);
    build_atlas(atlas);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    h.set_update([](const Context&, const FrameInput&) {});
    h.frame();  // makes the harness's context current
    ImGui::GetIO().Fonts = &atlas;
  }
};

TEST(UiScripts, EveryCharacterAFontHasIsDrawnWithItsOwnGlyphFromTheNextFrame) {
  OwnAtlas own;
  own.h.set_update([](const Context&, const FrameInput&) {
    begin_main_window();
    for (const Name& n : names()) label(n.text);
    end_main_window();
  });
  const int rows_before = own.atlas.TexHeight;
  own.h.frame();
  ImFont* f = font(FontStyle::Regular, kBodySize);
  const ImFontGlyph* mark = f->FindGlyphNoFallback(static_cast<ImWchar>(kNoFontMark));
  ASSERT_NE(mark, nullptr);
  ASSERT_EQ(mark->Codepoint, kNoFontMark);
  // The first frame draws a character not baked yet as the mark, never as U+FFFD.
  EXPECT_EQ(f->FindGlyph(0x65E5 /* 日 not drawn */), f->FallbackGlyph);
  EXPECT_EQ(f->FindGlyph(0x5199 /* 写 */)->Codepoint, kNoFontMark);
  EXPECT_EQ(f->FindGlyph(0xFFFD)->Codepoint, 0xFFFDu);

  own.h.frame();  // baked before this frame
  const std::vector<unsigned char> mark_pixels = glyph_pixels(own.atlas, *mark);
  for (const Name& n : names()) {
    if (n.non_ascii == Drawn::Own && (n.text[0] & 0x80) != 0)
      std::printf("[ fonts    ] %s from %s\n", n.script,
                  font_source(FontStyle::Regular, characters(n.text)[0]).c_str());
    for (unsigned c : characters(n.text)) {
      const ImFontGlyph* g = f->FindGlyph(static_cast<ImWchar>(c));
      ASSERT_NE(g, nullptr);
      const Drawn want = c < 0x80 ? Drawn::Own : n.non_ascii;
      SCOPED_TRACE(std::string(n.script) + " U+" + strprintf("%04X", c));
      switch (want) {
        case Drawn::Own:
          EXPECT_EQ(g->Codepoint, c);
          if (c != ' ' && c != '_' && c != '.') {
            const std::vector<unsigned char> pixels = glyph_pixels(own.atlas, *g);
            EXPECT_TRUE(any_ink(pixels));
            EXPECT_NE(pixels, mark_pixels);
          }
          break;
        case Drawn::NoFontMark:
          EXPECT_EQ(font_source(FontStyle::Regular, c), "");
          EXPECT_EQ(g->Codepoint, kNoFontMark);
          break;
        case Drawn::Replacement:
          EXPECT_EQ(g->Codepoint, 0xFFFDu);
          break;
      }
    }
  }
  // The atlas took only what was drawn: a character of the same scripts that no name holds is not in it,
  // and the rows added are a few glyphs tall.
  EXPECT_EQ(f->FindGlyphNoFallback(0x56FD /* 国 */), nullptr);
  EXPECT_GT(own.atlas.TexHeight, rows_before);
  EXPECT_LT(own.atlas.TexHeight, rows_before + 64);
  // U+FFFD stays the fallback glyph, which the lookup tables need not reach.
  EXPECT_LT(f->IndexLookup.Size, 0xFFFD);
  // Fonts of other sizes bake what they draw on their own.
  EXPECT_EQ(font(FontStyle::Regular, 20.0f)->FindGlyphNoFallback(0x5199), nullptr);
}

// The texture coordinates of the glyphs the current window has drawn so far this frame.
std::set<std::pair<float, float>> drawn_glyph_corners() {
  std::set<std::pair<float, float>> out;
  for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer) out.emplace(v.uv.x, v.uv.y);
  return out;
}

// A character past U+FFFF (which the toolkit reads as U+FFFD) is drawn and measured as the no-font mark.
TEST(UiScripts, ACharacterPastTheBasicPlaneIsDrawnAsTheNoFontMark) {
  OwnAtlas own;
  float astral = 0, mark = 0;
  std::set<std::pair<float, float>> corners;
  own.h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    astral = text_width("\xF0\x9F\x93\xB7 photo.jpg");  // U+1F4F7
    mark = text_width("\xE2\x96\xA1 photo.jpg");
    label("\xF0\x9F\x93\xB7");
    corners = drawn_glyph_corners();
    end_main_window();
  });
  own.h.frame();
  EXPECT_EQ(astral, mark);
  ImFont* f = font(FontStyle::Regular, kBodySize);
  const ImFontGlyph* square = f->FindGlyphNoFallback(static_cast<ImWchar>(kNoFontMark));
  const ImFontGlyph* replacement = f->FallbackGlyph;  // U+FFFD
  ASSERT_TRUE(square && replacement);
  EXPECT_TRUE(corners.contains({square->U0, square->V0}));
  EXPECT_FALSE(corners.contains({replacement->U0, replacement->V0}));
}

// A font baked late rebuilds the atlas whole; the characters baked before are in it again at once.
TEST(UiScripts, AWholeRebuildKeepsTheCharactersBakedBefore) {
  OwnAtlas own;
  bool late = false;
  own.h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    label("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4");  // 한국어
    if (late) label("late", {.size = 22.0f, .mono = true});
    end_main_window();
  });
  own.h.frames(2);
  ImFont* f = font(FontStyle::Regular, kBodySize);
  ASSERT_EQ(f->FindGlyph(0xD55C)->Codepoint, 0xD55Cu);
  late = true;
  own.h.frame();  // asks for the late font
  own.h.set_update([](const Context&, const FrameInput&) {});
  own.h.frame();  // rebuilt whole before this frame, which draws no text
  EXPECT_FLOAT_EQ(font(FontStyle::Mono, 22.0f)->FontSize, 22.0f);
  build_atlas(own.atlas);  // the frame's rebuild kept no pixels; this one is the same build
  for (unsigned c : characters("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4")) {
    const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Codepoint, c);
    EXPECT_TRUE(any_ink(glyph_pixels(own.atlas, *g)));
  }
  take_fonts_baked_late();  // asked for on purpose
}

}  // namespace
}  // namespace tarvo::ui
