#include <gtest/gtest.h>

#include <algorithm>

#include "gui/review/review_parts.hpp"
#include "review_fixture.hpp"

namespace tarvo::review_test {
namespace {

constexpr float kRowLabelSize = 11.0f;

// The findings list of the last frame as short lines: labels as their text, buttons in brackets, rows as
// <their id>; row labels (the two file names) and painted rules are left out.
std::vector<std::string> list_transcript(const ui::Harness& h) {
  std::vector<std::string> out;
  bool in_list = false;
  for (const ui::Item& item : h.items()) {
    if (item.kind == ui::ItemKind::ScrollArea && item.id == "findings") {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (item.kind == ui::ItemKind::Label && item.text == "DETAIL") break;
    if (item.kind == ui::ItemKind::Label) {
      if (item.size == kRowLabelSize && item.color == ui::colors::light) continue;
      out.push_back(item.text);
    } else if (item.kind == ui::ItemKind::Button) {
      out.push_back("[" + item.text + "]");
    } else if (item.kind == ui::ItemKind::Selectable) {
      out.push_back("<" + item.id + ">");
    }
  }
  return out;
}

const std::string kProtectedNote =
    "These exact matches have copies on different volumes. A second drive is usually redundancy, not a "
    "spare, so "
    "Tarvo does not remove them by default. Mirroring is the explicit tool for making one side match the "
    "other.";

TEST(FindingsListTest, SectionsInFixedOrderWithCountsButtonsAndRows) {
  AppState state;
  state.result = mixed_result();
  StageHarness s(state);
  const std::vector<std::string> want = {
      "NEEDS A DECISION",
      "4",
      "[Merge all 4 near-duplicate group(s) -> .union files]",
      "<finding-4>",
      "<finding-3>",
      "<finding-5>",
      "<finding-6>",
      "SAME-VOLUME DUPLICATES",
      "2",
      "[Remove all 2 same-volume group(s) to Recycle Bin]",
      "?",
      "[Hard-link all on one volume]",
      "<finding-1>",
      "<finding-7>",
      "BACKUP COPIES \xE2\x80\x94 PROTECTED",
      "1",
      kProtectedNote,
      "<finding-2>",
  };
  EXPECT_EQ(list_transcript(s.h), want);
  ASSERT_NE(s.h.find("7 findings"), nullptr);

  // Each heading: the strong grey title, then its plain grey count, both at 10.5 points.
  const std::pair<const char*, const char*> headings[] = {{"NEEDS A DECISION", "4"},
                                                          {"SAME-VOLUME DUPLICATES", "2"},
                                                          {"BACKUP COPIES \xE2\x80\x94 PROTECTED", "1"}};
  for (const auto& [title, count] : headings) {
    const ui::FrameRecord& items = s.h.items();
    auto at = std::find_if(items.begin(), items.end(), [&](const ui::Item& i) { return i.text == title; });
    ASSERT_NE(at, items.end()) << title;
    ASSERT_NE(at + 1, items.end()) << title;
    EXPECT_TRUE(at->strong) << title;
    EXPECT_EQ(at->color, ui::colors::grey) << title;
    EXPECT_FLOAT_EQ(at->size, 10.5f) << title;
    EXPECT_EQ((at + 1)->text, count) << title;
    EXPECT_FALSE((at + 1)->strong) << title;
    EXPECT_EQ((at + 1)->color, ui::colors::grey) << title;
    EXPECT_FLOAT_EQ((at + 1)->size, 10.5f) << title;
  }

  const ui::Item* remove_all = s.h.find("Remove all 2 same-volume group(s) to Recycle Bin");
  ASSERT_NE(remove_all, nullptr);
  EXPECT_EQ(remove_all->fill, ui::colors::red);
  EXPECT_NE(remove_all->hover.find("Remove all 2 same-volume exact group(s) to the Windows Recycle Bin.\n\n"),
            std::string::npos);
  EXPECT_NE(remove_all->hover.find(
                "2 groups is not 2 files: this action will remove 3 extra file(s), about 7.0 KiB."),
            std::string::npos);
  EXPECT_EQ(s.h.find("?")->hover, remove_all->hover);

  // Rows: the kind padded to 9, the percentage in 3 columns, the size in 9, and both files.
  const ui::Item* exact = s.h.find("finding-1");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->text, "exact     100%    3.0 KiB");
  EXPECT_EQ(s.h.find("finding-4")->text, "extends    88%      512 B");
  ASSERT_NE(s.h.find("C: report.txt  <-  C: report.txt"), nullptr);
  ASSERT_NE(s.h.find("C: photo.jpg  <-  D: photo.jpg   [different volumes \xE2\x80\x94 protected backup]"),
            nullptr);
  ASSERT_NE(s.h.find("?: list.csv  <-  C: list.csv"), nullptr);
}

TEST(FindingsListTest, FilterHandledSetAndEmptyHint) {
  struct Case {
    const char* name;
    std::string filter;
    std::unordered_set<uint64_t> handled;
    bool near_enabled;
    std::vector<std::string> want;  // the list, or the hint when nothing is visible
    const char* intro;
  };
  const Case cases[] = {
      // Extends by its kind name, similar by its first other path (.../texts/...); the three-copy group whose
      // second extra lies in .../next/ stays hidden.
      {"kind or first two paths",
       "EXT",
       {},
       false,
       {"NEEDS A DECISION", "2", "[Merge all 2 near-duplicate group(s) -> .union files]", "<finding-4>",
        "<finding-6>"},
       "2 findings"},
      // The filter narrows the rows, not the batch: its button counts every group the batch takes.
      {"filter narrows a section",
       "report",
       {},
       false,
       {"SAME-VOLUME DUPLICATES", "1", "[Remove all 2 same-volume group(s) to Recycle Bin]", "?",
        "[Hard-link all on one volume]", "<finding-1>"},
       "1 findings"},
      {"only protected backups",
       "photo",
       {},
       false,
       {"BACKUP COPIES \xE2\x80\x94 PROTECTED", "1", kProtectedNote, "<finding-2>"},
       "1 findings"},
      {"handled findings leave",
       "",
       {1, 3, 4, 5, 6, 7},
       false,
       {"BACKUP COPIES \xE2\x80\x94 PROTECTED", "1", kProtectedNote, "<finding-2>"},
       "1 findings"},
      // The result holds near pairs, so the phase ran on it: the hint does not ask to turn it on.
      {"nothing matched, switch off after the phase ran",
       "zzz",
       {},
       false,
       {"nothing matched \xE2\x80\x94 no exact copies and no near-matches in this scan."},
       "0 findings"},
      {"nothing matched, switch on",
       "",
       {1, 2, 3, 4, 5, 6, 7},
       true,
       {"nothing matched \xE2\x80\x94 no exact copies and no near-matches in this scan."},
       "0 findings"},
  };
  for (const Case& c : cases) {
    AppState state;
    state.result = mixed_result();
    state.findings_filter = c.filter;
    state.handled_findings = c.handled;
    state.near_enabled = c.near_enabled;
    StageHarness s(state);
    EXPECT_NE(s.h.find(c.intro), nullptr) << c.name;
    const bool empty = c.want.size() == 1 && c.want[0].starts_with("nothing matched");
    if (empty) {
      EXPECT_EQ(s.h.find("findings"), nullptr) << c.name << ": no empty scroll area";
      const ui::Item* hint = s.h.find(c.want[0]);
      ASSERT_NE(hint, nullptr) << c.name;
      EXPECT_EQ(hint->color, ui::colors::grey);
    } else {
      EXPECT_EQ(list_transcript(s.h), c.want) << c.name;
    }
  }
}

TEST(FindingsListTest, FilterChangesTakeEffectInTheSameFrame) {
  AppState state;
  state.result = mixed_result();
  StageHarness s(state);
  state.findings_filter = "song";
  s.h.frame();
  EXPECT_NE(s.h.find("1 findings"), nullptr);
  state.findings_filter.clear();
  state.handled_findings.insert(7);
  s.h.frame();
  EXPECT_NE(s.h.find("6 findings"), nullptr);
  EXPECT_EQ(s.h.find("finding-7"), nullptr);
}

// Findings kept in /data/a, /data/b, /data/a again (in that result order), plus one kept file without a
// parent folder at the very start.
std::shared_ptr<const ScanResult> grouped_result() {
  auto r = std::make_shared<ScanResult>();
  r->files = {file("loose.txt"),     file("/x/loose.txt"), file("/data/a/report.PDF"), file("/x/report.PDF"),
              file("/data/b/notes"), file("/x/notes"),     file("/data/a/.profile"),   file("/x/.profile")};
  r->findings = {
      finding(10, FindingKind::Similar, 0, {1}, 0.6f, 0, 10, 20),
      finding(11, FindingKind::Exact, 2, {3}, 1.0f, 1024, 0, 0),
      finding(12, FindingKind::Diverged, 4, {5}, 0.7f, 0, 5, 2048),
      finding(13, FindingKind::Exact, 6, {7}, 1.0f, 512, 0, 0),
  };
  return r;
}

TEST(FindingsListTest, GroupedRunsWithHeadingsCountingTheWholeResult) {
  struct Case {
    const char* name;
    uint8_t pivot;
    std::string filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"relationship",
       1,
       "",
       {"similar   1 findings, 20 B", "<finding-10>", "exact   2 findings, 1.5 KiB", "<finding-11>",
        "diverged   1 findings, 2.0 KiB", "<finding-12>", "exact   2 findings, 1.5 KiB", "<finding-13>"}},
      // The loose file has no parent folder: its empty key at the start gets no heading. /data/a returns
      // after /data/b and gets a second heading.
      {"folder",
       2,
       "",
       {"<finding-10>", "/data/a   2 findings, 1.5 KiB", "<finding-11>", "/data/b   1 findings, 2.0 KiB",
        "<finding-12>", "/data/a   2 findings, 1.5 KiB", "<finding-13>"}},
      // Hidden findings still count in their heading.
      {"folder, filtered", 2, "profile", {"/data/a   2 findings, 1.5 KiB", "<finding-13>"}},
      {"extension",
       3,
       "",
       {"txt   1 findings, 20 B", "<finding-10>", "pdf   1 findings, 1.0 KiB", "<finding-11>",
        "(no extension)   2 findings, 2.5 KiB", "<finding-12>", "<finding-13>"}},
  };
  for (const Case& c : cases) {
    AppState state;
    state.result = grouped_result();
    state.findings_pivot = c.pivot;
    state.findings_filter = c.filter;
    StageHarness s(state);
    EXPECT_EQ(list_transcript(s.h), c.want) << c.name;
    // No sections and no batch buttons under a grouping.
    EXPECT_TRUE(s.h.find_all_containing("Merge all").empty()) << c.name;
    const ui::Item* heading = s.h.find(c.want[0]);
    if (heading && heading->kind == ui::ItemKind::Label) {
      EXPECT_EQ(heading->color, ui::colors::blue) << c.name;
      EXPECT_FLOAT_EQ(heading->size, 11.0f) << c.name;
      EXPECT_FALSE(heading->strong) << c.name;
    }
  }
}

TEST(FindingsListTest, GroupKeysOfTheKeptFile) {
  using review::Grouping;
  struct Case {
    Grouping grouping;
    const char* path;
    FindingKind kind;
    const char* want;
  };
  const Case cases[] = {
      {Grouping::None, "/a/b.txt", FindingKind::Exact, ""},
      {Grouping::Relationship, "/a/b.txt", FindingKind::Diverged, "diverged"},
      {Grouping::Folder, "/Data/Mixed/b.txt", FindingKind::Exact, "/Data/Mixed"},
      {Grouping::Folder, "b.txt", FindingKind::Exact, ""},
      {Grouping::Extension, "/a/report.PDF", FindingKind::Exact, "pdf"},
      {Grouping::Extension, "/a/archive.tar.GZ", FindingKind::Exact, "gz"},
      {Grouping::Extension, "/a/notes", FindingKind::Exact, "(no extension)"},
      {Grouping::Extension, "/a/.profile", FindingKind::Exact, "(no extension)"},
      {Grouping::Extension, "/a/..", FindingKind::Exact, "(no extension)"},
      {Grouping::Extension, "/a/", FindingKind::Exact, "(no extension)"},
      {Grouping::Extension, "/a/name.", FindingKind::Exact, ""},
      {Grouping::Extension, "/a/\xC3\x89T\xC3\x89.\xC3\x89X", FindingKind::Exact, "\xC3\xA9x"},
  };
  for (const Case& c : cases) {
    const std::vector<FileRec> files = {file(c.path)};
    EXPECT_EQ(review::finding_group_key(c.grouping, files, 0, c.kind), c.want) << c.path;
  }
}

TEST(FindingsListTest, RowTextsShortenNamesAndRoundHalvesToEven) {
  struct Case {
    Finding finding;
    std::vector<FileRec> files;
    const char* button;
    const char* label;
  };
  const std::string forty(40, 'n');
  const std::string long_path = "/d/" + forty;
  const Case cases[] = {
      {finding(1, FindingKind::Similar, 0, {1}, 0.125f, 0, 0, 0),
       {file("/a/x"), file("/b/y", U'E')},
       "similar    12%        0 B",
       "C: x  <-  E: y"},
      {finding(2, FindingKind::Contains, 0, {1}, 0.135f, 5, 0, 1048576),
       {file(long_path.c_str()), file(long_path.c_str(), std::nullopt)},
       "contains   14%    1.0 MiB",
       nullptr},
      // A name with a line break keeps to its own row, marked the way the Compare lists mark it.
      {finding(3, FindingKind::Exact, 0, {1}, 1.0f, 0, 0, 0),
       {file("/a/two\nlines.txt"), file("/b/tab\there")},
       "exact     100%        0 B",
       "C: two<LF>lines.txt  <-  C: tab<TAB>here"},
  };
  for (const Case& c : cases) {
    ScanResult r;
    r.files = c.files;
    EXPECT_EQ(review::finding_row_button_text(c.finding), c.button);
    if (c.label) {
      EXPECT_EQ(review::finding_row_label(r, c.finding), c.label);
    }
  }
  // A 40-character name shows its first 33 characters and "..." on the kept side, 27 on the other.
  ScanResult r;
  r.files = cases[1].files;
  EXPECT_EQ(review::finding_row_label(r, cases[1].finding),
            "C: " + forty.substr(0, 33) + "...  <-  ?: " + forty.substr(0, 27) + "...");
}

TEST(FindingsListTest, ClickingARowSelectsItAndShowsItsHover) {
  AppState state;
  state.result = mixed_result();
  StageHarness s(state);
  ASSERT_TRUE(s.h.click("finding-5"));
  EXPECT_EQ(state.selected_finding, 5u);
  s.h.frame();
  EXPECT_TRUE(s.h.find("finding-5")->selected);
  EXPECT_FALSE(s.h.find("finding-4")->selected);

  ASSERT_TRUE(s.h.hover("finding-1"));
  const ui::Item* tip = nullptr;
  for (const ui::Item& item : s.h.items())
    if (item.kind == ui::ItemKind::Tooltip) tip = &item;
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(
      tip->text,
      "byte-identical \xE2\x80\x94 reclaimable without merging\nidentical \xC2\xB7 3.0 KiB reclaimable\n"
      "keep:  /data/a/report.txt\nother: /data/b/report.txt");
}

// The row labels of the last frame (the label after each row's button), in drawing order.
std::vector<const ui::Item*> row_labels(const ui::Harness& h) {
  std::vector<const ui::Item*> out;
  bool after_row = false;
  for (const ui::Item& item : h.items()) {
    if (after_row && item.kind == ui::ItemKind::Label) out.push_back(&item);
    if (item.kind != ui::ItemKind::Tooltip)
      after_row = item.kind == ui::ItemKind::Selectable && item.id.starts_with("finding-");
  }
  return out;
}

// Names too wide for the column are cut with "…" to the room they have. Letters drawn as a placeholder in
// the first frame take their own width once their glyphs are baked, and the cut follows: the rows read as
// the rows of the same result drawn afresh, in every grouping.
TEST(FindingsListTest, LongNamesAreCutToTheirRoomAlsoAfterTheirGlyphsArrive) {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/data"};
  // Han, Kana and Hangul words, then Latin ones: 写真アルバム한국어, ten times over.
  std::string cjk;
  for (int i = 0; i < 10; ++i)
    cjk += "\xE5\x86\x99\xE7\x9C\x9F\xE3\x82\xA2\xE3\x83\xAB\xED\x95\x9C\xEA\xB5\xAD";
  const std::string names[] = {cjk + ".jpg", std::string(60, 'x') + ".txt"};
  for (size_t i = 0; i < std::size(names); ++i) {
    r->files.push_back(file(("/data/a/" + names[i]).c_str()));
    r->files.push_back(file(("/data/b/" + names[i]).c_str()));
    r->findings.push_back(finding(i + 1, FindingKind::Exact, 2 * i, {2 * i + 1}, 1.0f, 10, 0, 0));
  }
  for (const uint8_t pivot : {0, 2}) {
    SCOPED_TRACE(static_cast<int>(pivot));
    AppState state;
    state.result = r;
    state.findings_pivot = pivot;
    StageHarness s(state);  // the first frame notes the letters, the second has their glyphs
    std::vector<std::pair<std::string, std::string>> shown;
    for (const ui::Item* label : row_labels(s.h)) shown.emplace_back(label->text, label->hover);
    ASSERT_EQ(shown.size(), 2u);
    const auto& [cut, hover] = shown[0];
    EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6")) << cut;  // cut with "…", the whole text the hover
    EXPECT_TRUE(hover.starts_with(cut.substr(0, cut.size() - 3))) << hover;
    EXPECT_EQ(shown[1].second, "");                   // the Latin names fit whole
    state.result = std::make_shared<ScanResult>(*r);  // the same findings, drawn afresh
    s.h.frame();
    std::vector<std::pair<std::string, std::string>> afresh;
    for (const ui::Item* label : row_labels(s.h)) afresh.emplace_back(label->text, label->hover);
    EXPECT_EQ(afresh, shown);
  }
}

}  // namespace
}  // namespace tarvo::review_test
