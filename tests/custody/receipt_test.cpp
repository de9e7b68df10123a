/*
 * Tests for the custody receipt: how a Receipt renders to JSON and reads back, which documents the
 * reader refuses and with which message, how verify_receipt compares each row with the file under
 * its root, and how write_receipt puts the file in place. Fixtures build small trees in a TempDir,
 * and platform fault guards make write, fsync, rename and link calls fail so the error paths and
 * the removal of temporary files can be seen. Expected error chains are compared as whole strings,
 * so any change of wording in the reader or writer must be mirrored here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "../reclaim/test_files.hpp"
#include "base/base.hpp"
#include "custody/custody.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_file;

// Digest the rows give for files holding the three bytes abc that the fixture writes; the check
// counts such rows as ok.
constexpr const char* kAbcBlake3 = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// The refusal of a receipt that does not read, with the reader's `cause` before the fix.
std::string not_a_receipt(const fs::path& p, const std::string& cause) {
  // Expected text when the file opens but does not parse as a receipt: the path as p.string()
  // prints it on this platform, the reader's cause, then a fixed advice sentence.
  return p.string() + " is not a Tarvo receipt: " + cause +
         ". Fix: pass the JSON file written by the copy command's receipt option; if it was edited by hand, "
         "run "
         "the copy again to regenerate it.";
}

TEST(ReceiptDocumentTest, GoldenBytes) {
  // Fields in order: version, created_at, left root, right root, direction, complete, files. The
  // right root holds double quotes to show they are escaped as \" in the output, and an empty file
  // list renders as [] on one line.
  Receipt empty{1, 1700000000, "/data/a", "/data/b \"q\"", CopyDirection::Both, true, {}};
  EXPECT_EQ(*receipt_json(empty),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at\": 1700000000,\n"
            "  \"left_root\": \"/data/a\",\n"
            "  \"right_root\": \"/data/b \\\"q\\\"\",\n"
            "  \"direction\": \"both\",\n"
            "  \"complete\": true,\n"
            "  \"files\": []\n"
            "}");
  Receipt two{1,
              0,
              "/a",
              "/b",
              CopyDirection::ToLeft,
              false,
              {{FileSide::Right, path_from_utf8("sub/é.txt"), 3, kAbcBlake3},
               {FileSide::Left, "x", 0, std::string(64, '0')}}};
  // The writer's layout is fixed: this key order, two-space indentation per level, and no newline
  // after the closing brace.
  EXPECT_EQ(*receipt_json(two),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at\": 0,\n"
            "  \"left_root\": \"/a\",\n"
            "  \"right_root\": \"/b\",\n"
            "  \"direction\": \"to-left\",\n"
            "  \"complete\": false,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"side\": \"right\",\n"
            "      \"relative\": \"sub/é.txt\",\n"
            "      \"size\": 3,\n"
            "      \"blake3\": \"" +
                std::string(kAbcBlake3) +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"side\": \"left\",\n"
                "      \"relative\": \"x\",\n"
                "      \"size\": 0,\n"
                "      \"blake3\": \"" +
                std::string(64, '0') +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}");
  // Reading the golden text back gives an equal Receipt, so writer and reader agree on every
  // field, the non-ASCII name included.
  auto back = read_receipt(*receipt_json(two));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, two);
}

// A name without exact text (bytes that are not UTF-8 on Linux, an unpaired surrogate on Windows) is kept
// as its lossy text plus its exact native form, and reads back as the very same path; a receipt written
// before the extra keys existed still reads.
TEST(ReceiptDocumentTest, NamesWithoutExactTextReadBackExactly) {
#ifdef _WIN32
  // An unpaired surrogate in a wide string: a native name with no exact text form.
  const fs::path odd(std::wstring(L"bad\xD800 name.txt"));
  const fs::path odd_root(std::wstring(L"C:\\media\\\xDC00vault"));
#else
  // Bytes 0xff 0xfe never occur in valid UTF-8, so this name has no exact text on Linux.
  const fs::path odd(std::string("bad\xff\xfe utf8.txt"));
  const fs::path odd_root(std::string("/media/\xe9vault"));
#endif
  Receipt r{1,
            5,
            odd_root,
            "/b",
            CopyDirection::ToLeft,
            true,
            {{FileSide::Left, odd, 3, kAbcBlake3}, {FileSide::Right, "plain.txt", 0, std::string(64, '0')}}};
  // Only the roots and names without exact text gain a "_bytes" key; a root or name that is plain
  // text gets none.
  auto text = receipt_json(r);
  ASSERT_TRUE(text) << text.error().chain();
  // The lossy text keeps the document itself valid UTF-8 even though the names are not.
  EXPECT_TRUE(is_valid_utf8(*text));
  EXPECT_NE(text->find("\"relative\": \"" + path_text(odd) + "\""), std::string::npos) << *text;
  // The hex key carries the exact native form, and reading it back is what restores the odd name
  // exactly.
  EXPECT_NE(text->find("\"relative_bytes\": \"" + exact_path_hex(odd) + "\""), std::string::npos);
  EXPECT_NE(text->find("\"left_root_bytes\": \"" + exact_path_hex(odd_root) + "\""), std::string::npos);
  // The right root "/b" has exact text, so writing its bytes key would be refused by the reader
  // anyway.
  EXPECT_EQ(text->find("right_root_bytes"), std::string::npos);  // only names that need it
  auto back = read_receipt(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, r);

  // An older receipt: no "_bytes" keys, texts only.
  auto old = read_receipt(
      "{\"version\":1,\"created_at\":0,\"left_root\":\"/a\",\"right_root\":\"/b\",\"direction\":\"both\","
      "\"complete\":true,\"files\":[{\"side\":\"left\",\"relative\":\"x\",\"size\":1,\"blake3\":\"00\"}]}");
  // Without any bytes key the path comes from the text alone.
  ASSERT_TRUE(old) << old.error().chain();
  EXPECT_EQ(old->files.at(0).relative, fs::path("x"));
  // Hex that is not a name's bytes is refused, not guessed at.
  auto broken = read_receipt(
      "{\"version\":1,\"created_at\":0,\"left_root\":\"/a\",\"right_root\":\"/b\",\"direction\":\"both\","
      "\"complete\":true,\"files\":[],\"left_root_bytes\":\"zz\"}");
  // "zz" is not hex, so the reader fails rather than falling back to the text.
  ASSERT_FALSE(broken);
}

TEST(ReceiptDocumentTest, ReaderRefusals) {
  TempDir tmp;
  const fs::path path = tmp / "r.json";
  // Arguments are spliced in raw, so string values must bring their own quotes and the tail must
  // close the object. The column numbers in the expected causes count into this fixed layout;
  // changing its text shifts every one of them.
  auto doc = [&](std::string version, std::string created, std::string direction, std::string side,
                 std::string tail) {
    return "{\"version\":" + version + ",\"created_at\":" + created +
           ",\"left_root\":\"/a\",\"right_root\":\"/b\",\"direction\":" + direction +
           ",\"complete\":true,\"files\":[{\"side\":" + side +
           ",\"relative\":\"x\",\"size\":1,\"blake3\":\"h\"}]" + tail;
  };
  // One row of "left" in a receipt of "both", its relative path and digest members as given.
  auto row = [](std::string relative, std::string blake3) {
    // Same roots and direction as doc, but the relative and blake3 members are passed whole so
    // their type or absence can be varied.
    return R"({"version":1,"created_at":0,"left_root":"/a","right_root":"/b","direction":"both",)"
           R"("complete":true,"files":[{"side":"left",)" +
           relative + R"(,"size":1,)" + blake3 + "}]}";
  };
  struct Case {
    std::string text;
    // For a non-empty cause the whole expected chain is not_a_receipt(path, cause).
    std::string cause;  // empty: the receipt reads
  };
  // The first two cases read: a negative created_at is accepted, whitespace after the object is
  // allowed, and an unknown key holding any JSON is ignored. The rest cover a missing key, a
  // repeated key, extra text, a version above u32, a created_at above i64, unknown enum words,
  // empty input, non-object forms, NULs and wrong value types.
  const Case cases[] = {
      {doc("1", "-5", "\"both\"", "\"left\"", "}  \n"), ""},
      {doc("1", "0", "\"both\"", "\"left\"", ",\"note\":{\"any\":[1,2]}}"), ""},
      {R"({"version":1,"created_at":0,"left_root":"/a","right_root":"/b","direction":"both","files":[]})",
       "missing field `complete` at line 1 column 93"},
      {doc("1", "0", "\"both\"", "\"left\"", ",\"version\":1}"),
       "duplicate field `version` at line 1 column 162"},
      {doc("1", "0", "\"both\"", "\"left\"", "} x"), "trailing characters at line 1 column 163"},
      {doc("4294967296", "0", "\"both\"", "\"left\"", "}"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {doc("1", "9223372036854775808", "\"both\"", "\"left\"", "}"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {doc("1", "0", "\"sideways\"", "\"left\"", "}"),
       "unknown variant `sideways`, expected one of `to-right`, `to-left`, `both` at line 1 column 76"},
      {doc("1", "0", "\"both\"", "\"middle\"", "}"),
       "unknown variant `middle`, expected `left` or `right` at line 1 column 116"},
      {"", "EOF while parsing a value at line 1 column 1"},
      // The seven values in order are still not a receipt: only the object form is.
      {R"([1,0,"/a","/b","both",true,[["left","x",1,"h"]]])",
       "invalid type: sequence, expected struct Receipt at line 1 column 1"},
      {"  \"receipt\"", "invalid type: string \"receipt\", expected struct Receipt at line 1 column 3"},
      // No name holds a NUL: the row would be checked as the shorter name before it.
      {row(R"("relative":"a\u0000zzz")", R"("blake3":"h")"),
       "field `relative` holds a NUL at line 1 column 134"},
      {R"({"version":1,"created_at":0,"left_root":"/a\u0000","right_root":"/b","direction":"both",)"
       R"("complete":true,"files":[]})",
       "field `left_root` holds a NUL at line 1 column 41"},
      // A value of another type is refused where it stands.
      {row(R"("relative":5)", R"("blake3":"h")"),
       "invalid type: integer `5`, expected path string at line 1 column 134"},
      {row(R"("relative":"x")", R"("blake3":null)"),
       "invalid type: null, expected a string at line 1 column 156"},
  };
  // Every case overwrites the same file and goes through verify_receipt, so the refusal is seen
  // with the file path in front.
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto check = verify_receipt(path);
    if (c.cause.empty()) {
      // The streamed error text is only evaluated when the expectation fails, so check.error() is
      // never reached for a receipt that reads.
      EXPECT_TRUE(check) << c.text << "\n" << check.error().chain();
    } else {
      // ASSERT stops the test at the first refusal case that reads, so the error() call below
      // never meets a success.
      ASSERT_FALSE(check) << c.text;
      EXPECT_EQ(check.error().chain(), not_a_receipt(path, c.cause)) << c.text;
    }
  }
}

// Exact-bytes keys are taken only as our writer writes them, whichever key comes first: beside their text
// key, not empty, without a NUL, showing as that text, and only for a name without exact text. A row that
// shows one name must never be checked under another, nor a root that is empty read as the current folder.
TEST(ReceiptDocumentTest, ExactBytesOnlyAsTheWriterWritesThem) {
  // Built from string_type elements so the trailing NUL stays part of the path; a string literal
  // would end before it.
  const std::string secret_nul =
      exact_path_hex(fs::path(fs::path::string_type{'s', 'e', 'c', 'r', 'e', 't', 0}));
  // Hex of a real name that differs from the text shown beside it in a row.
  const std::string other = exact_path_hex(path_from_utf8("secret.txt"));
  const std::string own = exact_path_hex(path_from_utf8("\xC3\xA9t\xC3\xA9.txt"));
  auto doc = [](std::string roots, std::string row) {
    return R"({"version":1,"created_at":0,)" + roots +
           R"(,"direction":"to-right","complete":true,"files":[{"side":"right",)" + row +
           R"(,"size":1,"blake3":"00"}]})";
  };
  const std::string plain_roots = R"("left_root":"/a","right_root":"/b")";
  const std::string plain_row = R"("relative":"x")";
  // why is only the start of the expected chain, since the position and advice that follow are not
  // checked here.
  const struct Case {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"root bytes empty after the text",
       doc(R"("left_root":"/nonexistent/L","left_root_bytes":"","right_root":"/b")", plain_row),
       "field `left_root_bytes` is empty"},
      {"root bytes empty before the text",
       doc(R"("left_root_bytes":"","left_root":"/nonexistent/L","right_root":"/b")", plain_row),
       "field `left_root_bytes` is empty"},
      {"root bytes naming another path",
       doc(R"("left_root":"/a","right_root":"/b","right_root_bytes":")" + other + "\"", plain_row),
       "field `right_root_bytes` names another path than its text"},
      {"row bytes with a NUL",
       doc(plain_roots, R"("relative":"shown.txt","relative_bytes":")" + secret_nul + "\""),
       "field `relative_bytes` holds a NUL"},
      {"row bytes naming another path",
       doc(plain_roots, R"("relative":"shown.txt","relative_bytes":")" + other + "\""),
       "field `relative_bytes` names another path than its text"},
      {"row bytes empty before the text", doc(plain_roots, R"("relative_bytes":"","relative":"x")"),
       "field `relative_bytes` is empty"},
      {"row bytes beside the name's own text",
       doc(plain_roots, R"("relative":"\u00e9t\u00e9.txt","relative_bytes":")" + own + "\""),
       "field `relative_bytes` is given for a name whose text is exact"},
      {"root bytes beside the name's own text",
       doc(R"("left_root":"/a","right_root":"/b","right_root_bytes":")" +
               exact_path_hex(path_from_utf8("/b")) + "\"",
           plain_row),
       "field `right_root_bytes` is given for a name whose text is exact"},
  };
  // Each case must fail to read, whichever of the text or bytes key comes first in the object.
  for (const Case& c : cases) {
    auto read = read_receipt(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().chain().starts_with(c.why)) << c.name << ": " << read.error().chain();
  }
  // Bytes without their text: the text key is missing, in either place.
  EXPECT_FALSE(read_receipt(doc(R"("left_root_bytes":"2f61","right_root":"/b")", plain_row)));
  EXPECT_FALSE(read_receipt(doc(plain_roots, R"("relative_bytes":"78")")));
}

TEST(ReceiptDocumentTest, UnreadableReceipt) {
  TempDir tmp;
  struct Case {
    fs::path path;
    std::string cause;
  };
  // A lone 0xe9 byte is not valid UTF-8, so the file opens but its text cannot be read.
  write_file(tmp / "latin1.json", "{\"x\":\"\xe9\"}");
  // The os error numbers are the platform's errno values as shown in the message; opening a folder
  // yields a different message on Windows.
  const Case cases[] = {
      {tmp / "absent.json", "No such file or directory (os error 2)"},
#ifdef _WIN32
      {tmp.path(), "Permission denied (os error 13)"},  // how Windows refuses to open a folder as a file
#else
      {tmp.path(), "Is a directory (os error 21)"},
#endif
      {tmp / "latin1.json", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto check = verify_receipt(c.path);
    ASSERT_FALSE(check);
    // Failures to get the text get the "reading the receipt" prefix, unlike parse failures, which
    // go through not_a_receipt.
    EXPECT_EQ(check.error().chain(),
              "reading the receipt " + c.path.string() + ": " + c.cause +
                  ". Fix: pass the receipt file itself (not the folder that holds it), and "
                  "check the path for typos.");
  }
}

// A tree shared by the check tests: left root a, right root b, plus one file beside both roots
// that no row may reach.
class ReceiptCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fs::canonical resolves any symlink in the temp path, so expected strings built from root
    // match the paths the check reports.
    root = fs::canonical(tmp.path());
    write_file(root / "a" / "abc.txt", "abc");
    write_file(root / "b" / "deep" / "abc.txt", "abc");
    // Four bytes where the rows claim three, for the size mismatch.
    write_file(root / "b" / "grown.txt", "abcd");
    // A folder where a row expects a regular file, for the type mismatch.
    fs::create_directories(root / "b" / "now-a-folder");
    write_file(root / "outside.txt", "abc");
  }
  // Roots are root/a and root/b, direction Both and complete, so only the rows vary between tests.
  Receipt receipt_of(std::vector<ReceiptFile> rows) {
    return Receipt{1, 0, root / "a", root / "b", CopyDirection::Both, true, std::move(rows)};
  }

  TempDir tmp;
  fs::path root;
};

TEST_F(ReceiptCheckTest, IssueTable) {
  // Upper-case hex of the same digest; the second row shows it still counts as ok.
  std::string upper = kAbcBlake3;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Receipt r = receipt_of({
      {FileSide::Left, "abc.txt", 3, kAbcBlake3},                         // fine
      {FileSide::Right, "deep/./abc.txt", 3, upper},                      // fine: upper-case hex
      {FileSide::Right, "../outside.txt", 3, kAbcBlake3},                 // path
      {FileSide::Left, root / "outside.txt", 3, kAbcBlake3},              // path: absolute
      {FileSide::Left, ".", 3, kAbcBlake3},                               // path: no name
      {FileSide::Right, "abc.txt", 3, kAbcBlake3},                        // missing (it is on the left only)
      {FileSide::Right, "now-a-folder", 3, kAbcBlake3},                   // type
      {FileSide::Right, "grown.txt", 3, kAbcBlake3},                      // size
      {FileSide::Left, "abc.txt", 3, std::string(kAbcBlake3).substr(1)},  // hash: 63 digits
      {FileSide::Left, "abc.txt", 3, std::string(64, '0')},               // hash: another digest
  });
  const fs::path path = root / "r" / "receipt.json";
  ASSERT_TRUE(write_receipt(path, r));
  auto check = verify_receipt(path);
  ASSERT_TRUE(check) << check.error().chain();
  std::vector<std::string> got;
  // Issues follow row order and ok rows get none, so the ten rows give eight entries.
  for (const ReceiptIssue& i : check->issues) got.push_back(i.relative.string() + " " + i.reason);
  EXPECT_EQ(got, (std::vector<std::string>{"../outside.txt path", (root / "outside.txt").string() + " path",
                                           ". path", "abc.txt missing", "now-a-folder type", "grown.txt size",
                                           "abc.txt hash", "abc.txt hash"}));
  // Entry 3 is the abc.txt row on the right, which exists only under root/a.
  EXPECT_EQ(check->issues[3].side, FileSide::Right);
  // 10 checked = 1 missing + 7 changed + 2 ok; the three path issues, the type, the size and the
  // two hash issues all count as changed.
  EXPECT_EQ(check->checked, 10u);
  EXPECT_EQ(check->missing, 1u);
  EXPECT_EQ(check->changed, 7u);
  EXPECT_EQ(check->ok, 2u);
  // The result names the receipt file it was checked from.
  EXPECT_EQ(check->receipt, path);
}

TEST_F(ReceiptCheckTest, RenamedReceivingFolderMakesEveryRowMissing) {
  // The receipt is stored inside the left root, while both rows point into the right root.
  const fs::path path = root / "a" / ".tarvo" / "receipt.json";
  ASSERT_TRUE(write_receipt(path, receipt_of({{FileSide::Right, "deep/abc.txt", 3, kAbcBlake3},
                                              {FileSide::Right, "grown.txt", 4, std::string(64, 'a')}})));
  // With root/b gone, rows resolve under a path that does not exist.
  fs::rename(root / "b", root / "b-renamed");
  auto check = verify_receipt(path);
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->checked, 2u);
  // Both rows count as missing, even the second one whose digest could never match, so absence is
  // reported instead of a content issue.
  EXPECT_EQ(check->missing, 2u);
  EXPECT_EQ(check->changed, 0u);
  EXPECT_EQ(check->ok, 0u);
}

TEST_F(ReceiptCheckTest, WriteFailuresAndReplacement) {
  // A file in the way of the receipt's folder.
  write_file(root / "blocked", "x");
  // Creating root/blocked/sub fails because root/blocked is a regular file, hence os error 20.
  auto blocked = write_receipt(root / "blocked" / "sub" / "r.json", receipt_of({}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(
      blocked.error().chain(),
      "creating the receipt folder " + (root / "blocked" / "sub").string() +
          ": Not a directory (os error 20). Fix: choose a receipt path inside a folder that exists or that "
          "you can create.");

  // An existing receipt is replaced whole.
  const fs::path path = root / "r.json";
  // 10000 bytes, longer than the new receipt, so an exact comparison after the write proves no old
  // tail remains.
  write_file(path, std::string(10000, 'x'));
  ASSERT_TRUE(write_receipt(path, receipt_of({})));
  EXPECT_EQ(read_all(path), *receipt_json(receipt_of({})));

  // A folder at the receipt's path cannot be replaced; the temporary file goes.
  write_file(root / "taken" / "inside.txt", "keep");
  // A directory at the target cannot be replaced by the finished temporary file.
  auto refused = write_receipt(root / "taken", receipt_of({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().chain(),
      "replacing the receipt " + (root / "taken").string() + ": " +
#ifdef _WIN32
          "Permission denied (os error 13)"  // how Windows refuses to open a folder as a file
#else
          "Is a directory (os error 21)"
#endif
          ". Fix: close any program that has it open, or choose a different receipt path. The copy itself "
          "is unaffected.");
  // The temporary file is named after the target behind a dot and a ".tarvo-" tag, and none may be
  // left behind after the refusal.
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".taken.tarvo-")) << e.path();
  }

  // While the guard lives, writes fail with ENOSPC; the message says "next to" the path because
  // the bytes go into the temporary file beside it.
  platform::FaultGuard full("write", fs::path(), ENOSPC);
  auto no_space = write_receipt(path, receipt_of({}));
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error().chain(),
            "writing the receipt next to " + path.string() +
                ": No space left on device (os error 28). Fix: check free space and that the folder is "
                "writable, then retry with the same receipt path.");
}

// A receipt whose bytes could not be flushed to the device is not put in place: after a power cut the name
// could hold nothing. The receipt already there stays whole.
TEST_F(ReceiptCheckTest, AReceiptThatCannotBeFlushedLeavesTheOldOne) {
  const fs::path path = root / "r.json";
  ASSERT_TRUE(write_receipt(path, receipt_of({{FileSide::Left, "abc.txt", 3, kAbcBlake3}})));
  const std::string before = read_all(path);
  // Writing succeeds but the flush fails with EIO, so the new bytes are never put in place.
  platform::FaultGuard flush("fsync", fs::path(), EIO);
  auto r = write_receipt(path, receipt_of({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "writing the receipt next to " + path.string() +
                                   ": Input/output error (os error 5). Fix: check free space and that the "
                                   "folder is writable, then retry with the same receipt path.");
  // The earlier receipt is byte for byte unchanged.
  EXPECT_EQ(read_all(path), before);
  // No temporary ".r.json.tarvo-" file is left in the folder either.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".r.json.tarvo-")) << e.path();
}

// A receipt under a name chosen as free never replaces what another program put there in the meantime, on
// every way the file system offers to place it: no-replace rename, hard link, or exclusive create.
TEST_F(ReceiptCheckTest, ANewReceiptNeverReplacesAnExistingFile) {
  struct Case {
    const char* name;
    // Each flag turns one placement method off, so the writer must reach the next one.
    bool no_rename_noreplace;
    bool no_links;
  };
  // rename: every method allowed; link: no-replace rename fails with EINVAL; exclusive: link also
  // fails with EPERM, leaving only exclusive create.
  for (const Case& c :
       {Case{"rename", false, false}, Case{"link", true, false}, Case{"exclusive", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / c.name;
    // optional so each guard exists only for the iteration that asked for it and is removed before
    // the next case.
    std::optional<platform::FaultGuard> no_rename, no_links;
    if (c.no_rename_noreplace) no_rename.emplace("rename_noreplace", fs::path(), EINVAL);
    if (c.no_links) no_links.emplace("link", fs::path(), EPERM);
    const Receipt receipt = receipt_of({{FileSide::Left, "abc.txt", 3, kAbcBlake3}});

    const fs::path free = folder / "receipt-20240305-120409.json";
    // A fresh name succeeds on every path, and its content is exactly the rendered receipt.
    ASSERT_TRUE(write_receipt(free, receipt, ReceiptWrite::NeverReplace));
    EXPECT_EQ(read_all(free), *receipt_json(receipt));

    const fs::path taken = folder / "receipt-20240305-120409-2.json";
    write_file(taken, "someone else's notes");
    // The name already holds another file, so NeverReplace refuses with EEXIST rather than
    // overwrite it.
    auto refused = write_receipt(taken, receipt, ReceiptWrite::NeverReplace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().chain(),
        "the receipt name " + taken.string() +
            " was taken by another file while the copy ran, and Tarvo never replaces an existing file: File "
            "exists (os error 17). Fix: look at that file before you remove it; the undo journal lists every "
            "file this copy adopted.");
    // The other file's contents survive the refused write.
    EXPECT_EQ(read_all(taken), "someone else's notes");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Exactly the two files remain, no temporary one. After sorting the "-2" name comes first
    // because '-' sorts below '.'.
    EXPECT_EQ(names, (std::vector<std::string>{taken.filename().string(), free.filename().string()}));
  }
}

TEST(ReceiptNameTest, TimestampedNamesNeverReuseAnExistingOne) {
  TempDir tmp;
  const auto at = platform::SystemTime{} + std::chrono::seconds(1700000000);  // 2023-11-14 22:13:20 UTC
  // Names take the form receipt-YYYYMMDD-HHMMSS.json from the UTC time given.
  EXPECT_EQ(timestamped_receipt_path(tmp.path(), at), tmp / "receipt-20231114-221320.json");
  write_file(tmp / "receipt-20231114-221320.json", "");
  // When the plain name exists, the first free numbered suffix starts at -2.
  EXPECT_EQ(timestamped_receipt_path(tmp.path(), at), tmp / "receipt-20231114-221320-2.json");
  for (int n = 2; n <= 99; ++n)
    write_file(tmp / ("receipt-20231114-221320-" + std::to_string(n) + ".json"), "");
  // With -2 through -99 all taken the next is -100, so the counter is not held to two digits.
  EXPECT_EQ(timestamped_receipt_path(tmp.path(), at), tmp / "receipt-20231114-221320-100.json");
  // A time before the epoch yields the epoch's name, all fields zero.
  EXPECT_EQ(timestamped_receipt_path(tmp.path(), platform::SystemTime{} - std::chrono::seconds(5)).filename(),
            "receipt-19700101-000000.json");

  CopyPlan plan{"/A", "/B", {}, {}, 0, 0, 0, CopyDirection::ToLeft};
  // With no items this ToLeft plan yields the right root "/B", and the runbook receipt goes in a
  // .tarvo folder under that root.
  EXPECT_EQ(receipt_root_of(plan), "/B");
  EXPECT_EQ(runbook_receipt_path(plan), "/A/.tarvo/runbook-receipt.json");
  // An item copied from /B/x to /A/x on the left side; with it the plan yields the left root.
  plan.items.push_back({"x", "/B/x", "/A/x", 1, FileSide::Left});
  EXPECT_EQ(receipt_root_of(plan), "/A");
  plan.direction = CopyDirection::Both;
  plan.items.push_back({"y", "/A/y", "/B/y", 1, FileSide::Right});
  // Once direction is Both and an item lands on the right, the right root is chosen again and the
  // runbook receipt path follows it.
  EXPECT_EQ(receipt_root_of(plan), "/B");
  EXPECT_EQ(runbook_receipt_path(plan), "/B/.tarvo/runbook-receipt.json");
}

}  // namespace
}  // namespace tarvo
