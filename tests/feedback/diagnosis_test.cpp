/*
 * Tests the anonymous diagnosis path. build_diagnosis_state turns the view, pivot, flags, filter,
 * last messages and optional scan and comparison into a compact JSON object with its keys in
 * order, and null stands for absent parts. build_diagnosis_request wraps that into a fixed-message
 * bug report with no screenshot or log. Path masking replaces paths, including paths with blanks,
 * by "<path>", and a whole bundle is searched to show that no fragment of a masked path survives.
 */
#include <gtest/gtest.h>

#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "feedback/feedback.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::TempDir;

// Finding ids count from 0 and the stats are fixed, so only the kinds vary between scans;
// findings_by_kind is then the only scan field that differs.
ScanResult scan_with(std::initializer_list<FindingKind> kinds) {
  ScanResult r;
  uint64_t id = 0;
  for (FindingKind k : kinds) r.findings.push_back(Finding{.id = id++, .kind = k});
  r.stats.total_files = 12;
  r.stats.exact_groups = 3;
  r.stats.same_volume_groups = 2;
  r.stats.cross_volume_groups = 1;
  r.stats.near_pairs = 4;
  return r;
}

TEST(DiagnosisState, Table) {
  const ScanResult empty_scan = scan_with({});
  const ScanResult exact_only = scan_with({FindingKind::Exact, FindingKind::Exact});
  const ScanResult mixed =
      scan_with({FindingKind::Similar, FindingKind::Exact, FindingKind::Contains, FindingKind::Similar});
  CompareReport compare;
  compare.aligned_files = 5;
  compare.changed_files = 1;
  compare.only_left_duplicates = 2;
  compare.only_right_duplicates = 3;
  compare.left_files = 9;
  compare.right_files = 8;
  compare.only_left_missing = 1;
  compare.only_right_missing = 1;
  compare.only_left.resize(3);
  compare.only_right.resize(2);
  compare.same_volume = true;
  struct Case {
    const char* name;
    DiagnosisInputs in;
    std::string json;
  };
  // The pivot numbers map to names as 0 Nothing (the default), 1 Kind, 2 Folder and 3 Extension. A
  // filter of only blanks is not active, while "pdf" is. In the comparison, duplicate_paths 5 is 2
  // + 3 duplicates, missing 2 is 1 + 1, and only_left 3 and only_right 2 are the sizes of the
  // lists.
  const Case cases[] = {
      {"nothing held",
       {.view = "Clean", .roots = 0},
       R"({"build":"cc722bb93","compare":null,"deep":false,"dry_run":true,"filter_active":false,)"
       R"("last_action":null,"last_failure":null,"pivot":"Nothing","roots":0,"scan":null,"view":"Clean"})"},
      {"blank filter, extension pivot, no findings",
       {.view = "Clean",
        .pivot = 3,
        .deep = true,
        .dry_run = false,
        .findings_filter = "  \t",
        .roots = 2,
        .scan = &empty_scan},
       R"({"build":"cc722bb93","compare":null,"deep":true,"dry_run":false,"filter_active":false,)"
       R"("last_action":null,"last_failure":null,"pivot":"Extension","roots":2,"scan":{"cross_volume_groups":1,)"
       R"("exact_groups":3,"files":12,"findings_by_kind":{},"near_pairs":4,"same_volume_groups":2},"view":"Clean"})"},
      {"exact only",
       {.view = "Clean", .pivot = 1, .findings_filter = "pdf", .scan = &exact_only},
       R"({"build":"cc722bb93","compare":null,"deep":false,"dry_run":true,"filter_active":true,)"
       R"("last_action":null,"last_failure":null,"pivot":"Kind","roots":0,"scan":{"cross_volume_groups":1,)"
       R"("exact_groups":3,"files":12,"findings_by_kind":{"exact":2},"near_pairs":4,"same_volume_groups":2},)"
       R"("view":"Clean"})"},
      {"mixed kinds and a comparison",
       {.view = "Compare",
        .pivot = 2,
        .last_action = "batch Recycle: 2 removed, 0 failed",
        .scan = &mixed,
        .compare = &compare},
       R"({"build":"cc722bb93","compare":{"aligned":5,"changed":1,"duplicate_paths":5,"left_files":9,)"
       R"("missing":2,"only_left":3,"only_right":2,"right_files":8,"same_volume":true},"deep":false,)"
       R"("dry_run":true,"filter_active":false,"last_action":"batch Recycle: 2 removed, 0 failed",)"
       R"("last_failure":null,"pivot":"Folder","roots":0,"scan":{"cross_volume_groups":1,"exact_groups":3,)"
       R"("files":12,"findings_by_kind":{"contains":1,"exact":1,"similar":2},"near_pairs":4,)"
       R"("same_volume_groups":2},"view":"Compare"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_compact(build_diagnosis_state(c.in)), c.json) << c.name;
  // The request takes its roots, deep and dry_run from the inputs of the second case. Its fixed
  // message is 66 bytes, and it never asks for a screenshot or diagnostics.
  FeedbackRequest r = build_diagnosis_request(cases[1].in);
  EXPECT_EQ(r.message, "Anonymous diagnosis requested from Tarvo: this result looks wrong.");
  EXPECT_EQ(r.message.size(), 66u);
  EXPECT_EQ(r.kind, "bug");
  EXPECT_EQ(r.roots, 2u);
  EXPECT_FALSE(r.include_screenshot || r.include_diagnostics);
  EXPECT_TRUE(r.deep);
  EXPECT_FALSE(r.dry_run);
}

TEST(DiagnosisState, MasksPathsWithBlanks) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // A path runs through blanks up to the next ": " or "; ", or to the end of the text. It may
  // start with "/" or a drive letter. Text that follows an earlier "<path>" merges into one mask,
  // and runs of blanks and tabs become single spaces.
  const Case cases[] = {
      {"merge: wrote /home/me/tax return 2023/summary final.union.pdf; originals kept",
       "merge: wrote <path>; originals kept"},
      {R"(could not move C:\Users\me\My Documents\plan.txt: access denied)",
       "could not move <path>: access denied"},
      {"folder merge: 2 file(s) copied, 0 failed; receipt /srv/backup/receipt 1.json",
       "folder merge: 2 file(s) copied, 0 failed; receipt <path>"},
      {"could not remove <path> Photos/beach day.jpg: busy", "could not remove <path>: busy"},
      {"batch Recycle:  3 removed,\t0 failed", "batch Recycle: 3 removed, 0 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_path_words(c.text), c.masked) << c.text;
}

TEST(DiagnosisState, NoFragmentOfAPathReachesTheBundle) {
  TempDir dir;
  DiagnosisInputs in{
      .view = "Clean",
      .last_action = "merge: wrote /home/me/secret project/quarterly plan.union.txt; originals kept",
      .last_failure = "could not read /home/me/secret project/quarterly plan.txt: gone"};
  auto saved = write_feedback_bundle(dir / "fb", build_diagnosis_request(in), std::nullopt, std::nullopt,
                                     dir / "no.log");
  ASSERT_TRUE(saved);
  std::string everything;
  // Every file in the bundle is joined into one text. No word of either path may appear in it,
  // while both masked sentences must.
  for (const auto& e : fs::directory_iterator(saved->folder)) everything += read_all(e.path());
  for (const char* fragment : {"home", "secret", "project", "quarterly", "plan"})
    EXPECT_EQ(everything.find(fragment), std::string::npos) << fragment;
  EXPECT_NE(everything.find("merge: wrote <path>; originals kept"), std::string::npos);
  EXPECT_NE(everything.find("could not read <path>: gone"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
