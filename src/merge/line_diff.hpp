// The line diff behind the union merge: texts cut into lines, and a minimal Myers diff of two line lists
// grouped into equal, delete, insert and replace runs. Written here rather than taken from a library because
// the union file depends on which of several equally short diffs is chosen.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvo {

// The lines of a text: cut after every "\n", each piece keeping it ("\r" included); the last piece lacks
// "\n" when the text does not end with one; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

enum class DiffOpKind : unsigned char { Equal, Delete, Insert, Replace };

// One run of the grouped diff: base lines [base_begin, base_end) and donor lines [donor_begin, donor_end).
// Equal covers as many lines on both sides; Delete has no donor lines and Insert no base lines; Replace has
// both and stands between two equal runs (or an end), so deletions and insertions never touch each other.
struct DiffOp {
  DiffOpKind kind = DiffOpKind::Equal;
  size_t base_begin = 0;
  size_t base_end = 0;
  size_t donor_begin = 0;
  size_t donor_end = 0;

  friend bool operator==(const DiffOp&, const DiffOp&) = default;
};

// The shortest edit script from `base` to `donor` (lines compared byte for byte, terminators included),
// grouped into runs in order. Of several equally short scripts, the one Myers' search meets first with
// deletions tried before insertions is taken: base [A, B] against donor [B, A] keeps B and gives
// delete A, equal B, insert A. No time limit; never fails.
std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& base,
                               const std::vector<std::string_view>& donor);

}  // namespace tarvo
