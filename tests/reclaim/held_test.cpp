// Removals under changes made by others while they run: a second removal of the same groups at the same
// time, folders swapped for links, a journal that cannot take its record, names near the length limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "hash/hash.hpp"
#include "index/index.hpp"
#include "platform/platform.hpp"
#include "reclaim/held.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kContent = "same bytes\n";

class HeldRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "r";
    keep = root / "keep.txt";
    write_file(keep, kContent);
    auto digest = hash_file_full(keep);
    ASSERT_TRUE(digest);
    hash = *digest;
  }

  UndoJournal new_journal(const fs::path& folder) {
    auto j = create_undo_journal_file(folder);
    EXPECT_TRUE(j) << j.error().chain();
    return j ? *j : UndoJournal{};
  }
  RemovalGroup group_of(std::vector<fs::path> copies) {
    for (const fs::path& c : copies) write_file(c, kContent);
    return RemovalGroup{keep, std::move(copies), 1, hash};
  }
  // A run that recorded nothing removes its own empty journal as it ends: with two runs at once, the one
  // that lost every race leaves none, and so no records.
  std::vector<UndoRecord> standing(const UndoJournal& j) {
    if (!fs::exists(fs::symlink_status(j.path))) return {};
    auto records = read_undo_journal(j.path);
    EXPECT_TRUE(records) << records.error().chain();
    return records ? *records : std::vector<UndoRecord>{};
  }
  std::string s(const fs::path& p) { return path_text(p); }

  TempDir tmp;
  fs::path root, keep;
  Digest hash{};
};

// Two removals of the same group at once (two windows, two processes): each copy is moved or linked by one
// of them, or refused and left as it was, and every name is still there afterwards (the link, the copy) or
// on record with its file (the move). A link one run makes changes the kept file's change time, which the
// other run cannot tell from bytes written in place: it may refuse the rest of the group, never lose it.
TEST_F(HeldRemoval, TwoRemovalsOfTheSameGroupsAtOnceLoseNoName) {
  for (RemovalMode mode : {RemovalMode::Hardlink, RemovalMode::Quarantine}) {
    SCOPED_TRACE(removal_mode_word(mode));
    fs::remove_all(root / "d");
    fs::remove_all(root / ".tarvo-quarantine");
    std::vector<fs::path> copies;
    for (int i = 0; i < 200; ++i)
      copies.push_back(root / "d" / std::to_string(i % 4) / ("c" + std::to_string(i) + ".txt"));
    const RemovalGroup group = group_of(copies);
    const UndoJournal j1 = new_journal(tmp / ("j1-" + std::to_string(int(mode))));
    const UndoJournal j2 = new_journal(tmp / ("j2-" + std::to_string(int(mode))));
    GroupRemovalOutcome out1, out2;
    std::thread first([&] { out1 = remove_group_extra_copies(group, mode, j1); });
    std::thread second([&] { out2 = remove_group_extra_copies(group, mode, j2); });
    first.join();
    second.join();

    size_t ok = 0;
    std::set<fs::path> done;  // copies some run reported changed
    for (const auto* out : {&out1, &out2})
      for (const ExtraCopyResult& r : out->copies) {
        ok += r.ok;
        if (r.ok) done.insert(r.path);
      }
    std::vector<UndoRecord> records = standing(j1);
    for (UndoRecord& r : standing(j2)) records.push_back(std::move(r));
    EXPECT_EQ(records.size(), ok);
#ifndef _WIN32
    // No copy is changed by both runs.
    EXPECT_EQ(done.size(), ok);
#endif
    std::set<fs::path> recorded;
    for (const UndoRecord& r : records) {
      if (mode == RemovalMode::Hardlink) {
        const auto& link = std::get<UndoRecord::Relink>(r.change);
        recorded.insert(link.path);
        EXPECT_EQ(inode_of(link.path), inode_of(keep)) << s(link.path);
      } else {
        const auto& move = std::get<UndoRecord::Quarantine>(r.change);
        recorded.insert(move.from);
        EXPECT_EQ(read_file(move.to), kContent) << s(move.to);
        EXPECT_FALSE(fs::exists(move.from)) << s(move.from);
      }
    }
    EXPECT_EQ(recorded, done);
    // Every copy no run changed is still there with its bytes.
    for (const fs::path& c : copies) {
      if (recorded.contains(c)) continue;
      EXPECT_EQ(read_file(c), kContent) << s(c);
      EXPECT_NE(inode_of(c), inode_of(keep)) << s(c) << " was linked without a record";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c))) << s(c);
    }
    size_t left = 0;
    for (int d = 0; d < 4; ++d) {
      const fs::path folder = root / "d" / std::to_string(d);
      const size_t names = list_names(folder).size();
      if (mode == RemovalMode::Hardlink) {
        EXPECT_EQ(names, 50u) << s(folder);
      }
      left += names;
    }
    if (mode == RemovalMode::Quarantine) {
      EXPECT_EQ(left, copies.size() - recorded.size());
      EXPECT_GE(list_names(root / ".tarvo-quarantine").size(), recorded.size());
    }
  }
}

// A name of 122 Greek letters fits in a folder (244 bytes, 122 UTF-16 units) but leaves little room: the
// run's link beside it is shortened to fit, measured in the units of the system, and the relink is made.
TEST_F(HeldRemoval, ALongGreekNameIsRelinkedThroughATemporaryNameThatFits) {
  std::string greek;
  for (int i = 0; i < 122; ++i) greek += "\u03b1";
  const std::string name = greek + ".txt";
  const fs::path temp = reclaim_detail::relink_temp_name(name);
  EXPECT_LE(temp.native().size(), 255u);
  EXPECT_TRUE(path_text(temp).starts_with("\u03b1\u03b1\u03b1")) << path_text(temp);
  EXPECT_TRUE(path_text(temp).ends_with(".tarvo-tmp")) << path_text(temp);

  const fs::path copy = root / "a" / path_from_utf8(name);
  const RemovalGroup group = group_of({copy});
  const UndoJournal j = new_journal(tmp / "j");
  ExtraCopyOutcome o = hard_link_extra_copy(keep, copy, hash, j);
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_EQ(inode_of(copy), inode_of(keep));
  EXPECT_EQ(list_names(root / "a"), (std::vector<std::string>{name}));
}

// A record that cannot be written (the journal's disk full when it is opened, or full halfway through the
// line) stops the change: the copy stays as it was, the run's link is gone again and the journal holds
// nothing of the failed line.
TEST_F(HeldRemoval, NoRecordNoChange) {
  const fs::path copy = root / "a" / "copy.txt";
  const UndoJournal j = new_journal(tmp / "j");
  const std::string fix = ". Fix: make the journal's folder writable, then retry";
  struct Case {
    RemovalMode mode;
    const char* op;
    std::string cause;
  };
  const Case cases[] = {
      {RemovalMode::Hardlink, "open", "opening journal " + s(j.path) + ": No space left on device"},
      {RemovalMode::Hardlink, "write_short", "No space left on device"},
      {RemovalMode::Quarantine, "write_short", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    group_of({copy});
    const uint64_t before = inode_of(copy);
    platform::FaultGuard full(c.op, j.path, ENOSPC);
    ExtraCopyOutcome o = c.mode == RemovalMode::Hardlink ? hard_link_extra_copy(keep, copy, hash, j)
                                                         : quarantine_extra_copy(copy, root / "q", hash, j);
    EXPECT_FALSE(o.ok);
    const std::string what = c.mode == RemovalMode::Hardlink
                                 ? "refusing to relink: the undo journal " + s(j.path) +
                                       " could not record the link (" + c.cause + "); nothing was changed"
                                 : "refusing to move: the undo journal " + s(j.path) +
                                       " could not record where it came from (" + c.cause +
                                       "); it was not moved";
    EXPECT_EQ(o.message, what + fix);
    EXPECT_EQ(inode_of(copy), before);
    EXPECT_EQ(list_names(root / "a"), (std::vector<std::string>{"copy.txt"}));
    EXPECT_EQ(read_file(j.path), "");
  }
}

// Several groups in one run: the copies of all of them are handled in one batch, and still each is
// reported in its turn with its own group, a refused group's copies included; a cancel seen between two
// copies stops the run there, with the group it stopped in marked.
TEST_F(HeldRemoval, ManyGroupsAreReportedInOrderAndStopAtTheCancel) {
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    fs::remove_all(root / "g");
    std::vector<RemovalGroup> groups;
    for (int g = 0; g < 3; ++g) {
      const fs::path folder = root / "g" / std::to_string(g);
      write_file(folder / "keep.txt", kContent);
      groups.push_back(RemovalGroup{
          folder / "keep.txt", {folder / "x" / "1.txt", folder / "y" / "2.txt"}, uint64_t(g), hash});
      for (const fs::path& c : groups.back().others) write_file(c, kContent);
    }
    write_file(groups[1].keep, "the kept file of group 1, edited after the scan\n");
    const UndoJournal j = new_journal(tmp / ("all" + std::to_string(int(mode))));
    std::vector<std::pair<size_t, bool>> seen;
    auto out = remove_groups_extra_copies(
        groups, mode, j, nullptr, [&](size_t g, const ExtraCopyResult& r) { seen.emplace_back(g, r.ok); });
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{
                        {0, true}, {0, true}, {1, false}, {1, false}, {2, true}, {2, true}}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].refusal);
    EXPECT_TRUE(out[1].refusal);
    EXPECT_EQ(read_file(groups[1].others[0]), kContent);
    EXPECT_EQ(standing(j).size(), 4u);

    // Again, cancelled once the first copy is done.
    for (const RemovalGroup& group : groups) {
      for (const fs::path& c : group.others) {
        fs::remove(c);
        write_file(c, kContent);
      }
    }
    fs::remove(groups[1].keep);
    write_file(groups[1].keep, kContent);
    std::atomic<bool> cancel{false};
    const UndoJournal k = new_journal(tmp / ("cancel" + std::to_string(int(mode))));
    out = remove_groups_extra_copies(groups, mode, k, &cancel,
                                     [&](size_t, const ExtraCopyResult&) { cancel = true; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].cancelled);
    ASSERT_EQ(out[0].copies.size(), 1u);
    EXPECT_EQ(read_file(groups[0].others[1]), kContent);
    EXPECT_EQ(standing(k).size(), 1u);
    EXPECT_EQ(list_names(groups[0].others[1].parent_path()), (std::vector<std::string>{"2.txt"}));
  }
}

// A copy written in place (same entry, new bytes) after the batch re-read it and before its turn: its new
// bytes are the only ones, so it is neither replaced by a link nor moved away.
TEST_F(HeldRemoval, ACopyWrittenInPlaceAfterItsReHashIsLeftAlone) {
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    fs::remove_all(root / "w");
    fs::remove_all(root / ".tarvo-quarantine");
    const RemovalGroup group = group_of({root / "w" / "1.txt", root / "w" / "2.txt"});
    const fs::path edited = group.others[1];
    const uint64_t checked = inode_of(edited);
    const std::string fresh = "NEW BYTES!\n";
    ASSERT_EQ(fresh.size(), kContent.size());
    const UndoJournal j = new_journal(tmp / ("w" + std::to_string(int(mode))));
    GroupRemovalOutcome out =
        remove_group_extra_copies(group, mode, j, nullptr, [&](const ExtraCopyResult& r) {
          if (r.path != group.others[0]) return;
          const auto before = fs::last_write_time(edited);
          {
            std::fstream f(edited, std::ios::in | std::ios::out | std::ios::binary);
            f << fresh;
          }
          fs::last_write_time(edited, before + std::chrono::seconds(2));
        });
    ASSERT_EQ(out.copies.size(), 2u);
    EXPECT_TRUE(out.copies[0].ok) << out.copies[0].line;
    EXPECT_FALSE(out.copies[1].ok);
    EXPECT_NE(out.copies[1].line.find("was written to since it was re-read"), std::string::npos)
        << out.copies[1].line;
    EXPECT_EQ(inode_of(edited), checked);
    EXPECT_EQ(read_file(edited), fresh);
    // No link of the run's is left beside the copy.
    const std::vector<std::string> left = mode == RemovalMode::Quarantine
                                              ? std::vector<std::string>{"2.txt"}
                                              : std::vector<std::string>{"1.txt", "2.txt"};
    EXPECT_EQ(list_names(edited.parent_path()), left);
    EXPECT_EQ(standing(j).size(), 1u);
  }
}

#ifndef _WIN32
// A folder on a copy's way swapped for a link after the copy was re-hashed: the path now names another
// folder's file (here one with the same bytes), and neither that file nor the checked copy is touched.
TEST_F(HeldRemoval, AFolderSwappedForALinkAfterTheReHashIsRefused) {
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    fs::remove_all(root / "a");
    fs::remove_all(root / "b");
    fs::remove_all(root / "b-moved");
    fs::remove_all(root / ".tarvo-quarantine");
    const fs::path elsewhere = tmp / "elsewhere" / "copy.txt";
    write_file(elsewhere, kContent);
    const uint64_t outside = inode_of(elsewhere);
    const RemovalGroup group = group_of({root / "a" / "copy.txt", root / "b" / "copy.txt"});
    const uint64_t checked = inode_of(root / "b" / "copy.txt");
    const UndoJournal j = new_journal(tmp / ("j" + std::to_string(int(mode))));
    // Both copies were re-hashed in one batch before the first change; between the two the folder of
    // the second becomes a link.
    GroupRemovalOutcome out =
        remove_group_extra_copies(group, mode, j, nullptr, [&](const ExtraCopyResult& r) {
          if (r.path != group.others[0]) return;
          fs::rename(root / "b", root / "b-moved");
          fs::create_directory_symlink(tmp / "elsewhere", root / "b");
        });
    ASSERT_EQ(out.copies.size(), 2u);
    EXPECT_TRUE(out.copies[0].ok) << out.copies[0].line;
    EXPECT_FALSE(out.copies[1].ok);
    EXPECT_NE(out.copies[1].line.find("the folder of " + s(root / "b" / "copy.txt") +
                                      " was replaced since the copy was checked"),
              std::string::npos)
        << out.copies[1].line;
    EXPECT_EQ(inode_of(elsewhere), outside);
    EXPECT_EQ(read_file(elsewhere), kContent);
    EXPECT_EQ(inode_of(root / "b-moved" / "copy.txt"), checked);
    EXPECT_EQ(list_names(tmp / "elsewhere"), (std::vector<std::string>{"copy.txt"}));
    EXPECT_EQ(list_names(root / "b-moved"), (std::vector<std::string>{"copy.txt"}));
    EXPECT_EQ(standing(j).size(), 1u);
    fs::remove(root / "b");
    fs::remove_all(tmp / "elsewhere");
  }
}

// The journal's folder swapped for a link in the middle of a run: every later record still goes into the
// folder the run opened and checked, and nothing lands where the link points.
TEST_F(HeldRemoval, AJournalFolderSwappedForALinkMidRunReceivesEveryRecord) {
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    const fs::path records = tmp / ("records" + std::to_string(int(mode)));
    const UndoJournal j = new_journal(records / ".tarvo");
    const fs::path outside = records / "outside";
    fs::create_directories(outside);
    const RemovalGroup first = group_of({root / "a" / "one.txt"});
    ASSERT_TRUE(remove_group_extra_copies(first, mode, j).copies.at(0).ok);
    fs::rename(records / ".tarvo", records / ".tarvo-moved");
    fs::create_directory_symlink(outside, records / ".tarvo");
    const RemovalGroup second = group_of({root / "a" / "two.txt"});
    GroupRemovalOutcome out = remove_group_extra_copies(second, mode, j);
    ASSERT_EQ(out.copies.size(), 1u);
    EXPECT_TRUE(out.copies[0].ok) << out.copies[0].line;
    EXPECT_TRUE(fs::is_empty(outside));
    const fs::path held = records / ".tarvo-moved" / j.path.filename();
    EXPECT_EQ(standing(UndoJournal{held, nullptr}).size(), 2u);
  }
}
#endif

// A process id no system hands out (past Linux's largest and never a Windows one in use).
const std::string kGonePid = "999999999";

// Links that a killed hard-link run left beside its copies ("{name}.{pid}-{n}.tarvo-tmp") are removed by the
// next run that links in their folder, when their process is gone and they are another name of the copy
// beside them: at its start when the copy already is that file, at its end when the run itself relinked
// the copy to the kept file the link names. Every other entry stays as it was, and a rescan lists none of
// the removed ones.
TEST_F(HeldRemoval, LinksLeftByKilledRunsAreRemovedOnlyWhenGoneAndAnotherNameOfTheCopy) {
  struct Case {
    const char* name;
    std::string entry;  // beside the copy "c.txt"
    // Makes the entry at `at`; `copy` is the copy, `other` a file of other bytes with a second name.
    std::function<void(const fs::path& at, const fs::path& copy, const fs::path& other)> make;
    bool removed;
    bool symlink = false;  // MinGW's std::filesystem cannot make one: the row is left out on Windows
  };
  auto link_to = [](const fs::path& target) {
    return
        [target](const fs::path& at, const fs::path&, const fs::path&) { fs::create_hard_link(target, at); };
  };
  const std::string own = std::to_string(platform::process_id());
  const Case cases[] = {
      {"a link of a gone process beside its copy", "c.txt." + kGonePid + "-1.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       true},
      {"the same of a running process", "c.txt." + own + "-999999.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"a link to the kept file beside a copy this run relinks", "c.txt." + kGonePid + "-2.tarvo-tmp",
       link_to(keep), true},
      {"the form, but another file with a second name", "c.txt." + kGonePid + "-3.tarvo-tmp",
       [](const fs::path& at, const fs::path&, const fs::path& other) { fs::create_hard_link(other, at); },
       false},
      {"the form, but its name is missing", "gone.txt." + kGonePid + "-4.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"not exactly the form", "c.txt." + kGonePid + "-x.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      // The process id and the counter only as the run writes them: a counter within its range, no
      // leading zero in either.
      {"a counter past its range", "c.txt." + kGonePid + "-99999999999999999999999.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"a process id with a leading zero", "c.txt.0" + kGonePid + "-6.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"a counter with a leading zero", "c.txt." + kGonePid + "-07.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"a counter of 0", "c.txt." + kGonePid + "-0.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) { fs::create_hard_link(copy, at); },
       false},
      {"a symbolic link of the form", "c.txt." + kGonePid + "-5.tarvo-tmp",
       [](const fs::path& at, const fs::path& copy, const fs::path&) {
         fs::create_symlink(copy.filename(), at);
       },
       false, true},
  };
  std::vector<fs::path> copies, entries;
  std::vector<uint64_t> inodes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path folder = root / "k" / std::to_string(i);
    copies.push_back(folder / "c.txt");
    entries.push_back(folder / cases[i].entry);
  }
  const RemovalGroup group = group_of(copies);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path folder = copies[i].parent_path();
    write_file(folder / "other.txt", "other bytes\n");
    fs::create_hard_link(folder / "other.txt", folder / "other-too.txt");
#ifdef _WIN32
    if (cases[i].symlink) {
      inodes.push_back(0);
      continue;
    }
#endif
    cases[i].make(entries[i], copies[i], folder / "other.txt");
    inodes.push_back(inode_of(entries[i]));
  }

  const UndoJournal j = new_journal(tmp / "j");
  GroupRemovalOutcome out = remove_group_extra_copies(group, RemovalMode::Hardlink, j);
  ASSERT_EQ(out.copies.size(), copies.size());
  ScanOptions opts;
  opts.roots = {root / "k"};
  opts.include_hidden = true;
  ScanProgress progress;
  std::set<fs::path> listed;
  for (const FileRec& f : walk_roots(opts, progress).files) listed.insert(f.path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
#ifdef _WIN32
    if (cases[i].symlink) continue;
#endif
    EXPECT_TRUE(out.copies[i].ok) << out.copies[i].line;
    EXPECT_EQ(inode_of(copies[i]), inode_of(keep));
    if (cases[i].removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(entries[i]))) << s(entries[i]);
      EXPECT_FALSE(listed.contains(entries[i]));
    } else {
      EXPECT_EQ(inode_of(entries[i]), inodes[i]) << s(entries[i]);
    }
    EXPECT_EQ(read_file(copies[i].parent_path() / "other-too.txt"), "other bytes\n");
  }
  // Every name that went is counted, and the first is named.
  EXPECT_EQ(out.swept_links, 2u);
  EXPECT_EQ(out.first_swept_link, entries[0]);
}

}  // namespace
}  // namespace tarvo
