#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ui/harness.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo::ui {
namespace {

// Characters the screens print ("—", "…", "·", "→", "•"), foreign file names, the stand-in for
// undecodable path bytes and the mark of a character no font has.
const char32_t kNeeded[] = {U'—', U'…',      U'·', U'→', U'•', U'é', U'ж',
                            U'λ', U'\uFFFD', U'–', U'×', U'−', U'□'};

TEST(UiFonts, EveryStyleAndSizeHasTheGlyphsTheScreensPrint) {
  ImFontAtlas atlas;
  add_all_fonts(atlas);
  const AtlasPixels pixels = build_atlas(atlas);
  ASSERT_NE(pixels.pixels, nullptr);
  ASSERT_EQ(atlas.Fonts.Size, static_cast<int>(3 * std::size(kFontSizes)));
  // The fonts of a face read one copy of its bytes, which the atlas does not free.
  std::set<const void*> font_bytes;
  for (const ImFontConfig& c : atlas.ConfigData) {
    font_bytes.insert(c.FontData);
    EXPECT_FALSE(c.FontDataOwnedByAtlas);
  }
  EXPECT_EQ(font_bytes.size(), 3u);
  for (ImFont* f : atlas.Fonts) {
    EXPECT_TRUE(std::ranges::find(kFontSizes, f->FontSize) != std::end(kFontSizes)) << f->FontSize;
    for (char32_t c : kNeeded)
      EXPECT_EQ(f->FindGlyph(static_cast<ImWchar>(c))->Codepoint, c)
          << f->GetDebugName() << " U+" << std::hex << static_cast<unsigned>(c);
    // A character outside the set baked at start (CJK, IPA) is baked only once a text holds it.
    for (char32_t c : {U'中', U'\u0250'}) EXPECT_EQ(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr);
  }
  // Sizes between the baked ones take the nearest; the default is the body size.
  EXPECT_FLOAT_EQ(baked_size(10.4f), 10.5f);
  EXPECT_FLOAT_EQ(baked_size(0), kBodySize);
  EXPECT_FLOAT_EQ(baked_size(40), 22.0f);
}

// The trimmed lookup tables give every character the glyph and advance the full tables gave it, and stay
// small (the full ones run to U+FFFD in every font).
TEST(UiFonts, TrimmedLookupTablesDrawAndMeasureEveryCharacterAsBefore) {
  ImFontAtlas trimmed, full;
  add_fonts(trimmed);
  add_fonts(full);
  build_atlas(trimmed);
  unsigned char* pixels = nullptr;
  full.GetTexDataAsAlpha8(&pixels, nullptr, nullptr);
  ASSERT_EQ(trimmed.Fonts.Size, full.Fonts.Size);
  for (int i = 0; i < full.Fonts.Size; ++i) {
    const ImFont& a = *trimmed.Fonts[i];
    const ImFont& b = *full.Fonts[i];
    EXPECT_LT(a.IndexLookup.Size, 0x3000) << a.GetDebugName();
    EXPECT_EQ(b.IndexLookup.Size, 0xFFFE) << b.GetDebugName();
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
      const ImFontGlyph* ga = a.FindGlyph(static_cast<ImWchar>(c));
      const ImFontGlyph* gb = b.FindGlyph(static_cast<ImWchar>(c));
      ASSERT_TRUE(ga != nullptr && gb != nullptr);
      ASSERT_TRUE(ga->Codepoint == gb->Codepoint && ga->AdvanceX == gb->AdvanceX && ga->U0 == gb->U0 &&
                  ga->V0 == gb->V0 && ga->X1 == gb->X1 && ga->Y1 == gb->Y1)
          << a.GetDebugName() << " U+" << std::hex << c;
      ASSERT_EQ(a.GetCharAdvance(static_cast<ImWchar>(c)), b.GetCharAdvance(static_cast<ImWchar>(c)))
          << a.GetDebugName() << " U+" << std::hex << c;
    }
  }
}

// A font asked for that was not baked at start stands in with the nearest baked size for one frame and is
// its own size from the next frame on.
TEST(UiFonts, AFontNotBakedAtStartIsBakedBeforeTheNextFrame) {
  // An atlas of its own, as the window has at start: the process's shared one keeps what earlier tests, or
  // an earlier run of this one, asked for.
  ImFontAtlas atlas;
  add_fonts(atlas);
  build_atlas(atlas);
  atlas.ClearTexData();
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  Harness h;
  h.set_update([](const Context&, const FrameInput&) {});
  h.frame();  // makes the harness's context current
  ImGui::GetIO().Fonts = &atlas;
  std::vector<float> drawn;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    drawn.push_back(font(FontStyle::Mono, 22.0f)->FontSize);
    end_main_window();
  });
  h.frame();
  h.frame();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_LT(drawn[0], 22.0f);  // a stand-in size for one frame
  EXPECT_FLOAT_EQ(drawn[1], 22.0f);
  EXPECT_EQ(font(FontStyle::Mono, 22.0f)->FindGlyph(0xFFFD)->Codepoint, 0xFFFDu);
  const std::vector<std::pair<FontStyle, float>> late = take_fonts_baked_late();
  EXPECT_TRUE(std::ranges::find(late, std::pair{FontStyle::Mono, 22.0f}) != late.end());
}

// Every font a screen drew with in this test process was baked at start (else its first frame drew a stand-in
// size): a screen's new size or style belongs in the start list of fonts.cpp. Each test's late fonts are
// taken when it ends and reported, with the test's name, once all have run.
class FontsBakedAtStart : public ::testing::Environment, public ::testing::EmptyTestEventListener {
 public:
  void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new Relay(this)); }
  void TearDown() override {
    for (const std::string& line : late_) ADD_FAILURE() << line;
  }

 private:
  struct Relay : ::testing::EmptyTestEventListener {
    explicit Relay(FontsBakedAtStart* owner) : owner(owner) {}
    void OnTestEnd(const ::testing::TestInfo& test) override {
      for (const auto& [style, size] : take_fonts_baked_late()) {
        std::ostringstream line;
        line << "font not baked at start, first asked in " << test.test_suite_name() << "." << test.name()
             << ": {FontStyle::"
             << (style == FontStyle::Regular  ? "Regular"
                 : style == FontStyle::Strong ? "Strong"
                                              : "Mono")
             << ", " << size << "f},";
        owner->late_.push_back(line.str());
      }
    }
    FontsBakedAtStart* owner;
  };
  std::vector<std::string> late_;
};
const auto* const kFontsBakedAtStart = ::testing::AddGlobalTestEnvironment(new FontsBakedAtStart);

TEST(UiRecording, ItemsCarryKindTextColourEnabledAndHover) {
  Harness h;
  bool near = false;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    label("TARVO", {.size = 17, .color = colors::blue, .strong = true});
    button("Scan", {.hover = "Scan the folders above.", .fill = colors::blue});
    button("Scanning...", {.enabled = false,
                           .hover = "shown only while enabled",
                           .disabled_hover = "a scan is already running",
                           .fill = colors::dark_fill});
    checkbox("near-duplicates", near, {.hover = "reads every file"});
    progress_bar(0.25f, "hashing · 1/4", {.width = 210});
    end_main_window();
  });
  h.frame();
  ASSERT_EQ(h.items().size(), 5u);

  const Item* title = h.find("TARVO");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->kind, ItemKind::Label);
  EXPECT_EQ(title->color, colors::blue);
  EXPECT_FLOAT_EQ(title->size, 17);
  EXPECT_TRUE(title->strong);

  const Item* scan = h.find("Scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->kind, ItemKind::Button);
  EXPECT_TRUE(scan->enabled);
  EXPECT_EQ(scan->hover, "Scan the folders above.");
  EXPECT_EQ(scan->fill, colors::blue);

  const Item* busy = h.find("Scanning...");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->enabled);
  EXPECT_EQ(busy->hover, "a scan is already running");

  const Item* box = h.find("near-duplicates");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->kind, ItemKind::Checkbox);
  EXPECT_FALSE(box->selected);

  const Item* bar = h.find("hashing · 1/4");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->kind, ItemKind::Progress);
  EXPECT_FLOAT_EQ(bar->value, 0.25f);
  EXPECT_NEAR(bar->rect.width(), 210, 0.5);
}

TEST(UiHarness, ClickReachesEnabledWidgetsOnly) {
  Harness h;
  int scans = 0, disabled_clicks = 0;
  bool near = false;
  std::string_view policies[] = {"layout", "oldest", "shortest"};
  size_t policy = 0;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    begin_row();
    if (button("Scan")) ++scans;
    if (button("Inspecting...", {.enabled = false, .disabled_hover = "running"})) ++disabled_clicks;
    checkbox("near-duplicates", near);
    combo("library-policy", policies, policy);
    end_row();
    label(scans > 0 ? "scanned" : "idle");
    end_main_window();
  });
  h.frame();
  EXPECT_NE(h.find("idle"), nullptr);

  EXPECT_TRUE(h.click("Scan"));
  EXPECT_EQ(scans, 1);
  h.frame();
  EXPECT_NE(h.find("scanned"), nullptr);

  EXPECT_FALSE(h.click("Inspecting..."));
  EXPECT_EQ(disabled_clicks, 0);
  // The disabled button still shows its reason while the mouse is over it.
  const Item* tip = h.find("running");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->kind, ItemKind::Tooltip);

  EXPECT_TRUE(h.click("near-duplicates"));
  EXPECT_TRUE(near);

  // Open the combo, then choose an entry of its list.
  EXPECT_FALSE(h.click("library-policy"));  // opening is no change
  h.frame();
  EXPECT_TRUE(h.click("shortest"));
  EXPECT_EQ(policy, 2u);

  EXPECT_FALSE(h.click("no such button"));
}

// Tests run one after another in one process: a harness ended while a hover text showed must leave nothing
// for the next one, whose idle frame then asks for no repaint.
TEST(UiHarness, ANewHarnessStartsFromNothingTheOneBeforeItShowed) {
  {
    Harness before;
    before.set_update([](const Context&, const FrameInput&) {
      begin_main_window();
      button("Inspecting...", {.enabled = false, .disabled_hover = "running"});
      end_main_window();
    });
    before.frame();
    ASSERT_TRUE(before.hover("Inspecting..."));
    ASSERT_NE(before.find("running"), nullptr);
  }
  Harness h;
  h.set_update([](const Context&, const FrameInput&) {
    begin_main_window();
    label("idle");
    end_main_window();
  });
  h.frame();
  EXPECT_EQ(h.repaint_requests(), 0);
}

TEST(UiHarness, KeysDropsAndScreenshotsReachTheFrameInput) {
  Harness h;
  FrameInput seen;
  h.set_update([&](const Context& ctx, const FrameInput& in) {
    seen = in;
    if (in.key_pressed(Key::F1)) ctx.request_screenshot(std::string("feedback"));
  });
  h.press_key(Key::O, true);
  h.drop_paths({"/tmp/a", "/tmp/b"});
  h.frame();
  EXPECT_TRUE(seen.ctrl_pressed(Key::O));
  EXPECT_TRUE(seen.key_pressed(Key::O));
  EXPECT_FALSE(seen.key_pressed(Key::F1));
  EXPECT_EQ(seen.dropped.size(), 2u);

  h.frame();  // input is delivered once
  EXPECT_FALSE(seen.key_pressed(Key::O));
  EXPECT_TRUE(seen.dropped.empty());

  h.press_key(Key::F1);
  h.frame();
  EXPECT_FALSE(seen.ctrl_pressed(Key::F1));
  EXPECT_EQ(h.pending_screenshots(), 1u);
  h.answer_screenshots(Image{2, 1, std::vector<uint8_t>(8, 7)});
  h.frame();
  ASSERT_EQ(seen.screenshots.size(), 1u);
  EXPECT_EQ(seen.screenshots[0].image.width, 2);
  EXPECT_EQ(std::any_cast<std::string>(seen.screenshots[0].user_data), "feedback");
}

// Two modals at once: the later one lies on top, and a click on its backdrop is reported to it alone.
TEST(UiModal, StackedModalsHaveTheirOwnBackdrops) {
  Harness h;
  bool guide_backdrop = false, confirm_backdrop = false;
  bool show_confirm = true;
  int applied = 0;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    button("Underneath");
    end_main_window();
    const ModalResult guide = begin_modal("tarvo-what-now", {.backdrop_alpha = 170,
                                                             .frame = FrameStyle{.margin = Margin::all(16),
                                                                                 .fill = colors::window_fill,
                                                                                 .stroke = colors::rule,
                                                                                 .stroke_width = 1}});
    label("What now?");
    end_modal();
    guide_backdrop = guide_backdrop || guide.backdrop_clicked;
    if (show_confirm) {
      const ModalResult confirm = begin_modal("tarvo-confirm", {.width = 560});
      label("CONFIRM", {.size = 18, .color = colors::blue, .strong = true});
      if (button("Apply")) ++applied;
      end_modal();
      confirm_backdrop = confirm_backdrop || confirm.backdrop_clicked;
    }
  });
  h.frames(3);
  const Item* confirm = h.find("tarvo-confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->kind, ItemKind::Modal);
  EXPECT_NEAR(confirm->rect.width(), 560, 0.5);
  EXPECT_FLOAT_EQ(h.find("tarvo-what-now")->value, 170);

  // The main window is covered: its button cannot be clicked.
  EXPECT_FALSE(h.click("Underneath"));
  EXPECT_FALSE(guide_backdrop);
  EXPECT_TRUE(confirm_backdrop);  // that click landed on the top backdrop

  confirm_backdrop = false;
  EXPECT_TRUE(h.click("Apply"));
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(confirm_backdrop);
  EXPECT_FALSE(guide_backdrop);

  // Without the confirmation the guide's backdrop is the top one.
  show_confirm = false;
  h.frames(2);
  h.click_at(5, 5);
  h.frame();
  EXPECT_TRUE(guide_backdrop);
  EXPECT_FALSE(confirm_backdrop);
}

TEST(UiLayout, RowsWrapOnlyWhenAskedAndFramesKeepTheirMargins) {
  Harness h(400, 600);
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                          "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  for (bool wrap : {false, true}) {
    h.set_update([&](const Context&, const FrameInput&) {
      begin_main_window();
      begin_frame({.margin = {.left = 10, .right = 10, .top = 7, .bottom = 7},
                   .fill = colors::dark_fill,
                   .radius = 4});
      begin_row({.wrap = wrap});
      for (const auto& w : words) button(w);
      end_row();
      end_frame();
      label("after");
      end_main_window();
    });
    h.frames(2);
    float top = h.find("alpha")->rect.y0, right = 0, bottom = 0;
    int lines = 1;
    for (const auto& w : words) {
      const Item* it = h.find(w);
      ASSERT_NE(it, nullptr);
      if (it->rect.y0 > top + 1) {
        ++lines;
        top = it->rect.y0;
        EXPECT_NEAR(it->rect.x0, h.find("alpha")->rect.x0, 0.5) << w;  // a new line starts at the left
      }
      right = std::max(right, it->rect.x1);
      bottom = std::max(bottom, it->rect.y1);
    }
    const float window_padding = 8;  // ImGui's default
    EXPECT_NEAR(h.find("alpha")->rect.x0, window_padding + 10, 0.5);
    EXPECT_NEAR(h.find("alpha")->rect.y0, window_padding + 7, 0.5);
    if (wrap) {
      EXPECT_GE(lines, 2);
      EXPECT_LE(right, 400 - window_padding - 10 + 0.5);
    } else {
      EXPECT_EQ(lines, 1);
      EXPECT_GT(right, 400);
    }
    // The next item follows the frame's bottom margin.
    EXPECT_GE(h.find("after")->rect.y0, bottom + 7);
  }
}

TEST(UiLayout, ScrollAreaFollowsItsContentUpToTheMaximum) {
  Harness h;
  size_t rows = 3;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    begin_scroll("findings", 200);
    clipped_list(rows, [](size_t i) { label("row " + std::to_string(i)); });
    end_scroll();
    label("below");
    end_main_window();
  });
  h.frames(2);
  const float short_height = h.find("findings")->value;
  EXPECT_LT(short_height, 100);
  EXPECT_GT(short_height, 20);
  EXPECT_NE(h.find("row 2"), nullptr);

  rows = 100000;  // clipped: only the rows in view are drawn
  h.frames(2);
  EXPECT_FLOAT_EQ(h.find("findings")->value, 200);
  EXPECT_NE(h.find("row 0"), nullptr);
  EXPECT_EQ(h.find("row 500"), nullptr);
  EXPECT_LT(h.items().size(), 40u);
}

TEST(UiPaint, AnimatedWidgetsAskForRepaintsAndRectsAreRecorded) {
  Harness h;
  bool busy = false;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    const Rect strip = allocate(0, 16);
    paint_rect(strip, colors::dark_fill, 1);
    if (busy) {
      spinner(13);
      progress_bar(0, "listing", {.width = 140, .animate = true});
    }
    set_clipboard_text("C:\\a.txt\tkept");
    end_main_window();
  });
  h.frame();
  EXPECT_EQ(h.repaint_requests(), 0);  // an idle frame asks for nothing
  EXPECT_EQ(h.clipboard(), "C:\\a.txt\tkept");
  const Item* strip = h.find("");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->kind, ItemKind::Rect);
  EXPECT_EQ(strip->color, colors::dark_fill);
  EXPECT_NEAR(strip->rect.height(), 16, 0.01);

  busy = true;
  h.frame();
  EXPECT_GT(h.repaint_requests(), 0);
  EXPECT_LE(h.last_repaint_delay().count(), 100);
  EXPECT_TRUE(h.find("listing")->selected);  // indeterminate
}

TEST(UiPng, EncodesAndRefusesInconsistentImages) {
  Image img{3, 2, std::vector<uint8_t>(3 * 2 * 4, 200)};
  auto png = encode_png(img);
  ASSERT_TRUE(png.has_value()) << png.error().chain();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");

  const Image bad[] = {Image{0, 2, {}}, Image{3, 2, std::vector<uint8_t>(5)}};
  for (const Image& b : bad) EXPECT_FALSE(encode_png(b).has_value());

  auto written = write_png(img, "/nonexistent-dir/x.png");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().chain().find("/nonexistent-dir/x.png"), std::string::npos);
}

TEST(UiContrast, RatiosOfKnownPairs) {
  EXPECT_NEAR(contrast_ratio(colors::black, colors::white), 21.0, 0.01);
  EXPECT_NEAR(contrast_ratio(colors::white, colors::black), 21.0, 0.01);
  EXPECT_NEAR(contrast_ratio(colors::blue, colors::blue), 1.0, 1e-9);
  // The dark theme's hovered fill under light text: the pair that read at about 2.4 to 1.
  EXPECT_LT(contrast_ratio(colors::light, Color{66, 150, 250}), 2.5);
}

// Every coloured text the screens put in rows and buttons stays readable on every fill it can sit on.
TEST(UiContrast, RowTextsAndButtonTextsStayReadableOnTheirFills) {
  const Color row_texts[] = {colors::light, colors::green, colors::grey,  colors::orange,
                             colors::red,   colors::blue,  colors::yellow};
  const Color row_fills[] = {colors::row_selected, colors::row_hovered, colors::row_pressed};
  for (Color text : row_texts) {
    for (Color fill : row_fills) {
      const Color shown = readable_on(text, fill);
      EXPECT_GE(contrast_ratio(shown, fill), kReadableContrast)
          << int(text.r) << "," << int(text.g) << "," << int(text.b) << " on " << int(fill.r);
    }
    // A text that already reads well is left as it is.
    EXPECT_EQ(readable_on(text, colors::panel_fill), text);
  }
  EXPECT_GE(contrast_ratio(readable_on(colors::yellow, colors::white), colors::white), kReadableContrast);

  // Plain buttons keep the theme's light text on the theme's hovered and pressed shades.
  for (Color fill : {colors::button_hovered, colors::button_pressed})
    EXPECT_GE(contrast_ratio(colors::light, fill), kReadableContrast) << int(fill.r);
  // Filled buttons: each filled look of the screens, in every state.
  const Color button_fills[] = {colors::blue,       colors::red,           colors::green, colors::dark_fill,
                                colors::guide_fill, colors::feedback_fill, colors::orange};
  for (Color fill : button_fills) {
    const Color text = button_text_on(fill);
    for (int lighter : {0, 24, 36}) {
      const Color shade{static_cast<uint8_t>(std::min(255, fill.r + lighter)),
                        static_cast<uint8_t>(std::min(255, fill.g + lighter)),
                        static_cast<uint8_t>(std::min(255, fill.b + lighter))};
      EXPECT_GE(contrast_ratio(text, shade), kReadableContrast)
          << int(fill.r) << "," << int(fill.g) << "," << int(fill.b) << " +" << lighter;
    }
  }
  EXPECT_EQ(button_text_on(colors::guide_fill), colors::light);  // dark fills keep the light text
}

TEST(UiText, FitTextCutsBetweenCharactersAndMarksTheCut) {
  Harness h;  // the fonts of a real context
  h.set_update([](const Context&, const FrameInput&) {});
  h.frame();
  const TextStyle style{.size = 11.0f};
  struct Case {
    std::string text;
    float width;
  };
  const std::string accented = "r\xC3\xA9sum\xC3\xA9-\xD0\xB6\xD0\xB6\xD0\xB6-report-final.txt";
  const Case cases[] = {{"short.txt", 400},
                        {"C: a-rather-long-file-name.txt  <-  D: another.txt", 120},
                        {accented, 60},
                        {accented, 1},
                        {"x", 0}};
  for (const Case& c : cases) {
    const std::string fitted = fit_text(c.text, c.width, style);
    if (text_width(c.text, style) <= c.width) {
      EXPECT_EQ(fitted, c.text);
      continue;
    }
    ASSERT_GE(fitted.size(), 3u) << c.text;
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "\xE2\x80\xA6") << c.text;
    const std::string kept = fitted.substr(0, fitted.size() - 3);
    EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << c.text;
    // Never inside a character: the cut falls where a new UTF-8 sequence starts.
    if (kept.size() < c.text.size()) {
      EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xC0, 0x80) << c.text;
    }
    if (!kept.empty()) {
      EXPECT_LE(text_width(fitted, style), c.width + 0.01f) << c.text;
    }
  }
}

TEST(UiLayout, ShortLabelInAWrappingRowMovesWholeAndACutLabelKeepsItsTextAsHover) {
  Harness h(300, 400);
  const std::string name =
      "C: a-long-kept-file-name-that-cannot-fit.txt  <-  D: another-long-name-of-the-copy.txt";
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    begin_row({.wrap = true});
    label("NEAR-MATCH PHASE — only candidates are being read", {.strong = true});
    label("168/300", {.size = 10.5f, .color = colors::grey});
    button("Cancel phase");
    end_row();
    begin_row();
    label(name, {.size = 11.0f, .wrap = false, .ellipsis = true});
    end_row();
    end_main_window();
  });
  h.frames(2);
  const Item* count = h.find("168/300");
  ASSERT_NE(count, nullptr);
  // On one line of its own height, at full width.
  EXPECT_LT(count->rect.height(), 16.0f);
  EXPECT_NEAR(count->rect.width(), text_width("168/300", {.size = 10.5f}), 1.0f);

  const std::vector<const Item*> cut = h.find_all_containing("\xE2\x80\xA6");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]->hover, name);
  EXPECT_LE(cut[0]->rect.x1, 300 - 8 + 0.5f);  // inside the window's padding
}

}  // namespace
}  // namespace tarvo::ui
