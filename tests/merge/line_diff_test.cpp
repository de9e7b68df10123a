/*
 * Tests `split_lines` and `diff_lines`. `split_lines` cuts text into lines that keep their
 * terminators. `diff_lines` turns a base and a donor line list into Equal, Insert, Delete and
 * Replace ops over half-open index ranges of each side. Fixed cases pin down the grouping and the
 * tie-break, and a random test rebuilds both sides from the ops and checks the edit count against
 * a brute-force table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "merge/line_diff.hpp"

namespace tarvo {
namespace {

using Lines = std::vector<std::string_view>;
using K = DiffOpKind;

// Cutting happens only after '\n', so "\r\n" stays one line, a final piece without a line feed is
// kept unterminated, and empty text yields no lines.
TEST(SplitLinesTest, CutsAfterEachLineFeedKeepingTerminators) {
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {"\n"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\n\r\nb", {"a\r\n", "\r\n", "b"}},
      {"\n\n", {"\n", "\n"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_lines(text), want) << text;
}

TEST(DiffLinesTest, GroupsRunsIntoFourKinds) {
  struct Case {
    Lines base, donor;
    std::vector<DiffOp> want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"a\n"}, {"a\n"}, {{K::Equal, 0, 1, 0, 1}}},
      {{}, {"a\n", "b\n"}, {{K::Insert, 0, 0, 0, 2}}},
      {{"a\n", "b\n"}, {}, {{K::Delete, 0, 2, 0, 0}}},
      {{"a\n", "c\n"},
       {"a\n", "b\n", "c\n"},
       {{K::Equal, 0, 1, 0, 1}, {K::Insert, 1, 1, 1, 2}, {K::Equal, 1, 2, 2, 3}}},
      {{"a\n", "b\n", "c\n"},
       {"a\n", "x\n", "y\n", "c\n"},
       {{K::Equal, 0, 1, 0, 1}, {K::Replace, 1, 2, 1, 3}, {K::Equal, 2, 3, 3, 4}}},
      // Terminators are part of a line.
      {{"a\r\n"}, {"a\n"}, {{K::Replace, 0, 1, 0, 1}}},
      {{"a\n", "b"}, {"a\n", "b\n"}, {{K::Equal, 0, 1, 0, 1}, {K::Replace, 1, 2, 1, 2}}},
      // A deletion and an insertion separated by an equal run stay apart.
      {{"x\n", "a\n"},
       {"a\n", "y\n"},
       {{K::Delete, 0, 1, 0, 0}, {K::Equal, 1, 2, 0, 1}, {K::Insert, 2, 2, 1, 2}}},
  };
  // The sizes tell which case failed, since the lines themselves are not printed.
  for (const Case& c : cases)
    EXPECT_EQ(diff_lines(c.base, c.donor), c.want) << c.base.size() << "/" << c.donor.size();
}

// Of several equally short scripts the search takes deletions first: the line both sides share is matched
// where that keeps the base's own order in front.
TEST(DiffLinesTest, TieBreakPutsDeletionsFirst) {
  struct Case {
    Lines base, donor;
    std::vector<DiffOp> want;
  };
  // Both cases have equally short scripts either way; for A,B against B,A the expected script
  // deletes A, matches B, then inserts A.
  const Case cases[] = {
      {{"A\n", "B\n"},
       {"B\n", "A\n"},
       {{K::Delete, 0, 1, 0, 0}, {K::Equal, 1, 2, 0, 1}, {K::Insert, 2, 2, 1, 2}}},
      {{"A\n", "B\n", "C\n"},
       {"C\n", "B\n", "A\n"},
       {{K::Delete, 0, 2, 0, 0}, {K::Equal, 2, 3, 0, 1}, {K::Insert, 3, 3, 1, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_lines(c.base, c.donor), c.want);
}

// Edit distance (deletions plus insertions) by the full dynamic-programming table.
size_t brute_distance(const Lines& a, const Lines& b) {
  // d[i][j] is the fewest deletions plus insertions turning a's first i lines into b's first j.
  // With no substitution, a mismatch costs 1 plus the cheaper of dropping a line from either side;
  // a={x}, b={y} gives 1+min(1,1)=2.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = a[i - 1] == b[j - 1] ? d[i - 1][j - 1] : 1 + std::min(d[i - 1][j], d[i][j - 1]);
  return d[a.size()][b.size()];
}

TEST(DiffLinesTest, RandomListsRebuildBothSidesWithMinimalLength) {
  // The unterminated "a" differs from "a\n", so terminators take part in matching.
  const std::string_view alphabet[] = {"a\n", "b\n", "c\n", "d\n", "a"};
  // A fixed seed makes any failing round repeat.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    // Drawing from one to five symbols varies how often lines match; lists have zero to twelve
    // lines.
    const size_t symbols = 1 + rng() % 5;
    auto make = [&] {
      Lines lines(rng() % 13);
      for (auto& l : lines) l = alphabet[rng() % symbols];
      return lines;
    };
    const Lines base = make(), donor = make();
    const std::vector<DiffOp> ops = diff_lines(base, donor);

    Lines rebuilt_base, rebuilt_donor;
    size_t edits = 0, bi = 0, di = 0;
    for (size_t k = 0; k < ops.size(); ++k) {
      const DiffOp& op = ops[k];
      // Ops must tile both sides, each starting where the previous one ended.
      ASSERT_EQ(op.base_begin, bi);
      ASSERT_EQ(op.donor_begin, di);
      const size_t nb = op.base_end - op.base_begin, nd = op.donor_end - op.donor_begin;
      switch (op.kind) {
        case K::Equal:
          ASSERT_EQ(nb, nd);
          ASSERT_GT(nb, 0u);
          for (size_t i = 0; i < nb; ++i) ASSERT_EQ(base[op.base_begin + i], donor[op.donor_begin + i]);
          // Adjacent equal runs must be joined into one.
          if (k > 0) {
            ASSERT_NE(ops[k - 1].kind, K::Equal);
          }
          break;
        case K::Delete:
          ASSERT_TRUE(nb > 0 && nd == 0);
          break;
        case K::Insert:
          ASSERT_TRUE(nb == 0 && nd > 0);
          break;
        case K::Replace:
          ASSERT_TRUE(nb > 0 && nd > 0);
          break;
      }
      // A Replace counts as its deletions plus insertions, the same cost `brute_distance` uses.
      if (op.kind != K::Equal) {
        edits += nb + nd;
        // Adjacent change runs must be joined, so any change op follows only an Equal.
        if (k > 0) {
          ASSERT_EQ(ops[k - 1].kind, K::Equal) << "changes not joined";
        }
      }
      rebuilt_base.insert(rebuilt_base.end(), base.begin() + op.base_begin, base.begin() + op.base_end);
      rebuilt_donor.insert(rebuilt_donor.end(), donor.begin() + op.donor_begin, donor.begin() + op.donor_end);
      bi = op.base_end;
      di = op.donor_end;
    }
    ASSERT_EQ(rebuilt_base, base);
    ASSERT_EQ(rebuilt_donor, donor);
    // Equal edits and distance show the script is of minimal length.
    ASSERT_EQ(edits, brute_distance(base, donor)) << "round " << round;
  }
}

}  // namespace
}  // namespace tarvo
