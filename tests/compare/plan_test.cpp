/*
 * Tests how a comparison report becomes a copy or mirror plan: what build_copy_plan copies, counts
 * and skips in each direction, how it handles names that clash by letter case, how
 * build_mirror_plan splits rows into copies, removals and blockers, and how compare_and_plan_copy
 * plans from real folders or passes a refusal on. The helpers row and sample_report build the
 * input reports. describe turns plan items into one-line strings, so each test compares whole
 * ordered lists at once.
 */
#include <gtest/gtest.h>

#include <optional>

#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// Only the four fields set here differ from a default CompareRow; path is root joined with rel, so
// the expected source and destination strings can be read straight from the roots.
CompareRow row(const fs::path& root, const std::string& rel, uint64_t size, CompareRowKind kind) {
  CompareRow r;
  r.relative = rel;
  r.path = root / rel;
  r.size = size;
  r.kind = kind;
  return r;
}

// A report of roots /x/a and /x/b with rows of every kind on both sides and two changed pairs.
CompareReport sample_report() {
  CompareReport r;
  r.left_root = "/x/a";
  r.right_root = "/x/b";
  r.only_left = {row(r.left_root, "dup.txt", 10, CompareRowKind::Duplicate),
                 row(r.left_root, "sub/file.txt", 100, CompareRowKind::Missing),
                 row(r.left_root, "unsure.txt", 20, CompareRowKind::Unverified),
                 row(r.left_root, "z.bin", 1000, CompareRowKind::Missing)};
  r.only_right = {row(r.right_root, "b-dup.txt", 10, CompareRowKind::Duplicate),
                  row(r.right_root, "b-unsure.txt", 30, CompareRowKind::Unverified),
                  row(r.right_root, "extra.txt", 7, CompareRowKind::Missing)};
  // The fields run relative path, left path, right path, left size, right size, as the 5 and 6
  // checked as left_size and right_size below bear out.
  r.changed = {ChangedPair{"c1.txt", "/x/a/c1.txt", "/x/b/c1.txt", 5, 6},
               ChangedPair{"d/c2.txt", "/x/a/d/c2.txt", "/x/b/d/c2.txt", 8, 8}};
  return r;
}

// Paths in their generic form ("/" between names) so the lines read the same on every system.
std::vector<std::string> describe(const std::vector<CopyItem>& items) {
  std::vector<std::string> out;
  for (const CopyItem& i : items)
    out.push_back(i.relative.generic_string() + " " + i.source.generic_string() + " => " +
                  i.destination.generic_string() + " " + std::to_string(i.size) +
                  (i.side == FileSide::Right ? " right" : " left"));
  return out;
}

TEST(CopyPlan, TakesTheMissingRowsOfEachDirection) {
  struct Case {
    CopyDirection direction;
    std::vector<std::string> items;
    uint64_t duplicates, unverified, bytes;
  };
  // ToRight copies only the Missing rows of only_left, 100 + 1000 = 1100 bytes, and counts dup.txt
  // and unsure.txt without copying them. ToLeft copies extra.txt for 7 bytes. Both lists the left
  // rows first, then the right, for 1107 bytes with two of each count.
  const Case cases[] = {
      {CopyDirection::ToRight,
       {"sub/file.txt /x/a/sub/file.txt => /x/b/sub/file.txt 100 right",
        "z.bin /x/a/z.bin => /x/b/z.bin 1000 right"},
       1,
       1,
       1100},
      {CopyDirection::ToLeft, {"extra.txt /x/b/extra.txt => /x/a/extra.txt 7 left"}, 1, 1, 7},
      {CopyDirection::Both,
       {"sub/file.txt /x/a/sub/file.txt => /x/b/sub/file.txt 100 right",
        "z.bin /x/a/z.bin => /x/b/z.bin 1000 right", "extra.txt /x/b/extra.txt => /x/a/extra.txt 7 left"},
       2,
       2,
       1107},
  };
  const CompareReport report = sample_report();
  for (const Case& c : cases) {
    // Labels any failure with the direction being checked, since one loop covers all three cases.
    SCOPED_TRACE(copy_direction_name(c.direction));
    CopyPlan plan = build_copy_plan(report, c.direction);
    EXPECT_EQ(describe(plan.items), c.items);
    EXPECT_EQ(plan.duplicates, c.duplicates);
    EXPECT_EQ(plan.unverified, c.unverified);
    EXPECT_EQ(plan.bytes, c.bytes);
    EXPECT_EQ(plan.direction, c.direction);
    EXPECT_EQ(plan.left_root, "/x/a");
    EXPECT_EQ(plan.right_root, "/x/b");
    // Every direction lists every changed pair once.
    ASSERT_EQ(plan.conflicts.size(), 2u);
    EXPECT_EQ(plan.conflicts[0].relative, "c1.txt");
    // The reason is compared as exact text.
    EXPECT_EQ(plan.conflicts[0].reason, "same relative path, different bytes");
    EXPECT_EQ(plan.conflicts[0].left_size, 5u);
    EXPECT_EQ(plan.conflicts[0].right_size, 6u);
    EXPECT_EQ(plan.conflicts[1].relative, "d/c2.txt");
  }
}

TEST(CopyPlan, OnlySkippedRowsAndEmptyReports) {
  CompareReport r;
  r.left_root = "/x/a";
  r.right_root = "/x/b";
  // Duplicate and Unverified rows are counted but never copied, so a report with no Missing row
  // gives no items and zero bytes.
  r.only_left = {row("/x/a", "d1", 3, CompareRowKind::Duplicate),
                 row("/x/a", "d2", 3, CompareRowKind::Duplicate),
                 row("/x/a", "u", 4, CompareRowKind::Unverified)};
  CopyPlan plan = build_copy_plan(r, CopyDirection::ToRight);
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.duplicates, 2u);
  EXPECT_EQ(plan.unverified, 1u);
  EXPECT_EQ(plan.bytes, 0u);

  // A default report has no roots and no rows; every list and count in its plan stays empty or
  // zero.
  CopyPlan empty = build_copy_plan(CompareReport{}, CopyDirection::Both);
  EXPECT_TRUE(empty.items.empty() && empty.conflicts.empty());
  EXPECT_EQ(empty.duplicates + empty.unverified + empty.bytes, 0u);
}

// Where the destination ignores letter case (rows flagged by such a comparison): of one side's names that
// differ only in case the first missing one is copied and the rest are left out naming it; a name the
// destination already holds in another case is left out naming that file; each destination on its own.
TEST(CopyPlan, NamesTheDestinationCannotHoldBesideAnotherAreLeftOutWithTheName) {
  // Sets case_clash and, when given, case_twin, the name the destination already holds in another
  // case.
  auto flagged = [](const fs::path& root, const std::string& rel, uint64_t size, CompareRowKind kind,
                    std::optional<std::string> twin) {
    CompareRow r = row(root, rel, size, kind);
    r.case_clash = true;
    if (twin) r.case_twin = fs::path(*twin);
    return r;
  };
  CompareReport r;
  r.left_root = "/x/a";
  r.right_root = "/x/b";
  // Order matters: K/a.txt comes before k/A.txt, so it is copied and k/A.txt is left out naming
  // it. n.txt is a Duplicate, so N.txt is the first missing name in its group and is copied.
  r.only_left = {flagged(r.left_root, "K/a.txt", 1, CompareRowKind::Missing, {}),
                 flagged(r.left_root, "k/A.txt", 2, CompareRowKind::Missing, {}),
                 flagged(r.left_root, "m.txt", 3, CompareRowKind::Missing, "M.TXT"),
                 flagged(r.left_root, "n.txt", 4, CompareRowKind::Duplicate, {}),
                 flagged(r.left_root, "N.txt", 5, CompareRowKind::Missing, {})};
  r.only_right = {flagged(r.right_root, "P.txt", 6, CompareRowKind::Missing, {}),
                  flagged(r.right_root, "p.txt", 7, CompareRowKind::Missing, {})};
  r.only_left[2].case_clash = false;  // its own side holds it once; the other side's two names took it
  auto skips = [](const CopyPlan& plan) {
    std::vector<std::string> out;
    for (const CaseSkip& k : plan.case_skips)
      out.push_back(k.source.generic_string() + " => " + k.destination.generic_string() + " taken by " +
                    k.other.generic_string() + (k.already_there ? " there" : " copied") +
                    (k.side == FileSide::Right ? " right" : " left"));
    return out;
  };
  // ToRight copies 1 + 5 = 6 bytes. m.txt is skipped as "there" because of its twin in /x/b, even
  // though its case_clash flag was cleared.
  const std::vector<std::string> to_b_items = {"K/a.txt /x/a/K/a.txt => /x/b/K/a.txt 1 right",
                                               "N.txt /x/a/N.txt => /x/b/N.txt 5 right"};
  const std::vector<std::string> to_b_skips = {
      "/x/a/k/A.txt => /x/b/k/A.txt taken by /x/a/K/a.txt copied right",
      "/x/a/m.txt => /x/b/m.txt taken by /x/b/M.TXT there right"};
  const std::vector<std::string> to_a_items = {"P.txt /x/b/P.txt => /x/a/P.txt 6 left"};
  const std::vector<std::string> to_a_skips = {"/x/b/p.txt => /x/a/p.txt taken by /x/b/P.txt copied left"};

  const CopyPlan to_b = build_copy_plan(r, CopyDirection::ToRight);
  EXPECT_EQ(describe(to_b.items), to_b_items);
  EXPECT_EQ(skips(to_b), to_b_skips);
  EXPECT_EQ(to_b.duplicates, 1u);
  // 6 is K/a.txt (1) plus N.txt (5); the skipped k/A.txt and m.txt add nothing.
  EXPECT_EQ(to_b.bytes, 6u);
  const CopyPlan to_a = build_copy_plan(r, CopyDirection::ToLeft);
  EXPECT_EQ(describe(to_a.items), to_a_items);
  EXPECT_EQ(skips(to_a), to_a_skips);
  const CopyPlan both = build_copy_plan(r, CopyDirection::Both);
  // Both is expected to give exactly the ToRight results followed by the ToLeft ones, each side's
  // clashes settled separately, for 6 + 6 = 12 bytes.
  std::vector<std::string> items = to_b_items, skipped = to_b_skips;
  items.insert(items.end(), to_a_items.begin(), to_a_items.end());
  skipped.insert(skipped.end(), to_a_skips.begin(), to_a_skips.end());
  EXPECT_EQ(describe(both.items), items);
  EXPECT_EQ(skips(both), skipped);
  EXPECT_EQ(both.bytes, 12u);

  // Without the flags (names matched by their bytes) every missing row is copied, as before.
  for (CompareRow& row : r.only_left) row.case_clash = false, row.case_twin.reset();
  // Four items: K/a.txt, k/A.txt, m.txt and N.txt, with n.txt still counted as a duplicate.
  EXPECT_EQ(build_copy_plan(r, CopyDirection::ToRight).items.size(), 4u);
  // only_right keeps its flags, but ToRight reads only only_left, so nothing is skipped.
  EXPECT_TRUE(build_copy_plan(r, CopyDirection::ToRight).case_skips.empty());
}

TEST(MirrorPlan, CopiesSourcePathsRemovesTargetExtrasAndNamesBlockers) {
  const CompareReport report = sample_report();
  struct Case {
    uint8_t direction;
    std::string source, target;
    std::vector<std::string> items;
    std::vector<std::string> extras;
    std::vector<std::string> blockers;
    uint64_t copy_bytes, extra_bytes;
  };
  // In a mirror, Duplicate rows are copied too (10 + 100 + 1000 = 1110). The target's Duplicate
  // and Missing rows become extras (10 + 7 = 17), and the Unverified rows of both sides become
  // blockers, the source side first. Direction 1 swaps the roles and the sums.
  const Case cases[] = {
      {0,
       "/x/a",
       "/x/b",
       {"dup.txt /x/a/dup.txt => /x/b/dup.txt 10 right",
        "sub/file.txt /x/a/sub/file.txt => /x/b/sub/file.txt 100 right",
        "z.bin /x/a/z.bin => /x/b/z.bin 1000 right"},
       {"/x/b/b-dup.txt", "/x/b/extra.txt"},
       {"/x/a/unsure.txt", "/x/b/b-unsure.txt"},
       1110,
       17},
      {1,
       "/x/b",
       "/x/a",
       {"b-dup.txt /x/b/b-dup.txt => /x/a/b-dup.txt 10 right",
        "extra.txt /x/b/extra.txt => /x/a/extra.txt 7 right"},
       {"/x/a/dup.txt", "/x/a/sub/file.txt", "/x/a/z.bin"},
       {"/x/b/b-unsure.txt", "/x/a/unsure.txt"},
       17,
       1110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    // The third argument is expected back as include_hidden.
    MirrorPlan plan = build_mirror_plan(report, c.direction, true);
    EXPECT_EQ(plan.source_root, c.source);
    EXPECT_EQ(plan.target_root, c.target);
    EXPECT_EQ(describe(plan.items), c.items);
    std::vector<std::string> extras, blockers;
    for (const CompareRow& e : plan.extras) extras.push_back(e.path.generic_string());
    for (const fs::path& b : plan.blockers) blockers.push_back(b.generic_string());
    EXPECT_EQ(extras, c.extras);
    EXPECT_EQ(blockers, c.blockers);
    EXPECT_EQ(plan.copy_bytes, c.copy_bytes);
    EXPECT_EQ(plan.extra_bytes, c.extra_bytes);
    // Changed pairs appear in a mirror plan only as relative paths.
    EXPECT_EQ(plan.conflicts, (std::vector<fs::path>{"c1.txt", "d/c2.txt"}));
    EXPECT_EQ(plan.direction, c.direction);
    EXPECT_TRUE(plan.include_hidden);
  }
}

TEST(CompareAndPlanCopy, PlansFromARealComparisonOrPassesItsRefusalOn) {
  TempDir tmp;
  // Points the data directory into the temporary folder, so the comparison's cached data stays out
  // of the user's own.
  EnvGuard env("TARVO_DATA_DIR", (tmp / "data").c_str());
  platform::MountinfoOverride no_drives("");
  write_file(tmp / "A" / "new" / "doc.txt", "only here");
  write_file(tmp / "A" / "both.txt", "same");
  write_file(tmp / "B" / "both.txt", "same");
  write_file(tmp / "B" / ".hidden", "hidden in B");
  ScanProgress progress;
  // Hidden files are left out here, so B's .hidden is not planned. both.txt matches on both sides,
  // which leaves only new/doc.txt.
  auto plan = compare_and_plan_copy(tmp / "A", tmp / "B", CopyDirection::Both, false, progress);
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(describe(plan->items),
            (std::vector<std::string>{"new/doc.txt " + (tmp / "A/new/doc.txt").generic_string() + " => " +
                                      (tmp / "B/new/doc.txt").generic_string() + " 9 right"}));
  // The progress object is expected to be marked finished once planning returns.
  EXPECT_TRUE(progress.finished.load());

  ScanProgress with_hidden;
  // With hidden files included, ToLeft plans B's .hidden into A as the single item.
  auto hidden = compare_and_plan_copy(tmp / "A", tmp / "B", CopyDirection::ToLeft, true, with_hidden);
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->items.size(), 1u);
  EXPECT_EQ(hidden->items[0].destination, tmp / "A" / ".hidden");

  ScanProgress refused;
  // B lies inside A, so the comparison is refused rather than counting files twice.
  auto bad = compare_and_plan_copy(tmp / "A", tmp / "A" / "new", CopyDirection::ToRight, false, refused);
  ASSERT_FALSE(bad);
  // The refusal text names both paths in native form, through string() rather than
  // generic_string().
  EXPECT_EQ(bad.error().chain(),
            "one side is inside the other (" + (tmp / "A").string() + " and " + (tmp / "A" / "new").string() +
                "). Pick two separate folders, or the comparison would count the same file "
                "twice.");
}

}  // namespace
}  // namespace tarvo
