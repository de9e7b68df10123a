/*
 * Tests how merge_contents picks a merge method for a pair of inputs and what each method yields.
 * Byte-identical inputs are copied as they are. Text inputs get a line union with base/donor
 * conflict blocks. Inputs with an early zero byte or invalid UTF-8, or whose union loses a base
 * line, go to the chunk splice, which keeps the base whole. check_lines_preserved and union_lines,
 * which the line union relies on, are also tested directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "merge/merge.hpp"

namespace tarvo {
namespace {

// This note appears only when a line union was tried and then failed its check; the tests match it
// by its exact text.
const char kFallbackNote[] = "line union dropped content; falling back to byte splice";

TEST(MergeContentsTest, MergesByTheMethodTheInputsAllow) {
  struct Case {
    const char* what;
    std::string base, donor;
    MergeMethod method;
    std::string output;  // empty: not checked
    uint64_t conflicts;
    bool fallback_note;
  };
  // The zero byte sits at index 8191 in one input and 8192 in the other: the cases show the first
  // forces the splice and the second leaves the line union in use.
  const std::string nul_8191 = std::string(8191, 'a') + '\0' + "\nz\n";
  const std::string nul_8192 = std::string(8192, 'a') + '\0' + "\nz\n";
  // An empty expected output skips the byte comparison for splice cases, whose exact bytes depend
  // on chunk boundaries.
  const Case cases[] = {
      {"donor only adds lines", "a\nb\nc\n", "a\nx\nb\n", MergeMethod::LineUnion, "a\nx\nb\nc\n", 0, false},
      {"one changed line", "a\nb\nc\n", "a\nB\nc\n", MergeMethod::LineUnion,
       "a\n<<<<<<< base\nb\n=======\nB\n>>>>>>> donor\nc\n", 1, false},
      {"CRLF against LF", "one\r\ntwo\r\n", "one\ntwo\n", MergeMethod::LineUnion,
       "<<<<<<< base\none\r\ntwo\r\n=======\none\ntwo\n>>>>>>> donor\n", 1, false},
      {"two separate changes", "a\nb\nc\nd\ne\n", "a\nB\nc\nD\ne\n", MergeMethod::LineUnion,
       "a\n<<<<<<< base\nb\n=======\nB\n>>>>>>> donor\nc\n<<<<<<< base\nd\n=======\nD\n>>>>>>> donor\ne\n", 2,
       false},
      // The union ends the last line with "\n", so the base's own last line is not found again.
      {"no final newline", "a\nb\nlast", "a\nb\n", MergeMethod::ChunkSplice, "a\nb\nlasta\nb\n", 0, true},
      {"zero byte at 8191", nul_8191 + "more\n", nul_8191, MergeMethod::ChunkSplice, "", 0, false},
      {"zero byte at 8192", nul_8192 + "more\n", nul_8192, MergeMethod::LineUnion, nul_8192 + "more\n", 0,
       false},
      {"zero byte at 8191 of the donor", "b\n" + nul_8191, nul_8191, MergeMethod::ChunkSplice, "", 0, false},
      {"invalid UTF-8", "a\n\xff\xfe\n", "a\n", MergeMethod::ChunkSplice, "", 0, false},
  };
  for (const Case& c : cases) {
    UnionResult r = merge_contents(c.base, c.donor);
    EXPECT_EQ(r.method, c.method) << c.what;
    if (!c.output.empty()) {
      EXPECT_EQ(r.bytes, c.output) << c.what;
    }
    EXPECT_EQ(r.conflicts, c.conflicts) << c.what;
    const bool has_note = std::find(r.notes.begin(), r.notes.end(), kFallbackNote) != r.notes.end();
    EXPECT_EQ(has_note, c.fallback_note) << c.what;
    if (c.method == MergeMethod::LineUnion) {
      EXPECT_TRUE(r.notes.empty()) << c.what;
      EXPECT_TRUE(r.verified) << c.what;
      // The conflict markers count as added bytes too, since added_bytes is simply the output's
      // growth over the base.
      EXPECT_EQ(r.added_bytes, r.bytes.size() - c.base.size()) << c.what;
    } else {
      EXPECT_EQ(r.added_bytes, r.bytes.size() - c.base.size()) << c.what;  // the splice keeps the base whole
      EXPECT_NE(r.bytes.find(c.base), std::string::npos) << c.what;
    }
  }
}

TEST(MergeContentsTest, IdenticalInputsAreCopied) {
  // The third input holds a zero byte, so identical inputs are copied before any binary check
  // could send them to the splice.
  for (std::string text : {std::string(), std::string("same\n"), std::string("\0\x01", 2)}) {
    UnionResult r = merge_contents(text, text);
    EXPECT_EQ(r.bytes, text);
    EXPECT_EQ(r.method, MergeMethod::Identical);
    EXPECT_STREQ(merge_method_label(r.method), "already contained");
    EXPECT_EQ(r.notes, std::vector<std::string>{"inputs are byte-identical"});
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.added_bytes + r.conflicts + r.trimmed_bytes + r.relocated_chunks, 0u);
  }
}

TEST(MergeContentsTest, FallbackNoteFollowsTheSpliceNotes) {
  // These are the inputs of the "no final newline" case: the splice's own note comes first, and
  // the fallback note is appended after it.
  UnionResult r = merge_contents("a\nb\nlast", "a\nb\n");
  EXPECT_EQ(r.notes,
            (std::vector<std::string>{
                "1 base chunk(s) were split by an insertion (expected near splice points)", kFallbackNote}));
  EXPECT_FALSE(r.verified);  // the donor's one chunk no longer occurs whole
  // The donor's bytes are inserted after "last", inside the base's only chunk, so that chunk no
  // longer occurs whole.
  EXPECT_EQ(r.base_chunks_absent, 1u);
  EXPECT_EQ(r.donor_chunks_absent, 1u);
}

TEST(CheckLinesPreservedTest, FindsEveryLineInOrder) {
  struct Case {
    std::string output, input;
    bool held;
  };
  // Order, repeat counts and exact line endings all matter: a missing final newline or CRLF
  // against LF counts as a lost line, while an empty input is always held.
  const Case cases[] = {
      {"", "", true},
      {"a\nb\n", "", true},
      {"a\nx\nb\n", "a\nb\n", true},
      {"b\na\n", "a\nb\n", false},
      {"a\n", "a\na\n", false},
      {"a\nb\n", "a\nb", false},
      {"a\r\n", "a\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_lines_preserved(c.output, c.input), c.held) << c.input;
}

TEST(UnionLinesTest, EndsEveryLineAndCountsBlocks) {
  // Both unterminated last lines get a "\n" in the output, and the one differing pair makes a
  // single conflict block.
  auto [text, blocks] = union_lines("keep\nold", "keep\nnew");
  EXPECT_EQ(text, "keep\n<<<<<<< base\nold\n=======\nnew\n>>>>>>> donor\n");
  EXPECT_EQ(blocks, 1u);
  auto [same, none] = union_lines("", "");
  EXPECT_EQ(same, "");
  EXPECT_EQ(none, 0u);
}

}  // namespace
}  // namespace tarvo
