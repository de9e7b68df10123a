// The first step of a removal run settles the names that stopped hard-link runs left beside their copies.
// A record is settled only on the volume it names: another disk mounted at its folder's path holds none of
// its names. A step of the settling that fails keeps the record standing and says which name stays and
// why. A name the settling moves a file to is on its own run's record first, so a settling that is itself
// stopped is settled by the next run like any stopped run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hash/hash.hpp"
#include "merge/merge.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace {

using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kKept = "the scanned bytes\n";
constexpr uint32_t kGone = 4000000000u;  // a process id no process has

bool run_name(const std::string& name) {
  return name.ends_with(".tarvo-tmp");
}

UndoRecord::FileMark mark_of(const fs::path& p) {
  auto dir = platform::open_dir_below(p.parent_path(), {});
  EXPECT_TRUE(dir);
  if (!dir) return {};
  const platform::FileState st = platform::state_at(*dir, p.filename()).value();
  return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
}

// What a stopped hard-link run of process `kGone` left beside each copy named in `names` of the folder
// "d" of `vol` (the kept file is "k/keep.bin" there), with the records of all of them in one journal of
// `journals`.
enum class Left : uint8_t {
  NameEmpty,         // the copy set aside under the run's name, the run's link of the kept file beside it
  SecondNameOfCopy,  // the copy back at its name, and still under the run's name too
  Linked,            // the link took the copy's name; the copy's own file waits under the run's name
  // The one-step exchange done: the kept file's link at the copy's name, the copy's own file under the
  // run's link name.
  Exchanged,
  LinkMade,  // the run's link of the kept file made beside the copy, which still has its name
};
struct Stopped {
  Stopped(const fs::path& vol, const fs::path& journals, const std::vector<std::string>& names, Left left,
          bool device_moved = false)
      : keep(vol / "k" / "keep.bin"), folder(vol / "d"), journals(journals) {
    write_file(keep, kKept);
    fs::create_directories(folder);
    auto dir = platform::open_dir_below(folder, {});
    const std::string volume = dir ? platform::volume_id(*dir).value_or("") : "";
    EXPECT_FALSE(volume.empty());
    std::optional<platform::FileStat> at;
    if (dir)
      if (auto st = platform::stat_dir(*dir)) at = *st;
    EXPECT_TRUE(at);
    for (size_t i = 0; i < names.size(); ++i) {
      const fs::path copy = folder / names[i];
      const std::string stem = names[i] + "." + std::to_string(kGone) + "-";
      const fs::path link = folder / (stem + std::to_string(2 * i + 1) + ".tarvo-tmp");
      const fs::path aside = folder / (stem + std::to_string(2 * i + 2) + ".tarvo-tmp");
      switch (left) {
        case Left::NameEmpty:
          write_file(aside, kKept);
          fs::create_hard_link(keep, link);
          break;
        case Left::SecondNameOfCopy:
          write_file(copy, kKept);
          fs::create_hard_link(copy, aside);
          break;
        case Left::Linked:
          write_file(aside, kKept);
          fs::create_hard_link(keep, copy);
          break;
        case Left::Exchanged:
          write_file(link, kKept);
          fs::create_hard_link(keep, copy);
          break;
        case Left::LinkMade:
          write_file(copy, kKept);
          fs::create_hard_link(keep, link);
          break;
      }
      const fs::path copy_at = left == Left::Exchanged ? link : left == Left::LinkMade ? copy : aside;
      UndoRecord::Relink r{copy,
                           keep,
                           short_hash_hex(hash_file_full(keep).value()),
                           kGone,
                           path_text(link.filename()),
                           path_text(aside.filename()),
                           mark_of(keep),
                           mark_of(copy_at),
                           volume,
                           UndoRecord::FolderMark{at ? at->device : 0, at ? at->inode : 0}};
      // A disk plugged in again may come back under another device number.
      if (device_moved) r.kept_file.device = r.copy_file.device = r.folder->device = r.copy_file.device + 1;
      copies.push_back(copy);
      asides.push_back(aside);
      links.push_back(link);
      records.push_back({r});
    }
    auto j = create_undo_journal_file(journals);
    EXPECT_TRUE(j) << j.error().chain();
    journal = j.value_or(UndoJournal{}).path;
    EXPECT_TRUE(append_undo_records(j.value_or(UndoJournal{}), records));
  }
  // The next removal run's first step, with a journal of its own beside the stopped run's.
  StoppedRuns settle() {
    auto j = create_undo_journal_file(journals);
    EXPECT_TRUE(j) << j.error().chain();
    if (!j) return {};
    settling.push_back(j->path);
    return settle_stopped_runs(*j);
  }
  // How many of the stopped run's records still stand with their names.
  size_t standing() const {
    size_t n = 0;
    // Held here: a range over the value of a temporary result would outlive it.
    const std::vector<UndoRecord> records = read_undo_journal(journal).value();
    for (const UndoRecord& r : records)
      if (const auto* relink = std::get_if<UndoRecord::Relink>(&r.change); relink && relink->pid == kGone)
        ++n;
    return n;
  }
  // Whether the last settling's own journal still names a name of its own.
  bool settling_names_stand() const {
    const std::vector<UndoRecord> records = read_undo_journal(settling.back()).value();
    for (const UndoRecord& r : records)
      if (const auto* relink = std::get_if<UndoRecord::Relink>(&r.change); relink && relink->pid != 0)
        return true;
    return false;
  }
  bool journal_closed() const { return read_file(journal).ends_with(run_names_settled_line() + "\n"); }
  std::string put_back_note(size_t i) const {
    return path_text(copies[i]) + ": a stopped run had left this name empty; the copy was put back from " +
           path_text(asides[i]);
  }

  fs::path keep, folder, journals, journal;
  std::vector<fs::path> copies, links, asides, settling;
  std::vector<UndoRecord> records;
};

// How the line for the stopped run of `s` that waits for its folder ends: what to do where that folder
// (`what`) never comes back.
std::string gone_for_good(const Stopped& s, const std::string& what) {
  return "; if " + what + " is gone for good, move the journal " + path_text(s.journal) +
         " out of its folder";
}

std::string folder_gone_note(const Stopped& s) {
  return path_text(s.folder) +
         ": not there now; a stopped removal recorded names of its own in it, which wait until it is back. "
         "Fix: put the folder back there, then run the removal again" +
         gone_for_good(s, "it");
}

std::string other_volume_note(const Stopped& s) {
  return path_text(s.folder) +
         ": on another volume now than when a stopped removal used it; the names that run recorded there "
         "wait until that volume is back. Fix: mount that volume so that this folder is on it again, then "
         "run the removal again" +
         gone_for_good(s, "that volume");
}

// `on_record`: the folder's identity on record tells it apart, not only its names.
std::string other_folder_note(const Stopped& s, bool on_record) {
  const std::string folder = path_text(s.folder);
  if (on_record)
    return folder +
           ": another folder has taken the place of the one a stopped removal used; the names that run "
           "recorded there wait until that folder is back. Fix: move this folder away and put that one back "
           "here, then run the removal again" +
           gone_for_good(s, "that folder");
  return folder +
         ": cannot be told to be the folder a stopped removal used (no name there holds a file that run "
         "recorded, and its volume does not tell its folders apart), so nothing there is touched. Fix: if "
         "another folder took its place, put the one that run used back here, then run the removal again; "
         "if this is that folder, or that one is gone for good, move the journal " +
         path_text(s.journal) + " out of its folder";
}

// While another volume or folder stands at the folder's path: nothing there and nothing of the first one
// moves, the records stand, their journal is not written, and one line says so for the journal.
void expect_waiting(const Stopped& s, const StoppedRuns& out, const std::string& journal_before,
                    const std::string& note) {
  EXPECT_EQ(out.notes, std::vector<std::string>{note});
  // The folder at hand is not the one that holds the run's names: the line gives none of them.
  EXPECT_EQ(note.find(".tarvo-tmp"), std::string::npos);
  // In the window, one short warning that names the folder.
  ASSERT_EQ(out.brief.size(), 1u);
  EXPECT_TRUE(out.brief[0].waits);
  EXPECT_NE(out.brief[0].text.find(path_text(s.folder)), std::string::npos) << out.brief[0].text;
  EXPECT_EQ(s.standing(), s.copies.size());
  EXPECT_EQ(read_file(s.journal), journal_before);
}

// The first volume back: each copy goes back to its name and the records are closed.
void expect_put_back(Stopped& s) {
  const StoppedRuns out = s.settle();
  std::vector<std::string> notes;
  for (size_t i = 0; i < s.copies.size(); ++i) notes.push_back(s.put_back_note(i));
  EXPECT_EQ(out.notes, notes);
  for (const fs::path& copy : s.copies) EXPECT_EQ(read_file(copy), kKept);
  for (const std::string& name : list_names(s.folder)) EXPECT_FALSE(run_name(name)) << name;
  EXPECT_EQ(s.standing(), 0u);
  EXPECT_TRUE(s.journal_closed());
}

TEST(SettlePassTest, AStoppedRunsNamesWaitWhileAnotherVolumeIsAtTheirFolder) {
  struct Case {
    const char* name;
    bool device_moved;
  };
  const Case cases[] = {
      {"the volume comes back with its device number", false},
      {"the volume comes back under another device number", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin"}, Left::NameEmpty, c.device_moved);
    const std::string before = read_file(s.journal);
    const fs::path away = root / "first";
    {
      // The other volume's own folder at that path, with a file of its own at a copy's name, told apart
      // as another volume's would be.
      fs::rename(s.folder, away);
      write_file(s.copies[0], "the other disk's own file\n");
      platform::FaultGuard other("volume", s.folder, EXDEV);
      expect_waiting(s, s.settle(), before, other_volume_note(s));
      EXPECT_EQ(list_names(s.folder), std::vector<std::string>{"f.bin"});
      fs::rename(s.folder, root / "other");
      fs::rename(away, s.folder);
    }
    for (size_t i = 0; i < s.copies.size(); ++i) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.copies[i])));
      EXPECT_EQ(read_file(s.asides[i]), kKept);
      EXPECT_EQ(inode_of(s.links[i]), inode_of(s.keep));
    }
    expect_put_back(s);
  }
}

#ifndef _WIN32  // a memory file system mounted at a folder; see tests/windows-not-yet-ported.txt
// A memory file system mounted at `at` while this lives (unmounted before the temporary folder that holds
// it is removed).
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0)
      mounted_ = true;
    else
      error_ = errno;
  }
  ~Tmpfs() { unmount(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), 0);
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  std::string why() const { return std::string("mounts are not permitted here: ") + std::strerror(error_); }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// Two disks of one layout mounted at one place: while the other one is there, with a file of its own at
// a copy's name, the stopped run's names on the first wait; once the first is back, they are settled.
TEST(SettlePassTest, AnotherFileSystemMountedAtTheFolderLeavesTheNamesForTheirOwn) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  Tmpfs first(root / "vol");
  if (!first.mounted()) GTEST_SKIP() << first.why();
  Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin"}, Left::NameEmpty);
  const std::string before = read_file(s.journal);
  const std::string theirs = "the other disk's own file\n";
  {
    Tmpfs other(s.folder);
    ASSERT_TRUE(other.mounted()) << other.why();
    write_file(s.copies[0], theirs);
    expect_waiting(s, s.settle(), before, other_volume_note(s));
    EXPECT_EQ(list_names(s.folder), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(read_file(s.copies[0]), theirs);
  }
  for (size_t i = 0; i < s.copies.size(); ++i) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.copies[i])));
    EXPECT_EQ(read_file(s.asides[i]), kKept);
  }
  expect_put_back(s);
}
#endif

// The same folder back with its names under another volume id (a FUSE or network volume mounted again,
// told by its device number, which was handed out anew), and under another device number too: the names
// on disk show it is the folder the run used, and they are settled at once.
TEST(SettlePassTest, TheSameFolderBackUnderAnotherVolumeIdIsSettled) {
  struct Case {
    const char* name;
    Left left;
    bool device_moved;
  };
  const Case cases[] = {
      {"the copy set aside, another device number", Left::NameEmpty, true},
      {"the copy set aside, the same device number", Left::NameEmpty, false},
      {"the link took the copy's name, another device number", Left::Linked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin"}, c.left, c.device_moved);
    platform::FaultGuard remounted("volume", s.folder, EXDEV);
    if (c.left == Left::NameEmpty) {
      expect_put_back(s);
      continue;
    }
    std::vector<std::string> notes;
    for (size_t i = 0; i < s.copies.size(); ++i)
      notes.push_back(path_text(s.copies[i]) +
                      ": a stopped run's relink stands; the copy's own content it left at " +
                      path_text(s.asides[i]) + " was removed (" + path_text(s.copies[i]) +
                      " holds the kept file's equal bytes)");
    EXPECT_EQ(s.settle().notes, notes);
    EXPECT_EQ(list_names(s.folder), (std::vector<std::string>{"f.bin", "g.bin"}));
    for (const fs::path& copy : s.copies) EXPECT_EQ(inode_of(copy), inode_of(s.keep));
    EXPECT_EQ(s.standing(), 0u);
    EXPECT_TRUE(s.journal_closed());
  }
}

// The folder that holds the copies' folder is moved away and another one is put at its path on the same
// volume: the stopped run's names are not in it, whatever stands under them, so nothing there moves and
// the records stand, with a line that says how the wait ends. Once the first folder is back, the names
// are settled there.
TEST(SettlePassTest, AnotherFolderAtThePathLeavesTheNamesForTheFolderTheRunUsed) {
  struct Case {
    const char* name;
    // Makes the other folder at `vol` from the first, moved to `first`.
    std::function<void(const Stopped&, const fs::path& first, const fs::path& vol)> make;
  };
  const Case cases[] = {
      {"another folder of the same layout, with a file of its own at the copy's name",
       [](const Stopped& s, const fs::path&, const fs::path& vol) {
         write_file(vol / "k" / "keep.bin", kKept);
         for (const fs::path& copy : s.copies) write_file(copy, "another folder's own file\n");
       }},
      {"a copy of the first, its files' times kept",
       [](const Stopped& s, const fs::path& first, const fs::path& vol) {
         fs::copy(first, vol, fs::copy_options::recursive);
         for (const fs::path& name : {s.links[0], s.asides[0], s.links[1], s.asides[1], s.keep}) {
           const fs::path from = first / fs::relative(name, vol);
           fs::last_write_time(name, fs::last_write_time(from));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path vol = root / "vol", first = root / "first";
    Stopped s(vol, root / "journals", {"f.bin", "g.bin"}, Left::NameEmpty);
    const std::string before = read_file(s.journal);
    fs::rename(vol, first);
    c.make(s, first, vol);
    const std::vector<std::string> theirs = list_names(s.folder);
    std::vector<std::string> bytes;
    for (const std::string& name : theirs) bytes.push_back(read_file(s.folder / path_from_utf8(name)));
    // A volume told by its device number alone does not tell its folders by their identity.
    const bool on_record =
        !s.records.empty() && !std::get<UndoRecord::Relink>(s.records[0].change).volume.starts_with("dev:");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      expect_waiting(s, s.settle(), before, other_folder_note(s, on_record));
      EXPECT_EQ(list_names(s.folder), theirs);
      for (size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(read_file(s.folder / path_from_utf8(theirs[i])), bytes[i]) << theirs[i];
    }
    fs::rename(vol, root / "other");
    fs::rename(first, vol);
    expect_put_back(s);
  }
}

// Where the volume is not told by an id of its own, the names on disk show the folder: hard links keep the
// inode, size and modification time of the run's files, so another folder whose names are hard links of
// them (a copy of the folder made with hard links, a snapshot of hard links made before the run, the kept
// file's own folder) shows them too. The folder's identity on record still tells it apart: nothing there
// moves and the records stand, until the folder the run used is back.
TEST(SettlePassTest, HardLinksOfTheRunsFilesInAnotherFolderDoNotShowIt) {
  struct Case {
    const char* name;
    // Makes the other folder at `vol` from the first, moved to `first`.
    std::function<void(const Stopped&, const fs::path& first, const fs::path& vol)> make;
  };
  const auto beside = [](const fs::path& first, const fs::path& vol, const fs::path& p) {
    return first / fs::relative(p, vol);
  };
  const Case cases[] = {
      {"a copy of the first made with hard links",
       [](const Stopped&, const fs::path& first, const fs::path& vol) {
         fs::copy(first, vol, fs::copy_options::recursive | fs::copy_options::create_hard_links);
       }},
      {"hard links of the copies under their own names",
       [&](const Stopped& s, const fs::path& first, const fs::path& vol) {
         fs::create_directories(s.folder);
         for (size_t i = 0; i < s.copies.size(); ++i)
           fs::create_hard_link(beside(first, vol, s.asides[i]), s.copies[i]);
       }},
      {"the kept file under the copies' names",
       [&](const Stopped& s, const fs::path& first, const fs::path& vol) {
         fs::create_directories(s.folder);
         for (const fs::path& copy : s.copies) fs::create_hard_link(beside(first, vol, s.keep), copy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path vol = root / "vol", first = root / "first";
    Stopped s(vol, root / "journals", {"f.bin", "g.bin"}, Left::NameEmpty);
    const std::string before = read_file(s.journal);
    // Mounted again under another id, as a network or FUSE volume may be.
    platform::FaultGuard remounted("volume", s.folder, EXDEV);
    fs::rename(vol, first);
    c.make(s, first, vol);
    const std::vector<std::string> theirs = list_names(s.folder);
    std::vector<uint64_t> inodes;
    for (const std::string& name : theirs) inodes.push_back(inode_of(s.folder / path_from_utf8(name)));
    expect_waiting(s, s.settle(), before, other_folder_note(s, true));
    EXPECT_EQ(list_names(s.folder), theirs);
    for (size_t i = 0; i < theirs.size(); ++i)
      EXPECT_EQ(inode_of(s.folder / path_from_utf8(theirs[i])), inodes[i]) << theirs[i];
    fs::rename(vol, root / "other");
    fs::rename(first, vol);
    expect_put_back(s);
  }
}

// A step of the settling fails: the record stands, the line names the name that stays and the error, with
// the fix, and names no name that still holds the copy as one it came from. The next run settles it.
TEST(SettlePassTest, AStepThatFailsKeepsTheRecordAndSaysWhichNameStays) {
  const std::string io = platform::SysError{EIO, ""}.to_error().chain();
  const std::string denied = platform::SysError{EACCES, ""}.to_error().chain();
  // Every name this process's settling moves a file to.
  const fs::path mine = "*/f.bin." + std::to_string(platform::process_id()) + "-*";
  struct Fault {
    const char* op;
    bool at_aside;  // on the stopped run's name of the copy, else on every name of the settling
    int err;
  };
  struct Case {
    const char* name;
    Left left;
    std::vector<Fault> faults;
    // The line, from the copy, the run's name that stays and the error.
    std::function<std::string(const std::string&, const std::string&, const std::string&)> note;
    bool removed_next = false;  // the next run's line says the copy's own content was removed
  };
  const auto second_name = [](const std::string& copy, const std::string& at, const std::string& error) {
    return copy + ": a stopped run left a second name of the copy at " + at + "; it could not be removed (" +
           error + "). Fix: delete " + at + " (" + copy + " keeps the copy), then run the removal again";
  };
  const auto own_content = [](const std::string& copy, const std::string& at, const std::string& error) {
    return copy + ": a stopped run's relink stands; the copy's own content it left at " + at +
           " could not be removed (" + error + "). Fix: delete " + at + " (" + copy +
           " holds the kept file's equal bytes), then run the removal again";
  };
  const Case cases[] = {
      {"the copy's second name cannot be removed",
       Left::SecondNameOfCopy,
       {{"unlink", false, EIO}},
       second_name},
      {"the copy's second name cannot be moved",
       Left::SecondNameOfCopy,
       {{"rename_noreplace", true, EACCES}},
       second_name},
      {"put back by a new link, and the run's name cannot be removed",
       Left::NameEmpty,
       {{"rename_noreplace", false, EINVAL}, {"unlink", true, EIO}},
       [](const std::string& copy, const std::string& at, const std::string& error) {
         return copy + ": a stopped run had left this name empty; the copy was put back, but the name " + at +
                " the run had given it still holds it and could not be removed (" + error +
                "). Fix: delete " + at + " (" + copy + " keeps the copy), then run the removal again";
       }},
      {"the copy's own content cannot be removed", Left::Linked, {{"unlink", false, EIO}}, own_content, true},
      {"the copy's own content cannot be moved",
       Left::Linked,
       {{"rename_noreplace", true, EACCES}},
       own_content,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin"}, c.left);
    const std::string copy = path_text(s.copies[0]), aside = path_text(s.asides[0]);
    std::string error;
    {
      std::vector<std::unique_ptr<platform::FaultGuard>> faults;
      for (const Fault& f : c.faults) {
        // A volume without a rename that refuses a taken name fails it everywhere.
        const fs::path at = f.err == EINVAL ? fs::path() : f.at_aside ? s.asides[0] : mine;
        faults.push_back(std::make_unique<platform::FaultGuard>(f.op, at, f.err));
        if (f.err != EINVAL) error = f.err == EIO ? io : denied;
      }
      const StoppedRuns out = s.settle();
      EXPECT_EQ(out.notes, std::vector<std::string>{c.note(copy, aside, error)});
    }
    EXPECT_EQ(s.standing(), 1u);
    EXPECT_FALSE(s.journal_closed());
    // The copy's bytes under its name and under the run's name, and nothing under a name of the settling.
    EXPECT_EQ(read_file(s.copies[0]), kKept);
    EXPECT_EQ(read_file(s.asides[0]), kKept);
    EXPECT_EQ(list_names(s.folder), (std::vector<std::string>{"f.bin", path_text(s.asides[0].filename())}));
    EXPECT_FALSE(s.settling_names_stand());

    const StoppedRuns next = s.settle();
    std::vector<std::string> notes;
    if (c.removed_next)
      notes.push_back(copy + ": a stopped run's relink stands; the copy's own content it left at " + aside +
                      " was removed (" + copy + " holds the kept file's equal bytes)");
    EXPECT_EQ(next.notes, notes);
    EXPECT_EQ(list_names(s.folder), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(read_file(s.copies[0]), kKept);
    EXPECT_EQ(s.standing(), 0u);
    EXPECT_TRUE(s.journal_closed());
    EXPECT_FALSE(s.settling_names_stand());
  }
}

// The copy is back at its name with a second name of the run beside it, and another program saves a new
// file at the copy's name while the pass removes the run's link: the run's name is then the only one of
// the copy's old bytes. The record stands and the line says where those bytes are; nothing is removed.
TEST(SettlePassTest, ACopySavedOverDuringThePassKeepsItsRecordAndIsNamed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  Stopped s(root / "vol", root / "journals", {"f.bin"}, Left::SecondNameOfCopy);
  fs::create_hard_link(s.keep, s.links[0]);
  const std::string saved = "the user's new save\n";
  StoppedRuns settled;
  {
    bool done = false;
    platform::NameChangeHook save([&](const platform::NameChange& c) {
      if (done || c.after) return;
      done = true;
      write_file(s.folder / "save.tmp", saved);
      fs::rename(s.folder / "save.tmp", s.copies[0]);
    });
    settled = s.settle();
    ASSERT_TRUE(done);
  }
  const std::string copy = path_text(s.copies[0]);
  const std::string aside = path_text(s.asides[0]);
  const std::vector<std::string> notes{copy + ": a stopped run left the copy at " + aside + "; " + copy +
                                       " holds another file now. Fix: move " + aside +
                                       " to a name of your own to keep its bytes, or delete it, then run the "
                                       "removal again"};
  EXPECT_EQ(settled.notes, notes);
  EXPECT_EQ(read_file(s.copies[0]), saved);
  EXPECT_EQ(read_file(s.asides[0]), kKept);
  EXPECT_EQ(s.standing(), 1u);
  EXPECT_FALSE(s.journal_closed());
  // Later runs keep saying it while the bytes wait there.
  EXPECT_EQ(s.settle().notes, notes);
  EXPECT_EQ(read_file(s.asides[0]), kKept);
  // Its fix done, the next run closes the record: no name of the run is left in the folder, which its
  // identity on record shows to be the one the run used. A volume told by its device number alone does
  // not tell its folders by their identity, and there the record waits with its line.
  fs::rename(s.asides[0], s.folder / "kept by hand.bin");
  const StoppedRuns after = s.settle();
  if (std::get<UndoRecord::Relink>(s.records[0].change).volume.starts_with("dev:")) {
    EXPECT_EQ(after.notes, std::vector<std::string>{other_folder_note(s, false)});
    return;
  }
  EXPECT_EQ(after.notes, std::vector<std::string>{});
  EXPECT_EQ(s.standing(), 0u);
  EXPECT_TRUE(s.journal_closed());
  EXPECT_EQ(read_file(s.copies[0]), saved);
  EXPECT_EQ(read_file(s.folder / "kept by hand.bin"), kKept);
}

// The folder the run used is moved away (or deleted) with nothing put in its place, and a file put there:
// every run says so for the folder, touching nothing; once the folder is back, its names are settled.
TEST(SettlePassTest, AFolderMovedAwayIsNamedOnEveryRunAndSettledOnceBack) {
  struct Case {
    const char* name;
    bool file_in_its_place;
  };
  const Case cases[] = {
      {"nothing at its path", false},
      {"a file at its path", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin", "h.bin"}, Left::NameEmpty);
    const std::string before = read_file(s.journal);
    const fs::path away = root / "moved away";
    fs::rename(s.folder, away);
    if (c.file_in_its_place) write_file(s.folder, "a file of the user's\n");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      expect_waiting(s, s.settle(), before, folder_gone_note(s));
    }
    for (size_t i = 0; i < s.copies.size(); ++i) EXPECT_EQ(read_file(away / s.asides[i].filename()), kKept);
    if (c.file_in_its_place) fs::remove(s.folder);
    fs::rename(away, s.folder);
    expect_put_back(s);
  }
}

// The copy's name stands empty and none of the run's names holds the copy any more: the user renamed or
// moved the copy the run had set aside, or the folder came back from a backup with new files under the
// run's names. The run's link of the kept file goes; a file of the user's under a name of the run's form
// stays and is named while it does, the record waiting; once no name of the run is left, one line says so
// and the record closes. No name a line gives is missing, and nothing of the user's moves.
TEST(SettlePassTest, ACopyNameLeftEmptyWithTheCopyElsewhereIsNamed) {
  struct Case {
    const char* name;
    // What the user did to the folder the run left.
    std::function<void(const Stopped&)> change;
    // The names of the run's form, holding files of the user's, that stay and are named.
    std::vector<size_t> stay;  // 0 the link, 1 the aside
  };
  const Case cases[] = {
      {"the copy set aside renamed by hand",
       [](const Stopped& s) { fs::rename(s.asides[0], s.folder / "f rescued.bin"); },
       {}},
      {"the copy set aside moved out of the folder",
       [](const Stopped& s) { fs::rename(s.asides[0], s.folder.parent_path() / "f rescued.bin"); },
       {}},
      {"the folder restored from a backup: new files under the run's names",
       [](const Stopped& s) {
         // The new files made while the old ones still stand, so that they are other files.
         write_file(s.folder / "restored 1", kKept);
         write_file(s.folder / "restored 2", kKept);
         fs::rename(s.folder / "restored 1", s.asides[0]);
         fs::rename(s.folder / "restored 2", s.links[0]);
       },
       {0, 1}},
      {"a file of the user's under the run's aside name",
       [](const Stopped& s) {
         fs::rename(s.asides[0], s.folder / "f rescued.bin");
         write_file(s.asides[0], "the user's own\n");
       },
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin"}, Left::NameEmpty);
    c.change(s);
    const std::string copy = path_text(s.copies[0]);
    std::vector<std::string> stay;
    for (size_t n : c.stay) stay.push_back(path_text((n == 0 ? s.links[0] : s.asides[0]).filename()));
    std::map<std::string, std::string> theirs;
    for (const std::string& name : list_names(s.folder))
      theirs[name] = read_file(s.folder / path_from_utf8(name));
    for (int run = 0; run < 2 && !stay.empty(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      const StoppedRuns out = s.settle();
      const std::string names =
          stay.size() == 1 ? stay[0] + ", a name" : stay[0] + " and " + stay[1] + ", names";
      const std::string holds = stay.size() == 1 ? "s a file" : " files";
      EXPECT_EQ(out.notes,
                std::vector<std::string>{copy + ": stands empty, and " + names +
                                         " a stopped run used beside it, now hold" + holds +
                                         " that run did not leave there; they stay. Fix: give each a "
                                         "name of your own (or delete it), then run the removal again"});
      // One warning in the window, naming the folder (beside a plain line for a link of the run removed).
      std::vector<std::string> warnings;
      for (const SettleLine& line : out.brief)
        if (line.waits) warnings.push_back(line.text);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(path_text(s.folder)), std::string::npos) << warnings[0];
      for (const std::string& name : stay) EXPECT_TRUE(fs::exists(s.folder / path_from_utf8(name))) << name;
      EXPECT_EQ(s.standing(), 1u);
      EXPECT_FALSE(s.journal_closed());
    }
    for (const std::string& name : stay)
      fs::rename(s.folder / path_from_utf8(name), s.folder / path_from_utf8(name + ".mine"));
    const StoppedRuns out = s.settle();
    EXPECT_EQ(out.notes, std::vector<std::string>{
                             copy + ": stands empty; none of the names a stopped run used beside it "
                                    "holds the copy now (it was moved, renamed or deleted since), so "
                                    "nothing of that run is left there"});
    for (const SettleLine& line : out.brief) EXPECT_FALSE(line.waits) << line.text;
    for (const std::string& name : list_names(s.folder)) EXPECT_FALSE(run_name(name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.copies[0])));
    EXPECT_EQ(s.standing(), 0u);
    EXPECT_TRUE(s.journal_closed());
    EXPECT_EQ(s.settle().notes, std::vector<std::string>{});
    // The user's files keep their names and bytes; only the run's link of the kept file went.
    if (c.stay.empty() || c.stay == std::vector<size_t>{1}) theirs.erase(path_text(s.links[0].filename()));
    for (const std::string& name : stay) {
      theirs[name + ".mine"] = theirs[name];
      theirs.erase(name);
    }
    for (const auto& [name, bytes] : theirs)
      EXPECT_EQ(read_file(s.folder / path_from_utf8(name)), bytes) << name;
    EXPECT_EQ(list_names(s.folder).size(), theirs.size());
  }
}

// A backup of the folder made after the stop, copied back into the same folder once its files were deleted,
// as `cp -a` does: every file a new one with the bytes and modification time it had, the folder the same
// one. The new files are made before the old ones go, so that none gets an old one's inode.
void restore_in_place(const Stopped& s) {
  const std::vector<std::string> names = list_names(s.folder);
  auto backup = [&](const std::string& name) {
    return s.folder.parent_path() / path_from_utf8(name + ".bak");
  };
  for (const std::string& name : names) {
    const fs::path p = s.folder / path_from_utf8(name);
    write_file(backup(name), read_file(p));
    fs::last_write_time(backup(name), fs::last_write_time(p));
  }
  for (const std::string& name : names) fs::remove(s.folder / path_from_utf8(name));
  for (const std::string& name : names) fs::rename(backup(name), s.folder / path_from_utf8(name));
}

// The records as if the file system had given the file now at `at(i)` the inode the copy of record `i` had
// when the run recorded it, with the size and modification time kept: a look at that name finds the copy
// as recorded.
void copies_on_record_at(Stopped& s, const std::function<fs::path(size_t)>& at) {
  std::string text;
  for (size_t i = 0; i < s.records.size(); ++i) {
    std::get<UndoRecord::Relink>(s.records[i].change).copy_file = mark_of(at(i));
    text += undo_record_json(s.records[i]).value() + "\n";
  }
  write_file(s.journal, text);
}

// The line for names of a stopped run's form that stand in the folder of `s` holding what the pass cannot
// show to be that run's: each name with what it holds, the first three of them.
std::string names_stay_note(const Stopped& s, const std::vector<std::pair<fs::path, std::string>>& names,
                            const std::string& fix) {
  std::string text = path_text(s.folder) + ": " + std::to_string(names.size()) +
                     (names.size() == 1 ? " name a stopped removal used there still stands"
                                        : " names a stopped removal used there still stand") +
                     ", holding what this removal cannot show to be that run's, so " +
                     (names.size() == 1 ? "it stays: " : "they stay: ");
  const size_t shown = std::min<size_t>(names.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) text += i + 1 == shown && shown == names.size() ? " and " : ", ";
    text += path_text(names[i].first.filename()) + " (" + names[i].second + ")";
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text + ". Fix: " + fix + ", then run the removal again";
}

const std::string kFilesFix =
    "each holds a file the stopped run had set aside; compare it with the copy it is named after and delete "
    "what you do not need";

// The fix where no name that stays holds a file.
const std::string kNoFolderOrLinkFix = "that run made no folder or link there; give each a name of your own";

// `files`: every name that stays holds a file.
std::string names_stay_brief(const Stopped& s, bool files = true) {
  if (!files)
    return "Names a stopped removal used stay in " + path_text(s.folder) +
           " with what that run did not leave there; the log file says what to do with each.";
  return "Names a stopped removal used stay in " + path_text(s.folder) +
         " with files of their own: compare each with its copy and delete what you do not need (details in "
         "the log file).";
}

std::string same_size(const fs::path& copy) {
  return "a file of " + std::to_string(kKept.size()) + " B, the size the copy " + path_text(copy.filename()) +
         " had";
}

// A hard-link run stopped after its exchange (the copy's own file under the run's link name, the kept
// file's link at the copy's name) or after its link (the run's link of the kept file beside the copy); then
// the folder's files deleted and a backup of the folder made after the stop copied back into it. The run's
// names stand again as files of their own. Where the file system gave the restored copy the inode the copy
// had (size and modification time kept), the copy's name matches the record, yet that is no proof that the
// copy is back: the next removal names the run's names that stand, with what they hold, touches none of
// them, and keeps the record while they stand; once the user has dealt with them, the record closes.
// Where the run's name got the copy's inode, the copy is said to be there; where the whole parent folder
// came back (another folder), the record waits for the folder the run used.
TEST(SettlePassTest, AFolderRestoredFromABackupNamesTheRunsNamesThatStandAgain) {
  enum class Said : uint8_t { NamesStay, CopyLeft, OtherFolder };
  struct Case {
    const char* name;
    Left left;
    // The name whose file the record now takes for the copy (none: no file has the copy's inode).
    enum class At : uint8_t { None, CopyName, LinkName } at;
    bool whole_parent = false;
    Said said = Said::NamesStay;
  };
  using At = Case::At;
  const Case cases[] = {
      {"stopped after the exchange, the restored copy with the copy's inode", Left::Exchanged, At::CopyName},
      {"stopped after the exchange, every file a new inode", Left::Exchanged, At::None},
      {"stopped after the link, the restored copy with the copy's inode", Left::LinkMade, At::CopyName},
      {"stopped after the link, the run's restored name with the copy's inode", Left::LinkMade, At::LinkName,
       false, Said::CopyLeft},
      {"stopped after the exchange, the whole parent folder restored", Left::Exchanged, At::None, true,
       Said::OtherFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin", "h.bin", "i.bin"}, c.left);
    if (c.whole_parent) {
      const std::string before = read_file(s.journal);
      fs::copy(root / "vol", root / "backup", fs::copy_options::recursive);
      fs::remove_all(root / "vol");
      fs::rename(root / "backup", root / "vol");
      const bool on_record = !std::get<UndoRecord::Relink>(s.records[0].change).volume.starts_with("dev:");
      expect_waiting(s, s.settle(), before, other_folder_note(s, on_record));
      continue;
    }
    restore_in_place(s);
    if (c.at != At::None)
      copies_on_record_at(s, [&](size_t i) { return c.at == At::CopyName ? s.copies[i] : s.links[i]; });
    std::map<std::string, std::string> bytes;
    for (const std::string& name : list_names(s.folder))
      bytes[name] = read_file(s.folder / path_from_utf8(name));
    std::vector<std::string> notes;
    std::vector<SettleLine> brief;
    if (c.said == Said::NamesStay) {
      std::vector<std::pair<fs::path, std::string>> names;
      for (size_t i = 0; i < s.copies.size(); ++i) names.push_back({s.links[i], same_size(s.copies[i])});
      notes = {names_stay_note(s, names, kFilesFix)};
      brief = {{names_stay_brief(s), true}};
    } else {
      for (size_t i = 0; i < s.copies.size(); ++i) {
        const std::string copy = path_text(s.copies[i]), link = path_text(s.links[i]);
        notes.push_back(copy + ": a stopped run left the copy at " + link + "; " + copy +
                        " holds another file now. Fix: move " + link +
                        " to a name of your own to keep its bytes, or delete it, then run the removal again");
      }
      brief = {{"Names a stopped removal left in " + path_text(s.folder) +
                    " need you; the log file says what to do with each.",
                true}};
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      const StoppedRuns out = s.settle();
      EXPECT_EQ(out.notes, notes);
      EXPECT_EQ(out.brief, brief);
      // Nothing in the folder moved, and every file keeps its bytes.
      std::map<std::string, std::string> now;
      for (const std::string& name : list_names(s.folder))
        now[name] = read_file(s.folder / path_from_utf8(name));
      EXPECT_EQ(now, bytes);
      EXPECT_EQ(s.standing(), s.copies.size());
      EXPECT_FALSE(s.journal_closed());
    }
    if (c.said != Said::NamesStay) continue;
    // The user compared them and deleted the run's names: nothing of the run is left, and nothing is said.
    for (const fs::path& link : s.links) fs::remove(link);
    const StoppedRuns out = s.settle();
    EXPECT_EQ(out.notes, std::vector<std::string>{});
    EXPECT_EQ(out.brief, std::vector<SettleLine>{});
    EXPECT_EQ(s.standing(), 0u);
    EXPECT_TRUE(s.journal_closed());
    for (const fs::path& copy : s.copies) EXPECT_EQ(read_file(copy), kKept);
  }
}

// Beside a copy the pass settles (the copy at its name, the run's link of the kept file beside it), names
// of the run's form hold what the run did not leave: a file of the user's, a folder, another name of the
// kept file. The pass only looks at them, through the held folder and without following anything: the
// line says what each holds as the pass last looked, the record stays while any stands, and nothing of
// theirs is touched. A name that changes while the pass removes the run's link is said as it stands after.
TEST(SettlePassTest, NamesOfTheRunsFormThatHoldWhatItDidNotLeaveAreNamedAndLeft) {
  const std::string theirs = "the user's own notes, longer\n";
  struct Case {
    const char* name;
    // What stands under the run's names besides (0 its link, 1 its aside), made before the pass.
    std::function<void(const Stopped&)> make;
    // What another program does as the pass removes the run's link.
    std::function<void(const Stopped&)> meanwhile;
    // The names said, by index (0 the link, 1 the aside), each with what it holds; the fix.
    std::vector<std::pair<size_t, std::string>> said;
    std::string fix;
  };
  const std::string other_size = "a file of " + std::to_string(theirs.size()) + " B; the copy f.bin had " +
                                 std::to_string(kKept.size()) + " B";
  const Case cases[] = {
      {"a file of the user's under the run's aside name",
       [&](const Stopped& s) { write_file(s.asides[0], theirs); },
       {},
       {{1, other_size}},
       kFilesFix},
      {"a folder under the aside name, a file of its own under the link name",
       [&](const Stopped& s) {
         fs::remove(s.links[0]);
         write_file(s.links[0], kKept);
         fs::create_directories(s.asides[0]);
         write_file(s.asides[0] / "inside.txt", theirs);
       },
       {},
       {{0, same_size(path_from_utf8("f.bin"))}, {1, "a folder"}},
       "each file among them holds a file the stopped run had set aside; compare it with the copy it is "
       "named "
       "after and delete what you do not need; that run made no folder or link there: give each of those a "
       "name of your own"},
      {"a folder under the aside name alone",
       [&](const Stopped& s) { fs::create_directories(s.asides[0]); },
       {},
       {{1, "a folder"}},
       kNoFolderOrLinkFix},
      {"another name of the copy's file under the aside name, the copy saved over since",
       [&](const Stopped& s) {
         write_file(s.folder / "saved.tmp", theirs);
         fs::rename(s.folder / "saved.tmp", s.copies[0]);
         fs::create_hard_link(s.copies[0], s.asides[0]);
       },
       {},
       {{1, "another name of the file at f.bin"}},
       kFilesFix},
      {"a file put under the aside name as the pass removes the link",
       {},
       [&](const Stopped& s) { write_file(s.asides[0], theirs); },
       {{1, other_size}},
       kFilesFix},
      {"a file under the aside name removed as the pass removes the link",
       [&](const Stopped& s) { write_file(s.asides[0], theirs); },
       [&](const Stopped& s) { fs::remove(s.asides[0]); },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin"}, Left::LinkMade);
    if (c.make) c.make(s);
    StoppedRuns out;
    {
      bool done = false;
      platform::NameChangeHook hook([&](const platform::NameChange& change) {
        if (done || change.after || !c.meanwhile || change.from.filename() != s.links[0].filename()) return;
        done = true;
        c.meanwhile(s);
      });
      out = s.settle();
      EXPECT_EQ(done, static_cast<bool>(c.meanwhile));
    }
    // The run's link of the kept file went, as ever.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.links[0])) && inode_of(s.links[0]) == inode_of(s.keep));
    if (c.said.empty()) {
      EXPECT_EQ(out.notes, std::vector<std::string>{});
      EXPECT_EQ(s.standing(), 0u);
      EXPECT_TRUE(s.journal_closed());
      continue;
    }
    std::vector<std::pair<fs::path, std::string>> names;
    for (const auto& [n, what] : c.said) names.push_back({n == 0 ? s.links[0] : s.asides[0], what});
    EXPECT_EQ(out.notes, std::vector<std::string>{names_stay_note(s, names, c.fix)});
    std::vector<SettleLine> warnings;
    for (const SettleLine& line : out.brief)
      if (line.waits) warnings.push_back(line);
    const bool files = c.fix == kFilesFix;
    EXPECT_EQ(warnings, (std::vector<SettleLine>{{names_stay_brief(s, files), true}}));
    for (const auto& [name, what] : names)
      EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << path_text(name);
    EXPECT_EQ(s.standing(), 1u);
    EXPECT_FALSE(s.journal_closed());
  }
}

#ifndef _WIN32  // symbolic links; see tests/windows-not-yet-ported.txt
// A symbolic link under a name of the run's form, to the copy beside it: it is said as a link, never
// followed, and neither it nor the copy is touched.
TEST(SettlePassTest, ALinkUnderARunsNameIsNamedAndNotFollowed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  Stopped s(root / "vol", root / "journals", {"f.bin"}, Left::LinkMade);
  fs::create_symlink("f.bin", s.asides[0]);
  const StoppedRuns out = s.settle();
  EXPECT_EQ(out.notes, std::vector<std::string>{
                           names_stay_note(s, {{s.asides[0], "a symbolic link"}}, kNoFolderOrLinkFix)});
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s.asides[0])));
  EXPECT_EQ(fs::read_symlink(s.asides[0]), fs::path("f.bin"));
  EXPECT_EQ(read_file(s.copies[0]), kKept);
  EXPECT_EQ(s.standing(), 1u);
}
#endif

// A name of the run that cannot be looked at (a read error) may hold the copy the run set aside: the
// record stays, the copy keeps that name, and the pass never says that nothing of the run is left there.
TEST(SettlePassTest, ARunNameThatCannotBeReadKeepsItsRecord) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  Stopped s(root / "vol", root / "journals", {"f.bin"}, Left::NameEmpty);
  const std::string before = read_file(s.journal);
  {
    platform::FaultGuard unread("lstat", s.asides[0], EIO);
    const StoppedRuns out = s.settle();
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_TRUE(out.notes[0].starts_with(
        path_text(s.copies[0]) + ": a stopped run may have left the copy under a name of its own in " +
        path_text(s.folder) + ", which could not be read ("))
        << out.notes[0];
    EXPECT_EQ(read_file(s.asides[0]), kKept);
    EXPECT_EQ(s.standing(), 1u);
    EXPECT_FALSE(s.journal_closed());
  }
  // Once it reads again, the copy goes back to its name.
  EXPECT_EQ(s.settle().notes, std::vector<std::string>{s.put_back_note(0)});
  EXPECT_EQ(read_file(s.copies[0]), kKept);
  EXPECT_EQ(s.standing(), 0u);
  EXPECT_TRUE(s.journal_closed());
}

// The same disk and folder whose volume id has another form now than when the run wrote its records (its
// UUID as udev names it for one run, the file system's own id for the next): where the folder keeps the
// device number and inode on record, it is that folder, settled at once, and never said to be on another
// volume. An id of the same form with another value is another volume. So is another disk that got the
// device number the run's had, whose folder there has the inode on record (a volume's top folder has the
// same inode on every volume of its file system kind), where no file the records name is where they name it.
TEST(SettlePassTest, AVolumeIdOfAnotherFormNamesTheSameFolder) {
  struct Case {
    const char* name;
    bool same_form;           // the recorded id has the form of today's, with another value
    bool dealt_with_by_hand;  // the user copied the set-aside bytes to the copy's name, then removed the
                              // run's names
    bool other_disk = false;  // nothing the records name stands: the kept file's name holds another file
  };
  const Case cases[] = {
      {"another form, names dealt with by hand", false, true},
      {"another form, names as the run left them", false, false},
      {"the same form, another value", true, true},
      {"another form, another disk with the device number and the folder's inode", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    Stopped s(root / "vol", root / "journals", {"f.bin", "g.bin"}, Left::NameEmpty);
    const std::string now = std::get<UndoRecord::Relink>(s.records[0].change).volume;
    if (now.starts_with("dev:")) GTEST_SKIP() << "this file system has no id of its own: " << now;
    std::string recorded = now;
    if (c.same_form)
      recorded.back() = recorded.back() == '0' ? '1' : '0';
    else
      recorded = now.starts_with("uuid:") ? "fsid:0123456789abcdef" : "uuid:0000-1111";
    std::vector<UndoRecord> records = s.records;
    for (UndoRecord& r : records) std::get<UndoRecord::Relink>(r.change).volume = recorded;
    std::string text;
    for (const UndoRecord& r : records) text += undo_record_json(r).value() + "\n";
    write_file(s.journal, text);
    if (c.dealt_with_by_hand)
      for (size_t i = 0; i < s.copies.size(); ++i) {
        fs::copy_file(s.asides[i], s.copies[i]);
        fs::remove(s.asides[i]);
        fs::remove(s.links[i]);
      }
    if (c.other_disk) {
      // That disk holds files of its own: none under the run's names or the copy's, another under the kept
      // file's name.
      for (size_t i = 0; i < s.copies.size(); ++i) {
        fs::remove(s.asides[i]);
        fs::remove(s.links[i]);
      }
      // Made before the kept file goes, so it never gets that file's inode.
      write_file(s.keep.parent_path() / "other.bin", kKept);
      fs::rename(s.keep.parent_path() / "other.bin", s.keep);
    }
    if (c.same_form || c.other_disk) {
      const std::string before = read_file(s.journal);
      expect_waiting(s, s.settle(), before, other_volume_note(s));
      continue;
    }
    if (!c.dealt_with_by_hand) {
      expect_put_back(s);
      continue;
    }
    const StoppedRuns out = s.settle();
    EXPECT_EQ(out.notes, std::vector<std::string>{});
    EXPECT_EQ(out.brief, std::vector<SettleLine>{});
    EXPECT_EQ(s.standing(), 0u);
    EXPECT_TRUE(s.journal_closed());
    for (const fs::path& copy : s.copies) EXPECT_EQ(read_file(copy), kKept);
  }
}

#ifndef _WIN32  // killed child processes; see tests/windows-not-yet-ported.txt
// One kept file and a copy in a folder of its own; every run's journal goes to `journals`.
struct Tree {
  Tree() {
    root = fs::canonical(tmp.path());
    keep = root / "k" / "keep.bin";
    copies = {root / "d" / "f.bin"};
    write_file(keep, kKept);
    for (const fs::path& c : copies) write_file(c, kKept);
    hash = hash_file_full(keep).value();
    journals = root / "journals";
  }
  UndoJournal journal() const { return create_undo_journal_file(journals).value(); }
  // What a rescan offers: the kept file and every file of the copies' folders with its bytes.
  RemovalGroup rescanned() const {
    RemovalGroup g{keep, {}, 1, hash};
    for (const std::string& name : list_names(root / "d")) {
      const fs::path p = root / "d" / path_from_utf8(name);
      if (read_file(p) == kKept) g.others.push_back(p);
    }
    return g;
  }
  std::vector<UndoRecord> standing() const {
    std::vector<UndoRecord> all;
    for (const std::string& name : list_names(journals)) {
      auto records = read_undo_journal(journals / path_from_utf8(name)).value();
      all.insert(all.end(), records.begin(), records.end());
    }
    return all;
  }

  TempDir tmp;
  fs::path root, keep, journals;
  std::vector<fs::path> copies;
  Digest hash{};
};

std::vector<std::string> run_removal(const RemovalGroup& group, const UndoJournal& journal) {
  std::vector<std::string> notes;
  for (const GroupRemovalOutcome& g :
       remove_groups_extra_copies(std::vector<RemovalGroup>{group}, RemovalMode::Hardlink, journal))
    notes.insert(notes.end(), g.stopped_runs.begin(), g.stopped_runs.end());
  return notes;
}

// Runs `work` in a child killed by SIGKILL at side `k` of its name changes (never, when it has fewer);
// gives how many sides it came to.
int run_killed_at(size_t k, const std::function<void()>& work) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    size_t seen = 0;
    platform::NameChangeHook kill([&](const platform::NameChange&) {
      const char side = 1;
      (void)::write(pipe_ends[1], &side, 1);
      if (seen++ == k) ::kill(::getpid(), SIGKILL);
    });
    work();
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  int sides = 0;
  char side = 0;
  while (::read(pipe_ends[0], &side, 1) == 1) ++sides;
  ::close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return sides;
}

// Whether a line of the settling says what stands on disk: a name the copy came from, or a file it says
// was removed, is gone, and no line asks the user to act.
void expect_true_note(const std::string& note) {
  SCOPED_TRACE(note);
  EXPECT_EQ(note.find("Fix:"), std::string::npos);
  const std::string from = " was put back from ";
  const std::string left = "the copy's own content it left at ", removed = " was removed (";
  const std::string again = "; a rescan will offer it again";
  const std::string had_left = ": a stopped run had left ",
                    second = ", a second name of a file, beside it; it was removed (";
  if (size_t at = note.find(from); at != std::string::npos) {
    std::string name = note.substr(at + from.size());
    if (name.ends_with(again)) name.resize(name.size() - again.size());
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  } else if (size_t l = note.find(left), r = note.find(removed); l != std::string::npos && r > l) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(note.substr(l + left.size(), r - l - left.size()))));
  } else if (size_t h = note.find(had_left), n = note.find(second); h != std::string::npos && n > h) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(note.substr(h + had_left.size(), n - h - had_left.size()))));
  } else {
    ADD_FAILURE() << "a line no stopped run of this kind calls for";
  }
}

// A hard-link run stopped at a side of its name changes; then the next removal run stopped at each side of
// the name changes of its own first step, the settling; then a third run. Every copy's name holds its
// bytes, no file is left under a name of either run, every line of the third run is true, and no record
// keeps names standing.
TEST(SettlePassTest, ASettlingStoppedAtEachOfItsStepsIsSettledByTheNextRun) {
  const std::vector<std::pair<const char*, int>> no_exchange = {{"exchange", EINVAL}};
  const std::vector<std::pair<const char*, int>> no_refusing_rename = {{"exchange", EINVAL},
                                                                       {"rename_noreplace", EINVAL}};
  for (const auto* volume : {&no_exchange, &no_refusing_rename}) {
    SCOPED_TRACE(volume == &no_exchange ? "no exchange"
                                        : "no exchange and no rename that refuses a taken name");
    std::vector<std::unique_ptr<platform::FaultGuard>> faults;
    for (const auto& [op, err] : *volume)
      faults.push_back(std::make_unique<platform::FaultGuard>(op, fs::path{}, err));
    int first_sides = 0;
    {
      Tree probe;
      first_sides = run_killed_at(SIZE_MAX, [&] {
        (void)run_removal({probe.keep, probe.copies, 1, probe.hash}, probe.journal());
      });
    }
    ASSERT_GT(first_sides, 4);
    size_t settled_sides = 0;
    for (int s1 = 0; s1 < first_sides; ++s1) {
      auto stopped_tree = [&] {
        auto tree = std::make_unique<Tree>();
        (void)run_killed_at(s1, [&] {
          (void)run_removal({tree->keep, tree->copies, 1, tree->hash}, tree->journal());
        });
        return tree;
      };
      int sides = 0;
      {
        const auto probe = stopped_tree();
        sides = run_killed_at(SIZE_MAX, [&] { (void)settle_stopped_runs(probe->journal()); });
      }
      for (int s2 = 0; s2 < sides; ++s2) {
        SCOPED_TRACE("first run stopped at side " + std::to_string(s1 + 1) + ", the settling at side " +
                     std::to_string(s2 + 1) + " of " + std::to_string(sides));
        const auto tree = stopped_tree();
        const RemovalGroup second = tree->rescanned();
        (void)run_killed_at(s2, [&] { (void)run_removal(second, tree->journal()); });
        const std::vector<std::string> notes = run_removal(tree->rescanned(), tree->journal());
        ++settled_sides;

        EXPECT_EQ(read_file(tree->keep), kKept);
        for (const fs::path& copy : tree->copies) {
          SCOPED_TRACE(path_text(copy));
          ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << "the copy's name was lost";
          EXPECT_EQ(read_file(copy), kKept);
          for (const std::string& name : list_names(copy.parent_path()))
            EXPECT_FALSE(run_name(name)) << name << " is left";
        }
        for (const std::string& note : notes) expect_true_note(note);
        for (const UndoRecord& r : tree->standing()) {
          const auto* relink = std::get_if<UndoRecord::Relink>(&r.change);
          ASSERT_NE(relink, nullptr);
          EXPECT_EQ(relink->pid, 0u) << "names of a run still stand on record for " << relink->path;
          EXPECT_EQ(inode_of(relink->path), inode_of(tree->keep))
              << relink->path << " is on record as relinked";
        }
      }
    }
    EXPECT_GT(settled_sides, 0u);
  }
}
#endif

// A stopped merge's unfinished union that stays until the user deals with it is a warning under the removal's
// status, whatever else the clean-up did; what was removed, or waits its day, is a plain line.
TEST(SettlePassTest, StoppedMergePartsThatStayAreAWarningUnderTheStatus) {
  const fs::path part = path_from_utf8("/d/x.union.txt.tarvo-part");
  const std::string removed =
      "removed 1 unfinished union file(s) (*.tarvo-part) that an interrupted merge had left";
  const std::string left = "left 1 unfinished union file(s) (*.tarvo-part) of interrupted merges";
  const std::string stays =
      path_text(part) + ": an interrupted merge left this unfinished union file; it stays";
  const std::string warning =
      " unfinished union file(s) (*.tarvo-part) that stopped merges left stay; the log file says why and "
      "what "
      "to do with each.";
  struct Case {
    const char* name;
    StoppedMergeParts parts;
    std::vector<SettleLine> brief;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"removed", {.removed = {part}, .notes = {removed}}, {{"Before it: " + removed + ".", false}}},
      {"waiting its day", {.waiting = {part}, .notes = {left}}, {{"Before it: " + left + ".", false}}},
      {"one stays", {.notes = {stays}}, {{"1" + warning, true}}},
      {"removed, and two stay",
       {.removed = {part}, .notes = {removed, stays, stays}},
       {{"Before it: " + removed + ".", false}, {"2" + warning, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stopped_merge_parts_brief(c.parts), c.brief);
  }
}

}  // namespace
}  // namespace tarvo
