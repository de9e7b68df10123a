// The unfinished union of a merge that was stopped while it wrote: on record before it is made, and removed
// by a later run only by that record.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "../support/fs_fixture.hpp"
#include "journal/journal.hpp"
#include "merge/merge.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::write_file;

// A process id no system hands out (past Linux's largest and never a Windows one in use).
const std::string kGonePid = "999999999";

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The journal's text with the moment its records name a merge's unfinished file at put to `moment` (the
// key left out when empty).
std::string named_at(const std::string& text, const std::string& moment) {
  return std::regex_replace(text, std::regex(",\"named\":\"[-0-9:]+\""),
                            moment.empty() ? "" : ",\"named\":\"" + moment + "\"");
}

class StoppedMergeTest : public ::testing::Test {
 protected:
  // The pair of files to merge, in `dir` (journals in ".tarvo" there).
  void pair_in(const fs::path& dir) {
    dir_ = dir;
    write_file(dir_ / "kept.txt", "a\nb\n");
    write_file(dir_ / "other.txt", "a\nb\nc\n");
    result_.files = {FileRec{.path = dir_ / "kept.txt"}, FileRec{.path = dir_ / "other.txt"}};
    finding_ = Finding{.id = 1, .kind = FindingKind::Diverged, .keep = 0, .others = {1}};
  }

  fs::path output() const { return dir_ / "kept.union.txt"; }
  fs::path part() const { return dir_ / "kept.union.txt.tarvo-part"; }

  // Leaves what a merge leaves when it is stopped once its union is written under the unfinished name: that
  // file, and the merge's journal as it stood then. With `gone`, the process that wrote both runs no more.
  // With `placed`, the union has its own name too: placed by a link where no rename refuses a taken name, the
  // merge stopped before the unfinished name was removed.
  UndoJournal leave_stopped_merge(bool gone, bool placed = false) {
    auto journal = create_undo_journal_file(dir_ / ".tarvo");
    EXPECT_TRUE(journal) << journal.error().chain();
    {
      // Neither the union's name nor the removal of the unfinished file is had: the file stays as a stop
      // leaves it.
      platform::FaultGuard no_placing("rename_noreplace", output(), placed ? EINVAL : EIO);
      platform::FaultGuard no_removal("unlink", part(), EIO);
      EXPECT_EQ(write_union_merge(result_, finding_, output(), *journal).has_value(), placed);
    }
    EXPECT_EQ(read_all(part()), "a\nb\nc\n");
    if (gone) {
      const std::string own = "\"pid\":\"" + std::to_string(platform::process_id()) + "\"";
      write_file(journal->path, replaced_all(read_all(journal->path), own, "\"pid\":\"" + kGonePid + "\""));
    }
    return *journal;
  }

  // Leaves what a merge leaves when it is stopped between making its unfinished file and recording which
  // file it made: the file, empty, and the record of its name alone (here the record of the file cannot be
  // written, nor the file removed again).
  UndoJournal leave_unrecorded_merge(bool gone) {
    auto journal = create_undo_journal_file(dir_ / ".tarvo");
    EXPECT_TRUE(journal) << journal.error().chain();
    {
      platform::FaultGuard full("write", journal->path, ENOSPC);
      platform::FaultGuard first_passes("write", journal->path, 0, 1);
      platform::FaultGuard no_removal("unlink", part(), EIO);
      EXPECT_FALSE(write_union_merge(result_, finding_, output(), *journal));
    }
    EXPECT_EQ(read_all(part()), "");
    if (gone) {
      const std::string own = "\"pid\":\"" + std::to_string(platform::process_id()) + "\"";
      write_file(journal->path, replaced_all(read_all(journal->path), own, "\"pid\":\"" + kGonePid + "\""));
    }
    return *journal;
  }

  // The time, by the process clock, `hours` after the file at `path` was last written.
  platform::SystemTime after_written(const fs::path& path, int hours) const {
    auto st = platform::stat_path(path, false);
    EXPECT_TRUE(st);
    return platform::SystemTime{} + std::chrono::seconds(st->mtime_sec) + std::chrono::hours(hours);
  }

  testing::TempDir tmp_;
  fs::path dir_;
  ScanResult result_;
  Finding finding_;
};

std::string removed_note(const fs::path& first) {
  return "removed 1 unfinished union file(s) (*.tarvo-part) that an interrupted merge had left, each named "
         "in "
         "that merge's undo journal; the first was " +
         path_text(first);
}

std::string waiting_note(const fs::path& first) {
  return "left 1 unfinished union file(s) (*.tarvo-part) of an interrupted merge where they are, each named "
         "in "
         "that merge's undo journal: something wrote them less than a day ago, so that merge may still be "
         "running; a later merge or removal removes them once a day has passed; the first is " +
         path_text(first);
}

std::string union_name_note(const fs::path& first) {
  return "removed 1 second name(s) (*.tarvo-part) of union files that an interrupted merge had already "
         "placed "
         "under their own names, each named in that merge's undo journal (each union keeps its own name); "
         "the "
         "first was " +
         path_text(first);
}

// The next run removes the unfinished file a stopped merge recorded making, once that merge is gone and
// nothing wrote the file for a day, and says so; its records are closed in a journal that is plainly ours.
// A merge stopped before it recorded which file it made leaves an empty file that goes the same way, and
// one that placed its union by a link leaves a second name of the union that goes while the union keeps its
// own. A process that started after the merge's journal was made is not that merge. Every other file stays:
// one of that name form that no record names, one that took the recorded name since, and anything a journal
// that is not plainly ours names; a recorded file that is not plainly the merge's (a second name of its own,
// bytes where none were recorded) is named with why it stays.
TEST_F(StoppedMergeTest, AStoppedMergesUnfinishedUnionGoesByItsRecordAlone) {
  enum class Said : uint8_t { Nothing, Removed, Waiting, UnionName, Stays };
  // The process a stopped merge's records name: gone, still running (this process, which started before
  // the journal was made), or running but started after the journal was made (this process, the journal
  // made long before).
  enum class Maker : uint8_t { Gone, Running, Reused };
  struct Case {
    const char* name;
    Maker maker;
    int hours;  // since the unfinished file was last written
    // Changes what the stop left, given the unfinished file and the stopped merge's journal.
    std::function<void(const fs::path& part, const fs::path& journal)> change;
    Said said;
    // Done to the stopped merge's journal right before the unfinished file is removed.
    std::function<void(const fs::path& journal)> as_removed = {};
    bool unrecorded = false;  // stopped before it recorded which file it made
    bool placed = false;      // stopped once its union had its own name too
    // The line that names a file that stays, given that file.
    std::function<std::string(const fs::path& part)> stays = {};
  };
  auto nothing = [](const fs::path&, const fs::path&) {};
  const fs::path aside = tmp_.path() / "aside";
  const Case cases[] = {
      {"a day after its merge stopped", Maker::Gone, 25, nothing, Said::Removed},
      {"an hour after its merge stopped", Maker::Gone, 1, nothing, Said::Waiting},
      {"its merge still running", Maker::Running, 25, nothing, Said::Nothing},
      {"its process id now another process's, started after the journal", Maker::Reused, 25, nothing,
       Said::Removed},
      {"another file took its name since", Maker::Gone, 25,
       [](const fs::path& part, const fs::path&) {
         write_file(part.parent_path() / "new", "the user's own\n");
         fs::rename(part.parent_path() / "new", part);
       },
       Said::Nothing},
      {"the file has a second name",
       Maker::Gone,
       25,
       [](const fs::path& part, const fs::path&) {
         fs::create_hard_link(part, part.parent_path() / "kept.union.saved");
       },
       Said::Stays,
       {},
       false,
       false,
       [](const fs::path& part) {
         return path_text(part) +
                ": an interrupted merge left this unfinished union file, named in its undo journal; it "
                "stays, "
                "as it has another name now as well. Fix: delete " +
                path_text(part) + " yourself once you no longer need it (the file keeps its other name)";
       }},
      {"its journal has a line that is no record", Maker::Gone, 25,
       [](const fs::path&, const fs::path& journal) {
         write_file(journal, read_all(journal) + "{\"op\":\"quaran\n");
       },
       Said::Removed},
      {"its journal's last line cut short by a kill", Maker::Gone, 25,
       [](const fs::path&, const fs::path& journal) {
         write_file(journal, read_all(journal) + "{\"op\":\"write\",\"pa");
       },
       Said::Removed},
      {"its journal has a second name", Maker::Gone, 25,
       [&](const fs::path&, const fs::path& journal) {
         fs::create_directories(aside);
         fs::create_hard_link(journal, aside / journal.filename());
       },
       Said::Nothing},
      {"its journal is given a second name as the file goes", Maker::Gone, 25, nothing, Said::Removed,
       [&](const fs::path& journal) {
         fs::create_directories(aside);
         fs::create_hard_link(journal, aside / "given.jsonl");
       }},
      {"stopped before it recorded the file, a day on", Maker::Gone, 25, nothing, Said::Removed, {}, true},
      {"stopped before it recorded the file, an hour on", Maker::Gone, 1, nothing, Said::Waiting, {}, true},
      {"stopped before it recorded the file, its merge still running",
       Maker::Running,
       25,
       nothing,
       Said::Nothing,
       {},
       true},
      // Named long after the file there was made: the file held the name before, and is not the merge's.
      {"stopped before it recorded the file, which held the name before",
       Maker::Gone,
       25,
       [](const fs::path&, const fs::path& journal) {
         write_file(journal, named_at(read_all(journal), "4000000000:0"));
       },
       Said::Nothing,
       {},
       true},
      {"stopped before it recorded the file, by a record that says not when it named it",
       Maker::Gone,
       25,
       [](const fs::path&, const fs::path& journal) { write_file(journal, named_at(read_all(journal), "")); },
       Said::Stays,
       {},
       true,
       false,
       [](const fs::path& part) {
         return path_text(part) +
                ": an interrupted merge named this unfinished union file in its undo journal but did not "
                "record which file it made, and its record does not say when it named the file, so the empty "
                "file there may be a file of yours; it stays. Fix: delete " +
                path_text(part) + " yourself if it is not yours";
       }},
      {"stopped before it recorded the file, which holds bytes now",
       Maker::Gone,
       25,
       [](const fs::path& part, const fs::path&) { write_file(part, "the user's own\n"); },
       Said::Stays,
       {},
       true,
       false,
       [](const fs::path& part) {
         return path_text(part) +
                ": an interrupted merge named this unfinished union file in its undo journal but did not "
                "record which file it made, and the file there is not empty, so it may be a file of yours; "
                "it stays. Fix: delete " +
                path_text(part) + " yourself if it is not yours";
       }},
      {"a second name of its placed union, a day on",
       Maker::Gone,
       25,
       nothing,
       Said::UnionName,
       {},
       false,
       true},
      {"a second name of its placed union, an hour on",
       Maker::Gone,
       1,
       nothing,
       Said::Waiting,
       {},
       false,
       true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    pair_in(tmp_.path() / std::to_string(i));
    // Files of that name form that no record names, long unwritten.
    const fs::path users[] = {dir_ / "kept.union.txt.2.tarvo-part", dir_ / "notes.txt.tarvo-part"};
    for (const fs::path& u : users) {
      write_file(u, "the user's\n");
      ASSERT_TRUE(testing::set_mtime(u, 1000000000, 0));
    }
    const bool gone = c.maker == Maker::Gone;
    UndoJournal stopped = c.unrecorded ? leave_unrecorded_merge(gone) : leave_stopped_merge(gone, c.placed);
    if (c.maker == Maker::Reused) {
      // Made long before this process started: its process id is another one's now.
      const fs::path old = stopped.path.parent_path() / "undo-1000000000.jsonl";
      fs::rename(stopped.path, old);
      stopped.path = old;
    }
    c.change(part(), stopped.path);
    const std::string journal_then = read_all(stopped.path);
    const std::string part_then = read_all(part());
    const std::string union_then = c.placed ? read_all(output()) : std::string();

    platform::FakeClock clock(after_written(part(), c.hours));
    platform::ClockOverride use_clock(clock);
    auto next = create_undo_journal_file(dir_ / ".tarvo");
    ASSERT_TRUE(next) << next.error().chain();
    StoppedMergeParts cleared;
    {
      std::optional<platform::NameChangeHook> hook;
      if (c.as_removed)
        hook.emplace([&](const platform::NameChange& change) {
          if (!change.after && change.op == "unlink" && change.from == part()) c.as_removed(stopped.path);
        });
      cleared = clear_stopped_merge_parts(*next);
    }
    if (c.as_removed) {
      ASSERT_TRUE(fs::exists(aside / "given.jsonl")) << "the journal was given no second name";
    }

    const bool removed = c.said == Said::Removed || c.said == Said::UnionName;
    EXPECT_EQ(fs::exists(part()), !removed);
    if (!removed) {
      EXPECT_EQ(read_all(part()), part_then);
    }
    if (c.placed) {
      EXPECT_EQ(read_all(output()), union_then) << "the union keeps its name";
    }
    for (const fs::path& u : users) EXPECT_EQ(read_all(u), "the user's\n") << u;
    std::vector<std::string> notes;
    if (c.said == Said::Removed) notes.push_back(removed_note(part()));
    if (c.said == Said::UnionName) notes.push_back(union_name_note(part()));
    if (c.said == Said::Waiting) notes.push_back(waiting_note(part()));
    if (c.said == Said::Stays) notes.push_back(c.stays(part()));
    EXPECT_EQ(cleared.notes, notes);

    // Once the file is gone its records are closed, where the journal is plainly ours; any other journal is
    // left as it was.
    auto standing = read_undo_journal(stopped.path);
    ASSERT_TRUE(standing) << standing.error().chain();
    size_t part_records = 0;
    for (const UndoRecord& record : *standing)
      part_records += std::get<UndoRecord::Write>(record.change).path == part();
    if (removed && journal_text_as_written(journal_then) && !c.as_removed) {
      EXPECT_EQ(part_records, 0u);
    } else {
      EXPECT_EQ(read_all(stopped.path), journal_then);
    }
    if (removed) {
      EXPECT_TRUE(clear_stopped_merge_parts(*next).notes.empty()) << "said once";
    }
  }
}

// Two clean-ups at once (two windows started in one folder): the one that finds the file already gone when
// it removes it says nothing of it, neither a removal nor a failure.
TEST_F(StoppedMergeTest, AFileAnotherCleanUpTookFirstIsNotSaidToStay) {
  pair_in(tmp_.path() / "both");
  UndoJournal stopped = leave_stopped_merge(/*gone=*/true);
  platform::FakeClock clock(after_written(part(), 25));
  platform::ClockOverride use_clock(clock);
  auto next = create_undo_journal_file(dir_ / ".tarvo");
  ASSERT_TRUE(next) << next.error().chain();
  StoppedMergeParts cleared;
  {
    platform::NameChangeHook other_first([&](const platform::NameChange& change) {
      if (!change.after && change.op == "unlink" && change.from == part()) fs::remove(part());
    });
    cleared = clear_stopped_merge_parts(*next);
  }
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(cleared.notes.empty()) << ::testing::PrintToString(cleared.notes);
  EXPECT_TRUE(read_undo_journal(stopped.path)) << "its journal still reads";
}

// A merge that finds the name of its unfinished file taken by a file of the user's takes the name's record
// back before it tries the next name. Where that record cannot be written, the merge fails and says so,
// and its journal is left as a merge killed at that very moment leaves it: the name on record, no file of
// the merge's. A later run, a day on, leaves the user's file where it is and says nothing of it: it was made
// before the merge named it.
TEST_F(StoppedMergeTest, AFileThatHeldThePartNameIsNeverTakenForTheMerges) {
  pair_in(tmp_.path() / "held");
  write_file(part(), "");
  auto journal = create_undo_journal_file(dir_ / ".tarvo");
  ASSERT_TRUE(journal) << journal.error().chain();
  {
    // The name goes on record; its cancel does not; anything after would.
    platform::FaultGuard full("write", journal->path, ENOSPC, 1);
    platform::FaultGuard first_passes("write", journal->path, 0, 1);
    const auto merged = write_union_merge(result_, finding_, output(), *journal);
    ASSERT_FALSE(merged) << "the merge reported success";
    EXPECT_EQ(
        merged.error().chain(),
        "writing " + path_text(output()) + ": the name " + path_text(part()) +
            " for its unfinished file is taken by another file, which stays, and the record of that name "
            "in the undo journal " +
            path_text(journal->path) +
            " could not be taken back (No space left on device); nothing was written. Fix: free up space "
            "or make that folder writable, then merge again");
  }
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_FALSE(fs::exists(dir_ / "kept.union.txt.2.tarvo-part"));
  auto standing = read_undo_journal(journal->path);
  ASSERT_TRUE(standing) << standing.error().chain();
  ASSERT_EQ(standing->size(), 1u) << read_all(journal->path);
  const auto& named = std::get<UndoRecord::Write>(standing->front().change);
  EXPECT_EQ(named.path, part());
  EXPECT_FALSE(named.file);
  EXPECT_TRUE(named.named);

  const std::string own = "\"pid\":\"" + std::to_string(platform::process_id()) + "\"";
  write_file(journal->path, replaced_all(read_all(journal->path), own, "\"pid\":\"" + kGonePid + "\""));
  platform::FakeClock clock(after_written(part(), 25));
  platform::ClockOverride use_clock(clock);
  auto next = create_undo_journal_file(dir_ / ".tarvo");
  ASSERT_TRUE(next) << next.error().chain();
  const StoppedMergeParts cleared = clear_stopped_merge_parts(*next);
  EXPECT_TRUE(fs::exists(part())) << "the user's file was removed";
  EXPECT_TRUE(cleared.notes.empty()) << ::testing::PrintToString(cleared.notes);
}

// Where when the file at a recorded name was made cannot be read, it stays and the line says why.
TEST_F(StoppedMergeTest, AFileWhoseMakingCannotBeReadStays) {
  pair_in(tmp_.path() / "unread");
  leave_unrecorded_merge(/*gone=*/true);
  platform::FakeClock clock(after_written(part(), 25));
  platform::ClockOverride use_clock(clock);
  auto next = create_undo_journal_file(dir_ / ".tarvo");
  ASSERT_TRUE(next) << next.error().chain();
  platform::FaultGuard unread("made_time", part(), EIO);
  const StoppedMergeParts cleared = clear_stopped_merge_parts(*next);
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_EQ(
      cleared.notes,
      std::vector<std::string>{
          path_text(part()) +
          ": an interrupted merge named this unfinished union file in its undo journal but did not record "
          "which file it made, and when the file there was made could not be read (Input/output error), "
          "so the empty file there may be a file of yours; it stays. Fix: make " +
          path_text(dir_) + " readable for this user and run a merge or removal again, or delete " +
          path_text(part()) + " yourself if it is not yours"});
}

// Within the day its file waits, a rescan offers a stopped merge's unfinished union like any file. A merge
// never reads it, kept or other copy, by whatever name it is reached (a second name, its folder's name in
// other letter case where the file system folds case, a linked folder): it says which file it is and why,
// and writes nothing. A file that took the recorded name since is the user's and merges as any other, and so
// does a union its merge placed, by its own name.
TEST_F(StoppedMergeTest, AStoppedMergesUnfinishedUnionIsNeverAMergesInput) {
  // How the rescan reached the unfinished file.
  enum class Reach : uint8_t { ItsName, SecondName, OtherCase, LinkedFolder, PlacedUnion };
  struct Case {
    const char* name;
    bool unrecorded;  // stopped before it recorded which file it made
    bool as_kept;     // the unfinished file is the kept one, else the other copy
    bool taken;       // another file took the recorded name since
    Reach reach = Reach::ItsName;
  };
  const Case cases[] = {
      {"as the kept file", false, true, false},
      {"as the other copy", false, false, false},
      {"its file not yet recorded", true, true, false},
      {"another file took its name since", false, true, true},
      {"by a second name", false, true, false, Reach::SecondName},
      {"by a second name, its file not yet recorded", true, false, false, Reach::SecondName},
      {"by its folder's name in other letter case", false, true, false, Reach::OtherCase},
#ifndef _WIN32  // MinGW cannot make a symbolic link, and Wine has none to make
      {"through a linked folder", false, false, false, Reach::LinkedFolder},
#endif
      {"the union its merge placed, by its own name", false, true, false, Reach::PlacedUnion},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    pair_in(tmp_.path() / path_from_utf8("m" + std::to_string(i)));
    const bool placed = c.reach == Reach::PlacedUnion;
    const UndoJournal stopped =
        c.unrecorded ? leave_unrecorded_merge(true) : leave_stopped_merge(true, placed);
    if (c.unrecorded) write_file(part(), "a\nb\nc\n");  // as a power loss may leave it
    if (c.taken) {
      write_file(dir_ / "new", "a\nb\nc\nd\n");
      fs::rename(dir_ / "new", part());
    }
    const std::string part_then = read_all(part());

    // The path the rescan listed the unfinished file (or the placed union) under.
    fs::path input = part();
    const fs::path upper = dir_.parent_path() / path_from_utf8("M" + std::to_string(i));
    switch (c.reach) {
      case Reach::ItsName:
        break;
      case Reach::SecondName:
        input = dir_ / "same.txt";
        fs::create_hard_link(part(), input);
        break;
      case Reach::OtherCase:
        if (!fs::exists(upper / part().filename())) continue;  // this file system tells the two apart
        input = upper / part().filename();
        break;
      case Reach::LinkedFolder: {
        const fs::path via = dir_.parent_path() / path_from_utf8("via" + std::to_string(i));
        fs::create_directory_symlink(dir_, via);
        input = via / part().filename();
        break;
      }
      case Reach::PlacedUnion:
        input = output();
        break;
    }

    // The rescan's finding: that file and a file of the user's beside it.
    write_file(dir_ / "mine.txt", "a\nb\n");
    ScanResult rescan;
    rescan.files = {FileRec{.path = c.as_kept ? input : dir_ / "mine.txt"},
                    FileRec{.path = c.as_kept ? dir_ / "mine.txt" : input}};
    const fs::path out = dir_ / (c.as_kept ? "kept.union.union.txt" : "mine.union.txt");
    auto next = create_undo_journal_file(dir_ / ".tarvo");
    ASSERT_TRUE(next) << next.error().chain();
    const auto merged = write_union_merge(rescan, finding_, out, *next);
    EXPECT_EQ(read_all(part()), part_then);
    if (c.taken || placed) {
      ASSERT_TRUE(merged) << merged.error().chain();
      EXPECT_TRUE(fs::exists(out));
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(
        merged.error().chain(),
        path_text(input) +
            " is the unfinished union file of a merge that was stopped or still runs, named in the undo "
            "journal " +
            path_text(stopped.path) +
            ", not a file to merge; nothing was written. Fix: merge the files it was being made from "
            "instead; a later merge or removal removes it by that record once its merge is gone");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(path_from_utf8(path_text(out) + ".tarvo-part")));
    EXPECT_EQ(read_all(next->path), "") << "nothing recorded";
  }
}

}  // namespace
}  // namespace tarvo
