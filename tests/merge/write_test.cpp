#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "../support/foreign_names.hpp"
#include "../support/fs_fixture.hpp"
#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "merge/merge.hpp"
#include "platform/platform.hpp"

extern "C" {
#include "blake3.h"
}

namespace tarvo {
namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string short_blake3(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d{};
  blake3_hasher_finalize(&h, d.data(), d.size());
  return short_hash_hex(d);
}

class UnionWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    journal_ = *create_undo_journal_file(dir_ / ".tarvo");
  }

  // A result of two files with the given contents and the finding that pairs them, the first one kept.
  void pair(std::string_view kept, std::string_view other) {
    write_text(dir_ / "kept.txt", kept);
    write_text(dir_ / "other.txt", other);
    result_.files = {FileRec{.path = dir_ / "kept.txt"}, FileRec{.path = dir_ / "other.txt"}};
    finding_ = Finding{.id = 7, .kind = FindingKind::Diverged, .keep = 0, .others = {1}};
  }

  Result<UnionResult> merge() { return write_union_merge(result_, finding_, output(), journal_); }
  fs::path output() const { return dir_ / "kept.union.txt"; }
  std::string journal_text() const { return read_text(journal_.path); }

  testing::TempDir tmp_;
  fs::path dir_;
  UndoJournal journal_;
  ScanResult result_;
  Finding finding_;
};

TEST_F(UnionWriteTest, WritesTheUnionAndOneJournalRecord) {
  pair("a\nb\n", "a\nb\nc\n");
  auto r = merge();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->method, MergeMethod::LineUnion);
  EXPECT_EQ(read_text(output()), "a\nb\nc\n");
  EXPECT_EQ(r->bytes, "a\nb\nc\n");
  std::string path = path_text(output());
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 2))
    path.insert(at, "\\");
  const std::string union_line =
      "{\"op\":\"write\",\"path\":\"" + path + "\",\"hash\":\"" + short_blake3("a\nb\nc\n") + "\"}\n";
  EXPECT_NE(journal_text().find(union_line), std::string::npos) << journal_text();
  // The unfinished file it was written under first was on record before it was made, and was taken back
  // once it took the union's name: the union's record alone stands.
  auto standing = read_undo_journal(journal_.path);
  ASSERT_TRUE(standing) << standing.error().chain();
  ASSERT_EQ(standing->size(), 1u) << journal_text();
  EXPECT_EQ(std::get<UndoRecord::Write>(standing->front().change).path, output());
  auto first = parse_undo_record(journal_text().substr(0, journal_text().find('\n')));
  ASSERT_TRUE(first) << first.error().chain();
  const auto& named = std::get<UndoRecord::Write>(first->change);
  EXPECT_EQ(named.path, dir_ / "kept.union.txt.tarvo-part");
  EXPECT_EQ(named.hash, kTemporaryHash);
  EXPECT_EQ(named.pid, platform::process_id());
  EXPECT_FALSE(named.file) << "named before the file was made";
  EXPECT_EQ(read_text(dir_ / "kept.txt"), "a\nb\n");  // the originals stay as they were
  EXPECT_EQ(read_text(dir_ / "other.txt"), "a\nb\nc\n");
}

TEST_F(UnionWriteTest, AtEqualLengthTheKeptFileIsTheBase) {
  for (bool keep_first : {true, false}) {
    pair("a\nb\n", "a\nc\n");
    if (!keep_first) finding_ = Finding{.keep = 1, .others = {0}};
    auto r = merge();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->bytes, keep_first ? "a\n<<<<<<< base\nb\n=======\nc\n>>>>>>> donor\n"
                                   : "a\n<<<<<<< base\nc\n=======\nb\n>>>>>>> donor\n");
    fs::remove(output());
  }
}

TEST_F(UnionWriteTest, ExistingOutputIsRefusedWithNothingWrittenOrJournalled) {
  pair("a\n", "a\nb\n");
  write_text(output(), "precious");
  bool taken = false;
  auto r = write_union_merge(result_, finding_, output(), journal_, &taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            output().string() + " already exists — refusing to overwrite a file you may care about");
  EXPECT_TRUE(taken);
  EXPECT_EQ(read_text(output()), "precious");
  EXPECT_EQ(journal_text(), "");
}

// A failed write must not leave a partial union file behind: it would look like a result and block retries.
// The bytes go to a temporary name beside the output first; a failure there leaves neither file.
TEST_F(UnionWriteTest, FailedWriteRemovesOnlyTheFileItCreated) {
  pair("a\n", "a\nb\n");
  const fs::path temp = dir_ / "kept.union.txt.tarvo-part";
  struct Case {
    const char* op;
    fs::path path;
    int err;
    std::string cause;
  };
  const Case cases[] = {
      {"write", temp, ENOSPC, "No space left on device"},        {"fsync", temp, EIO, "Input/output error"},
      {"close", temp, ENOSPC, "No space left on device"},        {"open", temp, EACCES, "Permission denied"},
      {"rename_noreplace", output(), EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    {
      platform::FaultGuard fault(c.op, c.path, c.err);
      bool taken = false;
      auto r = write_union_merge(result_, finding_, output(), journal_, &taken);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), "writing " + output().string() + ": " + c.cause);
      EXPECT_FALSE(taken) << "a failed write is no taken name";
    }
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(dir_ / "kept.txt") && fs::exists(dir_ / "other.txt"));
    // Nothing is left that a record names: a later run finds nothing of this merge to remove.
    auto standing = read_undo_journal(journal_.path);
    ASSERT_TRUE(standing) << standing.error().chain();
    EXPECT_TRUE(standing->empty()) << journal_text();
  }
  auto retry = merge();
  ASSERT_TRUE(retry) << retry.error().chain();
  EXPECT_EQ(read_text(output()), "a\nb\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);  // no leftovers
}

// The unfinished file is made only once its name is on record, and written only once which file it is is on
// record too: a journal that cannot take either record leaves the merge undone, with nothing written. A file
// made whose identity could not be recorded goes again at once, or, where it cannot, is named with the fix;
// its name stays on record, so a later run can still remove it.
TEST_F(UnionWriteTest, NothingIsWrittenWhenTheUnfinishedFileCannotBeRecorded) {
  pair("a\n", "a\nb\n");
  const fs::path temp = dir_ / "kept.union.txt.tarvo-part";
  const std::string head = "writing " + path_text(output()) + ": the unfinished file " + path_text(temp) +
                           " could not be recorded in the undo journal " + path_text(journal_.path);
  const std::string fix = "free up space or make that folder writable, then merge again";
  struct Case {
    const char* name;
    bool made;      // the first record is written, and the file made
    bool unlinked;  // the made file can be removed
    std::string said;
  };
  const Case cases[] = {
      {"before it is made", false, true,
       head + " before it was made (opening journal " + path_text(journal_.path) +
           ": No space left on device); nothing was written. Fix: " + fix},
      {"once it is made", true, true,
       head +
           " once it was made (No space left on device); it was removed again and nothing was written. "
           "Fix: " +
           fix},
      {"once it is made, and it cannot be removed", true, false,
       head +
           " once it was made (No space left on device), and it stays: it could not be removed "
           "(Input/output error). Fix: delete " +
           path_text(temp) + ", " + fix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(journal_.path, "");
    {
      platform::FaultGuard full(c.made ? "write" : "open", journal_.path, ENOSPC);
      // A newer fault without an error lets the first record through.
      std::optional<platform::FaultGuard> first_passes;
      if (c.made) first_passes.emplace("write", journal_.path, 0, 1);
      std::optional<platform::FaultGuard> no_removal;
      if (!c.unlinked) no_removal.emplace("unlink", temp, EIO);
      auto r = merge();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.said);
    }
    EXPECT_EQ(fs::exists(temp), !c.unlinked);
    if (!c.unlinked) {
      EXPECT_EQ(read_text(temp), "") << "nothing is written to a file not on record";
      fs::remove(temp);
    }
    EXPECT_FALSE(fs::exists(output()));
    auto standing = read_undo_journal(journal_.path);
    ASSERT_TRUE(standing) << standing.error().chain();
    if (!c.made) {
      EXPECT_EQ(journal_text(), "");
      continue;
    }
    // The name before it was made, and no file: a later run finds it by that record.
    ASSERT_EQ(standing->size(), 1u) << journal_text();
    const auto& w = std::get<UndoRecord::Write>(standing->front().change);
    EXPECT_EQ(w.path, temp);
    EXPECT_FALSE(w.file);
  }
}

// The write record goes to the journal before the union takes its name; a placement that then fails (the
// name taken meanwhile, or an error) cancels it, so no standing record names a union that is not there.
TEST_F(UnionWriteTest, AFailedPlacementCancelsItsWriteRecord) {
  pair("a\n", "a\nb\n");
  for (int err : {EIO, EEXIST}) {
    SCOPED_TRACE(err);
    {
      platform::FaultGuard fault("rename_noreplace", output(), err);
      ASSERT_FALSE(merge());
    }
    EXPECT_FALSE(fs::exists(output()));
    std::vector<std::string> damaged;
    auto standing = read_undo_journal(journal_.path, &damaged);
    ASSERT_TRUE(standing) << standing.error().chain();
    EXPECT_TRUE(damaged.empty()) << damaged[0];
    EXPECT_TRUE(standing->empty()) << journal_text();
  }
  ASSERT_TRUE(merge());
  auto standing = read_undo_journal(journal_.path);
  ASSERT_TRUE(standing);
  ASSERT_EQ(standing->size(), 1u);
  EXPECT_EQ(std::get<UndoRecord::Write>(standing->front().change).path, output());
}

// A file system without the no-replace rename still gets the file placed by a link, never over anything.
TEST_F(UnionWriteTest, PlacementFallsBackToALinkThatNeverReplaces) {
  pair("a\n", "a\nb\n");
  platform::FaultGuard no_noreplace("rename_noreplace", output(), EINVAL);
  auto r = merge();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_text(output()), "a\nb\n");
  EXPECT_FALSE(fs::exists(dir_ / "kept.union.txt.tarvo-part"));
  fs::remove(output());
  {
    // Taken between the check and the placement: the other file stays and the merge is refused.
    platform::FaultGuard taken_now("link", output(), EEXIST);
    bool taken = false;
    auto again = write_union_merge(result_, finding_, output(), journal_, &taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(),
              output().string() + " already exists — refusing to overwrite a file you may care about");
    EXPECT_TRUE(taken);
  }
  EXPECT_FALSE(fs::exists(dir_ / "kept.union.txt.tarvo-part"));
}

TEST_F(UnionWriteTest, BadFindingsAndUnreadableFilesFailBeforeWriting) {
  pair("a\n", "b\n");
  struct Case {
    const char* what;
    Finding finding;
    std::string error;
  };
  const Case cases[] = {
      {"no other copy", Finding{.keep = 0, .others = {}}, "union needs exactly one other copy"},
      {"two other copies", Finding{.keep = 0, .others = {1, 1}}, "union needs exactly one other copy"},
      {"keep out of range", Finding{.id = 3, .keep = 2, .others = {1}},
       "finding 3 refers to file 2, but the scan result holds 2 files; nothing was changed. Fix: this is a "
       "Tarvo bug; please report it."},
      {"other out of range", Finding{.id = 4, .keep = 0, .others = {UINT64_MAX}},
       "finding 4 refers to file 18446744073709551615, but the scan result holds 2 files; nothing was "
       "changed. Fix: this is a Tarvo bug; please report it."},
  };
  for (const Case& c : cases) {
    auto r = write_union_merge(result_, c.finding, output(), journal_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().chain(), c.error) << c.what;
  }
  fs::remove(dir_ / "other.txt");
  auto r = merge();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "reading " + (dir_ / "other.txt").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_EQ(journal_text(), "");
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// An input swapped for a link since the scan is not followed: the union would otherwise copy whatever the
// link leads to into a new file beside the kept one. Nothing is written or journalled.
TEST_F(UnionWriteTest, AnInputSwappedForALinkIsRefusedNotFollowed) {
  const fs::path secret = dir_ / "secret.txt";
  struct Case {
    const char* what;
    const char* swapped;  // the input replaced by a link to the secret
  };
  const Case cases[] = {{"the other copy", "other.txt"}, {"the kept copy", "kept.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pair("a\n", "a\nb\n");
    write_text(secret, "private words\n");
    fs::remove(dir_ / c.swapped);
    fs::create_symlink(secret, dir_ / c.swapped);
    auto r = merge();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("is no longer the regular file the scan found"), std::string::npos)
        << r.error().chain();
    EXPECT_FALSE(fs::exists(fs::symlink_status(output()))) << "nothing is written";
    EXPECT_EQ(journal_text(), "");
    EXPECT_EQ(read_text(secret), "private words\n");
    fs::remove(dir_ / c.swapped);
  }
}
#endif

std::string empty_zip() {
  return std::string("PK\x05\x06", 4) + std::string(18, '\0');
}

TEST_F(UnionWriteTest, ZipBaseGetsTheArchiveCheck) {
  pair(empty_zip(), empty_zip());
  auto same = merge();
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ(same->notes, (std::vector<std::string>{"inputs are byte-identical",
                                                   "output parses as a zip container with 0 entries"}));
  EXPECT_TRUE(same->verified);
  fs::remove(output());

  // An archive of one entry whose central directory starts at byte 44. The donor repeats the directory and
  // end record behind three new bytes, so the splice puts those bytes in front of the directory and its
  // recorded offset no longer points at it.
  const std::string entry = std::string("PK\x01\x02", 4) + std::string(24, '\0') +
                            std::string("\x01\0\0\0\0\0", 6) + std::string(12, '\0') + "a";
  const std::string end = std::string("PK\x05\x06", 4) + std::string(4, '\0') +
                          std::string("\x01\0\x01\0", 4) + std::string(4, '\0') +
                          std::string("\x2c\0\0\0\0\0", 6);
  const std::string archive = std::string("PK\x03\x04", 4) + std::string(40, '\0') + entry + end;
  ASSERT_EQ(read_zip_central_directory(archive), 1u);
  pair(archive, "XYZ" + entry + end);
  auto spliced = merge();
  ASSERT_TRUE(spliced) << spliced.error().chain();
  EXPECT_EQ(spliced->method, MergeMethod::ChunkSplice);
  EXPECT_EQ(
      spliced->notes.back(),
      "output is not a valid zip (central directory signature mismatch at entry 0) — keep the originals, "
      "this merge is unsafe to adopt");
  EXPECT_FALSE(spliced->verified);
  EXPECT_TRUE(fs::exists(output()));
}

TEST(UnionOutputPathTest, StemUnionAndExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/report.docx", "/d/report.union.docx"},
      {"/d/archive.tar.gz", "/d/archive.tar.union.gz"},
      {"/d/.profile", "/d/.profile.union"},
      {"/d/notes.", "/d/notes.union."},
      {"/d/README", "/d/README.union"},
      {"rel/x.txt", "rel/x.union.txt"},
      {"/d/", "/d/merge.union"},
  };
  for (auto [kept, want] : cases) {
    ScanResult result;
    result.files = {FileRec{.path = kept}};
    EXPECT_EQ(make_union_output_path(result, Finding{.keep = 0, .others = {0}}), fs::path(want)) << kept;
  }
  EXPECT_FALSE(make_union_output_path(ScanResult{}, Finding{.keep = 0, .others = {0}}));
}

// The union file is named after the kept file, letters outside ASCII and all, and written there.
TEST_F(UnionWriteTest, NamesOutsideAsciiKeepTheirLetters) {
  for (const auto& [script, name] : testing::foreign_names()) {
    SCOPED_TRACE(script);
    const size_t dot = name.rfind('.');
    const std::string want = name.substr(0, dot) + ".union" + name.substr(dot);
    const fs::path kept = dir_ / path_from_utf8(name);
    write_text(kept, "a\nb\n");
    write_text(dir_ / "other.txt", "a\nb\nc\n");
    result_.files = {FileRec{.path = kept}, FileRec{.path = dir_ / "other.txt"}};
    finding_ = Finding{.id = 7, .kind = FindingKind::Diverged, .keep = 0, .others = {1}};
    auto out = make_union_output_path(result_, finding_);
    ASSERT_TRUE(out);
    EXPECT_EQ(path_text(*out), path_text(dir_ / path_from_utf8(want)));
    auto r = write_union_merge(result_, finding_, *out, journal_);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(read_text(dir_ / path_from_utf8(want)), "a\nb\nc\n");
    EXPECT_NE(journal_text().find(want), std::string::npos) << journal_text();
  }
}
}  // namespace
}  // namespace tarvo
