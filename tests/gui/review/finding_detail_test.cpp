/*
 * Checks the detail column of the review stage, drawn from the shared mixed result. Each test
 * fills a fresh AppState with a selected finding and a dry-run setting, and builds a StageHarness
 * on it, which has drawn a frame by the time it is read. The test then reads the recorded frame
 * items, either as a text transcript or through the harness's find, click and hover. Clicks write
 * into the same AppState, so the tests read pending, status_text and selected_finding back from it
 * directly.
 */
#include <gtest/gtest.h>

#include <variant>

#include "../../support/fs_fixture.hpp"
#include "review_fixture.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::review_test {
namespace {

// The detail column of the last frame: everything after the last "DETAIL" label (the column is drawn last),
// labels as their text, buttons in brackets (marked when disabled), separators as "---"; painted shapes are
// left out.
std::vector<std::string> detail_transcript(const ui::Harness& h) {
  // start begins past the end, so a frame with no "DETAIL" label yields an empty transcript. The
  // loop keeps overwriting it, so the last "DETAIL" label wins.
  const ui::FrameRecord& items = h.items();
  size_t start = items.size();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].kind == ui::ItemKind::Label && items[i].text == "DETAIL") start = i;
  std::vector<std::string> out;
  for (size_t i = start; i < items.size(); ++i) {
    const ui::Item& item = items[i];
    if (item.kind == ui::ItemKind::Label) out.push_back(item.text);
    if (item.kind == ui::ItemKind::Separator) out.push_back("---");
    // A disabled button gets " off" after its brackets, e.g. "[Quarantine 1 extra copy(ies) — dry
    // run] off" for finding 2.
    if (item.kind == ui::ItemKind::Button)
      out.push_back("[" + item.text + "]" + (item.enabled ? "" : " off"));
  }
  return out;
}

// The note shows only when dry_run is set: the cases for findings 3 and 2 carry it, and those for
// 1 and 6 do not.
const char* const kDryRunNote =
    "DRY RUN \xE2\x80\x94 these buttons change nothing. Untick \"dry run\" in the toolbar to apply, or press "
    "Accept "
    "in Library to record a library decision.";
const char* const kByteIdentical =
    "byte-identical: there is nothing inside these two files to compare, so there is nothing to merge. Merge "
    "applies to near-matches, which appear only after a near-duplicate scan.";

// Each case compares the whole transcript, so an added, missing or reordered line fails the case,
// not only a changed text.
TEST(FindingDetailTest, WhatEachKindOfFindingShows) {
  struct Case {
    uint64_t id;
    bool dry_run;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3,
       true,
       {"DETAIL", "contains", "everything in the other copy is already here", "keep [C:]", "/data/a/notes.md",
        "other [C:]", "/data/b/notes.md", "similarity 90%   gains 0 B   unique here 100 B",
        "chunk map (green: also in the other copy)", "---", kDryRunNote, "[Merge -> preview]",
        "Nothing to add: the kept file already holds everything the other has.", "[Copy both paths]"}},
      {1,
       false,
       {"DETAIL", "exact", "byte-identical \xE2\x80\x94 reclaimable without merging", "keep [C:]",
        "/data/a/report.txt", "other [C:]", "/data/b/report.txt",
        "similarity 100%   gains 0 B   unique here 0 B", kByteIdentical, "---",
        "[Remove 2 extra copy(ies) to Recycle Bin]", "[Quarantine 2 extra copy(ies)]",
        "[Hard-link extras (reclaims space now)]", "[Copy both paths]"}},
      {2,
       true,
       {"DETAIL", "exact", "byte-identical \xE2\x80\x94 reclaimable without merging", "keep [C:]",
        "/data/a/photo.jpg", "other [D:]", "/mnt/usb/photo.jpg",
        "similarity 100%   gains 0 B   unique here 0 B", kByteIdentical, "---", kDryRunNote,
        "PROTECTED: these copies are on different volumes. Tarvo treats that as backup redundancy and does "
        "not "
        "remove it from this screen. Use Compare \xE2\x86\x92 Mirror only when you intend to make one side "
        "match "
        "the other.",
        "[Remove 1 extra copy(ies) to Recycle Bin \xE2\x80\x94 dry run] off",
        "[Quarantine 1 extra copy(ies) \xE2\x80\x94 dry run] off",
        "[Hard-link extras (reclaims space now) \xE2\x80\x94 dry run] off", "[Copy both paths]"}},
      {6,
       false,
       {"DETAIL", "similar", "substantially similar, neither contains the other", "keep [?]",
        "/data/a/list.csv", "other [C:]", "/data/texts/list.csv",
        "similarity 55%   gains 1.0 KiB   unique here 1.0 KiB", "turn on the deep pass to see the chunk map",
        "---", "[Merge -> write .union file]", "[Copy both paths]"}},
  };
  for (const Case& c : cases) {
    // A new AppState per case keeps one case's selection or dry-run flag from carrying into the
    // next.
    AppState state;
    state.result = mixed_result();
    state.selected_finding = c.id;
    state.dry_run = c.dry_run;
    StageHarness s(state);
    EXPECT_EQ(detail_transcript(s.h), c.want) << "finding " << c.id;
  }

  // Finding 5 is not in the table above. For it, only the title's styling is checked: red, strong
  // and 14 points.
  AppState state;
  state.result = mixed_result();
  state.selected_finding = 5;
  StageHarness s(state);
  const ui::Item* title = s.h.find("diverged");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->color, ui::colors::red);
  EXPECT_TRUE(title->strong);
  EXPECT_FLOAT_EQ(title->size, 14.0f);
}

TEST(FindingDetailTest, ProtectedGroupButtonsExplainThemselvesAndStoreNothing) {
  AppState state;
  state.result = mixed_result();
  state.selected_finding = 2;
  StageHarness s(state);
  const std::pair<const char*, const char*> buttons[] = {
      {"Remove 1 extra copy(ies) to Recycle Bin \xE2\x80\x94 dry run",
       "a copy on another drive is treated as a backup. Tarvo will not delete it here."},
      {"Quarantine 1 extra copy(ies) \xE2\x80\x94 dry run",
       "moving a backup copy aside is still a destructive choice; Tarvo leaves it alone."},
      {"Hard-link extras (reclaims space now) \xE2\x80\x94 dry run",
       "these copies are on different volumes; a copy on another drive is a backup, not a spare."},
  };
  // For each protected button, the test checks that it is drawn disabled and that its hover gives
  // the reason. Clicking it reports false and leaves pending empty.
  for (const auto& [text, reason] : buttons) {
    const ui::Item* b = s.h.find(text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_FALSE(b->enabled) << text;
    EXPECT_EQ(b->hover, reason) << text;
    EXPECT_FALSE(s.h.click(text)) << text;
    EXPECT_FALSE(state.pending.has_value()) << text;
  }
}

// Turns the pending action into a short string for comparing cases. The mode is printed as the
// enum's int; in the cases below, Recycle Bin gives 2, Quarantine gives 0 and Hard-link gives 1.
std::string describe(const std::optional<PendingAction>& pending) {
  if (!pending) return "none";
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RemoveGroup>)
          return "RemoveGroup " + std::to_string(a.finding.id) + " mode " + std::to_string(int(a.mode));
        else if constexpr (std::is_same_v<A, RemoveAllGroups>)
          return "RemoveAllGroups mode " + std::to_string(int(a.mode));
        else if constexpr (std::is_same_v<A, MergeGroup>)
          return "MergeGroup " + std::to_string(a.finding.id);
        else if constexpr (std::is_same_v<A, MergeAllGroups>)
          return "MergeAllGroups";
        else
          return "Mirror";
      },
      *pending);
}

TEST(FindingDetailTest, EachButtonStoresItsRequestInPlaceOfTheWaitingOne) {
  struct Case {
    std::optional<uint64_t> selected;
    bool dry_run;
    const char* button;
    const char* want;
  };
  // Dry-run buttons on same-volume groups stay enabled, unlike the protected ones, and still store
  // their request. Cases with no selection press the batch buttons from the list rather than the
  // detail column.
  const Case cases[] = {
      {1, true, "Remove 2 extra copy(ies) to Recycle Bin \xE2\x80\x94 dry run", "RemoveGroup 1 mode 2"},
      {1, false, "Quarantine 2 extra copy(ies)", "RemoveGroup 1 mode 0"},
      {7, true, "Hard-link extras (reclaims space now) \xE2\x80\x94 dry run", "RemoveGroup 7 mode 1"},
      {4, true, "Merge -> preview", "MergeGroup 4"},
      {3, false, "Merge -> write .union file", "MergeGroup 3"},
      {std::nullopt, true, "Merge all 4 near-duplicate group(s) -> .union files", "MergeAllGroups"},
      {std::nullopt, true, "Remove all 2 same-volume group(s) to Recycle Bin", "RemoveAllGroups mode 2"},
      {std::nullopt, false, "Hard-link all on one volume", "RemoveAllGroups mode 1"},
  };
  for (const Case& c : cases) {
    AppState state;
    state.result = mixed_result();
    state.selected_finding = c.selected;
    state.dry_run = c.dry_run;
    // pending starts as a Mirror, so each click must replace a waiting request rather than only
    // fill an empty slot.
    state.pending = Mirror{};
    StageHarness s(state);
    ASSERT_TRUE(s.h.click(c.button)) << c.button;
    EXPECT_EQ(describe(state.pending), c.want) << c.button;
    // The stored finding is a whole copy of the selected one.
    if (const auto* group = std::get_if<RemoveGroup>(&*state.pending)) {
      // The check runs only for RemoveGroup, and every such case has a selection, so *c.selected
      // and the found finding are valid.
      EXPECT_EQ(group->finding, *std::find_if(state.result->findings.begin(), state.result->findings.end(),
                                              [&](const Finding& f) { return f.id == *c.selected; }));
    }
    // Written as an inequality so the message names the rule: no button in these cases flips
    // dry_run.
    EXPECT_FALSE(state.dry_run != c.dry_run) << "buttons never switch dry run";
  }
}

TEST(FindingDetailTest, ChunkMapsOfBothFilesAgainstTheOtherSet) {
  AppState state;
  state.result = mixed_result();
  state.selected_finding = 3;
  StageHarness s(state);
  // Only rectangles drawn after the caption are collected. With two strips of four, eight are
  // expected: a background plus three chunks each.
  std::vector<const ui::Item*> rects;
  bool after_caption = false;
  for (const ui::Item& item : s.h.items()) {
    if (item.text == "chunk map (green: also in the other copy)") after_caption = true;
    if (after_caption && item.kind == ui::ItemKind::Rect) rects.push_back(&item);
  }
  // Per strip: its background, then chunks 1, 2 (in both files) and the one chunk only that file has.
  const std::vector<ui::Color> want = {ui::colors::dark_fill, ui::colors::green,     ui::colors::green,
                                       ui::colors::orange,    ui::colors::dark_fill, ui::colors::green,
                                       ui::colors::green,     ui::colors::orange};
  ASSERT_EQ(rects.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rects[i]->color, want[i]) << i;
  const ui::Rect strip = rects[0]->rect;
  EXPECT_FLOAT_EQ(strip.height(), 16.0f);
  // The half-pixel slack lets the lower strip start right at the upper strip's bottom edge.
  EXPECT_GT(rects[4]->rect.y0, strip.y1 - 0.5f);  // the other file's strip lies below
  // The orange chunk is the third of three equal chunks, so it starts two thirds in; a strip 300
  // wide at x0 = 10 puts it at 210.
  EXPECT_FLOAT_EQ(rects[3]->rect.x0, strip.x0 + 2 * strip.width() / 3);
}

TEST(FindingDetailTest, SelectionOfAFindingThatIsGoneIsDropped) {
  struct Case {
    const char* name;
    uint64_t selected;
    std::unordered_set<uint64_t> handled;
    std::string filter;
    bool kept;
  };
  // An id absent from the result and a handled id both lose the selection. A finding hidden only
  // by the filter keeps it.
  const Case cases[] = {
      {"not in the result", 99, {}, "", false},
      {"handled", 3, {3}, "", false},
      {"only filtered out", 3, {}, "zzz", true},
  };
  for (const Case& c : cases) {
    AppState state;
    state.result = mixed_result();
    state.selected_finding = c.selected;
    state.handled_findings = c.handled;
    state.findings_filter = c.filter;
    StageHarness s(state);
    // This is checked before any extra frame, because building the harness has already drawn one
    // and dropped the selection there.
    EXPECT_EQ(state.selected_finding.has_value(), c.kept) << c.name;
    s.h.frame();
    // A kept selection still shows finding 3's "contains" detail even though the filter hides its
    // row. A dropped one falls back to the prompt text.
    if (c.kept) {
      EXPECT_NE(s.h.find("contains"), nullptr) << c.name;
    } else {
      EXPECT_EQ(detail_transcript(s.h),
                (std::vector<std::string>{"DETAIL",
                                          "Select a finding. Identical copies can be reclaimed; "
                                          "near-matches can be merged so that nothing is lost."}))
          << c.name;
    }
  }
}

TEST(FindingDetailTest, CopyBothPathsPutsThemOnTheClipboard) {
  testing::TempDir tmp;
  // The override points the telemetry log at the temp folder while this test runs.
  telemetry::LogPathOverride log(tmp / "tarvo.log");
  AppState state;
  state.result = mixed_result();
  state.selected_finding = 3;
  StageHarness s(state);
  ASSERT_TRUE(s.h.click("Copy both paths"));
  // The expected clipboard text is read from the test data file paths.txt rather than written out
  // inline.
  EXPECT_EQ(s.h.clipboard(), testing::read_all(fs::path(TARVO_TEST_DATA_DIR) / "review" / "paths.txt"));
  EXPECT_EQ(state.status_text, "paths copied");
  EXPECT_FALSE(state.status_failed);
  // Copying paths stores no pending action and reports success through the status line only.
  EXPECT_FALSE(state.pending.has_value());
}

}  // namespace
}  // namespace tarvo::review_test
