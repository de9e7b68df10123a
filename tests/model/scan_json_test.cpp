/*
 * Tests the scan result's JSON format. Writing goes through write_scan_result_json, reading
 * through readers over text or bytes for the whole result or its parts, and checking through
 * validate_scan_result. sample_result fills a result with values at the format's edges. That
 * result is written byte for byte against a golden file and read back by both readers. Other tests
 * feed hand-written documents to pin each refusal's message and position. They also cover the
 * object and array forms of records, the exact-bytes keys for names without exact text, and index
 * checks that only validation performs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/base.hpp"
#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

// Builds a result with edge values: a root with a quote, a backslash, a tab and a non-ASCII letter
// that the writer must escape, u64 and u32 maxima in chunk lists, a negative mtime, and records
// with and without optional fields.
ScanResult sample_result() {
  ScanResult r;
  r.roots = {"/data/photos", path_from_utf8("/mnt/backup/\"old\" \\ copies\té")};
  Digest digest{};
  // The digest bytes step by 8, so any reordering shows. For 32 bytes the last is 248, which still
  // fits in uint8_t.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 8);

  FileRec a;
  a.path = "/data/photos/a.jpg";
  a.size = 1048576;
  a.mtime = 1700000000;
  a.hash = digest;
  // chunks repeats 42 while chunk_set holds it once.
  a.chunks = std::vector<uint64_t>{42, 18446744073709551615ull, 42};
  a.chunk_lens = std::vector<uint32_t>{100, 4294967295u, 7};
  a.chunk_set = std::vector<uint64_t>{42, 18446744073709551615ull};
  a.volume = U'C';
  a.partial_hash = 77;
  a.mtime_ns = 1700000000123456789;

  FileRec b;
  b.path = path_from_utf8("/mnt/backup/\"old\" \\ copies\té/a.jpg");
  b.size = 1048576;
  b.mtime = -5;
  b.hash = digest;
  b.volume = U'D';
  b.mtime_ns = 9;

  // c leaves hash, volume and partial_hash unset, so the written form of absent optional fields is
  // covered.
  FileRec c;
  c.path = "/data/photos/notes.txt";
  c.size = 2048;
  c.chunks = std::vector<uint64_t>{5, 6};
  c.chunk_lens = std::vector<uint32_t>{1024, 1024};
  c.chunk_set = std::vector<uint64_t>{5, 6};

  r.files = {a, b, c};
  r.findings = {
      Finding{0, FindingKind::Exact, 0, {1}, 1.0f, 1048576, 0, 0, true},
      Finding{1, FindingKind::Diverged, 2, {0}, 0.55f, 0, 1024, 107, false},
  };
  // Each of the 22 counters gets its own value from 1 to 22 in this order. A counter written under
  // the wrong name or in the wrong place therefore changes the golden text.
  uint64_t n = 1;
  for (uint64_t* counter : {&r.stats.total_files,
                            &r.stats.total_bytes,
                            &r.stats.skipped_files,
                            &r.stats.size_groups,
                            &r.stats.size_candidate_files,
                            &r.stats.size_candidate_bytes,
                            &r.stats.partial_candidate_files,
                            &r.stats.exact_groups,
                            &r.stats.same_volume_groups,
                            &r.stats.same_volume_bytes,
                            &r.stats.cross_volume_groups,
                            &r.stats.cross_volume_bytes,
                            &r.stats.exact_dupe_files,
                            &r.stats.exact_wasted_bytes,
                            &r.stats.chunked_files,
                            &r.stats.near_pairs,
                            &r.stats.mergeable_pairs,
                            &r.stats.gain_bytes,
                            &r.stats.bytes_read,
                            &r.stats.cache_hits,
                            &r.stats.elapsed_ms,
                            &r.stats.unreadable}) {
    *counter = n++;
  }
  // The last counter is then overwritten with the u64 maximum to cover the widest value.
  r.stats.unreadable = 18446744073709551615ull;
  return r;
}

// Reads the whole file as raw bytes, so line endings are compared exactly as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns the writer's status into a Result that carries the text. take() hands over the writer's
// buffer.
Result<std::string> write_text(const ScanResult& r) {
  json::Writer w;
  if (auto s = write_scan_result_json(r, w); !s) return fail(s.error());
  return w.take();
}

TEST(ScanJsonTest, GoldenResultWritesByteForByteAndReadsBack) {
  const ScanResult original = sample_result();
  auto text = write_text(original);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, read_file(TARVO_TEST_DATA_DIR "/model/scan_result.json"));

  // partial_hash and mtime_ns do not come back from the text, so the expected value clears them
  // before comparing.
  ScanResult expected = original;
  for (FileRec& f : expected.files) {
    f.partial_hash.reset();
    f.mtime_ns = 0;
  }
  // Both readers must give the same value, and finish() must also succeed after each read.
  for (bool bytes : {false, true}) {
    auto reader = bytes ? json::Reader::bytes(*text) : json::Reader::text(*text);
    auto back = bytes ? read_scan_result_from_bytes(reader) : read_scan_result_from_text(reader);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(*back, expected);
    EXPECT_TRUE(validate_scan_result(*back));
  }
}

TEST(ScanJsonTest, EmptyResultRoundTrips) {
  auto text = write_text(ScanResult{});
  ASSERT_TRUE(text);
  // Empty lists are written as [] with a two-space indent and a line each.
  EXPECT_NE(text->find("\"roots\": [],\n  \"files\": [],\n  \"findings\": [],\n"), std::string::npos);
  auto reader = json::Reader::text(*text);
  EXPECT_EQ(read_scan_result_from_text(reader).value(), ScanResult{});
}

// A path without exact text is written as its lossy text with its exact bytes beside it, and reads back as
// the same path, by both readers; the array form of a record neither holds nor counts the extra key.
TEST(ScanJsonTest, PathWithoutExactTextIsStoredWithItsExactBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "names that are not UTF-8: see tests/windows-not-yet-ported.txt";
#endif
  // The \xff byte makes this name invalid UTF-8.
  const fs::path bad(std::string("/data/bad\xff name"));
  ScanResult in_roots;
  in_roots.roots = {bad, "/plain"};
  ScanResult in_files;
  in_files.roots = {"/data"};
  in_files.files.emplace_back().path = bad;
  // The same path is tried once as a root and once as a file record, since each has its own bytes
  // key.
  for (const ScanResult& r : {in_roots, in_files}) {
    auto text = write_text(r);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_TRUE(is_valid_utf8(*text));
    // The lossy text replaces the bad byte with U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_NE(text->find("\"/data/bad\xef\xbf\xbd name\""), std::string::npos) << *text;
    // The exact-bytes key holds the path's bytes as lowercase hex.
    EXPECT_NE(text->find("\"2f646174612f626164ff206e616d65\""), std::string::npos) << *text;
    for (bool bytes : {false, true}) {
      json::Reader reader = bytes ? json::Reader::bytes(*text) : json::Reader::text(*text);
      auto back = bytes ? read_scan_result_from_bytes(reader) : read_scan_result_from_text(reader);
      ASSERT_TRUE(back) << back.error().chain();
      EXPECT_EQ(*back, r);
    }
  }
  // The key comes after the record's own keys, but a reader takes it in any order.
  const std::string swapped = R"([{"path_bytes":"2f78ff","path":"/x\ufffd","size":1,"mtime":0}])";
  json::Reader reader = json::Reader::text(swapped);
  auto files = read_file_recs_from_text(reader);
  ASSERT_TRUE(files) << files.error().chain();
  // The path comes from path_bytes, not from its lossy text.
  EXPECT_EQ(files->at(0).path.fs(), fs::path(std::string("/x\xff")));
  // Nine values in the array form are one too many, as before.
  json::Reader nine = json::Reader::text(R"([["a",1,0,null,null,null,null,null,"2f"]])");
  auto refused = read_file_recs_from_text(nine);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("trailing characters")) << refused.error().message();
}

// The exact bytes of a stored path are taken only as the writer writes them, whichever key comes first:
// beside their text, not empty, without a NUL, showing as that text, and only for a name without exact text.
TEST(ScanJsonTest, ExactBytesOnlyAsTheWriterWritesThem) {
  // Hex for other paths is made with exact_path_hex, so each case breaks only the one rule it
  // names.
  const std::string passwd = exact_path_hex(path_from_utf8("/etc/passwd"));
  // Building from string_type keeps the NUL, where a char string literal would end at it.
  const std::string with_nul = exact_path_hex(fs::path(fs::path::string_type{'/', 'x', 0}));
  const std::string own = exact_path_hex(path_from_utf8("/v/\xC3\xA9t\xC3\xA9"));
  const struct Case {
    const char* name;
    std::string files;  // a one-file list
    std::string why;
  } cases[] = {
      {"bytes without the text", R"([{"path_bytes":"2f78","size":1,"mtime":0}])", "missing field `path`"},
      {"bytes naming another path",
       R"([{"path":"/home/u/safe.txt","size":1,"mtime":0,"path_bytes":")" + passwd + "\"}]",
       "field `path_bytes` names another path than its text"},
      {"bytes with a NUL", R"([{"path":"/x","size":1,"mtime":0,"path_bytes":")" + with_nul + "\"}]",
       "field `path_bytes` holds a NUL"},
      {"bytes beside the name's own text",
       R"([{"path":"/v/\u00e9t\u00e9","size":1,"mtime":0,"path_bytes":")" + own + "\"}]",
       "field `path_bytes` is given for a name whose text is exact"},
      {"empty bytes after the text", R"([{"path":"/x","size":1,"mtime":0,"path_bytes":""}])",
       "field `path_bytes` is empty"},
      {"empty bytes before the text", R"([{"path_bytes":"","path":"/x","size":1,"mtime":0}])",
       "field `path_bytes` is empty"},
  };
  for (const Case& c : cases) {
    json::Reader reader = json::Reader::text(c.files);
    auto files = read_file_recs_from_text(reader);
    ASSERT_FALSE(files) << c.name;
    // starts_with requires the reason to come first, ahead of any context in the chain.
    EXPECT_TRUE(files.error().chain().starts_with(c.why)) << c.name << ": " << files.error().chain();
  }
  // A root's bytes likewise, before the roots or after them.
  for (const auto& [root, hex] : {std::pair<std::string, std::string>{"/home/u/safe", passwd},
                                  std::pair<std::string, std::string>{"/x", ""}}) {
    ScanResult r;
    r.roots = {path_from_utf8(root)};
    auto text = write_text(r);
    ASSERT_TRUE(text) << text.error().chain();
    const std::string key = "\"roots_bytes\":[\"" + hex + "\"]";
    // The key is spliced in right after the opening brace or just before the closing brace, so it
    // is tested both before and after "roots".
    for (const std::string& doc :
         {"{" + key + "," + text->substr(1), text->substr(0, text->size() - 1) + "," + key + "}"}) {
      json::Reader reader = json::Reader::text(doc);
      auto read = read_scan_result_from_text(reader);
      ASSERT_FALSE(read) << doc;
      EXPECT_NE(read.error().chain().find("field `roots_bytes` "), std::string::npos) << read.error().chain();
    }
  }
}

// kFile holds only a record's required keys and is 29 characters long. After "[{", any extra text
// therefore starts at column 32.
constexpr std::string_view kFile = R"("path":"a","size":1,"mtime":0)";
// kFinding lacks gain_bytes, so finding_obj("") alone is a missing-field case. Cases that need a
// whole finding add gain_bytes first.
constexpr std::string_view kFinding =
    R"("id":0,"kind":"Exact","keep":0,"others":[1],"similarity":1.0,"reclaim_bytes":0,"keep_only_bytes":0)";

std::string file_obj(std::string_view extra) {
  return "[{" + std::string(kFile) + std::string(extra) + "}]";
}
std::string finding_obj(std::string_view extra) {
  return "[{" + std::string(kFinding) + std::string(extra) + "}]";
}

// Selects which reader read_error calls.
enum class Which { Result, Files, Findings, Stats, Kind };

// Returns only the error's message, without its context chain, or "(accepted)". Only the Files arm
// uses the bytes flag to pick its reader function.
std::string read_error(Which which, std::string_view text, bool bytes = false) {
  auto reader = bytes ? json::Reader::bytes(text) : json::Reader::text(text);
  Status s;
  switch (which) {
    case Which::Result:
      if (auto v = read_scan_result_from_text(reader); !v) s = fail(v.error());
      break;
    case Which::Files:
      if (auto v = bytes ? read_file_recs_from_bytes(reader) : read_file_recs_from_text(reader); !v) {
        s = fail(v.error());
      }
      break;
    case Which::Findings:
      if (auto v = read_findings_from_text(reader); !v) s = fail(v.error());
      break;
    case Which::Stats:
      if (auto v = read_stats_from_text(reader); !v) s = fail(v.error());
      break;
    case Which::Kind:
      if (auto v = read_finding_kind_from_text(reader); !v) s = fail(v.error());
      break;
  }
  return s ? std::string("(accepted)") : s.error().message();
}

TEST(ScanJsonTest, ReadErrorsNameTheFaultAndItsPosition) {
  struct Case {
    Which which;
    std::string text;
    std::string want;
    bool bytes = false;
  };
  // Dropping the last four characters ",22]" and closing again leaves 21 values.
  const std::string stats22 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22]";
  // In the duplicate-size case the added ,"size":1 starts at column 32, so column 33 is the
  // repeated key's opening quote. 2^64 for a u64 becomes floating point, while 2^63 for the i64
  // mtime stays an integer and is refused as out of range. Kind names are capitalized, unlike side
  // and policy names.
  const Case cases[] = {
      // shape
      {Which::Files, R"(["x"])", R"(invalid type: string "x", expected struct FileRec at line 1 column 2)"},
      {Which::Result, "true", "invalid type: boolean `true`, expected struct ScanResult at line 1 column 1"},
      {Which::Stats, "null", "invalid type: null, expected struct Stats at line 1 column 1"},
      {Which::Files, "{}", "invalid type: map, expected a sequence at line 1 column 1"},
      // missing, duplicate, length
      {Which::Files, R"([{"size":1,"mtime":0}])", "missing field `path` at line 1 column 21"},
      {Which::Findings, finding_obj(""), "missing field `gain_bytes` at line 1 column 101"},
      {Which::Findings, R"([{"keep":0}])", "missing field `id` at line 1 column 11"},
      {Which::Result, R"({"roots":[],"files":[],"findings":[]})",
       "missing field `stats` at line 1 column 37"},
      {Which::Files, file_obj(R"(,"size":1)"), "duplicate field `size` at line 1 column 33"},
      {Which::Files, file_obj(R"(,"hash":null,"hash":null)"), "duplicate field `hash` at line 1 column 45"},
      {Which::Files, R"([["a",1,0,null,null,null]])",
       "invalid length 6, expected struct FileRec with 8 elements at line 1 column 25"},
      {Which::Files, R"([["a",1,0,null,null,null,null,null,null]])",
       "trailing characters at line 1 column 36"},
      {Which::Stats, "[]", "invalid length 0, expected struct Stats with 22 elements at line 1 column 2"},
      {Which::Stats, stats22.substr(0, stats22.size() - 4) + "]",
       "invalid length 21, expected struct Stats with 22 elements at line 1 column 55"},
      // integers
      {Which::Files, R"([{"path":"a","size":-1,"mtime":0}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {Which::Files, R"([{"path":"a","size":1.5,"mtime":0}])",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {Which::Files, R"([{"path":"a","size":18446744073709551616,"mtime":0}])",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 21"},
      {Which::Files, R"([{"path":"a","size":1,"mtime":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {Which::Files, file_obj(R"(,"chunk_lens":[4294967296])"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {Which::Findings, R"([{"id":"0"}])", R"(invalid type: string "0", expected usize at line 1 column 8)"},
      {Which::Findings, finding_obj(R"(,"gain_bytes":0,"others":null)"),
       "duplicate field `others` at line 1 column 117"},
      {Which::Findings, R"([{"id":0,"kind":"Exact","keep":0,"others":null}])",
       "invalid type: null, expected a sequence at line 1 column 43"},
      {Which::Findings, R"([{"id":0,"kind":"Exact","keep":0,"others":[1],"similarity":null}])",
       "invalid type: null, expected f32 at line 1 column 60"},
      {Which::Findings, finding_obj(R"(,"gain_bytes":0,"cross_volume":1)"),
       "invalid type: integer `1`, expected a boolean at line 1 column 132"},
      {Which::Files, R"([{"path":5}])",
       "invalid type: integer `5`, expected path string at line 1 column 10"},
      // no name holds a NUL, in either form of a record, nor a root
      {Which::Files, R"([{"path":"a\u0000b","size":1,"mtime":0}])",
       "field `path` holds a NUL at line 1 column 10"},
      {Which::Files, R"([["a\u0000b",1,0,null,null,null,null]])",
       "field `path` holds a NUL at line 1 column 3"},
      {Which::Result, R"({"roots":["/r","/s\u0000"]})", "field `roots` holds a NUL at line 1 column 16"},
      // hash
      {Which::Files, file_obj(R"(,"hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"),
       "invalid length 31, expected an array of length 32 at line 1 column 102"},
      {Which::Files,
       file_obj(R"(,"hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"),
       "trailing characters at line 1 column 105"},
      {Which::Files, file_obj(R"(,"hash":[256])"),
       "invalid value: integer `256`, expected u8 at line 1 column 41"},
      {Which::Files, file_obj(R"(,"hash":{})"),
       "invalid type: map, expected an array of length 32 at line 1 column 40"},
      // volume
      {Which::Files, file_obj(R"(,"volume":"CD")"),
       R"(invalid value: string "CD", expected a character at line 1 column 42)"},
      {Which::Files, file_obj(R"(,"volume":"")"),
       R"(invalid value: string "", expected a character at line 1 column 42)"},
      {Which::Files, file_obj(R"(,"volume":7)"),
       "invalid type: integer `7`, expected a character at line 1 column 42"},
      // kind
      {Which::Kind, R"("exact")",
       "unknown variant `exact`, expected one of `Exact`, `Contains`, `Extends`, `Diverged`, `Similar` at "
       "line 1 "
       "column 1"},
      {Which::Kind, R"({"Nearly":null})",
       "unknown variant `Nearly`, expected one of `Exact`, `Contains`, `Extends`, `Diverged`, `Similar` at "
       "line 1 "
       "column 2"},
      {Which::Kind, "0", "expected value at line 1 column 1"},
      {Which::Kind, "null", "expected value at line 1 column 1"},
      {Which::Kind, R"({"Exact":1})", "invalid type: integer `1`, expected unit variant at line 1 column 10"},
      // syntax inside records, and unknown keys that are not well-formed
      {Which::Files, file_obj(R"(,"extra":[1,})"), "expected value at line 1 column 44"},
      {Which::Files, R"([{"path":"a",}])", "trailing comma at line 1 column 14"},
      {Which::Files, R"([{"path":"a\q"}])", "invalid escape at line 1 column 13"},
      // each string of byte input is checked
      {Which::Files, "[{\"path\":\"a\xfe\"}]", "invalid unicode code point at line 1 column 12", true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.which, c.text, c.bytes), c.want) << c.text;
}

TEST(ScanJsonTest, BothShapesAndTheirDefaultsRead) {
  auto files = [](std::string_view text) {
    auto reader = json::Reader::text(text);
    return read_file_recs_from_text(reader);
  };
  FileRec bare;
  bare.path = "a";
  bare.size = 1;
  bare.mtime = -1;

  // Object form: every optional key missing, unknown keys (even repeated) skipped.
  auto v = files(R"([{"mtime":-1,"x":{"y":[1,{}]},"size":1,"x":null,"path":"a"}])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, std::vector<FileRec>{bare});

  // Array form: only the last field may be left off; a one-character volume need not be a letter.
  v = files(
      R"([["a",1,-1,null,null,null,null],["a",1,-1,null,[3],[9],[3],"7"],["a",1,-1,null,null,null,null,"é"]])");
  ASSERT_TRUE(v) << v.error().message();
  FileRec chunked = bare;
  chunked.chunks = std::vector<uint64_t>{3};
  chunked.chunk_lens = std::vector<uint32_t>{9};
  chunked.chunk_set = std::vector<uint64_t>{3};
  chunked.volume = U'7';
  FileRec accented = bare;
  accented.volume = U'é';
  EXPECT_EQ(*v, (std::vector<FileRec>{bare, chunked, accented}));

  // One list may mix array and object forms. The eight-value array has no cross_volume, which
  // defaults to false, and the integer similarity 1 reads as 1.0.
  auto reader = json::Reader::text(
      R"([[4,"Similar",1,[0],0.5,0,2,3],{"id":5,"kind":{"Extends":null},"keep":0,"others":[],"similarity":1,)"
      R"("reclaim_bytes":0,"keep_only_bytes":0,"gain_bytes":0,"cross_volume":true}])");
  auto findings = read_findings_from_text(reader);
  ASSERT_TRUE(findings) << findings.error().message();
  EXPECT_EQ(*findings, (std::vector<Finding>{{4, FindingKind::Similar, 1, {0}, 0.5f, 0, 2, 3, false},
                                             {5, FindingKind::Extends, 0, {}, 1.0f, 0, 0, 0, true}}));
}

TEST(ScanJsonTest, ValidationCatchesIndexesOutsideTheFiles) {
  ScanResult base = sample_result();
  struct Case {
    void (*change)(ScanResult&);
    const char* want;
  };
  // keep = 3 equals the file count, so it is one past the last index. These faults are found by
  // validation, not by the readers.
  const Case cases[] = {
      {[](ScanResult& r) { r.findings[0].keep = 3; }, "finding 0 keeps file 3, but the result holds 3 files"},
      {[](ScanResult& r) {
         r.findings[1].others = {0, 99};
       },
       "finding 1 names file 99, but the result holds 3 files"},
      {[](ScanResult& r) { r.files[2].chunk_lens->pop_back(); },
       "/data/photos/notes.txt has 2 chunks but 1 chunk lengths"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy of base, so the changes never add up across cases.
    ScanResult r = base;
    c.change(r);
    auto s = validate_scan_result(r);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarvo
