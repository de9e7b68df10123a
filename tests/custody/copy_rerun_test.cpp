// A verified copy run again after one that was stopped part-way: what the stopped copy left (its temporary
// file, the empty file that reserved a final name) is named for what it is in the comparison and in the
// copy, never taken for the user's file or for a difference, and every file ends in place or is named.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "../reclaim/test_files.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "journal/journal.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

constexpr uint32_t kGonePid = 999999999;

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

fs::path only_journal(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root / ".tarvo"))
    if (e.path().filename().string().starts_with("undo-")) return e.path();
  return {};
}

// Where a stop left the stopped copy's temporary file, under the name of its (gone) process.
struct Stopped {
  fs::path temp;
  fs::path journal;
};

// Runs a copy of `item` into `receiving` and leaves what a kill at the moment `which` fires would leave:
// the journal as it stood then and the temporary file (cut to `temp_size` when given), both under a process
// that is gone, and at the destination what was there then (nothing, or the empty reserving file). With
// `unrecorded_reservation`, the kill came just before the reserving file's identity was recorded.
Stopped stop_copy_at(std::function<void(size_t)> CopyHooks::*which, const CopyPlan& plan,
                     const fs::path& receiving, const fs::path& aside,
                     std::optional<uintmax_t> temp_size = std::nullopt, bool unrecorded_reservation = false) {
  const CopyItem& item = plan.items.back();
  const size_t index = plan.items.size() - 1;
  const std::string own = std::to_string(platform::process_id());
  fs::create_directories(aside);
  Stopped out;
  std::string journal_then;
  bool stopped = false;
  {
    CopyHooks hooks;
    hooks.*which = [&](size_t i) {
      if (i != index || std::exchange(stopped, true)) return;
      out.journal = only_journal(receiving);
      journal_then = read_all(out.journal);
      for (const auto& e : fs::directory_iterator(item.destination.parent_path()))
        if (e.path().filename().string().starts_with(".tarvo-copy-" + own + "-")) out.temp = e.path();
      fs::create_hard_link(out.temp, aside / "temp");
      if (fs::exists(item.destination)) fs::create_hard_link(item.destination, aside / "reserved");
    };
    CopyHooksGuard guard(hooks);
    ScanProgress progress;
    auto r = run_verified_copy(plan, std::nullopt, progress);
    EXPECT_TRUE(r && r->failures.empty()) << (r ? r->failures.front().message : r.error().chain());
  }
  EXPECT_TRUE(stopped);
  fs::remove(item.destination);  // the stopped copy never got so far
  if (fs::exists(aside / "reserved")) fs::rename(aside / "reserved", item.destination);
  if (temp_size) fs::resize_file(aside / "temp", *temp_size);
  if (unrecorded_reservation) {
    // The last line is the record of the reserving file's identity: the kill came before it.
    journal_then.pop_back();
    const size_t last = journal_then.rfind('\n');
    auto record = parse_undo_record(journal_then.substr(last + 1));
    EXPECT_TRUE(record && std::get<UndoRecord::Write>(record->change).hash == "reserved" &&
                std::get<UndoRecord::Write>(record->change).file)
        << journal_then;
    journal_then.resize(last + 1);
  }
  const std::string gone = std::to_string(kGonePid);
  write_file(out.journal,
             replaced_all(replaced_all(journal_then, "\"pid\":\"" + own + "\"", "\"pid\":\"" + gone + "\""),
                          ".tarvo-copy-" + own + "-", ".tarvo-copy-" + gone + "-"));
  out.temp =
      out.temp.parent_path() / replaced_all(out.temp.filename().string(), "-" + own + "-", "-" + gone + "-");
  fs::rename(aside / "temp", out.temp);
  return out;
}

bool mentions(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A copy stopped where the volume offers neither hard links nor a rename that refuses to replace, after it
// made the empty file that reserves "two.txt", then compared and copied again. Stopped before it recorded
// that file's identity, nothing may remove the empty file: the comparison and the copy name it as what it
// may be, never as a changed file, and the copy names the file it did not place. With the identity
// recorded, the rerun removes it by that record and copies the file, so every file is in place.
TEST(CopyRerunTest, AStoppedCopysReservedNameIsNamedOrFreedAndCopied) {
  const struct Case {
    const char* name;
    bool identity_recorded;
    CopyDirection direction;
  } cases[] = {
      {"identity not recorded, one way", false, CopyDirection::ToRight},
      {"identity not recorded, both ways", false, CopyDirection::Both},
      {"identity recorded, one way", true, CopyDirection::ToRight},
      {"identity recorded, both ways", true, CopyDirection::Both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    EnvGuard env("TARVO_DATA_DIR", (root / "data").string().c_str());  // the compare's hash cache
    platform::FaultGuard no_links("link", fs::path(), EOPNOTSUPP);
    platform::FaultGuard no_rename("rename_noreplace", fs::path(), EINVAL);
    write_file(a / "one.txt", "first");
    write_file(a / "two.txt", "second");
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
    plan.items.push_back({"one.txt", a / "one.txt", b / "one.txt", 5, FileSide::Right});
    plan.items.push_back({"two.txt", a / "two.txt", b / "two.txt", 6, FileSide::Right});
    const Stopped stopped =
        stop_copy_at(&CopyHooks::after_reserve, plan, b, root / "aside", std::nullopt, !c.identity_recorded);
    ASSERT_EQ(fs::file_size(b / "two.txt"), 0u);
    ASSERT_TRUE(fs::exists(stopped.temp));

    ScanProgress listing;
    auto report = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_TRUE(report->right_name_skipped.empty());
    ASSERT_EQ(report->right_stopped_temps.size(), 1u);
    EXPECT_EQ(report->right_stopped_temps[0].path, stopped.temp);
    if (!c.identity_recorded) {
      EXPECT_TRUE(report->changed.empty());
      EXPECT_EQ(report->changed_files, 0u);
      ASSERT_EQ(report->possible_reservations.size(), 1u);
      const PossibleReservation& r = report->possible_reservations[0];
      EXPECT_EQ(r.path, b / "two.txt");
      EXPECT_EQ(r.side, FileSide::Right);
      EXPECT_EQ(r.other_path, a / "two.txt");
      EXPECT_TRUE(std::find(report->notes.begin(), report->notes.end(),
                            path_text(b / "two.txt") +
                                " was left out of the comparison: it is an empty file that a stopped copy "
                                "may have made to reserve this name; remove it if it is not yours, then copy "
                                "again.") != report->notes.end());
    }

    ScanProgress progress;
    auto r = run_verified_copy(build_copy_plan(*report, c.direction), std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(read_all(b / "one.txt"), "first");
    EXPECT_FALSE(mentions(r->notes, "may be yours"));
    if (c.identity_recorded) {
      // Every file in place: the empty file went by its record and the file took its name.
      EXPECT_TRUE(r->failures.empty()) << r->failures.front().message;
      EXPECT_EQ(read_all(b / "two.txt"), "second");
      EXPECT_TRUE(mentions(r->notes, "removed 1 empty file(s) that an interrupted copy had made"));
    } else {
      // Never removed, never copied over: the one file not in place is named, with what to do.
      EXPECT_EQ(fs::file_size(b / "two.txt"), 0u);
      ASSERT_EQ(r->failures.size(), 1u);
      const CopyFailure& f = r->failures[0];
      EXPECT_TRUE(f.reserved_name);
      EXPECT_FALSE(f.name_skipped);
      EXPECT_EQ(f.destination, b / "two.txt");
      EXPECT_EQ(f.message, path_text(a / "two.txt") + " was not copied: " + path_text(b / "two.txt") +
                               " is an empty file that a stopped copy may have made to reserve this name; "
                               "remove it if it is not yours, then copy again.");
    }
    // Nothing went to A from B's side: not the empty file, not the temporary one.
    for (const auto& e : fs::directory_iterator(a))
      EXPECT_TRUE(e.path().filename() == "one.txt" || e.path().filename() == "two.txt" ||
                  e.path().filename() == ".tarvo")
          << e.path();
  }
}

// A copy both ways stopped while it wrote a large file's temporary file, then run again with that file
// unwritten for two days or for an hour: the temporary file is the stopped copy's (its record names it), so
// it is never a source, never a failure and never "may be yours"; it goes by its record once aged and is
// named as left for a day while fresh; the large file arrives whole. A file swapped in at its name since
// the comparison is not the recorded file: it stays and is named.
TEST(CopyRerunTest, AStoppedCopysTemporaryIsNamedOnceInACopyBothWays) {
  enum class Then { Removed, LeftForADay, Swapped };
  const struct Case {
    const char* name;
    bool temp_in_a;  // the stopped copy wrote from B into A (else from A into B)
    int quiet_hours;
    Then then;
  } cases[] = {
      {"temporary in B, aged", false, 48, Then::Removed},
      {"temporary in B, fresh", false, 1, Then::LeftForADay},
      {"temporary in A, aged", true, 48, Then::Removed},
      {"temporary in A, fresh", true, 1, Then::LeftForADay},
      {"temporary in B, another file at its name since", false, 48, Then::Swapped},
      {"temporary in B, fresh, another file at its name since", false, 1, Then::Swapped},
  };
  std::string big(3 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    EnvGuard env("TARVO_DATA_DIR", (root / "data").string().c_str());  // the compare's hash cache
    const fs::path from = c.temp_in_a ? b : a, into = c.temp_in_a ? a : b;
    write_file(from / "big.bin", big);
    write_file(into / "small.txt", "only on the receiving side");
    CopyPlan plan{a, b, {}, {}, 0, 0, 0, c.temp_in_a ? CopyDirection::ToLeft : CopyDirection::ToRight};
    plan.items.push_back({"big.bin", from / "big.bin", into / "big.bin", big.size(),
                          c.temp_in_a ? FileSide::Left : FileSide::Right});
    const Stopped stopped = stop_copy_at(&CopyHooks::between_reads, plan, into, root / "aside", 1024 * 1024);
    ASSERT_EQ(fs::file_size(stopped.temp), 1024u * 1024u);
    auto written = platform::stat_path(stopped.temp, false);
    ASSERT_TRUE(written);
    platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(written->mtime_sec) +
                              std::chrono::hours(c.quiet_hours));
    platform::ClockOverride use_clock(clock);

    ScanProgress listing;
    auto report = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_TRUE(report->left_name_skipped.empty());
    EXPECT_TRUE(report->right_name_skipped.empty());
    const auto& temps = c.temp_in_a ? report->left_stopped_temps : report->right_stopped_temps;
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].path, stopped.temp);
    EXPECT_FALSE(mentions(report->notes, "rename them to include them"));
    EXPECT_TRUE(mentions(report->notes, "1 temporary file(s) of an interrupted or running copy"));
    if (c.then == Then::Swapped) {
      write_file(root / "users", "the user's file");
      fs::rename(root / "users", stopped.temp);
    }

    ScanProgress progress;
    auto r = run_verified_copy(build_copy_plan(*report, CopyDirection::Both), std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->failures.empty()) << r->failures.front().message;
    EXPECT_EQ(read_all(into / "big.bin"), big);
    EXPECT_EQ(read_all(from / "small.txt"), "only on the receiving side");
    // Named once, for what it is.
    size_t naming = 0;
    for (const std::string& note : r->notes)
      naming += note.find(path_text(stopped.temp)) != std::string::npos;
    EXPECT_EQ(naming, 1u) << ::testing::PrintToString(r->notes);
    switch (c.then) {
      case Then::Removed:
        EXPECT_FALSE(fs::exists(stopped.temp));
        EXPECT_EQ(r->temps_removed, std::vector<fs::path>{stopped.temp});
        EXPECT_FALSE(mentions(r->notes, "may be yours"));
        break;
      case Then::LeftForADay:
        EXPECT_EQ(fs::file_size(stopped.temp), 1024u * 1024u);
        EXPECT_TRUE(r->temps_removed.empty());
        EXPECT_FALSE(mentions(r->notes, "may be yours"));
        EXPECT_TRUE(mentions(r->notes,
                             "left 1 temporary file(s) (.tarvo-copy-*.tmp) of an interrupted copy where they "
                             "are, each named in that copy's undo journal: something wrote them less than a "
                             "day ago, so that copy may still be running; a later copy into the same folder "
                             "removes them once a day has passed; the first is " +
                                 path_text(stopped.temp)));
        break;
      case Then::Swapped:
        EXPECT_EQ(read_all(stopped.temp), "the user's file");
        EXPECT_TRUE(r->temps_removed.empty());
        EXPECT_TRUE(mentions(r->notes, "may be yours"));
        EXPECT_FALSE(mentions(r->notes, "of an interrupted copy where they are"));
        break;
    }
  }
}

// A run that frees a name a stopped copy reserved (its record names that very empty file) but has no plan
// for the file the other side holds there says that this file still has to be copied.
TEST(CopyRerunTest, AFreedNameWithoutAPlannedFileIsNamedAsStillToCopy) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  const fs::path a = root / "a", b = root / "b";
  write_file(a / "new.txt", "abc");
  write_file(a / "reserved.txt", "the file that never arrived");
  write_file(b / "reserved.txt", "");
  auto st = platform::stat_path(b / "reserved.txt", false);
  ASSERT_TRUE(st);
  auto journal = create_undo_journal_file(b / ".tarvo");
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_TRUE(append_undo_record(
      *journal, UndoRecord{UndoRecord::Write{
                    b / "reserved.txt", "reserved", kGonePid,
                    UndoRecord::MadeFile{st->device, st->inode, st->mtime_sec, st->mtime_nsec}}}));
  CopyPlan plan{a, b, {}, {}, 0, 0, 0, CopyDirection::ToRight};
  plan.items.push_back({"new.txt", a / "new.txt", b / "new.txt", 3, FileSide::Right});
  ScanProgress progress;
  auto r = run_verified_copy(plan, std::nullopt, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(read_all(b / "new.txt"), "abc");
  EXPECT_FALSE(fs::exists(b / "reserved.txt"));
  EXPECT_EQ(r->notes,
            (std::vector<std::string>{
                "removed 1 empty file(s) that an interrupted copy had made to reserve a final name and never "
                "filled",
                path_text(b / "reserved.txt") +
                    " still has to be copied: the empty file an interrupted copy had made to reserve this "
                    "name was removed, but this copy had no plan for " +
                    path_text(a / "reserved.txt") + ". Fix: compare again, then copy."}));
}

// A stopped copy's reservation that never recorded its file says only what an empty file at that name may
// be. Once a copy into that folder finds the name free, or holding a file with content, the record no
// longer stands: an empty file the user makes there later is a file of theirs like any other.
TEST(CopyRerunTest, AnUnrecordedReservationWhoseNameWasSeenFreeNoLongerNamesALaterEmptyFile) {
  const struct Case {
    const char* name;
    std::optional<std::string> at_name;  // what B holds at the reserved name when the copy runs
  } cases[] = {
      {"the name is free", std::nullopt},
      {"the name holds a file with content", std::string("the user's own")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    const fs::path a = root / "a", b = root / "b";
    EnvGuard env("TARVO_DATA_DIR", (root / "data").string().c_str());  // the compare's hash cache
    write_file(a / "new.txt", "abc");
    write_file(a / "two.txt", "second");
    if (c.at_name) write_file(b / "two.txt", *c.at_name);
    auto journal = create_undo_journal_file(b / ".tarvo");
    ASSERT_TRUE(journal) << journal.error().chain();
    ASSERT_TRUE(
        append_undo_record(*journal, UndoRecord{UndoRecord::Write{b / "two.txt", "reserved", kGonePid}}));

    ScanProgress listing;
    auto before = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(before) << before.error().chain();
    EXPECT_TRUE(before->possible_reservations.empty());
    ScanProgress progress;
    auto r = run_verified_copy(build_copy_plan(*before, CopyDirection::ToRight), std::nullopt, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->failures.empty()) << r->failures.front().message;
    EXPECT_EQ(read_all(b / "two.txt"), c.at_name.value_or("second"));

    write_file(b / "two.txt", "");  // the user empties their file
    auto after = compare_folders(CompareRequest{a, b, false}, listing);
    ASSERT_TRUE(after) << after.error().chain();
    EXPECT_TRUE(after->possible_reservations.empty());
    ASSERT_EQ(after->changed.size(), 1u);
    EXPECT_EQ(after->changed[0].relative, fs::path("two.txt"));
  }
}

}  // namespace
}  // namespace tarvo
