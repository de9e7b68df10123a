/*
 * Tests the JSON readers and writers for receipt data: the file-side and copy-direction names,
 * lists of receipt file rows, the side field put into an object, and the version field's pretty
 * layout. outcome runs a reader over a byte-input reader and turns its value or error into one
 * string. The describe overloads let that one template serve every reader. Errors are compared in
 * full, including their line and column, so positions are fixed by these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

// Each describe overload turns one reader's value into text, so outcome can compare every reader's
// result as a string.
std::string describe(FileSide s) {
  return file_side_name(s);
}
std::string describe(CopyDirection d) {
  return copy_direction_name(d);
}
// Each row becomes "[side relative size blake3]". Rows are joined with no separator, so an empty
// list gives "" and the whole outcome is "ok: ".
std::string describe(const std::vector<ReceiptFile>& rows) {
  std::string out;
  for (const ReceiptFile& f : rows) {
    out += std::string("[") + file_side_name(f.side) + " " + f.relative.string() + " " +
           std::to_string(f.size) + " " + f.blake3 + "]";
  }
  return out;
}

// Reads `input` with one of the readers over bytes and gives its value's text or its error.
template <class F>
std::string outcome(std::string_view input, F read) {
  // A byte-input reader also checks the input as UTF-8, which the \xff row case relies on.
  json::Reader r = json::Reader::bytes(input);
  auto got = read(r);
  if (!got) return "error: " + got.error().chain();
  return "ok: " + describe(*got);
}

TEST(ReceiptJsonTest, EnumerationNames) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A variant is read either as a bare string or as a single-key map with a null value. In
  // {"left": 1}, column 10 is the 1, because the payload is what gets refused.
  const Case sides[] = {
      {R"("left")", "ok: left"},
      {R"("right")", "ok: right"},
      {R"({"right": null})", "ok: right"},
      {R"("Left")", "error: unknown variant `Left`, expected `left` or `right` at line 1 column 1"},
      {R"({"left": 1})", "error: invalid type: integer `1`, expected unit variant at line 1 column 10"},
      {"0", "error: expected value at line 1 column 1"},
      {"null", "error: expected value at line 1 column 1"},
      {"[\"left\"]", "error: expected value at line 1 column 1"},
  };
  for (const Case& c : sides) {
    EXPECT_EQ(outcome(c.input, read_file_side), c.want) << c.input;
  }
  const Case directions[] = {
      {R"("to-right")", "ok: to-right"},
      {R"("to-left")", "ok: to-left"},
      {R"("both")", "ok: both"},
      {R"({"both":null})", "ok: both"},
      {R"("TO-RIGHT")",
       "error: unknown variant `TO-RIGHT`, expected one of `to-right`, `to-left`, `both` at line 1 column 1"},
      {"true", "error: expected value at line 1 column 1"},
  };
  for (const Case& c : directions) {
    EXPECT_EQ(outcome(c.input, read_copy_direction), c.want) << c.input;
  }
  // The value read for "to-left" has underlying integer 1, which pins that enumerator's place in
  // CopyDirection.
  EXPECT_EQ(static_cast<int>(*[] {
              json::Reader r = json::Reader::bytes(R"("to-left")");
              return read_copy_direction(r);
            }()),
            1);
}

TEST(ReceiptJsonTest, ReceiptRows) {
  const std::string hex(64, 'a');
  struct Case {
    std::string input;
    std::string want;
  };
  // Object keys may come in any order and unknown keys are skipped. The array form holds four
  // values in side, relative, size, blake3 order. The u64 maximum is accepted, but 2^64 is read as
  // floating point and refused, shown rounded. A missing field is reported at the object's closing
  // brace, which is column 30 in the first such case.
  const Case cases[] = {
      {"[]", "ok: "},
      {R"([{"side":"right","relative":"a/b.txt","size":3,"blake3":"x","extra":[1,{"k":2}]}])",
       "ok: [right a/b.txt 3 x]"},
      {R"([{"blake3":"h","size":1,"relative":"r","side":"left"}])", "ok: [left r 1 h]"},
      {R"([["left","r",18446744073709551615,"h"]])", "ok: [left r 18446744073709551615 h]"},
      {R"([{"relative":"r","blake3":"h"}])", "error: missing field `side` at line 1 column 30"},
      {R"([{"side":"left","relative":"r","blake3":"h"}])", "error: missing field `size` at line 1 column 44"},
      {R"([{"side":"left","side":"left"}])", "error: duplicate field `side` at line 1 column 17"},
      {R"([["left","r",1]])",
       "error: invalid length 3, expected struct ReceiptFile with 4 elements at line 1 column 15"},
      {R"({"side":"left"})", "error: invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "error: invalid type: null, expected a sequence at line 1 column 1"},
      {R"([{"side":"Left","relative":"r","size":1,"blake3":"h"}])",
       "error: unknown variant `Left`, expected `left` or `right` at line 1 column 10"},
      {R"([{"side":"left","relative":5,"size":1,"blake3":"h"}])",
       "error: invalid type: integer `5`, expected path string at line 1 column 28"},
      {R"([{"side":"left","relative":"r","size":-1,"blake3":"h"}])",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"([{"side":"left","relative":"r","size":18446744073709551616,"blake3":"h"}])",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
      {R"([{"side":"left","relative":"r","size":1,"blake3":7}])",
       "error: invalid type: integer `7`, expected a string at line 1 column 50"},
      {"[{\"side\":\"left\",\"relative\":\"\xff\",\"size\":1,\"blake3\":\"h\"}]",
       "error: invalid unicode code point at line 1 column 29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.input, read_receipt_files), c.want) << c.input;
  }
}

TEST(ReceiptJsonTest, SideFieldReplacesInPlace) {
  // The second put_side_field changes the existing "side" value where it stands rather than
  // appending it. That is why "size", set after the first call, stays last.
  json::Value object = json::Value::object();
  object.set("relative", json::Value::string("a"));
  put_side_field(object, FileSide::Left);
  object.set("size", json::Value::u64(1));
  put_side_field(object, FileSide::Right);
  EXPECT_EQ(json::to_compact(object), R"({"relative":"a","side":"right","size":1})");
}

TEST(ReceiptJsonTest, VersionFieldLayout) {
  // The pretty style indents two spaces per level, and text() can be read before the document is
  // closed.
  json::Writer first(json::Style::Pretty);
  first.begin_object();
  write_version_field(first, 1);
  // The first field of an object has no comma before it.
  EXPECT_EQ(first.text(), "{\n  \"version\": 1");

  json::Writer later(json::Style::Pretty);
  later.begin_object();
  later.key("inner");
  later.begin_object();
  later.key("a");
  later.u64(0);
  // After "a", the version field gets a comma and a four-space indent inside the nested object.
  // The u32 maximum is written in full.
  write_version_field(later, 4294967295u);
  later.end_object();
  later.end_object();
  EXPECT_EQ(later.text(), "{\n  \"inner\": {\n    \"a\": 0,\n    \"version\": 4294967295\n  }\n}");
}

}  // namespace
}  // namespace tarvo
