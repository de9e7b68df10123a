#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>

#include "../reclaim/test_files.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

// A text as it stands inside a JSON string (Windows' "\\" separators escaped).
std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

constexpr const char* kAbcBlake3 = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
constexpr const char* kCancelled =
    "cancelled before this file was copied; nothing was written for it. Run the copy again to include it.";

std::string exists_text(const fs::path& d) {
  return d.string() +
         " already exists, and Tarvo never overwrites a target (another program may have created it after "
         "the "
         "plan was made). Nothing was written. Fix: remove or rename that file, or leave it alone if it "
         "already "
         "matches the source; then run the copy again.";
}

// Names in `folder` (not below it) that start like a temporary copy.
std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tarvo-copy-")) out.push_back(name);
  }
  return out;
}

// Checks that `line` is the record of a temporary file of this process in `folder`, named before it is made
// (without `made`) or once made (with its identity).
void expect_temp_record(const std::string& line, const fs::path& folder, bool made) {
  auto record = parse_undo_record(line);
  ASSERT_TRUE(record) << line;
  const auto* w = std::get_if<UndoRecord::Write>(&record->change);
  ASSERT_TRUE(w) << line;
  EXPECT_EQ(w->hash, "temporary");
  EXPECT_EQ(w->pid, platform::process_id());
  EXPECT_EQ(w->path.parent_path(), folder);
  EXPECT_EQ(copy_temp_pid(w->path.filename().string()), platform::process_id()) << line;
  EXPECT_EQ(w->file.has_value(), made) << line;
}

// Checks that `line` takes back the records of the temporary file that `made_line` records, as the copy
// writes it once that file's name is gone.
void expect_temp_cancel(const std::string& line, const std::string& made_line) {
  auto made = parse_undo_record(made_line);
  ASSERT_TRUE(made) << made_line;
  const fs::path temp = std::get<UndoRecord::Write>(made->change).path;
  EXPECT_EQ(line, R"({"op":"cancel","of":"write","path":")" + json_text(temp.string()) + R"(","to":""})");
}

class VerifiedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    a = root / "a";
    b = root / "b";
    fs::create_directories(a);
    fs::create_directories(b);
  }
  // A plan copying the given files of A into B.
  CopyPlan plan_to_b(const std::vector<std::pair<std::string, std::string>>& files) {
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    for (const auto& [rel, content] : files) {
      write_file(a / rel, content);
      plan.items.push_back({rel, a / rel, b / rel, content.size(), FileSide::Right});
      plan.bytes += content.size();
    }
    return plan;
  }
  std::vector<std::string> journal_lines(const CopyRunResult& r) {
    std::vector<std::string> lines;
    if (!r.journal) return lines;
    std::string text = read_all(*r.journal);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  TempDir tmp;
  fs::path root, a, b;
  ScanProgress progress;
};

// Two source names that differ only in letter case, as a comparison that ignores case reports them (the
// sources sit in two folders here, so that Windows can hold both): the plan copies the first and leaves the
// second out, so the copy writes one file and fails none. On Windows the destination then holds one file
// under both names; the next plan leaves the second name out again, naming the file that holds it.
TEST_F(VerifiedCopyTest, OfTwoNamesThatDifferOnlyInCaseOnlyTheFirstIsWritten) {
  const fs::path upper = path_from_utf8("\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.txt");  // Файл.txt
  const fs::path lower = path_from_utf8("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt");  // файл.txt
  write_file(a / "one" / upper, "first name");
  write_file(a / "two" / lower, "second name, other bytes");
  CompareReport report;
  report.left_root = a;
  report.right_root = b;
  auto missing = [&](const fs::path& rel, const fs::path& source, uint64_t size) {
    CompareRow row;
    row.relative = rel;
    row.path = source;
    row.size = size;
    row.case_clash = true;
    return row;
  };
  report.only_left = {missing(upper, a / "one" / upper, 10), missing(lower, a / "two" / lower, 24)};
  const CopyPlan plan = build_copy_plan(report, CopyDirection::ToRight);
  ASSERT_EQ(plan.items.size(), 1u);
  ASSERT_EQ(plan.case_skips.size(), 1u);
  EXPECT_EQ(plan.case_skips[0].other, a / "one" / upper);
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copied.size(), 1u);
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(read_all(b / upper), "first name");
#ifdef _WIN32
  EXPECT_EQ(read_all(b / lower), "first name");  // the same file: the folder ignores letter case
#else
  EXPECT_FALSE(fs::exists(b / lower));
#endif

  report.only_left = {missing(lower, a / "two" / lower, 24)};
  report.only_left[0].case_twin = upper;
  const CopyPlan again = build_copy_plan(report, CopyDirection::ToRight);
  EXPECT_TRUE(again.items.empty());
  ASSERT_EQ(again.case_skips.size(), 1u);
  EXPECT_TRUE(again.case_skips[0].already_there);
  EXPECT_EQ(again.case_skips[0].other, b / upper);
  EXPECT_EQ(read_all(b / upper), "first name");
}

TEST_F(VerifiedCopyTest, CopiesVerifiesJournalsAndWritesReceipt) {
  CopyPlan plan = plan_to_b({{"abc.txt", "abc"}, {"deep/er/two.bin", std::string(3 << 20, 'x')}});
  const fs::path receipt = b / ".tarvo" / "receipt-1.json";
  auto r = run_verified_copy(plan, receipt, progress);
  ASSERT_TRUE(r) << r.error().chain();

  ASSERT_EQ(r->copied.size(), 2u);
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(r->copied[0].blake3, kAbcBlake3);
  EXPECT_EQ(r->copied[0].destination, b / "abc.txt");
  EXPECT_EQ(r->copied[1].relative, "deep/er/two.bin");
  EXPECT_EQ(r->bytes, 3u + (3u << 20));
  EXPECT_EQ(read_all(b / "abc.txt"), "abc");
  EXPECT_EQ(read_all(b / "deep/er/two.bin"), read_all(a / "deep/er/two.bin"));
  EXPECT_TRUE(temp_files_in(b).empty());
  EXPECT_TRUE(temp_files_in(b / "deep/er").empty());

  ASSERT_TRUE(r->journal);
  EXPECT_EQ(r->journal->parent_path(), b / ".tarvo");
  // For each file: its temporary file before it is made, that file once made, the cancel that takes both
  // back once its name is gone, then the adopted copy.
  const auto lines = journal_lines(*r);
  ASSERT_EQ(lines.size(), 8u);
  expect_temp_record(lines[0], b, false);
  expect_temp_record(lines[1], b, true);
  EXPECT_EQ(lines[1].substr(0, lines[1].find(R"(,"file")")) + "}", lines[0]);
  expect_temp_cancel(lines[2], lines[0]);
  EXPECT_EQ(lines[3], R"({"op":"write","path":")" + json_text((b / "abc.txt").string()) + R"(","hash":")" +
                          kAbcBlake3 + "\"}");
  expect_temp_record(lines[4], b / "deep/er", false);
  expect_temp_record(lines[5], b / "deep/er", true);
  expect_temp_cancel(lines[6], lines[4]);
  // Only the adopted copies stand: no temporary file's record is left for a later run to act on.
  auto standing = read_undo_journal(*r->journal);
  ASSERT_TRUE(standing) << standing.error().chain();
  ASSERT_EQ(standing->size(), 2u);
  EXPECT_EQ(std::get<UndoRecord::Write>(standing->at(0).change).path, b / "abc.txt");
  EXPECT_EQ(std::get<UndoRecord::Write>(standing->at(1).change).path, b / "deep/er/two.bin");

  EXPECT_EQ(r->receipt, receipt);
  auto check = verify_receipt(receipt);
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->checked, 2u);
  EXPECT_EQ(check->ok, 2u);
  EXPECT_TRUE(read_all(receipt).find("\"complete\": true") != std::string::npos);

  EXPECT_EQ(progress.total.load(), 2u);
  EXPECT_EQ(progress.done.load(), 2u);
  EXPECT_TRUE(progress.finished.load());
  EXPECT_EQ(progress.phase.load(), 0);
  EXPECT_EQ(read_shared_text(progress), "copying 2 missing file(s)");
}

// A name that is not UTF-8 (normal on Linux) among 50 files: every file is copied and the run ends with
// its receipt, which names that file exactly and verifies.
TEST_F(VerifiedCopyTest, ANameThatIsNotUtf8StillEndsWithTheReceipt) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 49; ++i) files.push_back({"f" + std::to_string(i) + ".txt", std::to_string(i)});
  const std::string odd = "bad\xff\xfe utf8";
  files.push_back({odd, "odd"});
  CopyPlan plan = plan_to_b(files);
  const fs::path receipt = b / ".tarvo" / "receipt-odd.json";
  auto r = run_verified_copy(plan, receipt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copied.size(), 50u);
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(r->receipt, receipt);
  EXPECT_EQ(read_all(b / odd), "odd");
  auto check = verify_receipt(receipt);
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->checked, 50u);
  EXPECT_EQ(check->ok, 50u);
}

TEST_F(VerifiedCopyTest, EmptyPlanMakesNoJournalButStillAReceipt) {
  CopyPlan plan = plan_to_b({});
  progress.total = 7;
  auto r = run_verified_copy(plan, b / ".tarvo" / "r.json", progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->journal);
  EXPECT_EQ(progress.total.load(), 0u);
  EXPECT_TRUE(progress.finished.load());
  const std::string text = read_all(b / ".tarvo" / "r.json");
  EXPECT_NE(text.find("\"complete\": true,\n  \"files\": []\n}"), std::string::npos) << text;
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(b / ".tarvo"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(a / ".tarvo", ec));
}

TEST_F(VerifiedCopyTest, NoJournalFolderRefusesBeforeAnything) {
  struct Case {
    bool same_roots;
    std::string want_tried;
  };
  const std::string cause = ": Not a directory)";
  const Case cases[] = {
      {false, b.string() + " (creating journal folder " + (b / ".tarvo").string() + cause + "; " +
                  a.string() + " (creating journal folder " + (a / ".tarvo").string() + cause},
      {true, b.string() + " (creating journal folder " + (b / ".tarvo").string() + cause},
  };
  write_file(a / ".tarvo", "a file where the journal folder goes");
  write_file(b / ".tarvo", "a file where the journal folder goes");
  for (const Case& c : cases) {
    CopyPlan plan = plan_to_b({{"x.txt", "x"}});
    if (c.same_roots) plan.left_root = fs::path(b.string() + "/");
    ScanProgress p;
    p.total = 99;
    auto r = run_verified_copy(plan, b / "receipt.json", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "refusing to copy: Tarvo could not create the undo journal it writes before touching anything "
              "(tried " +
                  c.want_tried +
                  "). Nothing has been changed. Fix: make the destination folder writable, or pick a "
                  "destination on "
                  "storage you can write to, then retry.");
    EXPECT_FALSE(fs::exists(b / "x.txt"));
    EXPECT_FALSE(fs::exists(b / "receipt.json"));
    EXPECT_EQ(p.total.load(), 99u);
    EXPECT_EQ(read_shared_text(p), "");
  }
}

TEST_F(VerifiedCopyTest, ExistingDestinationIsNeverReplaced) {
  std::vector<std::pair<std::string, std::string>> files = {{"file.txt", "new"}, {"folder", "new"}};
  write_file(b / "file.txt", "old");
  fs::create_directories(b / "folder");
#ifndef _WIN32  // MinGW's std::filesystem cannot make a symbolic link (nor can Wine)
  files.push_back({"dangling", "new"});
  fs::create_symlink(root / "nowhere", b / "dangling");
#endif
  CopyPlan plan = plan_to_b(files);
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->copied.empty());
  ASSERT_EQ(r->failures.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(r->failures[i].message, exists_text(plan.items[i].destination));
    EXPECT_EQ(r->failures[i].destination, plan.items[i].destination);
  }
  EXPECT_EQ(read_all(b / "file.txt"), "old");
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(b / "dangling"));
#endif
  EXPECT_TRUE(temp_files_in(b).empty());
  // Every planned file failed: the journal made before the first file recorded nothing and is gone.
  EXPECT_FALSE(r->journal);
  for (const auto& e : fs::directory_iterator(b / ".tarvo"))
    EXPECT_FALSE(e.path().filename().string().starts_with("undo-")) << e.path();
  const std::string n = std::to_string(files.size());
  EXPECT_EQ(read_shared_text(progress), "copied 0 of " + n + " file(s); " + n + " failed");
}

TEST_F(VerifiedCopyTest, DestinationCreatedBeforeAdoptionWins) {
  struct Case {
    const char* name;
    bool links;
    bool rename_noreplace;
    bool after_reserving;  // the other program replaces the empty file that reserved the name
    const char* theirs;    // what the other program puts there
    size_t journal_lines;  // the temporary file is named before it is made and once made, and cancelled once
                           // gone (a journal of nothing else is not kept); the reservation is named before
                           // and once made, and released once the name is theirs
  };
  for (const Case& c : {Case{"hard link", true, true, false, "theirs", 0},
                        Case{"no-replace rename", false, true, false, "theirs", 0},
                        Case{"reserved name", false, false, false, "theirs", 0},
                        Case{"reserved name taken over", false, false, true, "theirs", 6},
                        Case{"reserved name taken over by an empty file", false, false, true, "", 6}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(b);
    fs::create_directories(b);
    CopyPlan plan = plan_to_b({{"late.txt", "ours"}});
    std::optional<platform::FaultGuard> no_links, no_rename;
    if (!c.links) no_links.emplace("link", fs::path(), EPERM);
    if (!c.rename_noreplace) no_rename.emplace("rename_noreplace", fs::path(), EINVAL);
    auto theirs = [&](size_t) {
      // Saved as programs save: a new file renamed over the name, so it never reuses the old file's number.
      write_file(b / "late.txt.saving", c.theirs);
      fs::rename(b / "late.txt.saving", b / "late.txt");
    };
    CopyHooks hook_set;
    if (c.after_reserving)
      hook_set.after_reserve = theirs;
    else
      hook_set.before_adopt = theirs;
    std::optional<CopyHooksGuard> hooks(hook_set);
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].message, exists_text(b / "late.txt"));
    EXPECT_EQ(read_all(b / "late.txt"), c.theirs);
    EXPECT_TRUE(temp_files_in(b).empty());
    EXPECT_EQ(journal_lines(*r).size(), c.journal_lines);

    // Theirs for good: the next copy into that folder leaves it too.
    hooks.reset();
    auto next = run_verified_copy(plan_to_b({{"next.txt", "x"}}), std::nullopt, progress);
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(platform::entry_exists(b / "late.txt"));
    EXPECT_EQ(read_all(b / "late.txt"), c.theirs);
  }
}

TEST_F(VerifiedCopyTest, SourceFailures) {
  CopyPlan plan = plan_to_b({{"grows.txt", "abc"}, {"gone.txt", "x"}, {"now-a-folder", "x"}});
  fs::remove(a / "gone.txt");
  fs::remove(a / "now-a-folder");
  fs::create_directories(a / "now-a-folder");
  CopyHooksGuard hooks({.after_source_hashed = [&](size_t i) {
    if (i == 0) write_file(a / "grows.txt", "abcde");
  }});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->failures.size(), 3u);
  EXPECT_EQ(r->failures[0].message,
            "the source " + (a / "grows.txt").string() +
                " changed size while it was being copied (3 bytes when hashed, 5 written). "
                "Nothing was adopted. Fix: stop whatever is writing the file, then run the "
                "copy again.");
  EXPECT_EQ(
      r->failures[1].message,
      "could not read the source " + (a / "gone.txt").string() +
          " (No such file or directory (os error 2)). Nothing was written. Fix: if this is an encrypted "
          "vault, "
          "unlock it so the folder is mounted again, close any program holding the file, then re-run the "
          "comparison and copy.");
  EXPECT_EQ(r->failures[2].message,
            "the source " + (a / "now-a-folder").string() +
                " is no longer a regular file. Nothing was written. Fix: re-run the "
                "comparison to refresh the plan; a file that became a folder cannot be "
                "copied.");
  EXPECT_FALSE(fs::exists(b / "grows.txt"));
  EXPECT_TRUE(temp_files_in(b).empty());
}

// A source rewritten in place between its hash and the copy's read (the same size, so no size check sees
// it): the temporary copy holds the new bytes, does not hash as the source did, and is not adopted. The
// destination name is never made, the temporary file goes, and neither the journal nor the receipt calls
// the file copied.
TEST_F(VerifiedCopyTest, ACopyThatDoesNotHashAsTheSourceIsNotAdopted) {
  CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
  CopyHooksGuard hooks({.after_source_hashed = [&](size_t) { write_file(a / "f.txt", "xyz"); }});
  auto r = run_verified_copy(plan, b / "r.json", progress);
  ASSERT_TRUE(r) << r.error().chain();
  write_file(root / "xyz", "xyz");
  auto copy_digest = hash_file_full(root / "xyz");
  ASSERT_TRUE(copy_digest);
  EXPECT_TRUE(r->copied.empty());
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].message,
            "the temporary copy did not hash the same as the source " + (a / "f.txt").string() + " (source " +
                std::string(kAbcBlake3).substr(0, 16) + "…, copy " + short_hash_hex(*copy_digest) +
                "…). Nothing was adopted. Fix: retry; if it repeats, the source is changing while it is read "
                "or the destination drive is corrupt.");
  EXPECT_FALSE(platform::entry_exists(b / "f.txt"));
  EXPECT_TRUE(temp_files_in(b).empty());
  EXPECT_EQ(r->bytes, 0u);
  auto receipt = read_receipt(read_all(b / "r.json"));
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->complete);
  EXPECT_TRUE(receipt->files.empty());
  if (r->journal) {
    auto standing = read_undo_journal(*r->journal);
    ASSERT_TRUE(standing) << standing.error().chain();
    EXPECT_TRUE(standing->empty()) << read_all(*r->journal);
  }
}

// The steps of a copy that can fail on their own, each named with its cause and fix, nothing adopted.
TEST_F(VerifiedCopyTest, ASourceThatCannotBeReadOrACopyThatCannotBeFlushedIsNotAdopted) {
  struct Case {
    const char* name;
    const char* op;  // the failing call
    bool at_temp;    // on the temporary copy, else on the source
    bool after_hash;
    int err;
    std::string said;
  };
  const fs::path s = a / "f.txt", d = b / "f.txt";
  const Case cases[] = {
      {"the temporary copy cannot be flushed", "fsync", true, false, EIO,
       "could not flush the temporary copy next to " + d.string() +
           " (Input/output error (os error 5)). Nothing was adopted. Fix: check the destination drive for "
           "errors or a dropped connection, then retry."},
      {"the source cannot be opened again once hashed", "open", false, true, EACCES,
       "could not reopen the source " + s.string() +
           " (Permission denied (os error 13)). Nothing was written. Fix: close the program holding it, or "
           "unlock the vault again, then retry."},
      {"the source cannot be read to hash it", "read", false, false, EIO,
       "could not hash the source " + s.string() +
           " (Input/output error). Nothing was written. Fix: check the source drive is still connected and "
           "the file is not locked, then retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(b);
    fs::create_directories(b);
    CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
    const fs::path where = c.at_temp ? fs::path("*/.tarvo-copy-*") : s;
    std::optional<platform::FaultGuard> fault;
    if (!c.after_hash) fault.emplace(c.op, where, c.err);
    CopyHooksGuard hooks({.after_source_hashed = [&](size_t) {
      if (c.after_hash) fault.emplace(c.op, where, c.err);
    }});
    auto r = run_verified_copy(plan, std::nullopt, progress);
    fault.reset();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->copied.empty());
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].message, c.said);
    EXPECT_FALSE(platform::entry_exists(d));
    EXPECT_TRUE(temp_files_in(b).empty());
  }
}

// A source swapped for a link since the comparison is refused, never copied through: the link could lead to
// any file this user can read, far from the folders that were compared.
TEST_F(VerifiedCopyTest, ASourceThatBecameALinkIsNotCopiedThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  CopyPlan plan = plan_to_b({{"notes.txt", "abc"}});
  write_file(root / "private" / "secret.txt", "not for the other folder");
  fs::remove(a / "notes.txt");
  fs::create_symlink(root / "private" / "secret.txt", a / "notes.txt");
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->copied.empty());
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].message, "the source " + (a / "notes.txt").string() +
                                        " is no longer a regular file. Nothing was written. Fix: re-run the "
                                        "comparison to refresh the plan; a file that became a folder cannot "
                                        "be copied.");
  EXPECT_FALSE(platform::entry_exists(b / "notes.txt"));
  EXPECT_TRUE(temp_files_in(b).empty());
}

TEST_F(VerifiedCopyTest, WithoutHardLinksTheFallbackPlacesTheFile) {
  CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
  platform::FaultGuard no_links("link", fs::path(), EOPNOTSUPP);
  platform::FaultGuard no_rename("rename_noreplace", fs::path(), EINVAL);
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->failures.empty());
  ASSERT_EQ(r->copied.size(), 1u);
  EXPECT_EQ(r->copied[0].blake3, kAbcBlake3);
  EXPECT_EQ(read_all(b / "sub/f.txt"), "abc");
  EXPECT_TRUE(temp_files_in(b / "sub").empty());
  // After the temporary file's two records, the reserved name is in the journal, with the process that
  // reserved it, before the empty file that reserves it is made; then that file's identity; then the cancel
  // of the temporary file, whose name is gone; then the copy.
  const auto lines = journal_lines(*r);
  ASSERT_EQ(lines.size(), 6u);
  expect_temp_record(lines[0], b / "sub", false);
  expect_temp_record(lines[1], b / "sub", true);
  const std::string reserved = R"({"op":"write","path":")" + json_text((b / "sub/f.txt").string()) +
                               R"(","hash":"reserved","pid":")" + std::to_string(platform::process_id()) +
                               "\"";
  EXPECT_EQ(lines[2], reserved + "}");
  EXPECT_TRUE(lines[3].starts_with(reserved + R"(,"file":")")) << lines[3];
  expect_temp_cancel(lines[4], lines[0]);
  EXPECT_EQ(lines[5], R"({"op":"write","path":")" + json_text((b / "sub/f.txt").string()) + R"(","hash":")" +
                          kAbcBlake3 + "\"}");
  EXPECT_GE(no_links.hits(), 1);
  EXPECT_GE(no_rename.hits(), 1);
}

// Where hard links are refused but a no-replace rename works, the verified temporary file itself takes the
// name: the destination is never opened for writing, so no crash can leave a partial file under it.
TEST_F(VerifiedCopyTest, WithoutHardLinksTheVerifiedFileIsRenamedIntoPlace) {
  for (int refusal : {EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    fs::remove_all(b);
    fs::create_directories(b);
    CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
    platform::FaultGuard no_links("link", fs::path(), refusal);
    platform::FaultGuard no_direct_write("open", b / "sub/f.txt", EIO);
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->failures.empty()) << r->failures[0].message;
    ASSERT_EQ(r->copied.size(), 1u);
    EXPECT_EQ(read_all(b / "sub/f.txt"), "abc");
    EXPECT_TRUE(temp_files_in(b / "sub").empty());
    // The temporary file before and once made, its cancel, then the copy.
    EXPECT_EQ(journal_lines(*r).size(), 4u);
    EXPECT_GE(no_links.hits(), 1);
    EXPECT_EQ(no_direct_write.hits(), 0);
  }
}

TEST(AdoptVerifiedCopyTest, FallbackMismatchRemovesWhatItWrote) {
  TempDir tmp;
  const fs::path temp = tmp / ".tarvo-copy-1-2-0.tmp";
  const fs::path dest = tmp / "dest.txt";
  write_file(temp, "abc");
  auto digest = hash_file_full(temp);
  ASSERT_TRUE(digest);
  platform::FaultGuard no_links("link", fs::path(), EOPNOTSUPP);
  platform::FaultGuard no_rename("rename_noreplace", fs::path(), EINVAL);
  struct Case {
    Digest digest;
    uint64_t size;
  };
  Digest other = *digest;
  other[0] ^= 1;
  for (const Case& c : {Case{other, 3}, Case{*digest, 4}}) {
    auto adopted = adopt_verified_copy(temp, dest, c.digest, c.size);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error(),
              "could not place the verified copy at " + dest.string() +
                  ": this filesystem does not support an atomic no-overwrite link (Operation not "
                  "supported (os error " +
                  std::to_string(EOPNOTSUPP) +  // 95 on Linux, 130 under MinGW
                  ")) and the temporary file no longer matched the verified copy. Nothing was left "
                  "behind. Fix: copy "
                  "to a folder on NTFS, or to one where you can create files, then retry.");
    EXPECT_FALSE(platform::entry_exists(dest));
    EXPECT_EQ(read_all(temp), "abc");
  }
}

// The receipt name the Compare view chose was free; a file another program made there while the copy ran
// is kept, and the run says so while the copied files stay adopted. A fixed name is replaced as before.
TEST_F(VerifiedCopyTest, AReceiptNameTakenDuringTheRunIsNotReplacedUnlessAsked) {
  for (ReceiptWrite mode : {ReceiptWrite::NeverReplace, ReceiptWrite::ReplaceExisting}) {
    const bool keep = mode == ReceiptWrite::NeverReplace;
    SCOPED_TRACE(keep ? "never replace" : "replace");
    fs::remove_all(b);
    fs::create_directories(b);
    CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
    const fs::path receipt = b / ".tarvo" / "receipt-20240305-120409.json";
    CopyHooksGuard hooks({.before_adopt = [&](size_t) { write_file(receipt, "another program's file"); }});
    auto r = run_verified_copy(plan, receipt, progress, mode);
    EXPECT_EQ(read_all(b / "f.txt"), "abc");
    if (!keep) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->receipt, receipt);
      EXPECT_TRUE(verify_receipt(receipt));
      continue;
    }
    ASSERT_FALSE(r);
    const std::string chain = r.error().chain();
    EXPECT_TRUE(
        chain.starts_with("1 file(s) were copied and verified, but the receipt could not be written."))
        << chain;
    EXPECT_NE(chain.find("the receipt name " + receipt.string() + " was taken by another file"),
              std::string::npos)
        << chain;
    EXPECT_EQ(read_all(receipt), "another program's file");
  }
}

// A destination where nothing can be written (a file stands where its folder should be): the receipt fails
// too, and the run's error still says why no file arrived; the journal that recorded nothing is not left.
TEST_F(VerifiedCopyTest, ADestinationThatTakesNothingNamesTheFirstFailureAndLeavesNoJournal) {
  CopyPlan plan = plan_to_b({{"sub/1.txt", "a"}, {"sub/2.txt", "b"}, {"sub/3.txt", "c"}});
  write_file(b / "sub", "a file, not a folder");
  auto r = run_verified_copy(plan, b / "sub" / "receipt.json", progress);
  ASSERT_FALSE(r);
  // Every sentence holds for a run that adopted nothing: no journal named, no files "just adopted", and one
  // fix, the first failure's, after the receipt's own cause.
  const std::string chain = r.error().chain();
  const std::string first_failure =
      "the destination folder " + path_text(b / "sub") + " passes through " + path_text(b / "sub");
  EXPECT_TRUE(chain.starts_with("no file was copied: 3 failed (the first: " + first_failure)) << chain;
  EXPECT_NE(chain.find("; and 2 more). No undo journal was kept, since no file was adopted. Nothing was "
                       "overwritten. The receipt could not be written either: creating the receipt folder " +
                       path_text(b / "sub") + ": "),
            std::string::npos)
      << chain;
  EXPECT_TRUE(chain.ends_with(
      ". Fix: replace the link with a real folder, or copy into the folder it points to directly."))
      << chain;
  EXPECT_EQ(chain.find("Fix:"), chain.rfind("Fix:")) << chain;
  for (const char* untrue : {"(no journal was needed)", "just adopted", "were copied and verified"})
    EXPECT_EQ(chain.find(untrue), std::string::npos) << untrue << "\n" << chain;
  for (const fs::path& root : {a, b}) {
    if (!fs::is_directory(root / ".tarvo")) continue;
    for (const auto& e : fs::directory_iterator(root / ".tarvo")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("undo-")) << e.path();
    }
  }
}

// A run that adopted files keeps the receipt error's own words, naming the journal that records them; the
// first failure beside them is named without its own fix, so the run's fix is the one that stands.
TEST_F(VerifiedCopyTest, AReceiptThatFailsAfterAdoptionsNamesTheJournal) {
  CopyPlan plan = plan_to_b({{"1.txt", "a"}, {"sub/2.txt", "b"}});
  write_file(b / "sub", "a file, not a folder");
  auto r = run_verified_copy(plan, b / "sub" / "receipt.json", progress);
  ASSERT_FALSE(r);
  const std::string chain = r.error().chain();
  EXPECT_TRUE(
      chain.starts_with("1 file(s) were copied and verified and 1 failed (the first: the destination "
                        "folder " +
                        path_text(b / "sub")))
      << chain;
  EXPECT_NE(chain.find("Nothing was written), but the receipt could not be written. The undo journal is " +
                       path_text(b / ".tarvo")),
            std::string::npos)
      << chain;
  EXPECT_TRUE(
      chain.ends_with("Fix: point the receipt at a folder you can write to and run the copy again "
                      "\xE2\x80\x94 a fresh comparison will no longer list the files just adopted, so "
                      "nothing will be overwritten."))
      << chain;
  EXPECT_EQ(read_all(b / "1.txt"), "a");
}

// A destination folder that cannot be made (a read-only destination) is said to be so, not called a link.
TEST_F(VerifiedCopyTest, AFolderThatCannotBeMadeIsNotCalledALink) {
  CopyPlan plan = plan_to_b({{"sub/1.txt", "a"}});
  platform::FaultGuard read_only("mkdir", b / "sub", EACCES);
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].message, "could not create the destination folder " + path_text(b / "sub") + " (" +
                                        errno_text(EACCES) +
                                        " (os error 13)). Nothing was written. Fix: create that folder "
                                        "yourself, or pick a destination you can write to, then retry.");
}

// A source file named like the copy's own temporary files is never copied: the run names it as not copied
// with the reason, and its receipt does not call the copy complete.
TEST_F(VerifiedCopyTest, AFileNamedLikeATemporaryCopyIsNamedAsNotCopied) {
  EnvGuard env;
  env.set("TARVO_DATA_DIR", (root / "data").c_str());
  write_file(a / "notes.txt", "notes");
  write_file(a / ".tarvo-copy-1-2-3.tmp", "the user's own file");
  auto plan = compare_and_plan_copy(a, b, CopyDirection::ToRight, false, progress);
  ASSERT_TRUE(plan) << plan.error().chain();
  ASSERT_EQ(plan->items.size(), 1u);
  ASSERT_EQ(plan->name_skipped.size(), 1u);
  ScanProgress copy_progress;
  auto r = run_verified_copy(*plan, b / ".tarvo" / "receipt.json", copy_progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copied.size(), 1u);
  ASSERT_EQ(r->failures.size(), 1u);
  const CopyFailure& f = r->failures[0];
  EXPECT_TRUE(f.name_skipped);
  EXPECT_FALSE(f.cancelled);
  EXPECT_EQ(f.relative, ".tarvo-copy-1-2-3.tmp");
  EXPECT_EQ(f.side, FileSide::Right);
  EXPECT_EQ(f.message,
            path_text(a / ".tarvo-copy-1-2-3.tmp") +
                " was not copied: its name has the form Tarvo gives its own temporary copies "
                "(.tarvo-copy-\xE2\x80\xA6.tmp), so a later copy could take it for a leftover of its "
                "own. Nothing was written for it. Fix: rename it, compare again, then copy.");
  EXPECT_FALSE(fs::exists(b / ".tarvo-copy-1-2-3.tmp"));
  EXPECT_EQ(read_shared_text(copy_progress),
            "copied 1 of 1 file(s); 0 failed; 1 not copied (named like a temporary copy)");
  auto receipt = read_receipt(read_all(b / ".tarvo" / "receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->complete);
  EXPECT_EQ(receipt->files.size(), 1u);
}

TEST_F(VerifiedCopyTest, CancelDuringFileKStopsAfterIt) {
  CopyPlan plan = plan_to_b({{"1", "a"}, {"2", "bb"}, {"3", "ccc"}, {"4", "dddd"}});
  CopyHooksGuard hooks({.after_source_hashed = [&](size_t i) {
    if (i == 1) progress.cancel = true;
  }});
  auto r = run_verified_copy(plan, b / "r.json", progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->copied.size(), 2u);
  EXPECT_EQ(r->bytes, 3u);
  ASSERT_EQ(r->failures.size(), 2u);
  EXPECT_EQ(r->failures[0].relative, "3");
  EXPECT_EQ(r->failures[0].message, kCancelled);
  EXPECT_EQ(r->failures[1].relative, "4");
  EXPECT_TRUE(r->failures[0].cancelled && r->failures[1].cancelled);
  EXPECT_FALSE(fs::exists(b / "3"));
  EXPECT_EQ(progress.done.load(), 2u);
  EXPECT_EQ(read_shared_text(progress), "copied 2 of 4 file(s); 0 failed; 2 not copied (cancelled)");
  auto receipt = read_receipt(read_all(b / "r.json"));
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->complete);
  EXPECT_EQ(receipt->files.size(), 2u);
}

// A journal that can no longer be written: before the temporary file is made, the file is not copied (its
// temporary file could not be named first); once the copy is verified, the adopted file is listed both as
// copied and as failed, and the receipt does not call the run complete.
TEST_F(VerifiedCopyTest, JournalAppendFailureListsTheFileTwice) {
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(1700000000));
  platform::ClockOverride use_clock(clock);
  const fs::path journal = b / ".tarvo" / "undo-1700000000.jsonl";
  for (bool before_temp : {true, false}) {
    SCOPED_TRACE(before_temp ? "before the temporary file" : "after the verification");
    fs::remove_all(b);
    fs::create_directories(b);
    // The journal exists by the time the first file is hashed; from the moment chosen it cannot be opened.
    std::optional<platform::FaultGuard> full;
    auto fill = [&](size_t) { full.emplace("open", journal, ENOSPC); };
    CopyHooksGuard hooks(before_temp ? CopyHooks{.after_source_hashed = fill}
                                     : CopyHooks{.before_adopt = fill});
    CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
    auto r = run_verified_copy(plan, b / "r.json", progress);
    ASSERT_TRUE(r) << r.error().chain();
    // A journal that recorded nothing is not left behind.
    EXPECT_EQ(r->journal, before_temp ? std::nullopt : std::optional<fs::path>(journal));
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_TRUE(temp_files_in(b).empty());
    auto receipt = read_receipt(read_all(b / "r.json"));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->complete);
    if (before_temp) {
      EXPECT_TRUE(r->copied.empty());
      EXPECT_FALSE(fs::exists(b / "f.txt"));
      const std::string temp = r->failures[0]
                                   .message.substr(0, r->failures[0].message.find(" in the undo journal"))
                                   .substr(std::string("could not record the temporary file ").size());
      EXPECT_EQ(fs::path(temp).parent_path(), b);
      EXPECT_EQ(copy_temp_pid(fs::path(temp).filename().string()), platform::process_id());
      EXPECT_EQ(r->failures[0].message,
                "could not record the temporary file " + temp + " in the undo journal " + journal.string() +
                    " before making it (opening journal " + journal.string() +
                    ": No space left on device). Nothing was written. Fix: free up space or make that folder "
                    "writable, then retry.");
      continue;
    }
    ASSERT_EQ(r->copied.size(), 1u);
    EXPECT_EQ(r->bytes, 3u);
    EXPECT_EQ(r->failures[0].message,
              "the file was copied and verified, but the undo journal " + journal.string() +
                  " could not record it (opening journal " + journal.string() +
                  ": No space left on device). Undo will not remove this copy; delete it by hand if you undo "
                  "the rest. "
                  "Fix: free up space or make that folder writable, then keep the receipt as the record.");
    EXPECT_EQ(read_all(b / "f.txt"), "abc");
    EXPECT_EQ(receipt->files.size(), 1u);
  }
}

TEST_F(VerifiedCopyTest, TemporaryNameClashes) {
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::nanoseconds(1700000000123456789));
  platform::ClockOverride use_clock(clock);
  struct Case {
    int taken;
    bool copied;
  };
  for (const Case& c : {Case{31, true}, Case{32, false}}) {
    fs::remove_all(b);
    for (int n = 0; n < c.taken; ++n) {
      write_file(b / (".tarvo-copy-" + std::to_string(platform::process_id()) + "-1700000000123456789-" +
                      std::to_string(n) + ".tmp"),
                 "");
    }
    CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->copied.size(), c.copied ? 1u : 0u) << c.taken;
    EXPECT_EQ(temp_files_in(b).size(), static_cast<size_t>(c.taken));
    if (!c.copied) {
      ASSERT_EQ(r->failures.size(), 1u);
      EXPECT_EQ(r->failures[0].message,
                "could not create a temporary file in " + b.string() +
                    " (File exists (os error 17)). Nothing was written. Fix: check free space and that the "
                    "destination folder is writable, then retry.");
    }
  }
}

TEST_F(VerifiedCopyTest, NeverWritesThroughALinkedFolderBelowTheRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, b / "sub");
  CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_NE(r->failures[0].message.find("passes through " + (b / "sub").string()), std::string::npos)
      << r->failures[0].message;
  EXPECT_TRUE(fs::is_empty(outside));
}

// A destination folder swapped for a link while the file is hashed or copied (after the early check of
// the folders) receives nothing, through the link or in the folder moved away; the temporary file goes.
TEST_F(VerifiedCopyTest, AFolderSwappedForALinkDuringTheCopyReceivesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  const fs::path outside = root / "outside";
  const fs::path moved = root / "moved";
  struct Case {
    const char* name;
    bool after_hash;  // else just before adoption, once the temporary copy is verified
  };
  for (const Case& c : {Case{"after the source was hashed", true}, Case{"before adoption", false}}) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {b, outside, moved}) fs::remove_all(p);
    fs::create_directories(b / "sub");
    fs::create_directories(outside);
    CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
    auto swap = [&](size_t) {
      fs::rename(b / "sub", moved);
      fs::create_symlink(outside, b / "sub");
    };
    CopyHooks hooks;
    if (c.after_hash)
      hooks.after_source_hashed = swap;
    else
      hooks.before_adopt = swap;
    CopyHooksGuard guard(hooks);
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->copied.empty());
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_NE(r->failures[0].message.find("passes through " + (b / "sub").string()), std::string::npos)
        << r->failures[0].message;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_TRUE(journal_lines(*r).empty());
  }
}

// A folder moved away and replaced by a real folder of the same name while the file was copied: the
// verified copy is not adopted in either.
TEST_F(VerifiedCopyTest, AFolderReplacedDuringTheCopyReceivesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "a folder moved while held: see tests/windows-not-yet-ported.txt";
#endif
  CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
  fs::create_directories(b / "sub");
  CopyHooksGuard guard({.before_adopt = [&](size_t) {
    fs::rename(b / "sub", root / "moved");
    fs::create_directories(b / "sub");
  }});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].message,
            "the destination folder " + (b / "sub").string() + " was moved or replaced while " +
                (a / "sub/f.txt").string() +
                " was being copied. Nothing was adopted, and the temporary file was removed. Fix: leave the "
                "destination folders alone while the copy runs, then run the copy again.");
  EXPECT_TRUE(fs::is_empty(b / "sub"));
  EXPECT_TRUE(fs::is_empty(root / "moved"));
}

// The receiving root's ".tarvo" as a link: the journal goes to the sending root (and the result says why),
// a receipt there is refused, and nothing is written where the link points.
TEST_F(VerifiedCopyTest, ALinkedRecordFolderIsNotUsed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, b / ".tarvo");
  CopyPlan plan = plan_to_b({{"f.txt", "abc"}});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(r->journal);
  EXPECT_EQ(r->journal->parent_path(), a / ".tarvo");
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_EQ(r->notes[0], "the undo journal is " + r->journal->string() + ": it could not be kept in " +
                             b.string() + " (creating journal folder " + (b / ".tarvo").string() + ": " +
                             (b / ".tarvo").string() +
                             " is a link, not a real folder, so Tarvo does not keep its records there (they "
                             "would land wherever it points). Fix: replace it with a real folder, or remove "
                             "it and let Tarvo create one.)");
  // The temporary file before and once made, its cancel, then the copy.
  EXPECT_EQ(journal_lines(*r).size(), 4u);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  CopyPlan second = plan_to_b({{"g.txt", "abc"}});
  auto with_receipt = run_verified_copy(second, b / ".tarvo" / "receipt.json", progress);
  ASSERT_FALSE(with_receipt);
  EXPECT_NE(with_receipt.error().chain().find(" is a link, not a real folder"), std::string::npos)
      << with_receipt.error().chain();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Without hard links and without a no-replace rename, the verified temporary file takes its name by
// replacing the empty file that reserved it: nothing is ever written under the final name, so a kill at any
// point leaves no partial file under it, and the result says the step was not atomic.
TEST_F(VerifiedCopyTest, WithoutLinksOrNoReplaceRenameTheFinalNameIsNeverWritten) {
  CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
  platform::FaultGuard no_links("link", fs::path(), EOPNOTSUPP);
  platform::FaultGuard no_rename("rename_noreplace", fs::path(), EINVAL);
  platform::FaultGuard no_direct_write("write", b / "sub/f.txt", EIO);
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->failures.empty()) << r->failures[0].message;
  ASSERT_EQ(r->copied.size(), 1u);
  EXPECT_EQ(read_all(b / "sub/f.txt"), "abc");
  EXPECT_EQ(no_direct_write.hits(), 0);
  EXPECT_TRUE(temp_files_in(b / "sub").empty());
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_EQ(r->notes[0],
            (b / "sub/f.txt").string() +
                ": this volume offers neither hard links nor a rename that refuses to replace, so "
                "the verified copy took its name by replacing an empty file Tarvo had just created "
                "there to reserve the name; that last step could not be made atomic here.");
}

// The file a reservation record names, as it is now.
UndoRecord::MadeFile identity_of(const fs::path& p) {
  auto st = platform::stat_path(p, false);
  EXPECT_TRUE(st);
  return st ? UndoRecord::MadeFile{st->device, st->inode, st->mtime_sec, st->mtime_nsec}
            : UndoRecord::MadeFile{};
}

constexpr uint32_t kGonePid = 999999999;

// A copy killed after it reserved a final name leaves at most that empty file, named in its journal with
// its process and its identity; the next copy into that root removes it. Everything else stays: the file
// of a reservation in the source's journal, one filled or replaced since (a complete empty copy of an empty
// source), one with another name, one of a process still running, one whose identity the journal never got,
// one that is not the user's, and every file named by a journal that is not the user's or is a link.
TEST_F(VerifiedCopyTest, OnlyTheUntouchedEmptyFileOfAGoneCopyInTheDestinationIsRemoved) {
  struct Case {
    const char* name;
    bool in_source;       // the reservation is in A's journal and names A's file; the copy goes A to B
    bool filled;          // bytes written into the reserved file since
    bool replaced;        // another empty file took the name since (the verified copy of an empty source)
    bool linked;          // the file got a second name since
    bool alive;           // the reserving process still runs
    bool no_identity;     // the run was killed before it could record the file it made
    const char* foreign;  // "file" or "journal": not the user's (through the owner seam); "link": the
                          // journal is a link to one
    bool removed;
  };
  const Case cases[] = {
      {"a killed copy's empty file", false, false, false, false, false, false, nullptr, true},
      {"a reservation in the source", true, false, false, false, false, false, nullptr, false},
      {"filled since", false, true, false, false, false, false, nullptr, false},
      {"replaced by a complete empty copy", false, false, true, false, false, false, nullptr, false},
      {"a second name since", false, false, false, true, false, false, nullptr, false},
      {"its process still runs", false, false, false, false, true, false, nullptr, false},
      {"no identity recorded", false, false, false, false, false, true, nullptr, false},
      {"another user's file", false, false, false, false, false, false, "file", false},
      {"another user's journal", false, false, false, false, false, false, "journal", false},
#ifndef _WIN32
      // Windows: MinGW cannot make a symbolic link (and Wine has none to make).
      {"a journal that is a link", false, false, false, false, false, false, "link", false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path ra = fs::canonical(t.path()) / "a", rb = fs::canonical(t.path()) / "b";
    const fs::path side = c.in_source ? ra : rb;
    const fs::path file = side / "pkg" / "__init__.py";
    write_file(file, "");
    write_file(ra / "pkg" / "main.py", "print()");
    fs::create_directories(rb);
    auto journal = create_undo_journal_file(side / ".tarvo");
    ASSERT_TRUE(journal) << journal.error().chain();
    UndoRecord::Write w{file, "reserved", c.alive ? platform::process_id() : kGonePid};
    ASSERT_TRUE(append_undo_record(*journal, UndoRecord{w}));
    if (!c.no_identity) w.file = identity_of(file);
    ASSERT_TRUE(append_undo_record(*journal, UndoRecord{w}));
    if (c.filled) {
      std::ofstream(file, std::ios::binary | std::ios::app) << "x = 1\n";
    }
    if (c.replaced) {
      write_file(side / "pkg" / "copy.tmp", "");
      fs::rename(side / "pkg" / "copy.tmp", file);
    }
    if (c.linked) fs::create_hard_link(file, side / "pkg" / "other-name.py");
    std::optional<platform::FaultGuard> foreign;
    if (c.foreign && std::string_view(c.foreign) == "file") foreign.emplace("owner", file, EPERM);
    if (c.foreign && std::string_view(c.foreign) == "journal") foreign.emplace("owner", journal->path, EPERM);
    if (c.foreign && std::string_view(c.foreign) == "link") {
      fs::rename(journal->path, t / "elsewhere.jsonl");
      fs::create_symlink(t / "elsewhere.jsonl", journal->path);
    }

    CopyPlan plan{ra, rb, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"pkg/main.py", ra / "pkg/main.py", rb / "pkg/main.py", 7, FileSide::Right});
    if (c.in_source)
      plan.items.push_back({"pkg/__init__.py", file, rb / "pkg/__init__.py", 0, FileSide::Right});
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->failures.empty()) << r->failures[0].message;
    EXPECT_EQ(platform::entry_exists(file), !c.removed);
    const bool noted = std::any_of(r->notes.begin(), r->notes.end(), [](const std::string& n) {
      return n.starts_with("removed 1 empty file");
    });
    EXPECT_EQ(noted, c.removed);
    if (c.foreign && std::string_view(c.foreign) != "file") {
      ASSERT_FALSE(r->notes.empty());
      EXPECT_EQ(r->notes[0],
                "did not read " + journal->path.string() +
                    ": it is not an undo journal of this user's (a link, a file with other names, "
                    "or another user's file), so no reservation it names was released");
    }
  }
}

// Once a reservation is seen through (its file removed, or another file at its name), its journal says so:
// an empty file put at that name later is never taken for it.
TEST_F(VerifiedCopyTest, AReservationSeenThroughIsReleasedOnce) {
  write_file(b / "killed.txt", "");
  auto journal = create_undo_journal_file(b / ".tarvo");
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_TRUE(append_undo_record(
      *journal,
      UndoRecord{UndoRecord::Write{b / "killed.txt", "reserved", kGonePid, identity_of(b / "killed.txt")}}));
  auto first = run_verified_copy(plan_to_b({{"new.txt", "abc"}}), std::nullopt, progress);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(platform::entry_exists(b / "killed.txt"));
  write_file(b / "killed.txt", "");
  for (const char* name : {"again.txt", "once-more.txt"}) {
    auto later = run_verified_copy(plan_to_b({{name, "abc"}}), std::nullopt, progress);
    ASSERT_TRUE(later) << later.error().chain();
    EXPECT_TRUE(later->notes.empty()) << later->notes[0];
    EXPECT_TRUE(platform::entry_exists(b / "killed.txt")) << name;
  }
}

// A reservation whose name holds a NUL names no file: the system calls would stop at the NUL and reach the
// shorter name before it. Given the identity of that shorter file, the clean-up still removes nothing, writes
// nothing back, and names the journal, the line and the key it skipped; without the NUL the same record
// takes the file.
TEST_F(VerifiedCopyTest, AReservationWhoseNameHoldsANulRemovesNothing) {
  for (const bool nul : {true, false}) {
    SCOPED_TRACE(nul ? "with a NUL" : "without");
    const fs::path file = b / "f";
    write_file(file, "");
    auto journal = create_undo_journal_file(b / ".tarvo");
    ASSERT_TRUE(journal) << journal.error().chain();
    const UndoRecord::MadeFile id = identity_of(file);
    const std::string line = R"({"op":"write","path":")" + json_text(path_text(file)) +
                             (nul ? R"(\u0000x)" : "") + R"(","hash":"reserved","pid":")" +
                             std::to_string(kGonePid) + R"(","file":")" + std::to_string(id.device) + ":" +
                             std::to_string(id.inode) + ":" + std::to_string(id.mtime_sec) + ":" +
                             std::to_string(id.mtime_nsec) + "\"}\n";
    write_file(journal->path, line);
    const ReservationRelease released = release_abandoned_reservations(b);
    EXPECT_EQ(platform::entry_exists(file), nul);
    EXPECT_EQ(released.removed.size(), nul ? 0u : 1u);
    const std::string after = read_all(journal->path);
    EXPECT_EQ(after.find("released") == std::string::npos, nul) << after;
    if (nul) {
      EXPECT_EQ(after, line);
      ASSERT_EQ(released.notes.size(), 1u);
      EXPECT_EQ(released.notes[0], "skipped a line of the undo journal " + path_text(journal->path) +
                                       ": line 1 is not a record (field `path` holds a NUL)");
    }
    fs::remove(journal->path);
  }
}

// In a copy both ways, a killed copy's empty file that the other side lacks was planned as a file to copy
// back. Once it is freed there is nothing to copy: the file is not carried over, and no failure blames a
// source that the run itself removed.
TEST_F(VerifiedCopyTest, AFreedReservationIsNotCopiedToTheOtherSide) {
  write_file(b / "killed.txt", "");
  auto journal = create_undo_journal_file(b / ".tarvo");
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_TRUE(append_undo_record(
      *journal,
      UndoRecord{UndoRecord::Write{b / "killed.txt", "reserved", kGonePid, identity_of(b / "killed.txt")}}));
  CopyPlan plan = plan_to_b({{"new.txt", "abc"}});
  plan.direction = CopyDirection::Both;
  plan.items.push_back({"killed.txt", b / "killed.txt", a / "killed.txt", 0, FileSide::Left});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->failures.empty()) << r->failures[0].message;
  ASSERT_EQ(r->copied.size(), 1u);
  EXPECT_EQ(read_all(b / "new.txt"), "abc");
  EXPECT_FALSE(platform::entry_exists(b / "killed.txt"));
  EXPECT_FALSE(platform::entry_exists(a / "killed.txt"));
  EXPECT_EQ(
      r->notes.front(),
      "removed 1 empty file(s) that an interrupted copy had made to reserve a final name and never filled");
}

// A copy killed after it reserved a final name, on a volume with neither hard links nor a no-replace rename,
// leaves that empty file; the comparison of the rerun sees it as a changed file. The rerun frees the name of
// the gone process first and copies the file, as the copy of a runbook does before its comparison.
TEST_F(VerifiedCopyTest, TheRerunOfAKilledCopyCompletes) {
  EnvGuard env("TARVO_DATA_DIR", (tmp / "data").string().c_str());  // the compare's hash cache
  EnvGuard trash("XDG_DATA_HOME",
                 (tmp / "xdg").string().c_str());  // the mirror's Recycle Bin, if it used one
  platform::FaultGuard no_links("link", fs::path(), EOPNOTSUPP);
  platform::FaultGuard no_rename("rename_noreplace", fs::path(), EINVAL);
  write_file(a / "one.txt", "first");
  write_file(a / "two.txt", "second");
  // The killed run, as it stood just after it reserved "two.txt": its journal up to that moment (with a
  // process that is gone now) and the empty file.
  std::string journal_then;
  fs::path journal_path;
  {
    CopyHooksGuard hooks(CopyHooks{.after_reserve = [&](size_t index) {
      if (index != 1) return;
      auto j = std::find_if(fs::directory_iterator(b / ".tarvo"), fs::directory_iterator(),
                            [](const auto& e) { return e.path().filename().string().starts_with("undo-"); });
      journal_path = j->path();
      journal_then = read_all(journal_path);
      fs::create_hard_link(b / "two.txt", tmp / "reserved-then");
    }});
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"one.txt", a / "one.txt", b / "one.txt", 5, FileSide::Right});
    plan.items.push_back({"two.txt", a / "two.txt", b / "two.txt", 6, FileSide::Right});
    ASSERT_TRUE(run_verified_copy(plan, std::nullopt, progress));
  }
  ASSERT_FALSE(journal_then.empty());
  const std::string own = "\"pid\":\"" + std::to_string(platform::process_id()) + "\"";
  for (size_t at; (at = journal_then.find(own)) != std::string::npos;)
    journal_then.replace(at, own.size(), "\"pid\":\"" + std::to_string(kGonePid) + "\"");
  fs::remove(b / "two.txt");
  fs::rename(tmp / "reserved-then", b / "two.txt");
  write_file(journal_path, journal_then);
  ASSERT_EQ(fs::file_size(b / "two.txt"), 0u);

  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirror" : "copy");
    if (mirror) {
      // The same state again, for the mirror's rerun.
      fs::remove(b / "two.txt");
      write_file(b / "two.txt", "");
      ASSERT_TRUE(append_undo_record(
          UndoJournal{journal_path, nullptr},
          UndoRecord{UndoRecord::Write{b / "two.txt", "reserved", kGonePid, identity_of(b / "two.txt")}}));
    }
    ScanProgress listing;
    auto report = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(report) << report.error().chain();
    ASSERT_EQ(report->changed.size(), 1u);
    if (!mirror) {
      auto r = run_verified_copy(build_copy_plan(*report, CopyDirection::ToRight), std::nullopt, progress);
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_TRUE(r->failures.empty()) << r->failures[0].message;
      ASSERT_EQ(r->copied.size(), 1u);
      EXPECT_EQ(r->notes.front(),
                "removed 1 empty file(s) that an interrupted copy had made to reserve a final name and never "
                "filled");
    } else {
      auto m = mirror_folders(build_mirror_plan(*report, 0, false), false, progress);
      ASSERT_TRUE(m) << m.error().chain();
      EXPECT_EQ(m->copied, 1u);
    }
    EXPECT_EQ(read_all(b / "two.txt"), "second");
  }

  // A mirror refused for another differing file still says that it freed the reserved name.
  fs::remove(b / "two.txt");
  write_file(b / "two.txt", "");
  ASSERT_TRUE(append_undo_record(
      UndoJournal{journal_path, nullptr},
      UndoRecord{UndoRecord::Write{b / "two.txt", "reserved", kGonePid, identity_of(b / "two.txt")}}));
  write_file(a / "three.txt", "source side");
  write_file(b / "three.txt", "target side");
  ScanProgress listing;
  auto report = compare_folders(CompareRequest{a, b, false}, listing);
  ASSERT_TRUE(report) << report.error().chain();
  auto refused = mirror_folders(build_mirror_plan(*report, 0, false), false, progress);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("1 same-path file(s) differ"), std::string::npos)
      << refused.error().chain();
  EXPECT_NE(refused.error().chain().find("Before this refusal, the mirror removed 1 empty file(s)"),
            std::string::npos)
      << refused.error().chain();
  EXPECT_FALSE(fs::exists(b / "two.txt"));
  EXPECT_EQ(read_all(b / "three.txt"), "target side");
}

// Without a record of the copy that made it, no file goes for its name: one of the copy's exact name form
// whose process is gone and that nobody wrote for years (a leftover of a run before copies recorded their
// temporary files, or the user's own) stays and is named; one of a copy in another PID namespace, still
// being written, one of this process, and files of other names stay unnamed. The comparison never counts
// any file of the copy's name form as the user's files.
TEST_F(VerifiedCopyTest, FilesNamedLikeTemporaryCopiesStayWithoutARecord) {
  const std::string dead = ".tarvo-copy-999999999-1700000000000000000-0.tmp";
  const std::string alive = ".tarvo-copy-" + std::to_string(platform::process_id()) + "-1-0.tmp";
  const std::vector<std::string> others = {alive, ".tarvo-copy-999999999-x-0.tmp", ".tarvo-copy-notes.txt",
                                           "tarvo-copy-999999999-1-0.tmp"};
  write_file(b / "sub" / dead, std::string(1000, 'p'));
  ASSERT_TRUE(testing::set_mtime(b / "sub" / dead, 1000000000, 0));  // unwritten for years
  for (const std::string& name : others) write_file(b / "sub" / name, "keep");
  fs::create_directories(b / "sub" / ".tarvo-copy-999999999-2-0.tmp");  // a folder of that name stays too

  {
    EnvGuard env("TARVO_DATA_DIR", (tmp / "data").string().c_str());  // the compare's hash cache
    ScanProgress listing;
    auto before = compare_folders(CompareRequest{a, b, /*include_hidden=*/true}, listing);
    ASSERT_TRUE(before) << before.error().chain();
    std::vector<std::string> listed;
    for (const CompareRow& row : before->only_right) listed.push_back(path_text(row.relative.filename()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = others;
    expected.erase(expected.begin());  // the running copy's own temporary file is not the user's either
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(before->right_files, others.size() - 1);
  }

  // One of a copy in another PID namespace looks gone from here while it is still being written.
  const std::string fresh = ".tarvo-copy-999999998-1700000000000000000-0.tmp";
  write_file(b / "sub" / fresh, "still being written");

  CopyPlan plan = plan_to_b({{"sub/f.txt", "abc"}});
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(read_all(b / "sub" / dead), std::string(1000, 'p'));
  for (const std::string& name : others) EXPECT_TRUE(platform::entry_exists(b / "sub" / name)) << name;
  EXPECT_TRUE(platform::entry_exists(b / "sub" / fresh));
  EXPECT_TRUE(r->temps_removed.empty());
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_EQ(r->notes[0],
            "left 1 file(s) named like Tarvo's own temporary copies (.tarvo-copy-\xE2\x80\xA6.tmp) in the "
            "destination folders as they are, the first " +
                path_text(b / "sub" / dead) +
                ": no undo journal shows that a copy made them, or they have another name or owner since, "
                "so they may be yours. Fix: rename them to "
                "include them in a comparison, or delete them yourself if they are leftovers.");
}

TEST(CopyTempNameTest, OnlyTheExactFormIsTheCopys) {
  struct Case {
    const char* name;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {".tarvo-copy-12-345-0.tmp", 12u},
      {".tarvo-copy-4294967295-1-31.tmp", 4294967295u},
      {".tarvo-copy-4294967296-1-31.tmp", std::nullopt},
      // Past the largest number of 64 bits: not read modulo 2^64 as a small one.
      {".tarvo-copy-18446744073709551617-1-0.tmp", std::nullopt},
      {".tarvo-copy-12-18446744073709551616-0.tmp", std::nullopt},
      {".tarvo-copy-12-345-18446744073709551617.tmp", std::nullopt},
      {".tarvo-copy-12-18446744073709551615-0.tmp", 12u},
      {".tarvo-copy-12-345.tmp", std::nullopt},
      {".tarvo-copy-12-345-0-1.tmp", std::nullopt},
      {".tarvo-copy--345-0.tmp", std::nullopt},
      {".tarvo-copy-12-34a-0.tmp", std::nullopt},
      {".tarvo-copy-12-345-0.tmp.part", std::nullopt},
      // Each number as the copy writes it: no leading zero.
      {".tarvo-copy-04242-1-0.tmp", std::nullopt},
      {".tarvo-copy-4242-01-0.tmp", std::nullopt},
      {".tarvo-copy-4242-1-00.tmp", std::nullopt},
      {".tarvo-copy-4242-0-10.tmp", 4242u},
      {"tarvo-copy-12-345-0.tmp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(copy_temp_pid(c.name), c.pid) << c.name;
}

TEST(TempRereadErrorTest, Text) {
  EXPECT_EQ(
      format_temp_reread_error("/b/x.txt", Error("Input/output error (os error 5)")),
      "could not re-read the temporary copy next to /b/x.txt (Input/output error (os error 5)). Nothing was "
      "adopted. Fix: check the destination drive for errors, then retry.");
}

}  // namespace
}  // namespace tarvo
