#include "reclaim/reclaim.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <ctime>
#include <memory>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::inode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kContent = "same bytes\n";
const std::string kShort = "0cd5abbcd5906d94";  // b3sum of kContent, first 16 digits
const std::string kChanged = "content changed since the scan; rescan before applying";

// A kept file and three identical copies with one name in three folders; the digest is taken as the scan
// would, then the third copy is edited.
class RemovalScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "r";
    keep = root / "keep.txt";
    for (const char* dir : {"a", "b", "c"}) copies.push_back(root / dir / "copy.txt");
    write_file(keep, kContent);
    for (const fs::path& c : copies) write_file(c, kContent);
    auto digest = hash_file_full(keep);
    ASSERT_TRUE(digest);
    group = RemovalGroup{keep, copies, 7, *digest};
    write_file(copies[2], "same bytes, edited after the scan\n");
    auto j = create_undo_journal_file(tmp / "journal");
    ASSERT_TRUE(j);
    journal = *j;
  }

  std::vector<std::string> lines(const GroupRemovalOutcome& out) {
    std::vector<std::string> v;
    for (const ExtraCopyResult& r : out.copies) v.push_back((r.ok ? "ok " : "failed ") + r.line);
    return v;
  }
  std::string s(const fs::path& p) { return p.string(); }
  // A path as it stands inside a JSON string (Windows' "\\" separators escaped).
  std::string js(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  TempDir tmp;
  fs::path root, keep;
  std::vector<fs::path> copies;
  RemovalGroup group;
  UndoJournal journal;
};

// A journal's text with the names of the run that each relink record carries taken out, so the rest can be
// compared whole.
std::string without_run_names(std::string text) {
  for (size_t at = 0; (at = text.find(",\"pid\":\"", at)) != std::string::npos;) {
    const size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    text.erase(at, end - at);
  }
  return text;
}

TEST_F(RemovalScenario, QuarantineMovesUnchangedCopiesAndRefusesTheEditedOne) {
  GroupRemovalOutcome out = remove_group_extra_copies(group, RemovalMode::Quarantine, journal);
  const fs::path q = root / ".tarvo-quarantine";
  EXPECT_FALSE(out.refusal);
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "ok " + s(copies[0]) + ": moved to " + s(q / (kShort + "__copy.txt")),
                            "ok " + s(copies[1]) + ": moved to " + s(q / (kShort + "__1__copy.txt")),
                            "failed " + s(copies[2]) + ": refusing to move: " + kChanged,
                        }));
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_FALSE(fs::exists(copies[1]));
  EXPECT_EQ(read_file(q / (kShort + "__copy.txt")), kContent);
  EXPECT_EQ(read_file(q / (kShort + "__1__copy.txt")), kContent);
  EXPECT_EQ(read_file(copies[2]), "same bytes, edited after the scan\n");
  EXPECT_EQ(read_file(keep), kContent);
  EXPECT_EQ(read_file(journal.path), "{\"op\":\"quarantine\",\"from\":\"" + js(copies[0]) + "\",\"to\":\"" +
                                         js(q / (kShort + "__copy.txt")) + "\",\"hash\":\"" + kShort +
                                         "\"}\n" + "{\"op\":\"quarantine\",\"from\":\"" + js(copies[1]) +
                                         "\",\"to\":\"" + js(q / (kShort + "__1__copy.txt")) +
                                         "\",\"hash\":\"" + kShort + "\"}\n" + run_names_settled_line() +
                                         "\n");
}

// The link is made under a name of the run's own and swapped with the copy: a user's file that happens to
// carry a temporary-looking name beside the copy is never touched, and no name of the run is left behind.
TEST_F(RemovalScenario, HardLinkGivesEachCopyTheKeptInode) {
  write_file(root / "a" / "copy.txt.tarvo-tmp", "the user's own file");
  const auto edited_inode = inode_of(copies[2]);
  GroupRemovalOutcome out = remove_group_extra_copies(group, RemovalMode::Hardlink, journal);
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "ok " + s(copies[0]) + ": hard-linked to " + s(keep),
                            "ok " + s(copies[1]) + ": hard-linked to " + s(keep),
                            "failed " + s(copies[2]) + ": refusing to relink: " + kChanged,
                        }));
  EXPECT_EQ(inode_of(copies[0]), inode_of(keep));
  EXPECT_EQ(inode_of(copies[1]), inode_of(keep));
  EXPECT_EQ(inode_of(copies[2]), edited_inode);
#ifndef _WIN32
  EXPECT_EQ(fs::hard_link_count(keep), 3u);  // MinGW's std::filesystem counts every file's links as 1
#endif
  EXPECT_EQ(read_file(root / "a" / "copy.txt.tarvo-tmp"), "the user's own file");
  EXPECT_EQ(testing::list_names(root / "a"), (std::vector<std::string>{"copy.txt", "copy.txt.tarvo-tmp"}));
  EXPECT_EQ(testing::list_names(root / "b"), (std::vector<std::string>{"copy.txt"}));
  EXPECT_EQ(without_run_names(read_file(journal.path)),
            "{\"op\":\"relink\",\"path\":\"" + js(copies[0]) + "\",\"target\":\"" + js(keep) +
                "\",\"hash\":\"" + kShort + "\"}\n" + "{\"op\":\"relink\",\"path\":\"" + js(copies[1]) +
                "\",\"target\":\"" + js(keep) + "\",\"hash\":\"" + kShort + "\"}\n" +
                run_names_settled_line() + "\n");
}

TEST_F(RemovalScenario, RecycleBinMovesCopiesIntoTheHomeTrash) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux trash and home: see tests/windows-not-yet-ported.txt";
#endif
  EnvGuard env;
  env.set("XDG_DATA_HOME", s(tmp / "xdg"));
  env.set("TZ", "UTC");
  tzset();
  platform::FakeClock fake(platform::SystemTime{} + std::chrono::seconds(1700000000));
  platform::ClockOverride use(fake);

  GroupRemovalOutcome out = remove_group_extra_copies(group, RemovalMode::Recycle, journal);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "ok " + s(copies[0]) + ": moved to the Recycle Bin",
                "ok " + s(copies[1]) + ": moved to the Recycle Bin",
                "failed " + s(copies[2]) + " changed since the scan; it was not removed. Rescan first.",
            }));
  const fs::path trash = tmp / "xdg" / "Trash";
  EXPECT_EQ(read_file(trash / "files" / "copy.txt"), kContent);
  EXPECT_EQ(read_file(trash / "files" / "copy.txt.2"), kContent);
  EXPECT_EQ(read_file(trash / "info" / "copy.txt.trashinfo"),
            "[Trash Info]\nPath=" + s(copies[0]) + "\nDeletionDate=2023-11-14T22:13:20\n");
  EXPECT_EQ(read_file(trash / "info" / "copy.txt.2.trashinfo"),
            "[Trash Info]\nPath=" + s(copies[1]) + "\nDeletionDate=2023-11-14T22:13:20\n");
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(fs::exists(copies[2]));
  EXPECT_FALSE(fs::exists(root / ".tarvo-quarantine"));
  EXPECT_EQ(read_file(journal.path), "");  // the Recycle Bin keeps its own record
}

// A kept copy that changed or vanished since the scan may hold the only other copy of the content: its
// group is refused whole in every mode and nothing is touched.
TEST_F(RemovalScenario, ChangedOrMissingKeptCopyRefusesTheWholeGroup) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", s(tmp / "xdg"));
  group.others = {copies[0], copies[1]};
  const std::string changed_why = "kept file " + s(keep) + ": " + kChanged;
  const std::string gone_why =
      "kept file " + s(keep) + ": reading " + s(keep) + ": No such file or directory";
  struct Case {
    RemovalMode mode;
    bool delete_kept;
    std::string first_line;
  };
  const Case cases[] = {
      {RemovalMode::Quarantine, false, s(copies[0]) + ": refusing to move: " + changed_why},
      {RemovalMode::Quarantine, true, s(copies[0]) + ": refusing to move: " + gone_why},
      {RemovalMode::Hardlink, false, s(copies[0]) + ": refusing to relink: " + changed_why},
      {RemovalMode::Hardlink, true, s(copies[0]) + ": refusing to relink: " + gone_why},
      {RemovalMode::Recycle, false, s(copies[0]) + " was not removed: " + changed_why},
      {RemovalMode::Recycle, true, s(copies[0]) + " was not removed: " + gone_why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    if (c.delete_kept)
      fs::remove(keep);
    else
      write_file(keep, "the kept file was edited\n");
    const uint64_t a = inode_of(copies[0]), b = inode_of(copies[1]);
    int seen = 0;
    GroupRemovalOutcome out =
        remove_group_extra_copies(group, c.mode, journal, nullptr, [&](const ExtraCopyResult&) { ++seen; });
    EXPECT_EQ(out.refusal, c.delete_kept ? gone_why : changed_why);
    ASSERT_EQ(out.copies.size(), 2u);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(out.copies[0].line, c.first_line);
    EXPECT_FALSE(out.copies[0].ok || out.copies[1].ok);
    EXPECT_EQ(inode_of(copies[0]), a);
    EXPECT_EQ(inode_of(copies[1]), b);
    EXPECT_EQ(read_file(copies[0]), kContent);
    EXPECT_EQ(read_file(copies[1]), kContent);
    EXPECT_FALSE(fs::exists(root / ".tarvo-quarantine"));
    EXPECT_FALSE(fs::exists(tmp / "xdg"));
    EXPECT_EQ(read_file(journal.path), "");
  }
}

TEST_F(RemovalScenario, TheKeptFileReachedThroughALinkedFolderIsNeverTouched) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  EnvGuard env;
  env.set("XDG_DATA_HOME", s(tmp / "xdg"));
  // "alias" is the kept file's own folder under another name, as a linked or bind-mounted folder shows it.
  fs::create_directory_symlink(root, tmp / "alias");
  const fs::path alias = tmp / "alias" / "keep.txt";
  group.others = {alias, copies[0]};
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink, RemovalMode::Recycle}) {
    SCOPED_TRACE(removal_mode_word(mode));
    fs::remove(copies[0]);  // a fresh file: after the hard-link round it would be the kept file itself
    write_file(copies[0], kContent);
    GroupRemovalOutcome out = remove_group_extra_copies(group, mode, journal);
    ASSERT_EQ(out.copies.size(), 2u);
    EXPECT_FALSE(out.copies[0].ok);
    EXPECT_EQ(out.copies[0].line, s(alias) + ": refusing to touch it: it is the kept file " + s(keep) +
                                      " reached through another path; nothing was changed");
    EXPECT_TRUE(out.copies[1].ok) << out.copies[1].line;
    EXPECT_EQ(read_file(keep), kContent);
  }
}

// A kept path that became a link after the scan is never followed: re-hashing through it would pass, and a
// hard link to it would be a link to a link. The whole group is refused and every file keeps its content.
TEST_F(RemovalScenario, AKeptPathThatIsALinkRefusesTheWholeGroup) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  EnvGuard env;
  env.set("XDG_DATA_HOME", s(tmp / "xdg"));
  const fs::path real = tmp / "real.txt";
  struct Case {
    const char* name;
    fs::path link_to;              // what the kept path is a link to
    std::vector<fs::path> others;  // the extra copies of the group
  };
  const Case cases[] = {
      {"kept file swapped for a link to its copy", copies[0], {copies[0], copies[1]}},
      {"kept path is a link to a file the group also holds", real, {real, copies[0]}},
  };
  for (const Case& c : cases) {
    for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink, RemovalMode::Recycle}) {
      SCOPED_TRACE(std::string(c.name) + ", " + removal_mode_word(mode));
      for (const fs::path& f : {copies[0], copies[1], real}) write_file(f, kContent);
      fs::remove(keep);
      fs::create_symlink(c.link_to, keep);
      group.others = c.others;
      GroupRemovalOutcome out = remove_group_extra_copies(group, mode, journal);
      const std::string why = "kept file " + s(keep) +
                              " is no longer a regular file (it is now a symbolic link); nothing was changed";
      EXPECT_EQ(out.refusal, why);
      ASSERT_EQ(out.copies.size(), 2u);
      for (const ExtraCopyResult& r : out.copies) {
        EXPECT_FALSE(r.ok) << r.line;
        EXPECT_NE(r.line.find(why), std::string::npos) << r.line;
      }
      EXPECT_TRUE(fs::is_symlink(keep));
      EXPECT_EQ(read_file(keep), kContent);
      for (const fs::path& f : c.others) {
        EXPECT_FALSE(fs::is_symlink(f)) << f;
        EXPECT_EQ(read_file(f), kContent) << f;
      }
      EXPECT_FALSE(fs::exists(root / ".tarvo-quarantine"));
      EXPECT_FALSE(fs::exists(tmp / "xdg" / "Trash" / "files"));
      EXPECT_EQ(read_file(journal.path), "");
    }
  }
}

// An extra copy that became a link is refused, never followed to the file it names; the other copies of the
// group are still handled.
TEST_F(RemovalScenario, AnExtraCopyThatIsALinkIsRefusedAndTheOthersHandled) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  EnvGuard env;
  env.set("XDG_DATA_HOME", s(tmp / "xdg"));
  struct Case {
    RemovalMode mode;
    std::string refusal;
  };
  const std::string not_regular = s(copies[0]) + " is no longer a regular file (it is now a symbolic link)";
  const Case cases[] = {
      {RemovalMode::Quarantine, s(copies[0]) + ": refusing to move: " + not_regular},
      {RemovalMode::Hardlink, s(copies[0]) + ": refusing to relink: " + not_regular},
      {RemovalMode::Recycle, not_regular + "; it was not removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(removal_mode_word(c.mode));
    fs::remove(copies[0]);
    fs::create_symlink(keep, copies[0]);
    fs::remove(copies[1]);
    write_file(copies[1], kContent);
    group.others = {copies[0], copies[1]};
    GroupRemovalOutcome out = remove_group_extra_copies(group, c.mode, journal);
    EXPECT_FALSE(out.refusal);
    ASSERT_EQ(out.copies.size(), 2u);
    EXPECT_FALSE(out.copies[0].ok);
    EXPECT_EQ(out.copies[0].line, c.refusal);
    EXPECT_TRUE(out.copies[1].ok) << out.copies[1].line;
    EXPECT_TRUE(fs::is_symlink(copies[0]));
    EXPECT_FALSE(fs::is_symlink(keep));
    EXPECT_EQ(read_file(keep), kContent);
  }
}

// The kept file saved anew under its own name (an editor writes a new file and renames it over the old
// one) after the group was checked: the copies still hold the scanned content, and linking them to the new
// file would leave that content nowhere. They are refused and keep their bytes.
TEST_F(RemovalScenario, HardLinkRefusesCopiesOnceTheKeptFileWasReplaced) {
  group.others = {copies[0], copies[1]};
  bool replaced = false;
  GroupRemovalOutcome out =
      remove_group_extra_copies(group, RemovalMode::Hardlink, journal, nullptr, [&](const ExtraCopyResult&) {
        if (replaced) return;
        replaced = true;
        write_file(root / "keep.txt.new", "the kept file, edited and saved\n");
        fs::rename(root / "keep.txt.new", keep);
      });
  ASSERT_EQ(out.copies.size(), 2u);
  EXPECT_TRUE(out.copies[0].ok) << out.copies[0].line;
  EXPECT_FALSE(out.copies[1].ok);
  EXPECT_EQ(out.copies[1].line, s(copies[1]) + ": refusing to relink: kept file " + s(keep) +
                                    " was replaced by another entry while it was being checked; nothing was "
                                    "changed");
  EXPECT_EQ(read_file(copies[1]), kContent);
  EXPECT_NE(inode_of(copies[1]), inode_of(keep));
  EXPECT_FALSE(fs::exists(root / "b" / "copy.txt.tarvo-tmp"));
}

TEST_F(RemovalScenario, CancelStopsBeforeTheNextCopy) {
  std::atomic<bool> cancel{false};
  GroupRemovalOutcome out = remove_group_extra_copies(group, RemovalMode::Quarantine, journal, &cancel,
                                                      [&](const ExtraCopyResult&) { cancel = true; });
  EXPECT_TRUE(out.cancelled);
  ASSERT_EQ(out.copies.size(), 1u);
  EXPECT_TRUE(out.copies[0].ok);
  EXPECT_TRUE(fs::exists(copies[1]));
}

TEST_F(RemovalScenario, HardLinkFailuresKeepTheCopyAndNameTheCause) {
  const std::string unsupported =
      "this volume does not support hard links — encrypted vaults and network mounts usually cannot hold "
      "them. Quarantine instead: it moves the copy aside and is reversible.";
  const std::pair<int, std::string> cases[] = {
      {EXDEV,
       "hard links cannot cross volumes — quarantine instead (it moves the copy aside and is reversible)"},
      {EPERM, unsupported},
      {EOPNOTSUPP, unsupported},
      {ENOSYS, unsupported},
      {EACCES,
       "creating a hard link needs a privilege this process does not have. Run elevated, or quarantine "
       "instead."},
      // EEXIST is 17 on Linux too: only the mapped code may choose the cross-volume text.
      {EEXIST,
       "hard link failed (File exists) — quarantine instead: it moves the copy aside and is reversible"},
      {EIO,
       "hard link failed (Input/output error) — quarantine instead: it moves the copy aside and is "
       "reversible"},
  };
  const uint64_t before = inode_of(copies[0]);
  for (const auto& [err, message] : cases) {
    platform::FaultGuard fault("link", {}, err);
    ExtraCopyOutcome o = hard_link_extra_copy(keep, copies[0], group.hash, journal);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.path, copies[0]);
    EXPECT_EQ(o.message, message) << err;
    EXPECT_EQ(inode_of(copies[0]), before);
    EXPECT_FALSE(fs::exists(root / "a" / "copy.txt.tarvo-tmp"));
  }
  // Each relink went on record before its link was tried, and was cancelled when the link failed.
  auto standing = read_undo_journal(journal.path);
  ASSERT_TRUE(standing);
  EXPECT_TRUE(standing->empty());
}

// Once the link exists it trades names with the copy in one step (or, where a volume has no such swap, the
// copy moves aside and the link takes its name, right after the last check). When that fails the copy
// stays as it was, the run's link is gone again and the relink's record is cancelled.
TEST_F(RemovalScenario, HardLinkSwapFailuresLeaveTheCopyInPlace) {
  const fs::path copy = copies[0];
  struct Case {
    std::vector<std::pair<const char*, int>> faults;  // on the copy's path
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {{{"exchange", EIO}}, false, "could not replace the original (Input/output error); nothing changed"},
      {{{"exchange", ENOSYS}, {"rename_noreplace", EBUSY}},
       false,
       "could not replace the original (Device or resource busy); nothing changed"},
      {{{"exchange", EINVAL}}, true, "hard-linked to " + s(keep)},
  };
  const std::string record = "{\"op\":\"relink\",\"path\":\"" + js(copy) + "\",\"target\":\"" + js(keep) +
                             "\",\"hash\":\"" + kShort + "\"}\n";
  const std::string cancel =
      "{\"op\":\"cancel\",\"of\":\"relink\",\"path\":\"" + js(copy) + "\",\"to\":\"" + js(keep) + "\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir fresh;
    auto j = create_undo_journal_file(fresh.path());
    ASSERT_TRUE(j);
    const uint64_t before = inode_of(copy);
    {
      std::vector<std::unique_ptr<platform::FaultGuard>> faults;
      for (const auto& [op, err] : c.faults)
        faults.push_back(std::make_unique<platform::FaultGuard>(op, copy, err));
      ExtraCopyOutcome o = hard_link_extra_copy(keep, copy, group.hash, *j);
      EXPECT_EQ(o.ok, c.ok);
      EXPECT_EQ(o.message, c.message);
    }
    EXPECT_EQ(read_file(copy), kContent);
    EXPECT_EQ(inode_of(copy), c.ok ? inode_of(keep) : before);
    EXPECT_EQ(testing::list_names(root / "a"), (std::vector<std::string>{"copy.txt"}));
    EXPECT_EQ(without_run_names(read_file(j->path)),
              c.ok ? record + run_names_settled_line() + "\n" : record + cancel);
  }
}

TEST_F(RemovalScenario, QuarantineFailuresLeaveTheCopyInPlace) {
  const fs::path blocked = tmp / "blocked";
  write_file(blocked, "a file where the quarantine folder should be");
  struct Case {
    fs::path copy;
    fs::path folder;
    bool cross_device_rename;
    std::string message;
  };
  const Case cases[] = {
      {copies[0], blocked / "q", false,
       "cannot create quarantine folder " + s(blocked / "q") +
           " (Not a directory). Choose a writable folder, or use hard links"},
      {copies[0], root / "q", true,
       "could not move (Invalid cross-device link). A file in use cannot be quarantined — close it and "
       "retry"},
      // The cause is kept, as it is for the kept file.
      {root / "gone.txt", root / "q", false,
       "refusing to move: reading " + s(root / "gone.txt") + ": " + errno_text(ENOENT)},
  };
  for (const Case& c : cases) {
    std::optional<platform::FaultGuard> fault;
    if (c.cross_device_rename) fault.emplace("rename_noreplace", c.copy, EXDEV);
    ExtraCopyOutcome o = quarantine_extra_copy(c.copy, c.folder, group.hash, journal);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, c.message);
  }
  EXPECT_EQ(read_file(copies[0]), kContent);
  // Only the move that was tried was journaled (before it was tried), and cancelled once it failed.
  const fs::path target = root / "q" / (kShort + "__copy.txt");
  EXPECT_EQ(read_file(journal.path), "{\"op\":\"quarantine\",\"from\":\"" + js(copies[0]) + "\",\"to\":\"" +
                                         js(target) + "\",\"hash\":\"" + kShort +
                                         "\"}\n{\"op\":\"cancel\",\"of\":\"quarantine\",\"path\":\"" +
                                         js(copies[0]) + "\",\"to\":\"" + js(target) + "\"}\n");
  auto standing = read_undo_journal(journal.path);
  ASSERT_TRUE(standing) << standing.error().chain();
  EXPECT_TRUE(standing->empty());
}

#ifndef _WIN32
// Names whose bytes are not valid text are quarantined under a readable name, and the journal keeps their
// exact bytes, which its reader restores: where each file came from is never lost.
TEST_F(RemovalScenario, NamesThatAreNotTextKeepTheirExactOriginInTheJournal) {
  const fs::path odd1 = root / "a" / "r\xff\xfe.txt";
  const fs::path odd2 = root / "a" / "r\xfe\xff.txt";
  write_file(odd1, kContent);
  write_file(odd2, kContent);
  const fs::path q = root / "q";
  ExtraCopyOutcome first = quarantine_extra_copy(odd1, q, group.hash, journal);
  ExtraCopyOutcome second = quarantine_extra_copy(odd2, q, group.hash, journal);
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(first.message, "moved to " + s(q / (kShort + "__r\uFFFD\uFFFD.txt")));
  EXPECT_EQ(second.message, "moved to " + s(q / (kShort + "__1__r\uFFFD\uFFFD.txt")));
  const std::string text = read_file(journal.path);
  EXPECT_NE(text.find("\"from_bytes\":\""), std::string::npos) << text;
  auto records = read_undo_journal(journal.path);
  ASSERT_TRUE(records) << records.error().chain();
  ASSERT_EQ(records->size(), 2u);
  const auto& r1 = std::get<UndoRecord::Quarantine>((*records)[0].change);
  const auto& r2 = std::get<UndoRecord::Quarantine>((*records)[1].change);
  EXPECT_EQ(r1.from.native(), odd1.native());
  EXPECT_EQ(r2.from.native(), odd2.native());
  EXPECT_EQ(read_file(r1.to), kContent);
}
#endif

// A 255-byte name (the most a folder holds) gets its quarantine name shortened to fit, keeping its
// extension; its full origin is in the journal. A move that fails after its record was written gets a
// cancelling record, so whoever puts things back does not act on it.
TEST_F(RemovalScenario, LongNamesFitAndFailedMovesAreCancelled) {
  const std::string long_name = std::string(251, 'n') + ".txt";
  const fs::path copy = root / "a" / long_name;
  write_file(copy, kContent);
  const fs::path q = root / "q";
  ExtraCopyOutcome moved = quarantine_extra_copy(copy, q, group.hash, journal);
  ASSERT_TRUE(moved.ok) << moved.message;
  const std::string expected_name = kShort + "__" + std::string(233, 'n') + ".txt";
  EXPECT_EQ(expected_name.size(), 255u);
  EXPECT_EQ(read_file(q / expected_name), kContent);
  EXPECT_FALSE(fs::exists(copy));

  {
    platform::FaultGuard busy("rename_noreplace", copies[0], EBUSY);
    ExtraCopyOutcome failed = quarantine_extra_copy(copies[0], q, group.hash, journal);
    EXPECT_FALSE(failed.ok);
  }
  EXPECT_EQ(read_file(copies[0]), kContent);
  auto records = read_undo_journal(journal.path);
  ASSERT_TRUE(records) << records.error().chain();
  ASSERT_EQ(records->size(), 1u);
  const auto& only = std::get<UndoRecord::Quarantine>((*records)[0].change);
  EXPECT_EQ(only.from, copy);
  EXPECT_EQ(only.to, q / expected_name);
}

// A copy whose origin cannot be written to the journal is not moved.
TEST_F(RemovalScenario, NoJournalRecordNoMove) {
  platform::FaultGuard full("open", journal.path, ENOSPC);
  ExtraCopyOutcome o = quarantine_extra_copy(copies[0], root / "q", group.hash, journal);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "refusing to move: the undo journal " + s(journal.path) +
                           " could not record where it came from (opening journal " + s(journal.path) +
                           ": No space left on device); it was not moved. Fix: make the journal's folder "
                           "writable, then retry");
  EXPECT_EQ(read_file(copies[0]), kContent);
}

// A name taken between the probe and the move is never overwritten: the copy takes the next counter.
TEST_F(RemovalScenario, QuarantineNeverOverwritesANameTakenInBetween) {
  const fs::path q = root / ".tarvo-quarantine";
  write_file(q / (kShort + "__copy.txt"), "someone else's file");
  platform::FaultGuard blind_probe("lstat", q / (kShort + "__copy.txt"), ENOENT);
  ExtraCopyOutcome o = quarantine_extra_copy(copies[0], q, group.hash, journal);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "moved to " + s(q / (kShort + "__1__copy.txt")));
  EXPECT_EQ(read_file(q / (kShort + "__copy.txt")), "someone else's file");
  EXPECT_EQ(read_file(q / (kShort + "__1__copy.txt")), kContent);
}

// With no usable trash on the copy's volume the local quarantine is tried, then the app-data quarantine;
// each fallback names the failures before it.
TEST_F(RemovalScenario, RecycleBinFallsBackToQuarantines) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux trash and home: see tests/windows-not-yet-ported.txt";
#endif
  const fs::path copy = copies[0];
  const std::string bin_error = "could not move " + s(copy) +
                                " to the Recycle Bin (no usable trash folder on the volume of " + s(copy) +
                                "). Close anything using it and retry, or use Quarantine instead.";
  const fs::path blocked = tmp / "blocked";
  write_file(blocked, "a file where a folder should be");
  const fs::path local_ok = root / ".tarvo-quarantine", local_bad = blocked / "local";
  const fs::path app_ok = tmp / "data", app_bad = blocked / "data";
  const std::string local_denied = "cannot create quarantine folder " + s(local_bad) +
                                   " (Not a directory). Choose a writable folder, or use hard links";
  const std::string app_denied = "cannot create quarantine folder " + s(app_bad / "quarantine") +
                                 " (Not a directory). Choose a writable folder, or use hard links";
  struct Case {
    fs::path local;
    fs::path app;
    bool ok;
    std::string message;
    std::optional<fs::path> moved_to;
  };
  const Case cases[] = {
      {local_ok, app_ok, true,
       s(copy) + ": Recycle Bin unavailable (" + bin_error + "); moved to quarantine " +
           s(local_ok / (kShort + "__copy.txt")),
       local_ok / (kShort + "__copy.txt")},
      {local_bad, app_ok, true,
       s(copy) + ": Recycle Bin unavailable (" + bin_error + "); local quarantine denied (" + local_denied +
           "); moved to app-data quarantine " + s(app_ok / "quarantine" / (kShort + "__copy.txt")),
       app_ok / "quarantine" / (kShort + "__copy.txt")},
      {local_bad, app_bad, false,
       "Recycle Bin failed (" + bin_error + "), local quarantine failed (" + local_denied +
           "), and the app-data quarantine also failed: " + app_denied,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    auto j = create_undo_journal_file(fresh.path());
    ASSERT_TRUE(j);
    write_file(copy, kContent);
    EnvGuard env;
    env.set("TARVO_DATA_DIR", s(c.app));
    platform::FaultGuard no_trash("trash", {}, ENOENT);
    RecycleOutcome o = recycle_extra_copy(copy, c.local, group.hash, *j);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.message, c.message);
    if (c.moved_to) {
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_EQ(read_file(*c.moved_to), kContent);
      EXPECT_EQ(read_file(j->path), "{\"op\":\"quarantine\",\"from\":\"" + s(copy) + "\",\"to\":\"" +
                                        s(*c.moved_to) + "\",\"hash\":\"" + kShort + "\"}\n");
      fs::remove(*c.moved_to);
    } else {
      EXPECT_EQ(read_file(copy), kContent);
      EXPECT_EQ(read_file(j->path), "");
    }
  }
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The app-data quarantine is a folder of the program's own that may take files from private folders: each
// part of it that the fallback makes is the user's alone; a folder that was there keeps its mode.
TEST_F(RemovalScenario, TheFallbackQuarantineFoldersItMakesArePrivate) {
  const fs::path copy = copies[0];
  const fs::path blocked = tmp / "blocked";
  write_file(blocked, "a file where a folder should be");
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  struct Case {
    const char* name;
    std::vector<fs::path> existing;  // made 02775 before the removal
    fs::path data;                   // TARVO_DATA_DIR
    std::vector<std::pair<fs::path, int>> modes;
  };
  const fs::path made = tmp / "made", shared = tmp / "shared";
  const Case cases[] = {
      {"all new",
       {},
       made / "data",
       {{made, 0700}, {made / "data", 0700}, {made / "data" / "quarantine", 0700}}},
      {"all there",
       {shared, shared / "quarantine"},
       shared,
       {{shared, 02775}, {shared / "quarantine", 02775}}},
      // The new folder takes the set-group-id bit of its parent, as every new folder there does; no one but
      // the user may enter it.
      {"data folder there",
       {shared / "d"},
       shared / "d",
       {{shared / "d", 02775}, {shared / "d" / "quarantine", 02700}}},
  };
  platform::FaultGuard no_trash("trash", {}, ENOENT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& dir : c.existing) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    }
    write_file(copy, kContent);
    EnvGuard env("TARVO_DATA_DIR", s(c.data).c_str());
    RecycleOutcome o = recycle_extra_copy(copy, blocked / "local", group.hash, journal);
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.quarantined_to, c.data / "quarantine" / (kShort + "__copy.txt"));
    for (const auto& [dir, mode] : c.modes) EXPECT_EQ(mode_of(dir), mode) << dir;
    fs::remove(o.quarantined_to);
  }
}
#endif

TEST(RecycleBinTest, AFileAlreadyGoneIsReportedWithoutTouchingTheTrash) {
  TempDir tmp;
  auto r = move_to_recycle_bin(tmp / "vanished.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (tmp / "vanished.txt").string() + " is already gone");
}

TEST(ReclaimPlacesTest, QuarantineFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux trash and home: see tests/windows-not-yet-ported.txt";
#endif
  EXPECT_EQ(local_quarantine_folder("/v/photos/keep.jpg"), fs::path("/v/photos/.tarvo-quarantine"));
  EXPECT_EQ(local_quarantine_folder("keep.jpg"), fs::path("./.tarvo-quarantine"));

  struct Case {
    std::optional<std::string> tarvo_data_dir, localappdata, xdg_data_home;
    fs::path want;
  };
  const Case cases[] = {
      {"/d", "/l", "/x", "/d/quarantine"},
      {"", "/l", "/x", "/l/Tarvo/quarantine"},  // set but empty counts as unset
      {"", "", "/x", "/x/Tarvo/quarantine"},
      {std::nullopt, "/l", "/x", "/l/Tarvo/quarantine"},
      {std::nullopt, std::nullopt, "/x", "/x/Tarvo/quarantine"},  // the Linux local app-data folder
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("TARVO_DATA_DIR", c.tarvo_data_dir);
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(app_data_quarantine_folder(), c.want);
  }
}

TEST(MakeRemovalGroupTest, OnlyUnhandledSameVolumeExactGroupsWithAHashedKeptFile) {
  const Digest h{1, 2, 3};
  std::vector<FileRec> files(3);
  files[0].path = "/v/keep";
  files[0].hash = h;
  files[1].path = "/v/x";
  files[2].path = "/v/y";
  const Finding base{.id = 4, .kind = FindingKind::Exact, .keep = 0, .others = {2, 1}};
  auto group = make_removal_group(base, files, {});
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, (RemovalGroup{"/v/keep", {"/v/y", "/v/x"}, 4, h}));

  struct Case {
    const char* why;
    Finding finding;
    std::unordered_set<uint64_t> handled;
  };
  std::vector<Case> skipped = {{"near-duplicate", base, {}},
                               {"cross-volume", base, {}},
                               {"handled", base, {4}},
                               {"kept file never hashed", base, {}},
                               {"index past the files", base, {}}};
  skipped[0].finding.kind = FindingKind::Contains;
  skipped[1].finding.cross_volume = true;
  skipped[3].finding.keep = 1;
  skipped[4].finding.others = {1, 3};
  for (const Case& c : skipped) EXPECT_FALSE(make_removal_group(c.finding, files, c.handled)) << c.why;
}

}  // namespace
}  // namespace tarvo
