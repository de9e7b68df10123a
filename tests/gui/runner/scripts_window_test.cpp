// Names in Chinese, Japanese and Korean through the real window under a virtual X display: the window's own
// labels and the Review stage with a finding whose two paths differ only in CJK characters. The test binary
// runs itself with TARVO_SCRIPTS_WINDOW_DIR set; in that mode (before main) it draws a few frames, takes a
// screenshot, writes what the atlas holds and what the screenshot shows into a report, and exits. Keep the
// picture with TARVO_KEEP_SCRIPTS_SHOT=<file>.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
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

}  // namespace
}  // namespace tarvo
