// What a copy does with files named like its own temporary files in the folders it writes to: it removes
// one only where the undo journal of the copy that made it names that very file, and names every other one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "../reclaim/test_files.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "custody/leftovers.hpp"
#include "journal/journal.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

constexpr uint32_t kGonePid = 999999999;
// A user's file with the name form of the copy's temporary files, of a process that is not running.
const std::string kUsersName = ".tarvo-copy-999999997-1600000000000000000-0.tmp";

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Leaves in `b`/sub what a copy of `a`/sub/big.txt into `b` leaves when it is killed just before it gives
// its verified temporary file the final name: that file (the very file it made, under its name) and its
// journal as it stood then, the process gone since. Gives the temporary file's path.
fs::path leave_killed_copy(const fs::path& a, const fs::path& b, const fs::path& aside) {
  write_file(a / "sub" / "big.txt", "the file a killed copy was writing");
  const std::string own = std::to_string(platform::process_id());
  fs::path journal, temp;
  std::string journal_then;
  {
    CopyHooksGuard hooks(CopyHooks{.before_adopt = [&](size_t) {
      for (const auto& e : fs::directory_iterator(b / ".tarvo"))
        if (e.path().filename().string().starts_with("undo-")) journal = e.path();
      journal_then = read_all(journal);
      for (const auto& e : fs::directory_iterator(b / "sub"))
        if (e.path().filename().string().starts_with(".tarvo-copy-" + own + "-")) temp = e.path();
      fs::create_hard_link(temp, aside);
    }});
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"sub/big.txt", a / "sub/big.txt", b / "sub/big.txt", 34, FileSide::Right});
    ScanProgress progress;
    auto r = run_verified_copy(plan, std::nullopt, progress);
    EXPECT_TRUE(r && r->copied.size() == 1);
  }
  EXPECT_FALSE(temp.empty());
  fs::remove(b / "sub" / "big.txt");  // the killed copy never adopted it
  // The process that made the file is gone: its id, in the records and in the file's name, is one that runs
  // no more.
  const std::string gone = std::to_string(kGonePid);
  write_file(journal,
             replaced_all(replaced_all(journal_then, "\"pid\":\"" + own + "\"", "\"pid\":\"" + gone + "\""),
                          ".tarvo-copy-" + own + "-", ".tarvo-copy-" + gone + "-"));
  const fs::path left = b / "sub" / replaced_all(temp.filename().string(), "-" + own + "-", "-" + gone + "-");
  fs::rename(aside, left);
  return left;
}

std::string removed_note(const fs::path& first) {
  return "removed 1 temporary file(s) (.tarvo-copy-*.tmp) that an interrupted copy had left in the "
         "destination folders, each named in that copy's undo journal; the first was " +
         path_text(first);
}

std::string kept_note(const fs::path& first) {
  return "left 1 file(s) named like Tarvo's own temporary copies (.tarvo-copy-\xE2\x80\xA6.tmp) in the "
         "destination folders as they are, the first " +
         path_text(first) +
         ": no undo journal shows that a copy made them, or they have another name or owner since, so they "
         "may be yours. Fix: rename them to include them in a comparison, or delete them yourself if they "
         "are "
         "leftovers.";
}

// Every case copies sub/from-a.txt (only in A) and, both ways, sub/from-b.txt (only in B), so each side's
// "sub" receives a file where the direction says so; a file of the temporary name form lies in one of them,
// unwritten for as long as the case says by the clock of the copy. Only the file a killed copy made and
// recorded, still that very file and quiet for a day, goes; the comparison names every one of them (the
// recorded ones as a copy's own), and the copy names each it leaves in a folder it writes to, as a file it
// did not copy when it is a source, else as left in place, a recorded one as left until a day has passed.
TEST(CopyTemporaryLeftoversTest, OnlyWhatAKilledCopyRecordedIsRemovedAndTheRestIsNamed) {
  enum class Named { Failure, KeptNote, Removed, LeftForADay };
  struct Case {
    const char* name;
    CopyDirection direction;
    bool in_a;        // the file lies in A's "sub", else in B's
    bool killed;      // the temporary file of a killed copy, with its records (else a user's file)
    bool restored;    // that file was replaced by a copy of itself since (a backup put back)
    int quiet_hours;  // how long the copy's clock is past the file's last write
    Named named;
  };
  const Case cases[] = {
      {"both ways, a user's file in A", CopyDirection::Both, true, false, false, 48, Named::Failure},
      {"both ways, a user's file in B", CopyDirection::Both, false, false, false, 48, Named::Failure},
      {"one way, a user's file in the destination", CopyDirection::ToRight, false, false, false, 48,
       Named::KeptNote},
      {"one way, a user's file in the source", CopyDirection::ToRight, true, false, false, 48,
       Named::Failure},
      {"a killed copy's recorded temporary file", CopyDirection::ToRight, false, true, false, 48,
       Named::Removed},
      {"a killed copy's file, written an hour ago", CopyDirection::ToRight, false, true, false, 1,
       Named::LeftForADay},
      {"a killed copy's file, put back from a backup", CopyDirection::ToRight, false, true, true, 48,
       Named::KeptNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    write_file(a / "sub" / "from-a.txt", "only in A");
    write_file(b / "sub" / "from-b.txt", "only in B");
    fs::path file = (c.in_a ? a : b) / "sub" / kUsersName;
    std::string content = "the user's own file";
    if (c.killed) {
      file = leave_killed_copy(a, b, root / "aside");
      content = read_all(file);
      if (c.restored) {
        write_file(root / "backup", content);
        fs::rename(root / "backup", file);
      }
    } else {
      write_file(file, content);
    }
    auto written = platform::stat_path(file, false);
    ASSERT_TRUE(written);

    EnvGuard env("TARVO_DATA_DIR", (root / "data").string().c_str());  // the compare's hash cache
    platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(written->mtime_sec) +
                              std::chrono::hours(c.quiet_hours));
    platform::ClockOverride use_clock(clock);
    ScanProgress listing;
    auto report = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(report) << report.error().chain();
    // The file the killed copy recorded, still that file, is the copy's own; any other is left out for its
    // name alone.
    const bool recorded = c.killed && !c.restored;
    const auto& skipped = c.in_a ? report->left_name_skipped : report->right_name_skipped;
    const auto& own = c.in_a ? report->left_stopped_temps : report->right_stopped_temps;
    ASSERT_EQ((recorded ? own : skipped).size(), 1u);
    EXPECT_EQ((recorded ? own : skipped)[0].path, file);
    EXPECT_TRUE((recorded ? skipped : own).empty());

    ScanProgress progress;
    auto r = run_verified_copy(build_copy_plan(*report, c.direction), std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(read_all(b / "sub" / "from-a.txt"), "only in A");
    if (c.direction == CopyDirection::Both) {
      EXPECT_EQ(read_all(a / "sub" / "from-b.txt"), "only in B");
    }

    EXPECT_EQ(platform::entry_exists(file), c.named != Named::Removed);
    if (c.named != Named::Removed) {
      EXPECT_EQ(read_all(file), content);
      EXPECT_TRUE(r->temps_removed.empty());
    } else {
      EXPECT_EQ(r->temps_removed, std::vector<fs::path>{file});
    }
    std::vector<std::string> failures;
    for (const CopyFailure& f : r->failures) {
      EXPECT_TRUE(f.name_skipped) << f.message;
      failures.push_back(f.message);
    }
    EXPECT_EQ(failures.size(), c.named == Named::Failure ? 1u : 0u);
    if (c.named == Named::Failure) {
      EXPECT_TRUE(failures[0].starts_with(path_text(file) + " was not copied"));
    }
    std::vector<std::string> expected_notes;
    if (c.named == Named::Removed) expected_notes.push_back(removed_note(file));
    if (c.named == Named::KeptNote) expected_notes.push_back(kept_note(file));
    if (c.named == Named::LeftForADay)
      expected_notes.push_back(
          "left 1 temporary file(s) (.tarvo-copy-*.tmp) of an interrupted copy where they are, each named in "
          "that copy's undo journal: something wrote them less than a day ago, so that copy may still be "
          "running; a later copy into the same folder removes them once a day has passed; the first is " +
          path_text(file));
    EXPECT_EQ(r->notes, expected_notes);
  }
}

// A run that adopted nothing keeps no journal that holds only its temporary files' records, once those
// files are gone; while one is still there (its removal failed), the journal stays, as the record by which
// a later copy may remove it.
TEST(CopyTemporaryLeftoversTest, AJournalOfTemporaryFilesAloneStaysOnlyWhileOneIsThere) {
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::nanoseconds(1700000000123456789));
  platform::ClockOverride use_clock(clock);
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "the temporary file could not be removed" : "the temporary file went");
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    write_file(a / "grows.txt", "abc");
    fs::create_directories(b);
    const fs::path temp =
        b / (".tarvo-copy-" + std::to_string(platform::process_id()) + "-1700000000123456789-0.tmp");
    std::optional<platform::FaultGuard> no_removal;
    if (stuck) no_removal.emplace("unlink", temp, EACCES);
    // The source grows while it is copied: the file fails after its temporary file was made.
    bool grown = false;
    CopyHooksGuard hooks(CopyHooks{.between_reads = [&](size_t) {
      if (!std::exchange(grown, true))
        std::ofstream(a / "grows.txt", std::ios::binary | std::ios::app) << "more";
    }});
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"grows.txt", a / "grows.txt", b / "grows.txt", 3, FileSide::Right});
    ScanProgress progress;
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->copied.empty());
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_NE(r->failures[0].message.find("changed size while it was being copied"), std::string::npos);
    EXPECT_EQ(platform::entry_exists(temp), stuck);
    size_t journals = 0;
    for (const auto& e : fs::directory_iterator(b / ".tarvo"))
      journals += e.path().filename().string().starts_with("undo-");
    EXPECT_EQ(journals, stuck ? 1u : 0u);
    EXPECT_EQ(r->journal.has_value(), stuck);
    if (!stuck) continue;
    auto records = read_undo_journal(*r->journal);
    ASSERT_TRUE(records) << records.error().chain();
    ASSERT_EQ(records->size(), 2u);
    const auto& made = std::get<UndoRecord::Write>(records->back().change);
    EXPECT_EQ(made.path, temp);
    EXPECT_EQ(made.hash, "temporary");
    ASSERT_TRUE(made.file);
    auto st = platform::stat_path(temp, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(made.file->device, st->device);
    EXPECT_EQ(made.file->inode, st->inode);
  }
}

// The mirror copies through the same verified copy: in its target, the temporary file a killed copy recorded
// goes and the user's file of that name form stays; both are named, and the target is not called exact
// while the user's file is there, left out of every comparison.
TEST(CopyTemporaryLeftoversTest, TheMirrorRemovesOnlyTheRecordedLeftoverInItsTarget) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  const fs::path a = root / "a", b = root / "b";
  EnvGuard env;
  env.set("TARVO_DATA_DIR", (root / "data").string());  // the compare's hash cache
  env.set("XDG_DATA_HOME", (root / "xdg").string());    // the mirror's Recycle Bin, if it used one
  const fs::path leftover = leave_killed_copy(a, b, root / "aside");
  const fs::path users = b / "sub" / kUsersName;
  write_file(users, "the user's own file");
  auto written = platform::stat_path(users, false);
  ASSERT_TRUE(written);
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(written->mtime_sec) +
                            std::chrono::hours(48));
  platform::ClockOverride use_clock(clock);
  ScanProgress listing;
  auto report = compare_folders(CompareRequest{a, b, false}, listing);
  ASSERT_TRUE(report) << report.error().chain();
  ScanProgress progress;
  auto m = mirror_folders(build_mirror_plan(*report, 0, false), false, progress);
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->copied, 1u);
  EXPECT_FALSE(platform::entry_exists(leftover));
  EXPECT_EQ(read_all(users), "the user's own file");
  EXPECT_EQ(m->notes, (std::vector<std::string>{removed_note(leftover), kept_note(users)}));
  EXPECT_EQ(m->name_skipped, std::vector<fs::path>{users});
  EXPECT_FALSE(m->exact);
}

// The records the journal keeps for `journal`'s temporary files, as a later run reads them.
std::vector<UndoRecord::Write> standing_temp_records(const fs::path& journal) {
  std::vector<UndoRecord::Write> out;
  auto records = read_undo_journal(journal);
  EXPECT_TRUE(records) << records.error().chain();
  if (!records) return out;
  for (const UndoRecord& r : *records)
    if (const auto* w = std::get_if<UndoRecord::Write>(&r.change); w && w->hash == "temporary")
      out.push_back(*w);
  return out;
}

// Once a file's steps end, its temporary file's records are taken back whether it was adopted or removed
// for a failure or a cancel: only a killed run leaves records by which a later copy removes a file.
TEST(CopyTemporaryLeftoversTest, NoTemporaryRecordStandsOnceTheFilesStepsEnd) {
  enum class End { Failed, Cancelled };
  for (End end : {End::Failed, End::Cancelled}) {
    SCOPED_TRACE(end == End::Failed ? "the second file failed" : "the window closed during the second file");
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    write_file(a / "ok.txt", "copied");
    write_file(a / "second.txt", "abc");
    fs::create_directories(b);
    bool acted = false;
    CopyHooksGuard hooks(CopyHooks{.between_reads = [&](size_t index) {
      if (index != 1 || std::exchange(acted, true)) return;
      if (end == End::Failed)
        std::ofstream(a / "second.txt", std::ios::binary | std::ios::app) << "more";
      else
        platform::stop_on_close();
    }});
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"ok.txt", a / "ok.txt", b / "ok.txt", 6, FileSide::Right});
    plan.items.push_back({"second.txt", a / "second.txt", b / "second.txt", 3, FileSide::Right});
    ScanProgress progress;
    auto r = run_verified_copy(plan, std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->copied.size(), 1u);
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].cancelled, end == End::Cancelled);
    for (const auto& e : fs::directory_iterator(b))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarvo-copy-")) << e.path();
    ASSERT_TRUE(r->journal);
    EXPECT_TRUE(standing_temp_records(*r->journal).empty()) << read_all(*r->journal);
  }
}

// What a later copy's sweep does with a file at a temporary file's recorded name that is, by device and
// inode, the very file recorded: a backup put back at that name can get the number a file once had. Only
// records that still stand (a killed run's) let it go; once the run took them back, or while the file has
// another name, it stays and is named.
TEST(CopyTemporaryLeftoversTest, OnlyStandingRecordsOfAOneNamedFileLetASweepRemoveIt) {
  const struct Case {
    const char* name;
    bool cancelled;    // the run took its records back once the name was gone
    bool second_name;  // the file has another name too
    bool removed;
  } cases[] = {
      {"a killed run's records", false, false, true},
      {"records taken back by the run", true, false, false},
      {"a killed run's records, the file with a second name", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path sub = root / "sub";
    const fs::path file = sub / ".tarvo-copy-999999999-1600000000000000000-0.tmp";
    write_file(file, "a file at the temporary file's name");
    if (c.second_name) fs::create_hard_link(file, sub / "other name");
    auto st = platform::stat_path(file, false);
    ASSERT_TRUE(st);
    // The records the copy writes for its temporary file: its name before it is made, the file once made,
    // and (once the name is gone) the cancel.
    std::vector<UndoRecord> written{
        UndoRecord{UndoRecord::Write{file, "temporary", kGonePid}},
        UndoRecord{
            UndoRecord::Write{file, "temporary", kGonePid,
                              UndoRecord::MadeFile{st->device, st->inode, st->mtime_sec, st->mtime_nsec}}}};
    if (c.cancelled) written.push_back(UndoRecord{UndoRecord::Cancel{"write", file, {}}});
    std::string journal;
    for (const UndoRecord& record : written) {
      auto line = undo_record_json(record);
      ASSERT_TRUE(line) << line.error().chain();
      journal += *line + "\n";
    }
    write_file(root / ".tarvo" / "undo-1.jsonl", journal);

    platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(st->mtime_sec) +
                              std::chrono::hours(48));
    platform::ClockOverride use_clock(clock);
    auto dir = platform::open_dir_below(root, path_from_utf8("sub"));
    ASSERT_TRUE(dir);
    RecordedTemps records({root}, {sub});
    TempSweep sweep;
    sweep_copy_temps(*dir, sub, records, sweep);
    EXPECT_TRUE(records.notes().empty());
    EXPECT_EQ(platform::entry_exists(file), !c.removed);
    EXPECT_EQ(sweep.removed, c.removed ? std::vector<fs::path>{file} : std::vector<fs::path>{});
    EXPECT_EQ(sweep.kept, c.removed ? std::vector<fs::path>{} : std::vector<fs::path>{file});
  }
}

// A file another program put at the temporary file's name while the copy ran (a new file renamed over it)
// is not the copy's to remove: the copy leaves it, and its own records are taken back, since its file is
// gone.
TEST(CopyTemporaryLeftoversTest, AFileThatTookTheTemporaryNameIsLeftAlone) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  const fs::path a = root / "a", b = root / "b";
  write_file(a / "ok.txt", "copied");
  write_file(a / "late.txt", "ours");
  fs::create_directories(b);
  const std::string own = ".tarvo-copy-" + std::to_string(platform::process_id()) + "-";
  fs::path taken;
  CopyHooksGuard hooks(CopyHooks{.before_adopt = [&](size_t index) {
    if (index != 1) return;
    for (const auto& e : fs::directory_iterator(b))
      if (e.path().filename().string().starts_with(own)) taken = e.path();
    write_file(b / "theirs.saving", "theirs");
    fs::rename(b / "theirs.saving", taken);
  }});
  CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
  plan.items.push_back({"ok.txt", a / "ok.txt", b / "ok.txt", 6, FileSide::Right});
  plan.items.push_back({"late.txt", a / "late.txt", b / "late.txt", 4, FileSide::Right});
  ScanProgress progress;
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->copied.size(), 1u);
  ASSERT_EQ(r->failures.size(), 1u);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(read_all(taken), "theirs");
  EXPECT_FALSE(platform::entry_exists(b / "late.txt"));
  ASSERT_TRUE(r->journal);
  EXPECT_TRUE(standing_temp_records(*r->journal).empty()) << read_all(*r->journal);
}

}  // namespace
}  // namespace tarvo
