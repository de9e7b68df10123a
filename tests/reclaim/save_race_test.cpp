// Another program saving a file at the moment a removal or a mirror changes names: an editor's save writes
// the new version beside the old file and renames it over the old name. Through the platform's name-change
// seam the save is put just before and just after each name-changing call of a run in turn. Whatever the
// moment, the new version must end at its own name, the kept file must keep its bytes, nothing may report
// the new version as moved or linked, and the journal may hold no standing record of a change not made.
// Two removals of one group at once that keep opposite files must leave each content a name in place.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "hash/hash.hpp"
#include "index/index.hpp"
#include "platform/files.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::inode_of;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// The records that stand in a run's journal. A run that recorded nothing (a copy sent to the Recycle Bin
// has no record) removes its journal as it ends, so no journal there stands for no record.
Result<std::vector<UndoRecord>> records_of(const UndoJournal& journal) {
  if (!fs::exists(journal.path)) return std::vector<UndoRecord>{};
  return read_undo_journal(journal.path);
}

const std::string kContent = "the scanned bytes of the kept file and its copy\n";
const std::string kSaved = "a newer version another program saved\n";

// Another program's save over `path`: new bytes written beside it, then renamed over its name. Neither
// call goes through the platform layer, so the seam never sees them.
void save_over(const fs::path& path, const std::string& bytes = kSaved) {
  const fs::path beside = path.parent_path() / ".saving.tmp";
  write_file(beside, bytes);
  std::error_code ec;
  fs::rename(beside, path, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Every regular file below `root` holding exactly `bytes`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& bytes) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink() && e.file_size() == bytes.size() &&
        read_all(e.path()) == bytes)
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Where one run puts the save: just before or just after its name-changing call number `call` (from 0).
struct SavePoint {
  size_t call = 0;
  bool after = false;
};

// What the seam saw of one run.
struct SeamLog {
  size_t calls = 0;
  bool saved = false;
  // The save replaced the checked copy itself: it still stood at its name, so no removal of it was done.
  bool replaced_copy = false;
  fs::path at_path;  // the first path the call at the save names
};

// Runs `body` with the seam counting its name changes and, at `at`, saving over `target` (whose checked
// file has the inode `checked_inode`) or, where given, running `instead` there.
SeamLog run_with_seam(const std::optional<SavePoint>& at, const fs::path& target, uint64_t checked_inode,
                      const std::function<void()>& body, const std::function<void()>& instead = {}) {
  SeamLog log;
  std::mutex m;
  platform::NameChangeHook hook([&](const platform::NameChange& c) {
    std::lock_guard g(m);
    if (!c.after) ++log.calls;
    if (!at || log.saved || log.calls != at->call + 1 || c.after != at->after) return;
    log.saved = true;
    log.replaced_copy = inode_of(target) == checked_inode;
    log.at_path = c.from;
    if (instead)
      instead();
    else
      save_over(target);
  });
  body();
  return log;
}

enum class Subject : uint8_t { Removal, Mirror };

struct Row {
  const char* name;
  Subject subject;
  RemovalMode mode;
  bool exchange;  // hard link: the volume swaps two names in one step
  // Needs the Linux trash (the Recycle Bin of a Wine run is not the test's) or the one-step exchange,
  // which no Windows volume has.
  bool linux_only;
};

// A row is shown by its name (test lists and failure reports).
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

const Row kRows[] = {
    {"RecycleBin", Subject::Removal, RemovalMode::Recycle, true, true},
    {"Quarantine", Subject::Removal, RemovalMode::Quarantine, true, false},
    {"HardLinkWithExchange", Subject::Removal, RemovalMode::Hardlink, true, true},
    {"HardLinkWithoutExchange", Subject::Removal, RemovalMode::Hardlink, false, false},
    {"Mirror", Subject::Mirror, RemovalMode::Recycle, true, true},
};

// The files of one run in a folder of their own, with the trash and data folders inside it. A removal
// keeps a/f.bin and removes its copy b/f.bin; a mirror makes tgt the mirror of src, whose extra is f.bin.
struct Scene {
  explicit Scene(Subject subject) {
    root = fs::canonical(tmp.path());
    env.set("XDG_DATA_HOME", path_text(root / "xdg").c_str());
    env.set("TARVO_DATA_DIR", path_text(root / "data").c_str());
    if (subject == Subject::Removal) {
      keep = root / "a" / "f.bin";
      copy = root / "b" / "f.bin";
      write_file(keep, kContent);
      write_file(copy, kContent);
      auto digest = hash_file_full(keep);
      EXPECT_TRUE(digest);
      if (digest) group = RemovalGroup{keep, {copy}, 1, *digest};
      auto j = create_undo_journal_file(root / "journal");
      EXPECT_TRUE(j);
      if (j) journal = *j;
    } else {
      keep = root / "src" / "same.txt";
      copy = root / "tgt" / "f.bin";
      write_file(keep, "on both sides\n");
      write_file(root / "tgt" / "same.txt", "on both sides\n");
      write_file(root / "src" / "new.txt", "only in the source\n");
      write_file(copy, kContent);
      ScanProgress p;
      auto report = compare_folders(CompareRequest{root / "src", root / "tgt", false}, p);
      EXPECT_TRUE(report);
      if (report) plan = build_mirror_plan(*report, 0, false);
    }
    copy_inode = inode_of(copy);
  }

  TempDir tmp;
  EnvGuard env;
  fs::path root, keep, copy;
  uint64_t copy_inode = 0;
  RemovalGroup group;
  UndoJournal journal;
  MirrorPlan plan;
};

class SaveRaceTest : public ::testing::TestWithParam<Row> {};

// The removal job's own entry point, or the mirror, on one scene; the seam's log of the run.
SeamLog run_scene(Scene& s, const Row& row, const std::optional<SavePoint>& at,
                  std::vector<ExtraCopyResult>& lines, std::optional<MirrorResult>& mirrored) {
  return run_with_seam(at, s.copy, s.copy_inode, [&] {
    if (row.subject == Subject::Removal) {
      for (const GroupRemovalOutcome& g : remove_groups_extra_copies({&s.group, 1}, row.mode, s.journal))
        lines.insert(lines.end(), g.copies.begin(), g.copies.end());
      return;
    }
    ScanProgress progress;
    auto r = mirror_folders(s.plan, false, progress);
    EXPECT_TRUE(r) << r.error().chain();
    if (r) mirrored = *r;
  });
}

TEST_P(SaveRaceTest, ASaveAtEachNameChangeEndsAtItsOwnNameAndIsNeverReportedAsRemoved) {
  const Row& row = GetParam();
#ifdef _WIN32
  if (row.linux_only)
    GTEST_SKIP() << "the Linux trash or the one-step exchange: see tests/windows-not-yet-ported.txt";
#endif
  std::optional<platform::FaultGuard> no_exchange;
  if (!row.exchange) no_exchange.emplace("exchange", fs::path(), EINVAL);

  // Undisturbed, the run removes the extra copy; its name changes are counted.
  size_t calls = 0;
  {
    Scene s(row.subject);
    std::vector<ExtraCopyResult> lines;
    std::optional<MirrorResult> mirrored;
    calls = run_scene(s, row, std::nullopt, lines, mirrored).calls;
    if (row.subject == Subject::Removal) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ok) << lines[0].line;
    } else {
      ASSERT_TRUE(mirrored);
      EXPECT_EQ(mirrored->removed, 1u);
      EXPECT_TRUE(mirrored->exact);
    }
  }
  ASSERT_GT(calls, 0u);

  for (size_t k = 0; k < calls; ++k) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(std::string("saved just ") + (after ? "after" : "before") + " name change " +
                   std::to_string(k + 1) + " of " + std::to_string(calls));
      Scene s(row.subject);
      std::vector<ExtraCopyResult> lines;
      std::optional<MirrorResult> mirrored;
      const SeamLog log = run_scene(s, row, SavePoint{k, after}, lines, mirrored);
      ASSERT_TRUE(log.saved);

      // The new version stands at its own name and nowhere else; the kept file (the mirror's source) keeps
      // its bytes.
      EXPECT_EQ(read_all(s.copy), kSaved);
      EXPECT_EQ(files_holding(s.root, kSaved), std::vector<fs::path>{s.copy});
      EXPECT_EQ(read_all(s.keep), row.subject == Subject::Removal ? kContent : "on both sides\n");

      if (row.subject == Subject::Mirror) {
        ASSERT_TRUE(mirrored);
        // The target is not the source's mirror while it holds the new file, unless that file came after
        // the mirror's own check (at the program's cache write that follows it, outside the target).
        if (path_within(log.at_path, s.root / "tgt")) {
          EXPECT_FALSE(mirrored->exact);
        }
        EXPECT_EQ(read_all(s.root / "tgt" / "new.txt"), "only in the source\n");
        if (log.replaced_copy) {
          EXPECT_EQ(mirrored->removed, 0u);
          EXPECT_EQ(mirrored->remove_failed, 1u);
          ASSERT_EQ(mirrored->failures.size(), 1u);
          EXPECT_TRUE(mirrored->failures[0].starts_with("removing f.bin from the target: "))
              << mirrored->failures[0];
        } else {
          // The extra had left before the save: it is what the trash holds.
          EXPECT_EQ(mirrored->removed, 1u);
          EXPECT_EQ(read_all(s.root / "xdg" / "Trash" / "files" / "f.bin"), kContent);
        }
        continue;
      }

      ASSERT_EQ(lines.size(), 1u);
      const ExtraCopyResult& line = lines[0];
      // A copy the save replaced at its name was never removed: no line may say it was.
      if (log.replaced_copy) {
        EXPECT_FALSE(line.ok) << line.line;
      }
      // What a line reports moved is the copy's own content.
      if (line.ok && row.mode != RemovalMode::Hardlink) {
        EXPECT_EQ(files_holding(s.root, kContent).size(), 2u) << line.line;
      }
      auto records = records_of(s.journal);
      ASSERT_TRUE(records) << records.error().chain();
      const bool journaled = line.ok && row.mode != RemovalMode::Recycle;
      EXPECT_EQ(records->size(), journaled ? 1u : 0u) << line.line;
      for (const UndoRecord& r : *records)
        if (auto* q = std::get_if<UndoRecord::Quarantine>(&r.change)) {
          EXPECT_EQ(read_all(q->to), kContent);
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SaveRace, SaveRaceTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// ---- a writer holding the copy open ----

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A program that holds the copy open (a log, a database) writes into it at the moment of the move: the run
// cannot stop that write, but it must see it and leave the copy, with the new bytes, at its own name. Writes
// just before the call that takes the copy from its name, and for a hard link also just after it (the copy
// then waits under a name of the run until the kept file is checked once more).
TEST(SaveRaceWords, AWriteIntoTheOpenCopyAtTheMoveKeepsTheCopyWithItsNewBytes) {
  struct Case {
    const char* name;
    RemovalMode mode;
    bool exchange;
    const char* op;  // the call, on a path named f.bin, at which the write lands
    int occurrence;  // which such call (from 0)
    bool after;
    // The whole line after "{copy}", where one is fixed: the words quarantine uses for such a write.
    const char* said = nullptr;
  };
  const Case cases[] = {
      {"quarantine, before the move", RemovalMode::Quarantine, true, "rename_noreplace", 0, false,
       ": refusing to move: {copy} was written to while it was being moved; it was put back with its new "
       "content. Rescan before applying"},
      {"Recycle Bin, before the move", RemovalMode::Recycle, true, "trash", 0, false,
       " was written to while it was being moved; it was put back with its new content. Rescan before "
       "applying"},
      {"hard link, before the exchange", RemovalMode::Hardlink, true, "exchange", 0, false},
      {"hard link, after the exchange", RemovalMode::Hardlink, true, "exchange", 0, true},
      {"hard link without the exchange, before the copy is set aside", RemovalMode::Hardlink, false,
       "rename_noreplace", 0, false},
      {"hard link without the exchange, after the link took the name", RemovalMode::Hardlink, false,
       "rename_noreplace", 1, true,
       ": refusing to relink: {copy} was written to while it was being linked; it was put back with its new "
       "content. Rescan before applying"},
  };
  const std::string edited = kContent + "one more line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(Subject::Removal);
    std::optional<platform::FaultGuard> no_exchange;
    if (!c.exchange) no_exchange.emplace("exchange", fs::path(), EINVAL);
    const int fd = ::open(s.copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int seen = 0;
    bool written = false;
    std::vector<ExtraCopyResult> lines;
    {
      platform::NameChangeHook hook([&](const platform::NameChange& n) {
        if (written || n.op != c.op || (n.from.filename() != "f.bin" && n.to.filename() != "f.bin")) return;
        if (n.after != c.after) return;
        if (seen++ != c.occurrence) return;
        written = ::pwrite(fd, "one more line\n", 14, static_cast<off_t>(kContent.size())) == 14;
      });
      auto out = remove_groups_extra_copies({&s.group, 1}, c.mode, s.journal, nullptr,
                                            [&](size_t, const ExtraCopyResult& r) { lines.push_back(r); });
    }
    ::close(fd);
    ASSERT_TRUE(written);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].ok) << lines[0].line;
    if (c.said) {
      std::string said = c.said;
      if (size_t at = said.find("{copy}"); at != std::string::npos) said.replace(at, 6, path_text(s.copy));
      EXPECT_EQ(lines[0].line, path_text(s.copy) + said);
    }
    EXPECT_EQ(read_all(s.copy), edited) << lines[0].line;
    EXPECT_EQ(read_all(s.keep), kContent);
    auto records = records_of(s.journal);
    ASSERT_TRUE(records) << records.error().chain();
    EXPECT_TRUE(records->empty()) << lines[0].line;
  }
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// Bytes written into the open copy just after the exchange, and the trade back refused: the line says the
// copy could not be put back and where its bytes are, never that it was put back.
TEST(SaveRaceWords, AWrittenCopyThatCannotBePutBackIsSaidSo) {
  Scene s(Subject::Removal);
  const int fd = ::open(s.copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<platform::FaultGuard> no_trade_back;
  std::vector<ExtraCopyResult> lines;
  {
    platform::NameChangeHook hook([&](const platform::NameChange& c) {
      if (c.op != "exchange" || !c.after || no_trade_back) return;
      if (::pwrite(fd, "more\n", 5, static_cast<off_t>(kContent.size())) == 5)
        no_trade_back.emplace("exchange", fs::path(), EIO);
    });
    for (const GroupRemovalOutcome& g :
         remove_groups_extra_copies({&s.group, 1}, RemovalMode::Hardlink, s.journal))
      lines.insert(lines.end(), g.copies.begin(), g.copies.end());
  }
  ::close(fd);
  ASSERT_TRUE(no_trade_back);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].ok);
  const std::string& line = lines[0].line;
  EXPECT_TRUE(line.starts_with(path_text(s.copy) + ": " + path_text(s.copy) +
                               " was written to while it was being linked and could not be put back ("))
      << line;
  EXPECT_EQ(line.find("it was put back"), std::string::npos) << line;
  // Where the line says the bytes are, they are, the new ones included.
  const std::string at = "its content, with the new bytes, is at ";
  const size_t where = line.find(at);
  ASSERT_NE(where, std::string::npos) << line;
  EXPECT_EQ(read_all(path_from_utf8(line.substr(where + at.size()))), kContent + "more\n");
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// Two events in one run: bytes written into the open copy just after the exchange make the run trade the
// names back, and another program saves at the copy's name just before that. The save keeps the name; the
// copy, with its new bytes, waits under the run's name, and the line says where.
TEST(SaveRaceWords, ASaveWhileTheNamesAreTradedBackKeepsItsName) {
  Scene s(Subject::Removal);
  const int fd = ::open(s.copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int events = 0;
  std::vector<ExtraCopyResult> lines;
  {
    platform::NameChangeHook hook([&](const platform::NameChange& c) {
      if (c.op != "exchange") return;
      if (events == 0 && c.after) {
        if (::pwrite(fd, "more\n", 5, static_cast<off_t>(kContent.size())) == 5) ++events;
      } else if (events == 1 && !c.after) {
        save_over(s.copy);
        ++events;
      }
    });
    for (const GroupRemovalOutcome& g :
         remove_groups_extra_copies({&s.group, 1}, RemovalMode::Hardlink, s.journal))
      lines.insert(lines.end(), g.copies.begin(), g.copies.end());
  }
  ::close(fd);
  ASSERT_EQ(events, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].ok);
  EXPECT_EQ(read_all(s.copy), kSaved) << lines[0].line;
  const std::vector<fs::path> aside = files_holding(s.root, kContent + "more\n");
  ASSERT_EQ(aside.size(), 1u) << lines[0].line;
  EXPECT_NE(lines[0].line.find(path_text(aside[0])), std::string::npos) << lines[0].line;
  EXPECT_EQ(read_all(s.keep), kContent);
  EXPECT_TRUE(read_undo_journal(s.journal.path).value().empty());
}
#endif

// Without the exchange, the look at the copy's name just after the link took it fails: the link stands,
// so its record stands too, and the line names where the copy's own content is rather than claiming a save.
// Where the name can be read once the batch is done and leads to the kept file, the relink is done.
TEST(SaveRaceWords, AFailedLookAfterTheLinkTookTheNameKeepsTheRelinkOnRecord) {
  for (int failed_looks : {2, 1}) {
    SCOPED_TRACE(failed_looks == 1 ? "the look again works" : "the look again fails too");
    Scene s(Subject::Removal);
    platform::FaultGuard no_exchange("exchange", fs::path{}, EINVAL);
    std::unique_ptr<platform::FaultGuard> look_fails;
    int moves = 0;
    std::vector<ExtraCopyResult> lines;
    {
      platform::NameChangeHook hook([&](const platform::NameChange& c) {
        if (c.op != "rename_noreplace" || !c.after) return;
        if (++moves == 2)
          look_fails = std::make_unique<platform::FaultGuard>("lstat", s.copy, EIO, failed_looks);
      });
      for (const GroupRemovalOutcome& g :
           remove_groups_extra_copies({&s.group, 1}, RemovalMode::Hardlink, s.journal))
        lines.insert(lines.end(), g.copies.begin(), g.copies.end());
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].ok, failed_looks == 1) << lines[0].line;
    EXPECT_EQ(inode_of(s.copy), inode_of(s.keep));
    EXPECT_EQ(read_undo_journal(s.journal.path).value().size(), 1u) << lines[0].line;
    EXPECT_EQ(lines[0].line.find("another file was saved"), std::string::npos) << lines[0].line;
    if (failed_looks == 1) {
      EXPECT_TRUE(lines[0].line.starts_with(path_text(s.copy) + ": hard-linked to " + path_text(s.keep) +
                                            "; the copy's own content, set aside at "))
          << lines[0].line;
      EXPECT_EQ(files_holding(s.root, kContent).size(), 2u) << lines[0].line;
    } else {
      // The kept file, its new name at the copy's path, and the copy's own file under the run's name.
      EXPECT_EQ(files_holding(s.root, kContent).size(), 3u) << lines[0].line;
    }
  }
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The mirror's extra written into while the trash takes it: it stays with its new bytes, and the failure
// says so in the words of the removal's quarantine.
TEST(SaveRaceWords, AWriteIntoTheOpenExtraDuringTheMirrorsTrashMoveKeepsItWithItsNewBytes) {
  Scene s(Subject::Mirror);
  const int fd = ::open(s.copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool written = false;
  std::optional<MirrorResult> mirrored;
  {
    platform::NameChangeHook hook([&](const platform::NameChange& n) {
      if (written || n.op != "trash" || n.after) return;
      written = ::pwrite(fd, "one more line\n", 14, static_cast<off_t>(kContent.size())) == 14;
    });
    ScanProgress progress;
    auto r = mirror_folders(s.plan, false, progress);
    ASSERT_TRUE(r) << r.error().chain();
    mirrored = *r;
  }
  ::close(fd);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_all(s.copy), kContent + "one more line\n");
  EXPECT_EQ(mirrored->removed, 0u);
  ASSERT_EQ(mirrored->failures.size(), 1u);
  EXPECT_EQ(
      mirrored->failures[0],
      "removing f.bin from the target: it was written to while it was being moved; it was put back with "
      "its new content");
}
#endif

// The kept file saved anew (a new file renamed over its name) just before the run links to it: the run's
// new link is a second name of the user's new file, and it goes; the copy stays untouched.
TEST(SaveRaceWords, AKeptFileSavedAnewBeforeTheLinkLeavesNoNameOfTheRun) {
  for (bool exchange : {true, false}) {
#ifdef _WIN32
    if (exchange) continue;  // no Windows volume has the one-step exchange
#endif
    SCOPED_TRACE(exchange ? "exchange" : "no exchange");
    Scene s(Subject::Removal);
    std::optional<platform::FaultGuard> no_exchange;
    if (!exchange) no_exchange.emplace("exchange", fs::path(), EINVAL);
    bool saved = false;
    std::vector<ExtraCopyResult> lines;
    {
      platform::NameChangeHook hook([&](const platform::NameChange& n) {
        if (saved || n.op != "link" || n.after) return;
        saved = true;
        save_over(s.keep);
      });
      for (const GroupRemovalOutcome& g :
           remove_groups_extra_copies({&s.group, 1}, RemovalMode::Hardlink, s.journal))
        lines.insert(lines.end(), g.copies.begin(), g.copies.end());
    }
    ASSERT_TRUE(saved);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].ok);
    EXPECT_EQ(lines[0].line, path_text(s.copy) + ": refusing to relink: kept file " + path_text(s.keep) +
                                 " was replaced by another entry while it was being checked; nothing was "
                                 "changed");
    EXPECT_EQ(read_all(s.keep), kSaved);
    EXPECT_EQ(read_all(s.copy), kContent);
    EXPECT_EQ(inode_of(s.copy), s.copy_inode);
    EXPECT_EQ(testing::list_names(s.root / "b"), std::vector<std::string>{"f.bin"});
    auto st = platform::stat_path(s.keep, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->links, 1u) << "a second name of the new kept file is left";
    EXPECT_TRUE(read_undo_journal(s.journal.path).value().empty());
  }
}

// ---- the words of a refusal ----

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The line of a copy whose name got a new file at the moment of its move says so, and where that file is:
// back at its name, or in the trash when its name was taken once more before it could go back.
TEST(SaveRaceWords, TheRefusalSaysAFileWasSavedAtTheNameAndWhereItIs) {
  struct Case {
    const char* name;
    bool taken_again;  // a third file is put at the name just after the move
  };
  for (const Case& c : {Case{"put back", false}, Case{"name taken again", true}}) {
    SCOPED_TRACE(c.name);
    for (Subject subject : {Subject::Removal, Subject::Mirror}) {
      Scene s(subject);
      const fs::path trashed = s.root / "xdg" / "Trash" / "files" / "f.bin";
      std::vector<ExtraCopyResult> lines;
      std::optional<MirrorResult> mirrored;
      bool before_done = false;
      {
        platform::NameChangeHook hook([&](const platform::NameChange& ch) {
          if (ch.op != "trash") return;
          if (!ch.after) {
            save_over(s.copy);
            before_done = true;
          } else if (c.taken_again) {
            save_over(s.copy, "a third file\n");
          }
        });
        if (subject == Subject::Removal) {
          for (const GroupRemovalOutcome& g :
               remove_groups_extra_copies({&s.group, 1}, RemovalMode::Recycle, s.journal))
            lines.insert(lines.end(), g.copies.begin(), g.copies.end());
        } else {
          ScanProgress progress;
          auto r = mirror_folders(s.plan, false, progress);
          ASSERT_TRUE(r) << r.error().chain();
          mirrored = *r;
        }
      }
      ASSERT_TRUE(before_done);
      const std::string saved =
          "another file was saved at its name while it was being moved to the Recycle Bin";
      const std::string left = ", and that file is now in the Recycle Bin at " + trashed.string() +
                               " (it could not be put back: moving " + trashed.string() + " back to " +
                               s.copy.string() + ": File exists). Restore it from there";
      std::string got;
      if (subject == Subject::Removal) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].ok);
        got = lines[0].line;
        EXPECT_EQ(got, s.copy.string() + " was not removed: " + saved +
                           (c.taken_again ? left : "; that file was left in place"));
      } else {
        ASSERT_TRUE(mirrored);
        EXPECT_EQ(mirrored->removed, 0u);
        EXPECT_EQ(mirrored->remove_failed, 1u);
        EXPECT_FALSE(mirrored->exact);
        ASSERT_EQ(mirrored->failures.size(), 1u);
        EXPECT_EQ(mirrored->failures[0], "removing f.bin from the target: " + saved +
                                             (c.taken_again ? left : "; that file was kept"));
      }
      if (c.taken_again) {
        // The new version stays in the trash with its record, so the desktop can restore it.
        EXPECT_EQ(read_all(trashed), kSaved);
        EXPECT_TRUE(fs::exists(s.root / "xdg" / "Trash" / "info" / "f.bin.trashinfo"));
        EXPECT_EQ(read_all(s.copy), "a third file\n");
      } else {
        EXPECT_EQ(read_all(s.copy), kSaved);
        EXPECT_FALSE(fs::exists(trashed));
        EXPECT_FALSE(fs::exists(s.root / "xdg" / "Trash" / "info" / "f.bin.trashinfo"));
      }
    }
  }
}
#endif

// The kept file taken away in the moment the copy went (another removal of the group that keeps the copy):
// the copy comes back to its name, or, where that name was taken again meanwhile, the line says where it
// lies. A quarantine move taken back is cancelled in the journal; one that stays keeps its record.
TEST(SaveRaceWords, AKeptFileGoneWhileTheCopyWentTakesTheCopyBack) {
  struct Case {
    RemovalMode mode;
    bool name_taken;
  };
  for (const Case& c : {Case{RemovalMode::Quarantine, false}, Case{RemovalMode::Quarantine, true},
                        Case{RemovalMode::Recycle, false}, Case{RemovalMode::Recycle, true}}) {
#ifdef _WIN32
    if (c.mode == RemovalMode::Recycle) continue;  // the Linux trash
#endif
    SCOPED_TRACE(std::string(removal_mode_word(c.mode)) + (c.name_taken ? ", name taken" : ""));
    Scene s(Subject::Removal);
    const std::string moving_op = c.mode == RemovalMode::Recycle ? "trash" : "rename_noreplace";
    std::vector<ExtraCopyResult> lines;
    bool done = false;
    {
      platform::NameChangeHook hook([&](const platform::NameChange& ch) {
        if (ch.op != moving_op || !ch.after || done) return;
        done = true;
        fs::rename(s.keep, s.root / "kept file moved away");
        if (c.name_taken) write_file(s.copy, "a new file at the copy's name\n");
      });
      for (const GroupRemovalOutcome& g : remove_groups_extra_copies({&s.group, 1}, c.mode, s.journal))
        lines.insert(lines.end(), g.copies.begin(), g.copies.end());
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].ok);
    const std::string copy = path_text(s.copy);
    const std::string why =
        "kept file " + path_text(s.keep) + ": reading " + path_text(s.keep) + ": " + errno_text(ENOENT);
    const fs::path quarantined =
        s.root / "a" / ".tarvo-quarantine" / (short_hash_hex(s.group.hash) + "__f.bin");
    const fs::path trashed = s.root / "xdg" / "Trash" / "files" / "f.bin";
    std::string want;
    if (c.mode == RemovalMode::Quarantine)
      want = c.name_taken ? copy + ": the kept file changed while the copy was being moved (" + why +
                                "); the copy is at " + path_text(quarantined) +
                                " and could not be put back (" + errno_text(EEXIST) + ")"
                          : copy + ": refusing to move: " + why + "; the copy was put back as it was";
    else
      want = c.name_taken
                 ? copy + " was moved to the Recycle Bin, but " + why +
                       "; the copy is in the Recycle Bin at " + path_text(trashed) +
                       " and could not be put back (" + errno_text(EEXIST) + "): restore it from there"
                 : copy + " was put back from the Recycle Bin and not removed: " + why;
    EXPECT_EQ(lines[0].line, want);
    const fs::path lies = c.mode == RemovalMode::Quarantine ? quarantined : trashed;
    if (c.name_taken) {
      EXPECT_EQ(read_all(lies), kContent);
      EXPECT_EQ(read_all(s.copy), "a new file at the copy's name\n");
    } else {
      EXPECT_EQ(read_all(s.copy), kContent);
      EXPECT_FALSE(fs::exists(lies));
    }
    auto records = records_of(s.journal);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), c.mode == RemovalMode::Quarantine && c.name_taken ? 1u : 0u);
  }
}

// ---- two removals of one group at once ----

struct Pairing {
  const char* name;
  RemovalMode first, second;
  bool linux_only;  // a Recycle Bin removal (the Linux trash), or a hard link by the one-step exchange
};

const Pairing kPairings[] = {
    {"quarantine with quarantine", RemovalMode::Quarantine, RemovalMode::Quarantine, false},
    {"Recycle Bin with Recycle Bin", RemovalMode::Recycle, RemovalMode::Recycle, true},
    {"quarantine with Recycle Bin", RemovalMode::Quarantine, RemovalMode::Recycle, true},
    {"Recycle Bin with quarantine", RemovalMode::Recycle, RemovalMode::Quarantine, true},
    {"hard link with quarantine", RemovalMode::Hardlink, RemovalMode::Quarantine, true},
    {"quarantine with hard link", RemovalMode::Quarantine, RemovalMode::Hardlink, true},
    {"hard link with hard link", RemovalMode::Hardlink, RemovalMode::Hardlink, true},
    {"hard link with Recycle Bin", RemovalMode::Hardlink, RemovalMode::Recycle, true},
    {"Recycle Bin with hard link", RemovalMode::Recycle, RemovalMode::Hardlink, true},
};

// Pairs of equal files a/f{i}.bin and b/f{i}.bin (content "pair {i}"), with the groups of two removals:
// the first keeps a/ and removes b/, the second keeps b/ and removes a/.
struct Pairs {
  explicit Pairs(size_t n) {
    root = fs::canonical(tmp.path());
    env.set("XDG_DATA_HOME", path_text(root / "xdg").c_str());
    env.set("TARVO_DATA_DIR", path_text(root / "data").c_str());
    for (size_t i = 0; i < n; ++i) {
      const fs::path a = root / "a" / ("f" + std::to_string(i) + ".bin");
      const fs::path b = root / "b" / ("f" + std::to_string(i) + ".bin");
      write_file(a, content(i));
      write_file(b, content(i));
      auto digest = hash_file_full(a);
      EXPECT_TRUE(digest);
      first.push_back(RemovalGroup{a, {b}, i, digest.value_or(Digest{})});
      second.push_back(RemovalGroup{b, {a}, i, digest.value_or(Digest{})});
    }
    auto j1 = create_undo_journal_file(root / "j1");
    auto j2 = create_undo_journal_file(root / "j2");
    EXPECT_TRUE(j1 && j2);
    if (j1 && j2) journals = {*j1, *j2};
  }
  static std::string content(size_t i) { return "pair " + std::to_string(i) + "\n"; }
  // Each content still has a/ or b/ standing with it.
  void expect_each_content_in_place() const {
    for (size_t i = 0; i < first.size(); ++i) {
      const fs::path& a = first[i].keep;
      const fs::path& b = second[i].keep;
      const bool a_stands = fs::exists(a) && read_all(a) == content(i);
      const bool b_stands = fs::exists(b) && read_all(b) == content(i);
      EXPECT_TRUE(a_stands || b_stands) << "neither " << a << " nor " << b << " holds its content";
    }
    // A move that stands on record lies where its record says.
    for (const UndoJournal& j : journals) {
      auto records = records_of(j);
      ASSERT_TRUE(records);
      for (const UndoRecord& r : *records)
        if (auto* q = std::get_if<UndoRecord::Quarantine>(&r.change)) {
          EXPECT_TRUE(fs::exists(q->to)) << q->to;
        }
    }
  }

  TempDir tmp;
  EnvGuard env;
  fs::path root;
  std::vector<RemovalGroup> first, second;
  std::vector<UndoJournal> journals;
};

// The second removal runs whole at each name change of the first in turn, before and after it.
TEST(TwoRemovalsTest, TheOtherRemovalAtEachStepLeavesTheContentANameInPlace) {
  for (const Pairing& p : kPairings) {
#ifdef _WIN32
    if (p.linux_only) continue;  // the Linux trash or exchange; quarantine with quarantine runs here
#endif
    SCOPED_TRACE(p.name);
    size_t calls = 0;
    {
      Pairs alone(1);
      calls = run_with_seam(std::nullopt, {}, 0, [&] {
                (void)remove_groups_extra_copies(alone.first, p.first, alone.journals[0]);
              }).calls;
    }
    ASSERT_GT(calls, 0u);
    for (size_t k = 0; k < calls; ++k) {
      for (bool after : {false, true}) {
        SCOPED_TRACE(std::string("the other removal just ") + (after ? "after" : "before") + " name change " +
                     std::to_string(k + 1));
        Pairs pairs(1);
        std::vector<ExtraCopyResult> lines;
        const SeamLog log = run_with_seam(
            SavePoint{k, after}, {}, 0,
            [&] {
              for (const GroupRemovalOutcome& g :
                   remove_groups_extra_copies(pairs.first, p.first, pairs.journals[0]))
                lines.insert(lines.end(), g.copies.begin(), g.copies.end());
            },
            [&] {
              for (const GroupRemovalOutcome& g :
                   remove_groups_extra_copies(pairs.second, p.second, pairs.journals[1]))
                lines.insert(lines.end(), g.copies.begin(), g.copies.end());
            });
        ASSERT_TRUE(log.saved);
        pairs.expect_each_content_in_place();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_FALSE(lines[0].ok && lines[1].ok) << lines[0].line << "\n" << lines[1].line;
      }
    }
  }
}

// The two removals on two threads over many pairs, several rounds for each pairing of modes.
TEST(TwoRemovalsTest, AtOnceOnTwoThreadsEachContentKeepsANameInPlace) {
  constexpr size_t kPairs = 24;
  constexpr int kRounds = 4;
  for (const Pairing& p : kPairings) {
#ifdef _WIN32
    if (p.linux_only) continue;  // the Linux trash or exchange; quarantine with quarantine runs here
#endif
    SCOPED_TRACE(p.name);
    for (int round = 0; round < kRounds; ++round) {
      Pairs pairs(kPairs);
      testing::Gate go;
      std::thread one([&] {
        go.wait();
        (void)remove_groups_extra_copies(pairs.first, p.first, pairs.journals[0]);
      });
      std::thread two([&] {
        go.wait();
        (void)remove_groups_extra_copies(pairs.second, p.second, pairs.journals[1]);
      });
      go.open();
      one.join();
      two.join();
      pairs.expect_each_content_in_place();
    }
  }
}

}  // namespace
}  // namespace tarvo
