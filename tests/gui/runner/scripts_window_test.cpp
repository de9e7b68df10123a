// Names in Chinese, Japanese and Korean through the real window under a virtual X display: the window's own
// labels and the Review stage with a finding whose two paths differ only in CJK characters. The test binary
// runs itself with TARVO_SCRIPTS_WINDOW_DIR set; in that mode (before main) it draws a few frames, takes a
// screenshot, writes what the atlas holds and what the screenshot shows into a report, and exits. Keep the
// picture with TARVO_KEEP_SCRIPTS_SHOT=<file>. With TARVO_GROWN_ATLAS_DIR it draws two names after screens of
// new characters have made the font texture grow, or (the folder's name ending in "fresh") at once.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/window_run.hpp"
#include "gui/review/review_columns.hpp"

namespace tarvo {
namespace {

struct Name {
  const char* script;
  std::string text;
};

const std::vector<Name>& names() {
  static const std::vector<Name> list = {
      {"chinese", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87.txt"},  // 简体中文.txt
      {"kana", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA\xE3\x82\xAB\xE3\x82\xBF"},  // ひらがなカタ
      {"kanji", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE5\x86\x99\xE3\x81\x97"},  // 日本語/写し
      {"hangul", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},                          // 한국어
      {"nofont", "\xEE\x80\x80"},                                                  // U+E000
      {"invalid", "\xFF"},
  };
  return list;
}

// Two paths that differ in their last CJK character only: 報告書 and 報告者.
const char* const kKeepName = "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.txt";
const char* const kOtherName = "\xE5\xA0\xB1\xE5\x91\x8A\xE8\x80\x85.txt";

std::shared_ptr<const ScanResult> one_finding() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/data"};
  FileRec keep;
  keep.path = PathText(std::string("/data/\xE5\x86\x99\xE7\x9C\x9F/") + kKeepName);  // 写真
  keep.size = 4096;
  keep.volume = U'C';
  FileRec other = keep;
  other.path = PathText(std::string("/data/\xE5\x86\x99\xE7\x9C\x9F/") + kOtherName);
  r->files = {keep, other};
  Finding f;
  f.id = 1;
  f.kind = FindingKind::Exact;
  f.keep = 0;
  f.others = {1};
  f.similarity = 1.0f;
  f.reclaim_bytes = 4096;
  r->findings.push_back(f);
  r->stats.exact_groups = 1;
  return r;
}

// The first item whose text holds `part` and not `not_part`.
const ui::Item* item_with(const ui::FrameRecord& record, const std::string& part,
                          const std::string& not_part) {
  for (const ui::Item& item : record)
    if (item.text.find(part) != std::string::npos && item.text.find(not_part) == std::string::npos &&
        item.rect.width() > 0)
      return &item;
  return nullptr;
}

// Pixels that differ between the same-sized crops of two rectangles of the image.
int differing_pixels(const ui::Image& image, const ui::Rect& a, const ui::Rect& b) {
  const int w = static_cast<int>(std::min(a.width(), b.width()));
  const int h = static_cast<int>(std::min(a.height(), b.height()));
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto at = [&](const ui::Rect& r, int c) {
        const int px = static_cast<int>(r.x0) + x, py = static_cast<int>(r.y0) + y;
        return image.rgba[(static_cast<size_t>(py) * image.width + px) * 4 + c];
      };
      for (int c = 0; c < 3; ++c)
        if (at(a, c) != at(b, c)) {
          ++differ;
          break;
        }
    }
  return differ;
}

class ScriptsApp : public ui::App {
 public:
  explicit ScriptsApp(fs::path dir) : dir_(std::move(dir)) {
    state_.result = one_finding();
    state_.roots = state_.result->roots;
    state_.selected_finding = 1;
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      report(shot.image);
      ctx.request_close();
      return;
    }
    record_.clear();
    ui::set_recorder(&record_);
    ui::begin_main_window();
    for (const Name& n : names()) ui::label(n.text);
    draw_review_stage(state_, ctx, 600);
    ui::end_main_window();
    ui::set_recorder(nullptr);
    if (++frames_ == kFramesBeforeShot) {
      shot_record_ = record_;
      ctx.request_screenshot(0);
    }
    ctx.request_repaint();
  }

 private:
  // A frame notes the characters, the next draws them baked; a few more let the layout settle.
  static constexpr int kFramesBeforeShot = 4;

  void report(const ui::Image& image) {
    ui::write_png(image, dir_ / "window.png");
    std::ostringstream out;
    ImFont* f = ui::font(ui::FontStyle::Regular, ui::kBodySize);
    for (const Name& n : names()) {
      const char* s = n.text.c_str();
      const char* end = s + n.text.size();
      while (s < end) {
        unsigned c = 0;
        s += ImTextCharFromUtf8(&c, s, end);
        if (c < 0x80) continue;
        const ImFontGlyph* g = f->FindGlyph(static_cast<ImWchar>(c));
        out << n.script << " " << strprintf("U+%04X", c) << " drawn=" << strprintf("U+%04X", g->Codepoint)
            << "\n";
      }
    }
    out << "source " << ui::font_source(ui::FontStyle::Regular, 0x5199) << "\n";
    const ui::Item* keep = item_with(shot_record_, kKeepName, kOtherName);
    const ui::Item* other = item_with(shot_record_, kOtherName, kKeepName);
    if (keep && other) {
      out << "names " << keep->text << " | " << other->text << "\n";
      out << "differing " << differing_pixels(image, keep->rect, other->rect) << "\n";
    }
    std::ofstream(dir_ / "report.txt") << out.str();
  }

  fs::path dir_;
  AppState state_;
  ui::FrameRecord record_, shot_record_;
  int frames_ = 0;
};

const int scripts_mode =
    testing::window_mode("TARVO_SCRIPTS_WINDOW_DIR", testing::minimum_window(),
                         [](const char* dir) { return std::make_unique<ScriptsApp>(dir); });

TEST(ScriptsWindow, NamesInEveryScriptAFontHasReadInTheirOwnLetters) {
  testing::TempDir tmp;
  ASSERT_EQ(testing::exit_code(testing::rerun_under_xvfb({{"TARVO_SCRIPTS_WINDOW_DIR", tmp.path().string()}},
                                                         tmp.path() / "out.txt")),
            0)
      << testing::read_all(tmp.path() / "out.txt");
  testing::keep_picture("TARVO_KEEP_SCRIPTS_SHOT", tmp.path() / "window.png");
  const std::string report = testing::read_all(tmp.path() / "report.txt");
  std::printf("%s", report.c_str());
  std::istringstream lines(report);
  std::string line;
  int glyphs = 0;
  bool compared = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "source") {
      EXPECT_NE(second, "") << "no font on this machine has 写 (scripts/install-deps.sh installs one)";
    } else if (first == "differing") {
      compared = true;
      // Pictures of "報告書" and "報告者" differ in the last character.
      EXPECT_GT(std::stoi(second), 10) << "the two names look the same";
    } else if (first != "names") {
      ++glyphs;
      const std::string drawn = third.substr(std::string("drawn=").size());
      if (first == "nofont")
        EXPECT_EQ(drawn, "U+25A1") << line;
      else if (first == "invalid")
        EXPECT_EQ(drawn, "U+FFFD") << line;
      else
        EXPECT_EQ(drawn, second) << line;
    }
  }
  EXPECT_EQ(glyphs, 20);
  EXPECT_TRUE(compared) << "the Review stage drew no item with either name";
}

// UTF-8 of a character from U+0800 to U+FFFF.
std::string utf8(unsigned c) {
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

// Baked first, before every screen below: 写真 한국어.
const char* const kEarlyName = "\xE5\x86\x99\xE7\x9C\x9F \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4";
// Baked last, from characters no screen holds.
std::string late_name() {
  std::string s;
  for (unsigned c = 0x9010; c < 0x9016; ++c) s += utf8(c);
  s += " ";
  for (unsigned c = 0xD010; c < 0xD016; ++c) s += utf8(c);
  return s;
}

// Draws the two names at the top; the "grown" run draws screens of new Han and Hangul characters below the
// first until the texture has grown at least twice and a bake has filled rows it already had, then the late
// name. The screenshot goes to window.rgba (width, height, then the pixels), the names' places and what the
// texture did to report.txt.
class GrownAtlasApp : public ui::App {
 public:
  explicit GrownAtlasApp(fs::path dir)
      : dir_(std::move(dir)), fresh_(dir_.filename().string().ends_with("fresh")) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      report(shot.image);
      ctx.request_close();
      return;
    }
    note_texture();
    const bool screens_done = fresh_ || (growths_ >= 2 && in_place_ >= 1) || screen_ >= kMaxScreens;
    record_.clear();
    ui::set_recorder(&record_);
    ui::begin_main_window();
    ui::label(kEarlyName, {.wrap = false});
    ui::label(screens_done ? late_name() : std::string("-"), {.wrap = false});
    if (!screens_done && frames_ > 2) {
      for (int row = 0; row < 12; ++row) {
        std::string text;
        for (int i = 0; i < 8; ++i) text += utf8(han_++) + utf8(hangul_++);
        ui::label(text, {.size = row % 2 ? 18.0f : 13.0f, .wrap = false});
      }
      ++screen_;
    }
    ui::end_main_window();
    ui::set_recorder(nullptr);
    ++frames_;
    if (screens_done && ++final_frames_ == 4) {
      shot_record_ = record_;
      ctx.request_screenshot(0);
    }
    ctx.request_repaint();
  }

 private:
  static constexpr int kMaxScreens = 80;

  // What the bake before this frame did to the texture: made it taller, or filled rows it had.
  void note_texture() {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    int glyphs = 0;
    for (const ImFont* f : atlas.Fonts) glyphs += f->Glyphs.Size;
    if (height_ != 0 && atlas.TexHeight != height_) ++growths_;
    if (height_ != 0 && atlas.TexHeight == height_ && glyphs > glyphs_) ++in_place_;
    height_ = atlas.TexHeight;
    glyphs_ = glyphs;
  }

  void report(const ui::Image& image) {
    std::ofstream raw(dir_ / "window.rgba", std::ios::binary);
    const int32_t size[2] = {image.width, image.height};
    raw.write(reinterpret_cast<const char*>(size), sizeof size);
    raw.write(reinterpret_cast<const char*>(image.rgba.data()),
              static_cast<std::streamsize>(image.rgba.size()));
    std::ostringstream out;
    out << "growths " << growths_ << "\nin_place " << in_place_ << "\n";
    for (const std::string& name : {std::string(kEarlyName), late_name()})
      for (const ui::Item& item : shot_record_)
        if (item.text == name) {
          out << "rect " << item.rect.x0 << " " << item.rect.y0 << " " << item.rect.x1 << " " << item.rect.y1
              << "\n";
          break;
        }
    std::ofstream(dir_ / "report.txt") << out.str();
  }

  fs::path dir_;
  bool fresh_;
  ui::FrameRecord record_, shot_record_;
  int frames_ = 0, final_frames_ = 0, screen_ = 0;
  unsigned han_ = 0x4E00, hangul_ = 0xAC00;
  int height_ = 0, glyphs_ = 0, growths_ = 0, in_place_ = 0;
};

const int grown_atlas_mode =
    testing::window_mode("TARVO_GROWN_ATLAS_DIR", testing::minimum_window(),
                         [](const char* dir) { return std::make_unique<GrownAtlasApp>(dir); });

struct GrownAtlasRun {
  std::map<std::string, int> counts;
  std::vector<ui::Rect> rects;
  ui::Image image;
};

GrownAtlasRun run_grown_atlas(const fs::path& dir) {
  fs::create_directories(dir);
  GrownAtlasRun run;
  const int status = testing::rerun_under_xvfb({{"TARVO_GROWN_ATLAS_DIR", dir.string()}},
                                               dir.parent_path() / (dir.filename().string() + ".out"));
  EXPECT_EQ(testing::exit_code(status), 0)
      << testing::read_all(dir.parent_path() / (dir.filename().string() + ".out"));
  std::istringstream lines(testing::read_all(dir / "report.txt"));
  std::string word;
  while (lines >> word) {
    if (word == "rect") {
      ui::Rect r;
      lines >> r.x0 >> r.y0 >> r.x1 >> r.y1;
      run.rects.push_back(r);
    } else {
      lines >> run.counts[word];
    }
  }
  std::ifstream raw(dir / "window.rgba", std::ios::binary);
  int32_t size[2] = {0, 0};
  raw.read(reinterpret_cast<char*>(size), sizeof size);
  run.image.width = size[0];
  run.image.height = size[1];
  run.image.rgba.resize(static_cast<size_t>(size[0]) * static_cast<size_t>(std::max(size[1], 0)) * 4);
  raw.read(reinterpret_cast<char*>(run.image.rgba.data()),
           static_cast<std::streamsize>(run.image.rgba.size()));
  return run;
}

// Glyphs baked into rows the texture already had, glyphs copied over when it grew, and glyphs baked after
// both draw as the same names do in a window that bakes them at once. A pixel may differ by a few levels
// where the taller texture's coordinates round otherwise; a glyph lost or misplaced differs by far more.
TEST(ScriptsWindow, NamesDrawTheSameAfterTheFontTextureHasGrown) {
  testing::TempDir tmp;
  const GrownAtlasRun grown = run_grown_atlas(tmp.path() / "grown");
  const GrownAtlasRun fresh = run_grown_atlas(tmp.path() / "fresh");
  EXPECT_GE(grown.counts.at("growths"), 2);
  EXPECT_GE(grown.counts.at("in_place"), 1);
  EXPECT_EQ(fresh.counts.at("growths"), 1);  // the first bake: the atlas is built without room to spare
  ASSERT_EQ(grown.rects.size(), 2u);
  ASSERT_EQ(fresh.rects.size(), 2u);
  ASSERT_EQ(grown.image.width, fresh.image.width);
  ASSERT_EQ(grown.image.height, fresh.image.height);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the name baked first" : "the name baked last");
    const ui::Rect& r = grown.rects[i];
    EXPECT_FLOAT_EQ(r.y0, fresh.rects[i].y0);
    int inked = 0, differing = 0;
    for (int y = static_cast<int>(r.y0); y < static_cast<int>(r.y1); ++y)
      for (int x = static_cast<int>(r.x0); x < static_cast<int>(r.x1); ++x) {
        const size_t at =
            (static_cast<size_t>(y) * static_cast<size_t>(grown.image.width) + static_cast<size_t>(x)) * 4;
        int most = 0;
        for (int c = 0; c < 3; ++c)
          most = std::max(most, std::abs(grown.image.rgba[at + c] - fresh.image.rgba[at + c]));
        if (most > 24) ++differing;
        if (grown.image.rgba[at] > 128) ++inked;
      }
    EXPECT_GT(inked, 40);
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace tarvo
