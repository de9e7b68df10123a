// The unfinished union of a merge that was stopped while it wrote: on record before it is made, and removed
// by a later run only by that record.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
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
  UndoJournal leave_stopped_merge(bool gone) {
    auto journal = create_undo_journal_file(dir_ / ".tarvo");
    EXPECT_TRUE(journal) << journal.error().chain();
    {
      // Neither the union's name nor the removal of the unfinished file is had: the file stays as a stop
      // leaves it.
      platform::FaultGuard no_placing("rename_noreplace", output(), EIO);
      platform::FaultGuard no_removal("unlink", part(), EIO);
      EXPECT_FALSE(write_union_merge(result_, finding_, output(), *journal));
    }
    EXPECT_EQ(read_all(part()), "a\nb\nc\n");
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

// The next run removes the unfinished file a stopped merge recorded making, once that merge is gone and
// nothing wrote the file for a day, and says so; its records are closed in a journal that is plainly ours.
// Every other file stays: one of that name form that no record names, one that took the recorded name
// since, the recorded file with a second name, and anything a journal that is not plainly ours names.
TEST_F(StoppedMergeTest, AStoppedMergesUnfinishedUnionGoesByItsRecordAlone) {
  enum class Said : uint8_t { Nothing, Removed, Waiting };
  struct Case {
    const char* name;
    bool gone;  // the merge's process runs no more
    int hours;  // since the unfinished file was last written
    // Changes what the stop left, given the unfinished file and the stopped merge's journal.
    std::function<void(const fs::path& part, const fs::path& journal)> change;
    Said said;
    // Done to the stopped merge's journal right before the unfinished file is removed.
    std::function<void(const fs::path& journal)> as_removed = {};
  };
  auto nothing = [](const fs::path&, const fs::path&) {};
  const fs::path aside = tmp_.path() / "aside";
  const Case cases[] = {
      {"a day after its merge stopped", true, 25, nothing, Said::Removed},
      {"an hour after its merge stopped", true, 1, nothing, Said::Waiting},
      {"its merge still running", false, 25, nothing, Said::Nothing},
      {"another file took its name since", true, 25,
       [](const fs::path& part, const fs::path&) {
         write_file(part.parent_path() / "new", "the user's own\n");
         fs::rename(part.parent_path() / "new", part);
       },
       Said::Nothing},
      {"the file has a second name", true, 25,
       [](const fs::path& part, const fs::path&) {
         fs::create_hard_link(part, part.parent_path() / "kept.union.saved");
       },
       Said::Nothing},
      {"its journal has a line that is no record", true, 25,
       [](const fs::path&, const fs::path& journal) {
         write_file(journal, read_all(journal) + "{\"op\":\"quaran\n");
       },
       Said::Removed},
      {"its journal has a second name", true, 25,
       [&](const fs::path&, const fs::path& journal) {
         fs::create_directories(aside);
         fs::create_hard_link(journal, aside / journal.filename());
       },
       Said::Nothing},
      {"its journal is given a second name as the file goes", true, 25, nothing, Said::Removed,
       [&](const fs::path& journal) {
         fs::create_directories(aside);
         fs::create_hard_link(journal, aside / "given.jsonl");
       }},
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
    const UndoJournal stopped = leave_stopped_merge(c.gone);
    c.change(part(), stopped.path);
    const std::string journal_then = read_all(stopped.path);
    const std::string part_then = read_all(part());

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

    const bool removed = c.said == Said::Removed;
    EXPECT_EQ(fs::exists(part()), !removed);
    if (!removed) {
      EXPECT_EQ(read_all(part()), part_then);
    }
    for (const fs::path& u : users) EXPECT_EQ(read_all(u), "the user's\n") << u;
    std::vector<std::string> notes;
    if (c.said == Said::Removed) notes.push_back(removed_note(part()));
    if (c.said == Said::Waiting) notes.push_back(waiting_note(part()));
    EXPECT_EQ(cleared.notes, notes);

    // Once the file is gone its records are closed, where the journal is plainly ours; any other journal is
    // left as it was.
    std::vector<std::string> damaged;
    auto standing = read_undo_journal(stopped.path, &damaged);
    ASSERT_TRUE(standing) << standing.error().chain();
    size_t part_records = 0;
    for (const UndoRecord& record : *standing)
      part_records += std::get<UndoRecord::Write>(record.change).path == part();
    if (removed && damaged.empty() && !c.as_removed) {
      EXPECT_EQ(part_records, 0u);
    } else {
      EXPECT_EQ(read_all(stopped.path), journal_then);
    }
    if (removed) {
      EXPECT_TRUE(clear_stopped_merge_parts(*next).notes.empty()) << "said once";
    }
  }
}

}  // namespace
}  // namespace tarvo
