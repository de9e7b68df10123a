#include <gtest/gtest.h>

#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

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
  r.only_left = {row("/x/a", "d1", 3, CompareRowKind::Duplicate),
                 row("/x/a", "d2", 3, CompareRowKind::Duplicate),
                 row("/x/a", "u", 4, CompareRowKind::Unverified)};
  CopyPlan plan = build_copy_plan(r, CopyDirection::ToRight);
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.duplicates, 2u);
  EXPECT_EQ(plan.unverified, 1u);
  EXPECT_EQ(plan.bytes, 0u);

  CopyPlan empty = build_copy_plan(CompareReport{}, CopyDirection::Both);
  EXPECT_TRUE(empty.items.empty() && empty.conflicts.empty());
  EXPECT_EQ(empty.duplicates + empty.unverified + empty.bytes, 0u);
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
    EXPECT_EQ(plan.conflicts, (std::vector<fs::path>{"c1.txt", "d/c2.txt"}));
    EXPECT_EQ(plan.direction, c.direction);
    EXPECT_TRUE(plan.include_hidden);
  }
}

TEST(CompareAndPlanCopy, PlansFromARealComparisonOrPassesItsRefusalOn) {
  TempDir tmp;
  EnvGuard env("TARVO_DATA_DIR", (tmp / "data").c_str());
  platform::MountinfoOverride no_drives("");
  write_file(tmp / "A" / "new" / "doc.txt", "only here");
  write_file(tmp / "A" / "both.txt", "same");
  write_file(tmp / "B" / "both.txt", "same");
  write_file(tmp / "B" / ".hidden", "hidden in B");
  ScanProgress progress;
  auto plan = compare_and_plan_copy(tmp / "A", tmp / "B", CopyDirection::Both, false, progress);
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(describe(plan->items),
            (std::vector<std::string>{"new/doc.txt " + (tmp / "A/new/doc.txt").generic_string() + " => " +
                                      (tmp / "B/new/doc.txt").generic_string() + " 9 right"}));
  EXPECT_TRUE(progress.finished.load());

  ScanProgress with_hidden;
  auto hidden = compare_and_plan_copy(tmp / "A", tmp / "B", CopyDirection::ToLeft, true, with_hidden);
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->items.size(), 1u);
  EXPECT_EQ(hidden->items[0].destination, tmp / "A" / ".hidden");

  ScanProgress refused;
  auto bad = compare_and_plan_copy(tmp / "A", tmp / "A" / "new", CopyDirection::ToRight, false, refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(),
            "one side is inside the other (" + (tmp / "A").string() + " and " + (tmp / "A" / "new").string() +
                "). Pick two separate folders, or the comparison would count the same file "
                "twice.");
}

}  // namespace
}  // namespace tarvo
