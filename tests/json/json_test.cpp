/*
 * Checks the JSON reader, value tree, writer and record-field helpers through their public calls.
 * parse_text and parse_bytes turn text into a value or an error whose message carries a line and a
 * column, Reader reads or skips values step by step, Value edits the tree, and to_compact and
 * to_pretty print it. Writer builds text either whole or streamed in pieces to a callback. The
 * tests compare exact messages and output text, so any change to wording, position counting or
 * layout shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/json.hpp"

namespace tarvo::json {
namespace {

// Folds success and failure into one string so the tables can compare both alike; an accepted
// input becomes "(accepted)", which matches no expected message, so text that wrongly parses fails
// its row.
std::string parse_error(std::string_view text) {
  auto v = parse_text(text);
  return v ? std::string("(accepted)") : v.error().message();
}

TEST(JsonReaderTest, SyntaxErrorsNameTheFaultAndItsPosition) {
  // Positions count from 1. In "[1,]" the `]` after the comma is the fourth character, so column
  // 4; for "   " the end of input lies just past three spaces, column 4. A malformed number points
  // at the offending character ("01" at column 2), while "1e400" points at the start of the
  // number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 10"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      // Lines count from 1; columns count characters, not bytes ("é" is two bytes).
      {"[\n  1,\n  2,\n]", "trailing comma at line 4 column 1"},
      {"[\"é\", x]", "expected value at line 1 column 7"},
  };
  // Streaming the input after the check names the failing row in the output.
  for (auto [text, want] : cases) EXPECT_EQ(parse_error(text), want) << text;
}

TEST(JsonReaderTest, NestingDeeperThan128IsRefused) {
  // Each `[` opener is one character, but each `{` opener is the five characters `{"k":`, so the
  // two kinds reach the same depth at different columns.
  auto nested = [](size_t depth, char open, char close, std::string_view inner) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    s += inner;
    s += std::string(depth, close);
    return s;
  };
  // Exactly 128 levels of either kind still parse.
  EXPECT_TRUE(parse_text(nested(128, '[', ']', "1")));
  EXPECT_TRUE(parse_text(nested(128, '{', '}', "1")));
  // The 129th `[` is the 129th character, so that is where the limit is reported.
  EXPECT_EQ(parse_error(nested(129, '[', ']', "1")), "recursion limit exceeded at line 1 column 129");
  // The 129th `{` starts after 128 five-character openers: 128 * 5 + 1 = 641.
  EXPECT_EQ(parse_error(nested(129, '{', '}', "1")), "recursion limit exceeded at line 1 column 641");

  // Skipping a value the caller does not want applies the same limit.
  const std::string deep = nested(129, '[', ']', "1");
  auto r = Reader::text(deep);
  // skip_value returns a status that tests false on failure, and its message must match the parse
  // error exactly.
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReaderTest, ByteInputRefusesIllFormedUtf8InStringsAndKeys) {
  // Columns count characters, so the bad byte in "ab\xff" is the fourth after quote, a and b; in
  // the key case it follows `{`, the quote and k. The encoded-surrogate byte comes after `[` and
  // the quote, at column 3, and the overlong form follows a single quote, at column 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"ab\xff\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 3"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},        // an overlong form
  };
  for (auto [bytes, want] : cases) {
    auto v = parse_bytes(bytes);
    ASSERT_FALSE(v) << bytes;
    EXPECT_EQ(v.error().message(), want);
  }
  auto ok = parse_bytes("\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->as_string(), "caf\xc3\xa9 \xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(JsonReaderTest, NumbersKeepTheirExactKind) {
  // An integer that fits in 64 bits keeps an exact kind: unsigned when it is not negative, signed
  // when it is. One step past either bound (2^64, or -2^63 - 1) falls back to a double, as do
  // fractions and exponents. An underflowing exponent such as 1e-400 reads as 0.0, while 1e400 is
  // refused as out of range.
  const std::pair<std::string_view, Number> cases[] = {
      {"0", Number::of_u64(0)},
      {"18446744073709551615", Number::of_u64(UINT64_MAX)},
      {"-9223372036854775808", Number::of_i64(INT64_MIN)},
      {"18446744073709551616", Number::of_f64(18446744073709551616.0)},
      {"-9223372036854775809", Number::of_f64(-9223372036854775809.0)},
      {"1.5", Number::of_f64(1.5)},
      {"2E-3", Number::of_f64(0.002)},
      {"1e-400", Number::of_f64(0.0)},
  };
  for (auto [text, want] : cases) {
    auto v = parse_text(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v->as_number(), want) << text;
  }
}

TEST(JsonValueTest, TreeKeepsMemberOrderAndRoundTrips) {
  auto v = parse_text(R"({"z": 1, "a": {"y": [true, null, "s"], "b": -2.5}, "z": 3, "m": {}})");
  ASSERT_TRUE(v);
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(to_compact(*v), R"({"z":3,"a":{"y":[true,null,"s"],"b":-2.5},"m":{}})");
  // Pretty output indents two spaces per level and leaves an empty object as {} on one line.
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"z\": 3,\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      true,\n"
            "      null,\n"
            "      \"s\"\n"
            "    ],\n"
            "    \"b\": -2.5\n"
            "  },\n"
            "  \"m\": {}\n"
            "}");
  // Reading the pretty text back must give an equal tree, so printer and reader agree.
  EXPECT_EQ(parse_text(to_pretty(*v)).value(), *v);

  v->set("new", Value::u64(7));
  v->set("z", Value::string("x"));
  // erase reports whether the key was present: true the first time, false once it is gone.
  EXPECT_TRUE(v->erase("m"));
  EXPECT_FALSE(v->erase("m"));
  // sort_keys orders nested objects too: "y","b" inside "a" become "b","y".
  sort_keys(*v);
  EXPECT_EQ(to_compact(*v), R"({"a":{"b":-2.5,"y":[true,null,"s"]},"new":7,"z":"x"})");
}

TEST(JsonWriterTest, StringsEscapeOnlyWhatMustBeEscaped) {
  // A Writer built with no style argument gives the pretty layout shown below.
  Writer w;
  w.begin_array();
  w.string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f é/");
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.key("k");
  w.begin_array();
  w.u64(1);
  w.end_array();
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.text(),
            "[\n"
            "  \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f é/\",\n"
            "  [],\n"
            "  {\n"
            "    \"k\": [\n"
            "      1\n"
            "    ]\n"
            "  }\n"
            "]");
}

// A streamed document arrives in pieces that join to exactly the text written whole, whatever the piece size,
// and nothing is handed over twice or left behind after flush().
TEST(JsonWriterTest, StreamedTextJoinsToTheWholeText) {
  auto write = [](Writer& w) {
    w.begin_object();
    w.key("list");
    w.begin_array();
    for (int i = 0; i < 50; ++i) {
      w.begin_object();
      w.key("n");
      w.u64(static_cast<uint64_t>(i));
      w.key("s");
      w.string("x\"" + std::to_string(i));
      w.key("e");
      w.begin_array();
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  };
  // Each style is checked against a whole-text writer of the same style.
  for (Style style : {Style::Pretty, Style::Compact}) {
    Writer whole(style);
    write(whole);
    // Piece sizes run from one byte up to 1 MiB, which is larger than this document, so both many
    // tiny hand-overs and a single final one are covered.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      Writer w(style);
      std::string joined;
      size_t pieces = 0;
      w.stream_to(
          [&](std::string_view part) {
            joined += part;
            ++pieces;
          },
          piece);
      write(w);
      // flush hands over whatever is still buffered. Afterwards the writer's own text is empty, so
      // streamed output is not also kept in memory.
      w.flush();
      EXPECT_EQ(joined, whole.text());
      EXPECT_TRUE(w.text().empty());
      // The compact text is over a thousand characters, so pieces of 1 or 7 bytes must take more
      // than 100 calls. This shows the callback runs as the buffer fills, not once at the end.
      if (piece < 64) {
        EXPECT_GT(pieces, 100u);
      }
    }
  }
}

TEST(JsonWriterTest, FloatsAreShortestPlainDecimals) {
  // Each float prints as the shortest decimal that reads back to the same float, with a fractional
  // part and no exponent: 3e10f gives 30000000000.0 and 1e-7f gives 0.0000001. 0.33333334f needs
  // all eight digits. NaN and infinity, which JSON cannot hold, print null.
  const std::pair<float, std::string_view> cases[] = {
      {1.0f, "1.0"},
      {0.55f, "0.55"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {3e10f, "30000000000.0"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216.0"},
      {0.33333334f, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, want] : cases) {
    std::string text = f32_text(v);
    EXPECT_EQ(text, want);
    // Only finite values are read back, since null is not a number; strtof must return the very
    // same float.
    if (std::isfinite(v)) {
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    }
  }
}

TEST(JsonFieldsTest, VariantListsReadAsSentences) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"left", "right"};
  const std::string_view three[] = {"layout", "oldest", "shortest"};
  // One name stands alone, two are joined by "or", and three or more get "one of" and commas.
  EXPECT_EQ(variant_list(one), "`a`");
  EXPECT_EQ(variant_list(two), "`left` or `right`");
  EXPECT_EQ(variant_list(three), "one of `layout`, `oldest`, `shortest`");
}

// A path text holding a NUL is refused wherever it stands, naming the record field around it (its key, or its
// place in the array form) and, outside a record, as a path; the field is the innermost one being read.
TEST(JsonFieldsTest, APathHoldingANulIsRefusedNamingItsField) {
  struct Holder {
    fs::path inner;
    std::vector<fs::path> list;
  };
  // inner is marked Absent::Fails and list Absent::Default. In the array form the elements are
  // read in this table's order, so the first is inner and the second is list.
  static constexpr std::array<Field<Holder>, 2> kFields = {{
      {"inner", Absent::Fails, [](Reader& r, Holder& h) { return read_path(r, h.inner); }},
      {"list", Absent::Default,
       [](Reader& r, Holder& h) {
         return read_seq(r, h.list, [](Reader& rr, fs::path& p) { return read_path(rr, p); });
       }},
  }};
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Errors point at the opening quote of the string that holds the NUL. In the third row that
  // quote follows {"inner":"a","list":["b", which is 25 characters, so column 26. In the array
  // rows the nested list's string starts at column 8, and the lone string at column 2.
  const Case cases[] = {
      {R"({"inner":"a","list":["b","c"]})", ""},
      {R"({"inner":"a\u0000b"})", "field `inner` holds a NUL at line 1 column 10"},
      {R"({"inner":"a","list":["b","\u0000"]})", "field `list` holds a NUL at line 1 column 26"},
      {R"(["a", ["\u0000"]])", "field `list` holds a NUL at line 1 column 8"},
      {R"(["\u0000"])", "field `inner` holds a NUL at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Reader r = Reader::text(c.text);
    Holder h;
    Status s = read_record(r, "Holder", kFields, h);
    // chain() gives the message with its field context; an empty expected error means the record
    // must read without failing.
    EXPECT_EQ(s ? std::string() : s.error().chain(), c.error) << c.text;
    EXPECT_TRUE(r.field().empty()) << c.text;  // a record leaves no field named behind it
  }
  // Outside any record the same check calls the value a path, and column 1 is the string's opening
  // quote.
  Reader top = Reader::text(R"("x\u0000")");
  fs::path p;
  Status s = read_path(top, p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "a path holds a NUL at line 1 column 1");
}

}  // namespace
}  // namespace tarvo::json
