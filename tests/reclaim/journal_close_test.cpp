// Every removal run ends its journal with the line that says no name of the run stands beside a copy, so a
// later run, which reads the earlier journals of its folder for names that stopped runs left, reads each of
// them no further than that line. A run holds its own journal while it runs; a journal held so is left to
// its run, and one that no run holds any more is closed by the next run once it is read.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kBytes = "the same bytes\n";

struct Tree {
  Tree() {
    root = fs::canonical(tmp.path());
    journals = root / "journals";
  }
  // A kept file and one copy of it in a folder of its own.
  RemovalGroup group(const std::string& folder) const {
    const fs::path keep = root / folder / "keep.txt";
    const fs::path copy = root / folder / "copy.txt";
    write_file(keep, kBytes);
    write_file(copy, kBytes);
    return RemovalGroup{keep, {copy}, 1, hash_file_full(keep).value()};
  }
  UndoJournal journal() const {
    auto j = create_undo_journal_file(journals);
    EXPECT_TRUE(j) << j.error().chain();
    return j.value_or(UndoJournal{});
  }
  TempDir tmp;
  fs::path root, journals;
};

bool ends_closed(const fs::path& journal) {
  const std::string text = read_file(journal);
  const std::string tail = run_names_settled_line() + "\n";
  return text.size() >= tail.size() && text.ends_with(tail);
}

void run(const Tree& tree, const std::string& folder, RemovalMode mode, const UndoJournal& journal) {
  for (const GroupRemovalOutcome& g :
       remove_groups_extra_copies(std::vector<RemovalGroup>{tree.group(folder)}, mode, journal))
    for (const ExtraCopyResult& r : g.copies) EXPECT_TRUE(r.ok) << r.line;
}

TEST(JournalCloseTest, EveryRunThatWroteARecordEndsItsJournalClosed) {
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    Tree tree;
    const UndoJournal journal = tree.journal();
    run(tree, "a", mode, journal);
    EXPECT_TRUE(ends_closed(journal.path));
    // The records stand for the undo all the same.
    auto standing = read_undo_journal(journal.path);
    ASSERT_TRUE(standing) << standing.error().chain();
    EXPECT_EQ(standing->size(), 1u);
  }
  // A refused run writes nothing, not even that line.
  Tree tree;
  RemovalGroup refused = tree.group("a");
  write_file(refused.keep, "the kept file, saved anew\n");
  const UndoJournal journal = tree.journal();
  (void)remove_groups_extra_copies(std::vector<RemovalGroup>{refused}, RemovalMode::Quarantine, journal);
  EXPECT_EQ(read_file(journal.path), "");
}

TEST(JournalCloseTest, AnEarlierJournalIsClosedOnceNoRunHoldsIt) {
  Tree tree;
  // What a quarantine run stopped before its end leaves: a record, and no closing line.
  const UndoJournal stopped = tree.journal();
  run(tree, "a", RemovalMode::Quarantine, stopped);
  const std::string record_only = read_file(stopped.path).substr(0, read_file(stopped.path).find('\n') + 1);
  write_file(stopped.path, record_only);
  ASSERT_FALSE(ends_closed(stopped.path));

  {
    // While another run holds it (a window still running), the next run leaves it alone.
    auto dir = platform::open_dir_below(tree.journals, {});
    ASSERT_TRUE(dir);
    auto held = platform::open_read_at(*dir, stopped.path.filename());
    ASSERT_TRUE(held);
    auto hold = platform::hold_file(*held);
    ASSERT_TRUE(hold);
    ASSERT_TRUE(*hold);
    run(tree, "b", RemovalMode::Quarantine, tree.journal());
    EXPECT_EQ(read_file(stopped.path), record_only);
  }
  // Once let go, the next run reads it once and closes it; its record still stands.
  run(tree, "c", RemovalMode::Quarantine, tree.journal());
  EXPECT_EQ(read_file(stopped.path), record_only + run_names_settled_line() + "\n");
  auto standing = read_undo_journal(stopped.path);
  ASSERT_TRUE(standing) << standing.error().chain();
  EXPECT_EQ(standing->size(), 1u);
  // Every journal of the folder now ends closed.
  for (const std::string& name : list_names(tree.journals))
    EXPECT_TRUE(ends_closed(tree.journals / path_from_utf8(name))) << name;
}

// A file among the journals that is not plainly a journal of this user's runs is read, and never written
// to: a file that holds something else than records, a journal that is also another path's file, another
// user's journal.
TEST(JournalCloseTest, AFileNotPlainlyThisUsersJournalIsNeverWrittenTo) {
  struct Case {
    const char* name;
    bool a_record;       // else it holds another kind of text
    bool another_name;   // the file has another name outside the folder
    bool another_owner;  // it belongs to another user
  };
  const Case cases[] = {
      {"text that is no record", false, false, false},
      {"a journal that is another path's file too", true, true, false},
      {"another user's journal", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    const fs::path file = tree.journals / "undo-1000000000.jsonl";
    const std::string text =
        c.a_record
            ? undo_record_json({UndoRecord::Quarantine{tree.root / "a" / "copy.txt",
                                                       tree.root / "q" / "copy.txt", std::string(16, 'a')}})
                      .value() +
                  "\n"
            : std::string("a note of the user's own, in no form of ours\n");
    write_file(file, text);
    if (c.another_name) fs::create_hard_link(file, tree.root / "elsewhere.jsonl");
    std::unique_ptr<platform::FaultGuard> owner;
    if (c.another_owner) owner = std::make_unique<platform::FaultGuard>("owner", file, EACCES);
    (void)settle_stopped_runs(tree.journal());
    owner.reset();
    EXPECT_EQ(read_file(file), text);
  }
}

// The names a stopped hard-link run left beside a copy: the copy's name empty, its bytes under a name of the
// run, and the run's link of the kept file; its journal holds the record of them, then `tail`.
struct StoppedRelink {
  StoppedRelink(const Tree& tree, const std::string& tail) {
    constexpr uint32_t kGone = 4000000000u;  // a process id no process has
    keep = tree.root / "k" / "keep.txt";
    copy = tree.root / "d" / "copy.txt";
    link = copy.parent_path() / path_from_utf8("copy.txt." + std::to_string(kGone) + "-1.tarvo-tmp");
    aside = copy.parent_path() / path_from_utf8("copy.txt." + std::to_string(kGone) + "-2.tarvo-tmp");
    write_file(keep, kBytes);
    write_file(aside, kBytes);
    fs::create_hard_link(keep, link);
    const UndoRecord record{UndoRecord::Relink{copy, keep, short_hash_hex(hash_file_full(keep).value()),
                                               kGone, path_text(link.filename()), path_text(aside.filename()),
                                               mark_of(keep), mark_of(aside)}};
    journal = tree.journals / "undo-1000000000.jsonl";
    write_file(journal, undo_record_json(record).value() + "\n" + tail);
  }
  static UndoRecord::FileMark mark_of(const fs::path& p) {
    const auto st = platform::stat_path(p, false).value();
    return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
  }
  fs::path keep, copy, link, aside, journal;
};

// A run killed mid-append leaves its last line cut short: that is the one line that is no record a journal
// of ours may have, and the next run settles and closes the journal as any other. The closing line counts
// only as a line of its own: its text glued onto the end of a damaged line closes nothing, and that journal
// is read and settled, never written to.
TEST(JournalCloseTest, ATornLastLineIsClosedAndTheClosingLineCountsOnlyOnALineOfItsOwn) {
  const std::string torn = "{\"op\":\"quarantine\",\"from\":\"/a/b";
  struct Case {
    const char* name;
    std::string tail;  // after the record
    bool read;         // the record is read, and its names settled
    bool closed;       // the journal ends with the closing line
  };
  const Case cases[] = {
      {"a torn last line", torn, true, true},
      {"a torn line that a later run's line follows",
       torn + "\n" + "{\"op\":\"write\",\"path\":\"/a/c\",\"hash\":\"" + std::string(16, 'a') + "\"}\n", true,
       true},
      {"a cut line that ends with a line feed", torn + "\n", true, false},
      // No writer of ours starts a line with anything but a record's first bytes.
      {"blanks at its end", "   ", true, false},
      {"the start of some other program's object", "{\"note\":\"see the", true, false},
      {"a cut record after a blank", " " + torn, true, false},
      {"the closing text glued onto a damaged line", "{\"op\":\"quaran" + run_names_settled_line() + "\n",
       true, false},
      {"the closing line on a line of its own", run_names_settled_line() + "\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    const StoppedRelink left(tree, c.tail);
    const std::string before = read_file(left.journal);
    (void)settle_stopped_runs(tree.journal());
    EXPECT_EQ(fs::exists(left.copy), c.read) << "the copy put back";
    EXPECT_EQ(fs::exists(left.aside), !c.read);
    if (c.read) {
      EXPECT_EQ(read_file(left.copy), kBytes);
    }
    if (c.closed) {
      EXPECT_TRUE(ends_closed(left.journal));
    }
    if (!c.read || !c.closed) {
      EXPECT_EQ(read_file(left.journal), before) << "not written to";
    }
  }
}

#ifndef _WIN32  // the one-step exchange of two names; see tests/windows-not-yet-ported.txt
// The link and the copy traded names in one step, and then the trade could not be taken back: the copy's
// own bytes wait under the run's name. Its record keeps that name, and the journal is not closed over it.
TEST(JournalCloseTest, ACopyLeftUnderTheRunsNameKeepsItsRecordOpen) {
  struct Case {
    const char* name;
    bool kept_saved;  // the kept file is saved anew, else the copy is written to, once the names traded
    std::string left;
  };
  const Case cases[] = {
      {"the kept file saved just after the trade", true, kBytes},
      {"the copy written to just after the trade", false, kBytes + "and a line more\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    const RemovalGroup group = tree.group("a");
    const UndoJournal journal = tree.journal();
    std::unique_ptr<platform::FaultGuard> no_trade_back;
    bool traded = false;
    platform::NameChangeHook hook([&](const platform::NameChange& n) {
      if (traded || !n.after || n.op != "exchange") return;
      traded = true;
      if (c.kept_saved)
        write_file(group.keep, "the kept file, saved anew\n");
      else
        write_file(n.from, c.left);  // the run's name, which holds the copy now
      no_trade_back = std::make_unique<platform::FaultGuard>("exchange", fs::path{}, EIO);
    });
    const std::vector<GroupRemovalOutcome> out =
        remove_groups_extra_copies(std::vector<RemovalGroup>{group}, RemovalMode::Hardlink, journal);
    ASSERT_TRUE(traded);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].copies.size(), 1u);
    EXPECT_FALSE(out[0].copies[0].ok);
    EXPECT_NE(out[0].copies[0].line.find("could not be put back"), std::string::npos)
        << out[0].copies[0].line;

    EXPECT_FALSE(ends_closed(journal.path));
    auto standing = read_undo_journal(journal.path);
    ASSERT_TRUE(standing) << standing.error().chain();
    ASSERT_EQ(standing->size(), 1u);
    const auto& relink = std::get<UndoRecord::Relink>(standing->front().change);
    EXPECT_EQ(relink.pid, platform::process_id());
    EXPECT_EQ(read_file(group.others[0].parent_path() / path_from_utf8(relink.link)), c.left);
  }
}
#endif

TEST(FileHoldTest, OnlyOneOpenOfAFileHoldsItUntilItIsClosed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "journal.jsonl", "");
  auto dir = platform::open_dir_below(root, {});
  ASSERT_TRUE(dir);
  auto first = platform::open_read_at(*dir, "journal.jsonl");
  auto second = platform::open_read_at(*dir, "journal.jsonl");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(platform::hold_file(*first).value_or(false), true);
  EXPECT_EQ(platform::hold_file(*second).value_or(true), false);
  // The hold keeps no one from appending to the file.
  EXPECT_TRUE(platform::append_lines_at(*dir, "journal.jsonl", "a line\n", false));
  EXPECT_EQ(read_file(root / "journal.jsonl"), "a line\n");
  first->close();
  EXPECT_EQ(platform::hold_file(*second).value_or(false), true);
}

// Lines for a file read and judged before go to that very file alone, while it has no other name: whatever
// took its name since, or a second name given to it, gets nothing, and a name gone is not made again.
TEST(FileHoldTest, LinesForAJudgedFileReachOnlyThatFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    int error;  // 0: appended
  };
  const Case cases[] = {
      {"the same file, its only name", [](const fs::path&) {}, 0},
      {"another file under its name",
       [](const fs::path& root) {
         fs::rename(root / "journal.jsonl", root / "moved.jsonl");
         write_file(root / "journal.jsonl", "a record\n");
       },
       ENOENT},
      {"a second name given to it",
       [](const fs::path& root) { fs::create_hard_link(root / "journal.jsonl", root / "outside.jsonl"); },
       EMLINK},
      {"its name gone",
       [](const fs::path& root) { fs::rename(root / "journal.jsonl", root / "moved.jsonl"); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    write_file(root / "journal.jsonl", "a record\n");
    auto dir = platform::open_dir_below(root, {});
    ASSERT_TRUE(dir);
    const platform::FileStat judged = platform::stat_at(*dir, "journal.jsonl").value();
    c.change(root);
    auto appended = platform::append_lines_to_at(*dir, "journal.jsonl", "a line\n", false,
                                                 platform::FileId{judged.device, judged.inode});
    if (c.error == 0) {
      EXPECT_TRUE(appended);
      EXPECT_EQ(read_file(root / "journal.jsonl"), "a record\na line\n");
      continue;
    }
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, c.error);
    for (const std::string& name : list_names(root)) EXPECT_EQ(read_file(root / name), "a record\n") << name;
  }
}

}  // namespace
}  // namespace tarvo
