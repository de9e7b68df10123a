/*
 * Merges two byte strings into one that holds both. Identical inputs come back unchanged. Two
 * inputs that pass looks_like_text are joined line by line from diff_lines ops. Anything else goes
 * to byte_splice, as does a line union that fails check_lines_preserved for either input. That
 * check proves every line of each input still appears in the output in its order, and only then is
 * the union_lines text accepted.
 */
#include <cstring>

#include "merge/line_diff.hpp"
#include "merge/merge.hpp"

namespace tarvo {

namespace {

// Only this many leading bytes are searched for a zero byte; a zero further in does not by itself
// reject the input.
constexpr size_t kZeroByteWindow = 8192;

bool looks_like_text(std::string_view bytes) {
  size_t window = std::min(bytes.size(), kZeroByteWindow);
  return std::memchr(bytes.data(), 0, window) == nullptr && is_valid_utf8(bytes);
}

void append_line(std::string& out, std::string_view line) {
  out.append(line);
  // The added newline keeps the next emitted line, or a conflict marker, from running into a line
  // that lacked one.
  if (line.empty() || line.back() != '\n') out.push_back('\n');
}

}  // namespace

const char* merge_method_label(MergeMethod method) {
  switch (method) {
    case MergeMethod::LineUnion:
      return "line union";
    case MergeMethod::ChunkSplice:
      return "chunk splice";
    case MergeMethod::Identical:
      return "already contained";
  }
  // Reached only for a value outside the three enumerators.
  return "already contained";
}

std::pair<std::string, uint64_t> union_lines(std::string_view base, std::string_view donor) {
  const std::vector<std::string_view> base_lines = split_lines(base);
  const std::vector<std::string_view> donor_lines = split_lines(donor);
  std::string out;
  // A capacity guess: the base plus an eighth of the donor plus 256, so an 8000-byte base and an
  // 800-byte donor reserve 8356.
  out.reserve(base.size() + donor.size() / 8 + 256);
  uint64_t conflicts = 0;
  auto emit = [&out](const std::vector<std::string_view>& lines, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) append_line(out, lines[i]);
  };
  for (const DiffOp& op : diff_lines(base_lines, donor_lines)) {
    switch (op.kind) {
      case DiffOpKind::Equal:
      // Lines the donor lacks are kept from the base, so the union drops nothing of either input.
      case DiffOpKind::Delete:
        emit(base_lines, op.base_begin, op.base_end);
        break;
      case DiffOpKind::Insert:
        emit(donor_lines, op.donor_begin, op.donor_end);
        break;
      // Lines that differ on both sides are all kept, base first, between conflict markers, and
      // each such op counts as one conflict.
      case DiffOpKind::Replace:
        out.append("<<<<<<< base\n");
        emit(base_lines, op.base_begin, op.base_end);
        out.append("=======\n");
        emit(donor_lines, op.donor_begin, op.donor_end);
        out.append(">>>>>>> donor\n");
        ++conflicts;
        break;
    }
  }
  return {std::move(out), conflicts};
}

bool check_lines_preserved(std::string_view output, std::string_view input) {
  // Walks both texts line by line in place: the output is searched forward only, so the whole check reads
  // each text once.
  auto next_line = [](std::string_view& rest) {
    size_t nl = rest.find('\n');
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string_view line = rest.substr(0, len);
    rest.remove_prefix(len);
    return line;
  };
  std::string_view out_rest = output;
  std::string_view in_rest = input;
  while (!in_rest.empty()) {
    std::string_view line = next_line(in_rest);
    for (;;) {
      if (out_rest.empty()) return false;
      // An output line that does not match is skipped, and the input fails only when the output
      // runs out first: input lines a, c pass against output a, b, c, while c, a fail against it.
      if (next_line(out_rest) == line) break;
    }
  }
  return true;
}

UnionResult merge_contents(std::string_view base, std::string_view donor) {
  UnionResult result;
  if (base == donor) {
    result.bytes.assign(base);
    result.notes.push_back("inputs are byte-identical");
    result.verified = true;
    result.method = MergeMethod::Identical;
    return result;
  }

  bool line_union_dropped = false;
  if (looks_like_text(base) && looks_like_text(donor)) {
    auto [text, conflicts] = union_lines(base, donor);
    if (check_lines_preserved(text, base) && check_lines_preserved(text, donor)) {
      // Growth over the base, clamped at zero when the output is shorter.
      result.added_bytes = text.size() > base.size() ? text.size() - base.size() : 0;
      result.bytes = std::move(text);
      result.conflicts = conflicts;
      result.verified = true;
      result.method = MergeMethod::LineUnion;
      return result;
    }
    // Kept so the splice result can say why the line union was not used.
    line_union_dropped = true;
  }

  SpliceOutcome splice = byte_splice(base, donor);
  result.bytes = std::move(splice.bytes);
  result.notes = std::move(splice.notes);
  if (line_union_dropped) result.notes.push_back("line union dropped content; falling back to byte splice");
  result.added_bytes = splice.inserted_bytes;
  result.relocated_chunks = splice.relocated_chunks;
  result.trimmed_bytes = splice.trimmed_bytes;
  result.base_chunks_absent = splice.base_chunks_absent;
  result.donor_chunks_absent = splice.donor_chunks_absent;
  result.verified = splice.verified;
  result.method = MergeMethod::ChunkSplice;
  return result;
}

}  // namespace tarvo
