// A hard-link run on a volume without the one-step exchange of two names, stopped outright (SIGKILL) on
// either side of each of its name changes; then a rescan and the next removal run, whose journal goes to
// the same folder. The next run puts every name back or settles it by the stopped run's records: each name
// of the first run's group holds its own bytes or a link to the kept file, no name of the run is left, and
// no standing record says otherwise. Two such runs at once on one group report what stands on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/held.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

#ifndef _WIN32
#include <signal.h>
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
const std::string kSaved = "a new version, saved at the empty name\n";

// The ways a volume lacks the exchange, as faults armed for the whole run.
struct Volume {
  const char* name;
  std::vector<std::pair<const char*, int>> faults;
};
const Volume kVolumes[] = {
    {"no exchange (EINVAL)", {{"exchange", EINVAL}}},
    {"no exchange (ENOSYS, as on Windows)", {{"exchange", ENOSYS}}},
    {"no exchange and no rename that refuses a taken name",
     {{"exchange", EINVAL}, {"rename_noreplace", EINVAL}}},
};

struct Faults {
  explicit Faults(const Volume& volume) {
    for (const auto& [op, err] : volume.faults)
      guards.push_back(std::make_unique<platform::FaultGuard>(op, fs::path{}, err));
  }
  std::vector<std::unique_ptr<platform::FaultGuard>> guards;
};

[[maybe_unused]] bool run_name(const std::string& name) {
  return name.ends_with(".tarvo-tmp");
}

// One kept file and two copies in folders of their own; every run's journal goes to `journals`.
struct Tree {
  Tree() {
    root = fs::canonical(tmp.path());
    keep = root / "k" / "keep.bin";
    copies = {root / "d1" / "f.bin", root / "d2" / "f.bin"};
    write_file(keep, kKept);
    for (const fs::path& c : copies) write_file(c, kKept);
    hash = hash_file_full(keep).value();
    journals = root / "journals";
  }
  UndoJournal journal() const {
    auto j = create_undo_journal_file(journals);
    EXPECT_TRUE(j) << j.error().chain();
    return j.value_or(UndoJournal{});
  }
  RemovalGroup group() const { return RemovalGroup{keep, copies, 1, hash}; }
  // What a rescan offers: the kept file and every other file of the tree with its bytes, names of a run
  // included.
  RemovalGroup rescanned() const {
    RemovalGroup g{keep, {}, 1, hash};
    for (const char* folder : {"d1", "d2"})
      for (const std::string& name : list_names(root / folder)) {
        const fs::path p = root / folder / path_from_utf8(name);
        if (read_file(p) == kKept) g.others.push_back(p);
      }
    return g;
  }
  std::vector<UndoRecord> standing() const {
    std::vector<UndoRecord> all;
    for (const std::string& name : list_names(journals)) {
      auto records = read_undo_journal(journals / path_from_utf8(name));
      EXPECT_TRUE(records) << records.error().chain();
      if (records) all.insert(all.end(), records->begin(), records->end());
    }
    return all;
  }

  TempDir tmp;
  fs::path root, keep, journals;
  std::vector<fs::path> copies;
  Digest hash{};
};

std::vector<std::string> run_removal(const std::vector<RemovalGroup>& groups, const UndoJournal& journal,
                                     std::vector<ExtraCopyResult>* lines = nullptr) {
  std::vector<std::string> notes;
  for (const GroupRemovalOutcome& g : remove_groups_extra_copies(groups, RemovalMode::Hardlink, journal)) {
    if (lines) lines->insert(lines->end(), g.copies.begin(), g.copies.end());
    notes.insert(notes.end(), g.stopped_runs.begin(), g.stopped_runs.end());
  }
  return notes;
}

#ifndef _WIN32  // a killed child process; see tests/windows-not-yet-ported.txt
// Runs the first removal in a child killed by SIGKILL at side `k` of its name changes.
void run_killed_at(const Tree& tree, size_t k) {
  const pid_t child = ::fork();
  if (child == 0) {
    size_t seen = 0;
    platform::NameChangeHook kill([&](const platform::NameChange&) {
      if (seen++ == k) ::kill(::getpid(), SIGKILL);
    });
    (void)run_removal({tree.group()}, tree.journal());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(StoppedRunTest, TheNextRunPutsBackOrSettlesEveryNameAKillLeft) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    const Faults faults(volume);
    size_t sides = 0;
    {
      Tree tree;
      platform::NameChangeHook count([&](const platform::NameChange&) { ++sides; });
      (void)run_removal({tree.group()}, tree.journal());
    }
    ASSERT_GT(sides, 8u);
    for (size_t k = 0; k < sides; ++k) {
      SCOPED_TRACE("killed at side " + std::to_string(k + 1) + " of " + std::to_string(sides));
      Tree tree;
      const uint64_t kept_inode = inode_of(tree.keep);
      run_killed_at(tree, k);
      const RemovalGroup next = tree.rescanned();
      (void)run_removal({next}, tree.journal());

      EXPECT_EQ(read_file(tree.keep), kKept);
      EXPECT_EQ(inode_of(tree.keep), kept_inode);
      for (const fs::path& copy : tree.copies) {
        SCOPED_TRACE(path_text(copy));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << "the copy's name was lost";
        EXPECT_EQ(read_file(copy), kKept);
        for (const std::string& name : list_names(copy.parent_path()))
          EXPECT_FALSE(run_name(name)) << name << " is left";
      }
      for (const UndoRecord& r : tree.standing()) {
        const auto* relink = std::get_if<UndoRecord::Relink>(&r.change);
        ASSERT_NE(relink, nullptr);
        EXPECT_EQ(relink->pid, 0u) << "names of a run still stand on record for " << relink->path;
        EXPECT_EQ(inode_of(relink->path), kept_inode) << relink->path << " is on record as relinked";
      }
    }
  }
}

// A file saved at a copy's name while the name stood empty keeps it; the copy stays under the run's name,
// and the next run says where.
TEST(StoppedRunTest, AFileSavedAtTheEmptyNameKeepsItAndTheCopyIsNamed) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    const Faults faults(volume);
    Tree tree;
    // The side just after the first copy was moved aside (by the rename that refuses a taken name, or the
    // ordinary rename where there is none).
    size_t side = 0, seen = 0;
    {
      Tree probe;
      platform::NameChangeHook find([&](const platform::NameChange& c) {
        if (side == 0 && c.after && (c.op == "rename_noreplace" || c.op == "rename") &&
            c.from == probe.copies[0] && !fs::exists(fs::symlink_status(probe.copies[0])))
          side = seen;
        ++seen;
      });
      (void)run_removal({probe.group()}, probe.journal());
    }
    ASSERT_GT(side, 0u);
    run_killed_at(tree, side);
    const fs::path copy = tree.copies[0];
    ASSERT_FALSE(fs::exists(fs::symlink_status(copy)));
    std::vector<std::string> aside;
    for (const std::string& name : list_names(copy.parent_path()))
      if (run_name(name) && read_file(copy.parent_path() / path_from_utf8(name)) == kKept)
        aside.push_back(name);
    ASSERT_FALSE(aside.empty());
    write_file(copy, kSaved);

    const std::vector<std::string> notes = run_removal({tree.rescanned()}, tree.journal());
    EXPECT_EQ(read_file(copy), kSaved);
    // The copy's own file under the run's name it was set aside to, the only file of the folder with its
    // bytes besides the run's link of the kept file, which went.
    std::vector<std::string> left;
    for (const std::string& name : list_names(copy.parent_path()))
      if (name != "f.bin") left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    const fs::path at = copy.parent_path() / path_from_utf8(left[0]);
    EXPECT_EQ(read_file(at), kKept);
    const std::string note = path_text(copy) + ": a stopped run left the copy at " + path_text(at) + "; " +
                             path_text(copy) + " holds another file now. Fix: move " + path_text(at) +
                             " to a name of your own to keep its bytes, or delete it, then run the removal "
                             "again";
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << ::testing::PrintToString(notes);
    EXPECT_EQ(read_file(tree.copies[1]), kKept);
  }
}

// A run's journal names the folder each copy was in: a copy of that folder made with hard links, put at its
// path while the run's names wait there, holds the same files under the same names, yet nothing in it moves
// and the record waits with its line, until the folder the run used is back.
TEST(StoppedRunTest, AStoppedRunsRecordTellsItsFolderFromAHardLinkCopyOfIt) {
  const Faults faults(kVolumes[0]);
  Tree tree;
  // The side just after the first copy was moved aside.
  size_t side = 0, seen = 0;
  {
    Tree probe;
    platform::NameChangeHook find([&](const platform::NameChange& c) {
      if (side == 0 && c.after && c.op == "rename_noreplace" && c.from == probe.copies[0]) side = seen;
      ++seen;
    });
    (void)run_removal({probe.group()}, probe.journal());
  }
  ASSERT_GT(side, 0u);
  run_killed_at(tree, side);
  const fs::path folder = tree.copies[0].parent_path(), first = tree.root / "d1 used";
  ASSERT_FALSE(fs::exists(fs::symlink_status(tree.copies[0])));
  fs::rename(folder, first);
  fs::copy(first, folder, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const std::vector<std::string> theirs = list_names(folder);

  const StoppedRuns waiting = settle_stopped_runs(tree.journal());
  EXPECT_EQ(list_names(folder), theirs);
  ASSERT_EQ(waiting.notes.size(), 1u) << ::testing::PrintToString(waiting.notes);
  const std::string head =
      path_text(folder) + ": another folder has taken the place of the one a stopped removal used";
  EXPECT_TRUE(waiting.notes[0].starts_with(head)) << waiting.notes[0];

  fs::rename(folder, tree.root / "d1 copy");
  fs::rename(first, folder);
  (void)settle_stopped_runs(tree.journal());
  EXPECT_EQ(read_file(tree.copies[0]), kKept);
  for (const std::string& name : list_names(folder)) EXPECT_FALSE(run_name(name)) << name << " is left";
}
#endif

// Two hard-link runs of one group at once, keeping the same file, on a volume without the exchange: the
// second run's steps fall at a chosen step of the first (both have made their links by then). One relink
// stands, the run that made it says so, the other says another run of the program linked the copy, and no
// file of either run is left beside the copy.
TEST(StoppedRunTest, TwoRunsAtOnceSayWhatStandsOnDisk) {
  // The first run's moves that refuse a taken name: the copy set aside, then the link given its name.
  struct Case {
    const char* name;
    int move;  // at which of them (from 1) the second run takes its turn
    bool after;
    bool first_links;  // the first run's relink is the one that stands
  };
  const Case cases[] = {
      {"the second run links just before the first sets the copy aside", 1, false, false},
      {"the second run moves the name just after the first run's link took it", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultGuard no_exchange("exchange", fs::path{}, EINVAL);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path keep = root / "a" / "f.bin", copy = root / "b" / "f.bin";
    write_file(keep, kKept);
    write_file(copy, kKept);
    const RemovalGroup group{keep, {copy}, 1, hash_file_full(keep).value()};
    auto j1 = create_undo_journal_file(root / "journals");
    auto j2 = create_undo_journal_file(root / "journals");
    ASSERT_TRUE(j1 && j2);

    std::mutex m;
    std::condition_variable cv;
    std::thread::id first_id;
    bool second_planned = false, second_may_go = false, second_done = false;
    bool first_waited = false;
    int first_moves = 0;
    platform::NameChangeHook hook([&](const platform::NameChange& n) {
      std::unique_lock lock(m);
      if (n.op != "rename_noreplace") return;
      if (std::this_thread::get_id() != first_id) {
        // The second run, its last look done, waits just before it sets the copy aside.
        if (!n.after && !second_planned && std::this_thread::get_id() != first_id) {
          second_planned = true;
          cv.notify_all();
          cv.wait(lock, [&] { return second_may_go; });
        }
        return;
      }
      if (first_waited || n.after != c.after || ++first_moves != c.move) return;
      first_waited = true;
      second_may_go = true;
      cv.notify_all();
      cv.wait(lock, [&] { return second_done; });
    });
    std::vector<ExtraCopyResult> lines1, lines2;
    // The second run makes its link first and waits; then the first run starts (the kept file's state it
    // reads already has the second run's link).
    std::thread first([&] {
      {
        std::unique_lock lock(m);
        first_id = std::this_thread::get_id();
        cv.wait(lock, [&] { return second_planned; });
      }
      (void)run_removal({group}, *j1, &lines1);
      std::lock_guard g(m);
      second_may_go = true;  // never left waiting, whatever the first run did
      cv.notify_all();
    });
    std::thread second([&] {
      (void)run_removal({group}, *j2, &lines2);
      std::lock_guard g(m);
      second_done = true;
      cv.notify_all();
    });
    first.join();
    second.join();
    ASSERT_TRUE(first_waited);
    ASSERT_EQ(lines1.size(), 1u);
    ASSERT_EQ(lines2.size(), 1u);
    const ExtraCopyResult& made = c.first_links ? lines1[0] : lines2[0];
    const ExtraCopyResult& other = c.first_links ? lines2[0] : lines1[0];
    EXPECT_TRUE(made.ok) << made.line;
    EXPECT_EQ(made.line, path_text(copy) + ": hard-linked to " + path_text(keep));
    EXPECT_FALSE(other.ok) << other.line;
    EXPECT_NE(
        other.line.find("another run of the program linked " + path_text(copy) + " to " + path_text(keep)),
        std::string::npos)
        << other.line;
    EXPECT_EQ(other.line.find("another file was saved"), std::string::npos) << other.line;
    EXPECT_EQ(inode_of(copy), inode_of(keep));
    EXPECT_EQ(read_file(copy), kKept);
    EXPECT_EQ(list_names(root / "b"), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(list_names(root / "a"), std::vector<std::string>{"f.bin"});
    const auto standing1 = read_undo_journal(j1->path).value();
    const auto standing2 = read_undo_journal(j2->path).value();
    EXPECT_EQ(standing1.size() + standing2.size(), 1u);
    for (const auto* s : {&standing1, &standing2})
      for (const UndoRecord& r : *s) EXPECT_EQ(std::get<UndoRecord::Relink>(r.change).pid, 0u);
  }
}

// Another file put under the run's name at the moment the copy goes back to its empty name: it is not left
// at the copy's name. It goes back where it was, the copy's name stays empty, and the record stands.
TEST(StoppedRunTest, APutBackMovesNothingButTheRecordedCopy) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    const Faults faults(volume);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path folder = root / "d", keep = root / "k" / "keep.bin", copy = folder / "f.bin";
    write_file(keep, kKept);
    constexpr uint32_t kGone = 4000000000u;  // a process id no process has
    const std::string aside = "f.bin." + std::to_string(kGone) + "-2.tarvo-tmp";
    write_file(folder / aside, kKept);
    auto dir = platform::open_dir_below(folder, {});
    auto kept_dir = platform::open_dir_below(keep.parent_path(), {});
    ASSERT_TRUE(dir && kept_dir);
    const platform::FileState copy_state = platform::state_at(*dir, path_from_utf8(aside)).value();
    const platform::FileState kept_state = platform::state_at(*kept_dir, keep.filename()).value();
    auto mark = [](const platform::FileState& st) {
      return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
    };
    const UndoRecord::Relink record{copy,
                                    keep,
                                    short_hash_hex(hash_file_full(keep).value()),
                                    kGone,
                                    "f.bin." + std::to_string(kGone) + "-1.tarvo-tmp",
                                    aside,
                                    mark(kept_state),
                                    mark(copy_state)};

    // Just before the name changes, the copy's file leaves the run's name and another takes it.
    const fs::path moved_off = root / "copy-moved-off";
    bool swapped = false;
    platform::NameChangeHook swap([&](const platform::NameChange& c) {
      if (swapped || c.after || c.to != copy) return;
      swapped = true;
      fs::rename(folder / aside, moved_off);
      write_file(folder / aside, kSaved);
    });
    const reclaim_detail::RunNamesSettled settled =
        reclaim_detail::settle_run_names(record, create_undo_journal_file(root / "journals").value());
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << read_file(copy);
    EXPECT_EQ(read_file(folder / aside), kSaved);
    EXPECT_EQ(read_file(moved_off), kKept);
    EXPECT_NE(settled.kind, reclaim_detail::RunNamesSettled::Kind::PutBack);
  }
}

// The link had taken the copy's name, and the copy's own file under the run's name was written to since
// its record: those bytes are nowhere else. The file stays, the note names it, and the record stands.
TEST(StoppedRunTest, ACopyWrittenUnderTheRunsNameStaysAndIsNamed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path folder = root / "d", keep = root / "k" / "keep.bin", copy = folder / "f.bin";
  write_file(keep, kKept);
  fs::create_directories(folder);
  fs::create_hard_link(keep, copy);
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  const std::string aside = "f.bin." + std::to_string(kGone) + "-2.tarvo-tmp";
  write_file(folder / aside, kKept);
  auto dir = platform::open_dir_below(folder, {});
  auto kept_dir = platform::open_dir_below(keep.parent_path(), {});
  ASSERT_TRUE(dir && kept_dir);
  auto mark = [](const platform::FileState& st) {
    return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
  };
  const UndoRecord::Relink record{copy,
                                  keep,
                                  short_hash_hex(hash_file_full(keep).value()),
                                  kGone,
                                  "f.bin." + std::to_string(kGone) + "-1.tarvo-tmp",
                                  aside,
                                  mark(platform::state_at(*kept_dir, keep.filename()).value()),
                                  mark(platform::state_at(*dir, path_from_utf8(aside)).value())};
  const std::string written = "the copy's newest bytes, written after the run set it aside\n";
  write_file(folder / aside, written);

  const reclaim_detail::RunNamesSettled settled =
      reclaim_detail::settle_run_names(record, create_undo_journal_file(root / "journals").value());
  EXPECT_EQ(read_file(folder / aside), written);
  EXPECT_EQ(read_file(copy), kKept);
  EXPECT_EQ(settled.kind, reclaim_detail::RunNamesSettled::Kind::Taken);
  EXPECT_EQ(settled.copy_left_at, folder / path_from_utf8(aside));
}

// The state of the file at `p` as a record marks it.
UndoRecord::FileMark mark_of(const fs::path& p) {
  auto dir = platform::open_dir_below(p.parent_path(), {});
  EXPECT_TRUE(dir);
  if (!dir) return {};
  const platform::FileState st = platform::state_at(*dir, p.filename()).value();
  return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
}

// What a hard-link run of process `pid` stopped between its moves left beside the copy "d/f.bin" of the
// kept file "k/keep.bin": its link of the kept file, and the copy set aside under its other name while the
// copy's own name stands empty. Its relink record goes into a journal of its own in `journals`.
struct LeftNames {
  explicit LeftNames(uint32_t pid) : pid(pid) {
    root = fs::canonical(tmp.path());
    folder = root / "d";
    keep = root / "k" / "keep.bin";
    copy = folder / "f.bin";
    link = folder / path_from_utf8("f.bin." + std::to_string(pid) + "-1.tarvo-tmp");
    aside = folder / path_from_utf8("f.bin." + std::to_string(pid) + "-2.tarvo-tmp");
    journals = root / "journals";
    write_file(keep, kKept);
    write_file(aside, kKept);
    fs::create_hard_link(keep, link);
    record = {copy,
              keep,
              short_hash_hex(hash_file_full(keep).value()),
              pid,
              path_text(link.filename()),
              path_text(aside.filename()),
              mark_of(keep),
              mark_of(aside)};
  }
  // Writes the record into a new journal whose name says it was created at `created`.
  void journal_record(platform::SystemTime created) const {
    platform::FakeClock clock(created);
    platform::ClockOverride use(clock);
    auto j = create_undo_journal_file(journals);
    ASSERT_TRUE(j) << j.error().chain();
    ASSERT_TRUE(append_undo_record(*j, {record}));
  }
  // The next removal run's first step, with a journal of its own beside the stopped run's.
  StoppedRuns settle() const {
    auto j = create_undo_journal_file(journals);
    EXPECT_TRUE(j) << j.error().chain();
    return j ? settle_stopped_runs(*j) : StoppedRuns{};
  }
  // Whether the record still stands with its names in some journal of the folder.
  bool record_stands() const {
    for (const std::string& name : list_names(journals)) {
      auto records = read_undo_journal(journals / path_from_utf8(name));
      EXPECT_TRUE(records) << records.error().chain();
      if (!records) continue;
      for (const UndoRecord& r : *records)
        if (const auto* relink = std::get_if<UndoRecord::Relink>(&r.change); relink && relink->pid == pid)
          return true;
    }
    return false;
  }
  std::string put_back_note() const {
    return path_text(copy) + ": a stopped run had left this name empty; the copy was put back from " +
           path_text(aside);
  }
  // The line for the run's name `name` (its link, unless said), standing with a file this run did not leave
  // there (`held` says what it holds).
  std::string link_stays_note(const std::string& held, const fs::path& name = {}) const {
    return path_text(folder) +
           ": 1 name a stopped removal used there still stands, holding what this removal cannot show to be "
           "that run's, so it stays: " +
           path_text((name.empty() ? link : name).filename()) + " (" + held +
           "). Fix: each holds a file the stopped run had set aside; compare it with the copy it is named "
           "after and delete what you do not need, then run the removal again";
  }

  uint32_t pid;
  TempDir tmp;
  fs::path root, folder, keep, copy, link, aside, journals;
  UndoRecord::Relink record;
};

// A process of the test's own that does nothing until it is ended, which happens when this goes.
class IdleProcess {
 public:
  IdleProcess() {
#ifdef _WIN32
    // This very program, created suspended: it has an id and a start, and never runs a line.
    const std::wstring exe = platform::executable_path().value_or(fs::path()).wstring();
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                         nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid = info.dwProcessId;
    }
#else
    child_ = ::fork();
    if (child_ == 0)
      for (;;) ::pause();
    if (child_ > 0) pid = static_cast<uint32_t>(child_);
#endif
  }
  ~IdleProcess() {
#ifdef _WIN32
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
#else
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
#endif
  }
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;

  uint32_t pid = 0;

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t child_ = -1;
#endif
};

// A stopped run's process id now names a running process. Only a process that started no later than the
// run's journal was created can be that run, still going; one that started after it got the id since, and
// the names are settled as any stopped run's.
TEST(StoppedRunTest, AProcessThatStartedAfterTheJournalWasCreatedIsNotItsRun) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool this_process;  // else a process started for the case
    // When the journal was created, from the real time just before and just after that process started.
    std::function<platform::SystemTime(platform::SystemTime before, platform::SystemTime after)> created;
    bool settled;
  };
  const Case cases[] = {
      {"a process started a minute after the journal was created", false,
       [](platform::SystemTime before, platform::SystemTime) { return before - 60s; }, true},
      {"the process that was running when the journal was created", false,
       [](platform::SystemTime, platform::SystemTime after) { return after; }, false},
      {"this very process, started long after the journal was created", true,
       [](platform::SystemTime, platform::SystemTime) { return platform::SystemTime{} + 1000000000s; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::SystemTime before = platform::RealClock().system_now();
    std::optional<IdleProcess> other;
    if (!c.this_process) other.emplace();
    const platform::SystemTime after = platform::RealClock().system_now();
    const uint32_t pid = c.this_process ? platform::process_id() : other->pid;
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(platform::process_running(pid));
    const LeftNames left(pid);
    left.journal_record(c.created(before, after));

    const StoppedRuns out = left.settle();
    if (c.settled) {
      EXPECT_EQ(read_file(left.copy), kKept);
      EXPECT_FALSE(fs::exists(fs::symlink_status(left.aside)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(left.link)));
      EXPECT_EQ(out.notes, std::vector<std::string>{left.put_back_note()});
      EXPECT_FALSE(left.record_stands());
    } else {
      // A run still going settles its names itself: nothing is touched, nothing said.
      EXPECT_FALSE(fs::exists(fs::symlink_status(left.copy)));
      EXPECT_EQ(read_file(left.aside), kKept);
      EXPECT_EQ(inode_of(left.link), inode_of(left.keep));
      EXPECT_TRUE(out.notes.empty()) << ::testing::PrintToString(out.notes);
      EXPECT_TRUE(left.record_stands());
    }
  }
}

// The copy's name stands empty and the copy cannot be given it back, for another reason than a file
// standing there, or its folder cannot be read: the record stands for the next run, and the line says where
// the copy is, why, and what to do. A folder that is not there holds nothing of the record: the line names
// it and says how the wait ends.
TEST(StoppedRunTest, ACopyThatCannotBePutBackIsNamedWithTheFix) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  const std::string denied = platform::SysError{EACCES, ""}.to_error().chain();
  const std::string cross = platform::SysError{EXDEV, ""}.to_error().chain();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<platform::FaultGuard>(const LeftNames&)> fault;
    std::function<std::string(const LeftNames&)> note;  // empty: the line of a folder that is not there
    bool folder_gone = false;
  };
  const auto not_put_back = [](const std::string& error) {
    return [error](const LeftNames& l) {
      return path_text(l.copy) + ": a stopped run left the copy at " + path_text(l.aside) +
             "; it could not be put back (" + error + "). Fix: rename it to " + path_text(l.copy) +
             " yourself, or make its folder writable for this user, then run the removal again";
    };
  };
  const Case cases[] = {
      {"the move back is refused",
       [](const LeftNames& l) {
         return std::make_unique<platform::FaultGuard>("rename_noreplace", l.copy, EACCES);
       },
       not_put_back(denied)},
      {"the move back fails as one across volumes does",
       [](const LeftNames& l) {
         return std::make_unique<platform::FaultGuard>("rename_noreplace", l.copy, EXDEV);
       },
       not_put_back(cross)},
      {"the copy's folder cannot be opened",
       [](const LeftNames& l) { return std::make_unique<platform::FaultGuard>("open", l.folder, EACCES); },
       [&](const LeftNames& l) {
         return path_text(l.copy) + ": a stopped run may have left the copy under a name of its own in " +
                path_text(l.folder) + ", which could not be read (" + denied + "). Fix: make " +
                path_text(l.folder) + " readable and writable for this user, then run the removal again";
       }},
      {"the copy's folder is gone", [](const LeftNames&) { return nullptr; }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    left.journal_record(platform::RealClock().system_now());
    if (c.folder_gone) fs::remove_all(left.folder);
    const std::unique_ptr<platform::FaultGuard> fault = c.fault(left);
    const std::vector<std::string> journals = list_names(left.journals);
    ASSERT_EQ(journals.size(), 1u);

    const StoppedRuns out = left.settle();
    const std::string note =
        c.note
            ? c.note(left)
            : path_text(left.folder) +
                  ": not there now; a stopped removal recorded names of its own in it, which wait until it "
                  "is back. Fix: put the folder back there, then run the removal again; if it is gone for "
                  "good, move the journal " +
                  path_text(left.journals / path_from_utf8(journals[0])) + " out of its folder";
    EXPECT_EQ(out.notes, std::vector<std::string>{note});
    EXPECT_TRUE(left.record_stands());
    if (c.folder_gone) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(left.copy)));
    EXPECT_EQ(read_file(left.aside), kKept);
  }
}

// The kept file was saved since the run's record: the run's link of it is still another name of that file
// (its device and inode), and goes while the file has a name besides. A link that is the file's only name
// now, or that cannot be removed, stays with its record and is named; a file put under the link's name
// meanwhile is not the kept file and stays.
TEST(StoppedRunTest, TheRunsLinkOfAKeptFileSavedSinceGoesWhileItIsASecondName) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  struct Case {
    const char* name;
    bool copy_at_its_name;  // the run had not moved the copy aside yet
    // What happened to the kept file since, with a fault it leaves armed for the settling.
    std::function<std::unique_ptr<platform::FaultGuard>(const LeftNames&)> change;
    // The link goes, stays as the file's only name (the old bytes), stays as a second name of the kept
    // file, or is another file's name.
    enum class Link : uint8_t { Goes, OnlyName, SecondName, Other } link;
    std::function<std::string(const LeftNames&)> link_note;  // empty: no line about the link
  };
  const auto saved_in_place = [](const LeftNames& l) {
    write_file(l.keep, kSaved);
    return std::unique_ptr<platform::FaultGuard>();
  };
  const std::string denied = platform::SysError{EACCES, ""}.to_error().chain();
  const fs::path other = "other.bin";
  const Case cases[] = {
      {"saved in place, the copy at its name", true, saved_in_place, Case::Link::Goes, nullptr},
      {"saved in place, the copy's name empty", false, saved_in_place, Case::Link::Goes, nullptr},
      {"replaced by a new file: the link is the old file's only name", false,
       [](const LeftNames& l) {
         fs::remove(l.keep);
         write_file(l.keep, kSaved);
         return std::unique_ptr<platform::FaultGuard>();
       },
       Case::Link::OnlyName,
       [](const LeftNames& l) {
         return path_text(l.copy) + ": a stopped run left a name of the kept file " + path_text(l.keep) +
                " at " + path_text(l.link) +
                "; it is that file's only name now, so it stays. Fix: rename it to keep its bytes, or delete "
                "it, then run the removal again";
       }},
      {"saved in place, and the link cannot be removed", false,
       [](const LeftNames& l) {
         write_file(l.keep, kSaved);
         // No name in the folder can be removed.
         return std::make_unique<platform::FaultGuard>("unlink", fs::path{}, EACCES);
       },
       Case::Link::SecondName,
       [&](const LeftNames& l) {
         return path_text(l.copy) + ": a stopped run left a name of the kept file " + path_text(l.keep) +
                " at " + path_text(l.link) + "; it could not be removed (" + denied +
                "). Fix: delete it (the file keeps its other name), then run the removal again";
       }},
      // That file is not the run's to remove, nor said to be: the record waits while it has the name.
      {"saved in place, and the link's name given to a second name of another file as the copy goes back",
       false, saved_in_place, Case::Link::Other,
       [](const LeftNames& l) {
         return l.link_stays_note("a file of " + std::to_string(kKept.size()) +
                                  " B, the size the copy f.bin had");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    if (c.copy_at_its_name) fs::rename(left.aside, left.copy);
    left.journal_record(platform::RealClock().system_now());
    const std::unique_ptr<platform::FaultGuard> fault = c.change(left);
    std::optional<platform::NameChangeHook> swap;
    bool swapped = false;
    if (c.link == Case::Link::Other)
      swap.emplace([&](const platform::NameChange& n) {
        if (swapped || n.after || n.to != left.copy) return;
        swapped = true;
        fs::remove(left.link);
        write_file(left.root / other, kKept);
        fs::create_hard_link(left.root / other, left.link);
      });

    const StoppedRuns out = left.settle();
    swap.reset();
    EXPECT_EQ(c.link == Case::Link::Other, swapped);
    EXPECT_EQ(read_file(left.copy), kKept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(left.aside)));
    std::vector<std::string> notes;
    if (!c.copy_at_its_name) notes.push_back(left.put_back_note());
    if (c.link_note) notes.push_back(c.link_note(left));
    EXPECT_EQ(out.notes, notes);
    switch (c.link) {
      case Case::Link::Goes:
        EXPECT_FALSE(fs::exists(fs::symlink_status(left.link)));
        break;
      case Case::Link::OnlyName:
        EXPECT_EQ(read_file(left.link), kKept);
        break;
      case Case::Link::SecondName:
        EXPECT_EQ(inode_of(left.link), inode_of(left.keep));
        break;
      case Case::Link::Other:
        EXPECT_EQ(inode_of(left.link), inode_of(left.root / other));
        break;
    }
    EXPECT_EQ(left.record_stands(), c.link != Case::Link::Goes);
  }
}

// At the very moment a name of the stopped run goes, another file is put under it, or the copy's own file
// under it is written to: that file keeps the name and its bytes, and only a file moved off the name and
// refused its way back is left elsewhere, and said where.
TEST(StoppedRunTest, ANameGoesOnlyFromTheFileCheckedAtThatMoment) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  const std::string theirs = "another program's only copy of these bytes\n";
  struct Case {
    const char* name;
    bool copy_name_empty;  // else the relink had taken the copy's name
    bool at_link;          // the name acted on: the run's link of the kept file, else the copy's own file
    bool in_place;         // the file under it is written to, else another file takes the name
    bool way_back_refused;
  };
  const Case cases[] = {
      {"another file put at the link's name, the copy's name empty", true, true, false, false},
      {"another file put at the link's name, the relink standing", false, true, false, false},
      {"another file put at the copy's own file's name, the relink standing", false, false, false, false},
      {"the copy's own file written to as it goes", false, false, true, false},
      {"another file put at the link's name, and refused its way back", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    if (!c.copy_name_empty) fs::create_hard_link(left.keep, left.copy);
    left.journal_record(platform::RealClock().system_now());
    const fs::path target = c.at_link ? left.link : left.aside;
    std::unique_ptr<platform::FaultGuard> refused;
    bool acted = false;
    platform::NameChangeHook hook([&](const platform::NameChange& n) {
      if (acted || n.after || n.from != target) return;
      acted = true;
      if (c.in_place) {
        write_file(target, theirs);
      } else {
        fs::rename(target, left.root / "moved-off");
        write_file(target, theirs);
      }
      if (c.way_back_refused)
        refused = std::make_unique<platform::FaultGuard>("rename_noreplace", target, EACCES);
    });

    const StoppedRuns out = left.settle();
    refused.reset();
    ASSERT_TRUE(acted);
    EXPECT_EQ(read_file(left.keep), kKept);
    EXPECT_EQ(read_file(left.copy), kKept);
    std::vector<std::string> notes;
    if (c.copy_name_empty) notes.push_back(left.put_back_note());
    if (c.way_back_refused) {
      // The file is under a name of the settling run, the only name of the folder with its bytes.
      fs::path at;
      for (const std::string& n : list_names(left.folder))
        if (read_file(left.folder / path_from_utf8(n)) == theirs) at = left.folder / path_from_utf8(n);
      ASSERT_FALSE(at.empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      const std::string denied = platform::SysError{EACCES, ""}.to_error().chain();
      notes.push_back(path_text(left.copy) + ": the file under " + path_text(target) +
                      ", a name a stopped run used, was moved to " + path_text(at) +
                      " as that name was being removed, and could not be moved back (" + denied +
                      "). Fix: rename it to " + path_text(target) + " yourself, then run the removal again");
      EXPECT_TRUE(left.record_stands());
    } else {
      EXPECT_EQ(read_file(target), theirs);
    }
    // The copy's own file set aside, checked unchanged, goes as the record says.
    if (!c.copy_name_empty && c.at_link)
      notes.push_back(path_text(left.copy) +
                      ": a stopped run's relink stands; the copy's own content it left at " +
                      path_text(left.aside) + " was removed (" + path_text(left.copy) +
                      " holds the kept file's equal bytes)");
    // Another file under the copy's own file's name at that moment: it keeps the name, which the record
    // still gives, and the line says so; the next run finds the copy's own file gone from it.
    if (!c.copy_name_empty && !c.at_link && !c.in_place)
      notes.push_back(
          path_text(left.copy) + ": " + path_text(left.aside.filename()) +
          ", a name a stopped run left beside it, could not be settled this time and stay. Fix: run "
          "the removal again once nothing else is changing " +
          path_text(left.folder));
    if (c.in_place)
      notes.push_back(path_text(left.copy) + ": a stopped run left the copy at " + path_text(left.aside) +
                      "; " + path_text(left.copy) + " holds another file now. Fix: move " +
                      path_text(left.aside) +
                      " to a name of your own to keep its bytes, or delete it, then run the removal again");
    // Another file that kept the run's link name is named for its folder, and its record waits.
    if (c.at_link && !c.in_place && !c.way_back_refused) {
      notes.push_back(left.link_stays_note("a file of " + std::to_string(theirs.size()) +
                                           " B; the copy f.bin had " + std::to_string(kKept.size()) + " B"));
      EXPECT_TRUE(left.record_stands());
    }
    EXPECT_EQ(out.notes, notes);
  }
}

// A rescan after the stop offered the copy under the run's name as an extra copy. The next run's first step
// puts it back to its empty name, or removes it where the link had taken the name: that copy leaves the run,
// named once by the step's own line and never as a copy that failed. The group's other copy is handled as
// ever.
TEST(StoppedRunTest, ACopyTheFirstStepTookAwayLeavesTheRunWithItsLineOnly) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  struct Case {
    const char* name;
    bool linked;  // the link had taken the copy's name, else that name stands empty
    RemovalMode mode;
  };
  const Case cases[] = {
      {"the copy's name empty, hard links", false, RemovalMode::Hardlink},
      {"the copy's name empty, quarantine", false, RemovalMode::Quarantine},
      {"the relink stands, hard links", true, RemovalMode::Hardlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    if (c.linked) fs::create_hard_link(left.keep, left.copy);
    left.journal_record(platform::RealClock().system_now());
    const fs::path other = left.root / "e" / "g.bin";
    write_file(other, kKept);
    const RemovalGroup rescanned{left.keep, {left.aside, other}, 1, hash_file_full(left.keep).value()};
    auto journal = create_undo_journal_file(left.journals);
    ASSERT_TRUE(journal) << journal.error().chain();

    const std::vector<GroupRemovalOutcome> out =
        remove_groups_extra_copies({&rescanned, 1}, c.mode, *journal);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].copies.size(), 1u);
    EXPECT_EQ(out[0].copies[0].path, other);
    EXPECT_TRUE(out[0].copies[0].ok) << out[0].copies[0].line;
    EXPECT_EQ(read_file(left.copy), kKept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(left.aside)));
    const std::string note = c.linked
                                 ? path_text(left.copy) +
                                       ": a stopped run's relink stands; the copy's own content it left at " +
                                       path_text(left.aside) + " was removed (" + path_text(left.copy) +
                                       " holds the kept file's equal bytes)"
                                 : left.put_back_note() + "; a rescan will offer it again";
    EXPECT_EQ(out[0].stopped_runs, std::vector<std::string>{note});
    // The run's link of the kept file, and the copy's own file where it went, each counted.
    EXPECT_EQ(out[0].settled_names, c.linked ? 2u : 1u);
  }
}

// A name of the stopped run that the first step says stays, holding what it cannot show to be that run's,
// is left by the rest of the run too and by the next run: no sweep of leftover links takes it (a second
// name of the file now at the copy's name), and a rescan that offers it as a copy (it holds the group's
// bytes) does not make it a second name of the kept file, which the next run's first step would take for
// the run's own link and remove.
TEST(StoppedRunTest, ANameTheFirstStepSaysStaysIsLeftByTheRunAndTheNext) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  struct Case {
    const char* name;
    bool at_aside;  // the name that stays: the run's aside, else its link
    // Puts what stands under that name now, and gives the copies the next run is offered.
    std::function<std::vector<fs::path>(const LeftNames&)> make;
    std::string held;
  };
  const Case cases[] = {
      {"a second name of the file at the copy's name, the relink standing, with a copy beside it", true,
       [](const LeftNames& l) {
         fs::create_hard_link(l.keep, l.copy);
         fs::remove(l.aside);
         fs::create_hard_link(l.copy, l.aside);
         write_file(l.folder / "g.bin", kKept);
         return std::vector<fs::path>{l.folder / "g.bin"};
       },
       "another name of the file at f.bin"},
      {"a file of its own with the group's bytes, offered by a rescan", false,
       [](const LeftNames& l) {
         fs::rename(l.aside, l.copy);
         fs::remove(l.link);
         write_file(l.link, kKept);
         return std::vector<fs::path>{l.copy, l.link};
       },
       "a file of " + std::to_string(kKept.size()) + " B, the size the copy f.bin had"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    left.journal_record(platform::RealClock().system_now());
    const fs::path name = c.at_aside ? left.aside : left.link;
    const Digest hash = hash_file_full(left.keep).value();
    const std::vector<fs::path> offered = c.make(left);
    const std::string bytes = read_file(name);
    const auto file = inode_of(name);
    const std::string note = left.link_stays_note(c.held, name);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      // The next run is offered the copies; the one after, a copy elsewhere.
      const fs::path elsewhere = left.root / "e" / ("g" + std::to_string(run) + ".bin");
      write_file(elsewhere, kKept);
      const RemovalGroup group{left.keep, run == 0 ? offered : std::vector<fs::path>{elsewhere}, 1, hash};
      auto journal = create_undo_journal_file(left.journals);
      ASSERT_TRUE(journal) << journal.error().chain();
      std::vector<ExtraCopyResult> lines;
      EXPECT_EQ(run_removal({group}, *journal, &lines), std::vector<std::string>{note});
      for (const ExtraCopyResult& line : lines) EXPECT_TRUE(line.ok) << line.line;
      EXPECT_TRUE(
          std::none_of(lines.begin(), lines.end(), [&](const ExtraCopyResult& l) { return l.path == name; }))
          << "the run acted on " << path_text(name);
      const bool stands = fs::exists(fs::symlink_status(name));
      EXPECT_TRUE(stands) << path_text(name);
      if (!stands) break;
      EXPECT_EQ(read_file(name), bytes);
      EXPECT_EQ(inode_of(name), file);
      EXPECT_TRUE(left.record_stands());
    }
  }
}

// The same stopped run's journal is in the folder twice (a file manager's copy of it matches the journals'
// name form), and a step of the first look at the copy is refused once or every time: the copy gets one
// line, the last look's, and it says what stands at the end; no line names a name a later look removed.
TEST(StoppedRunTest, OneLineForACopyHoweverManyJournalsNameIt) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  const std::string denied = platform::SysError{EACCES, ""}.to_error().chain();
  struct Fault {
    const char* op;
    bool at_aside;  // on the run's name of the copy, else on the copy's name (or everywhere, for EINVAL)
    int err;
    int times;  // -1: every time
  };
  struct Case {
    const char* name;
    bool linked;  // the link took the copy's name, else the name stands empty
    std::vector<Fault> faults;
    std::function<std::string(const LeftNames&)> line;
    bool aside_stays;
  };
  const auto put_back = [](const LeftNames& l) { return l.put_back_note(); };
  const Case cases[] = {
      {"refused once, then put back from the other journal",
       false,
       {{"rename_noreplace", false, EACCES, 1}},
       put_back,
       false},
      {"refused every time",
       false,
       {{"rename_noreplace", false, EACCES, -1}},
       [&](const LeftNames& l) {
         return path_text(l.copy) + ": a stopped run left the copy at " + path_text(l.aside) +
                "; it could not be put back (" + denied + "). Fix: rename it to " + path_text(l.copy) +
                " yourself, or make its folder writable for this user, then run the removal again";
       },
       true},
      {"put back by a new link, the run's name refused once as it is removed, then removed",
       false,
       {{"rename_noreplace", false, EINVAL, -1}, {"unlink", true, EIO, 1}},
       put_back,
       false},
      {"the copy's own content refused once as it is removed, then removed",
       true,
       {{"rename_noreplace", true, EACCES, 1}},
       [](const LeftNames& l) {
         return path_text(l.copy) + ": a stopped run's relink stands; the copy's own content it left at " +
                path_text(l.aside) + " was removed (" + path_text(l.copy) +
                " holds the kept file's equal bytes)";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    if (c.linked) fs::rename(left.link, left.copy);
    left.journal_record(platform::RealClock().system_now());
    const std::vector<std::string> journals = list_names(left.journals);
    ASSERT_EQ(journals.size(), 1u);
    const fs::path first = left.journals / path_from_utf8(journals[0]);
    fs::path second = first;
    second.replace_filename(first.stem().string() + " (copy).jsonl");
    fs::copy_file(first, second);
    std::vector<std::unique_ptr<platform::FaultGuard>> faults;
    for (const Fault& f : c.faults) {
      const fs::path at = f.err == EINVAL ? fs::path() : f.at_aside ? left.aside : left.copy;
      faults.push_back(std::make_unique<platform::FaultGuard>(f.op, at, f.err, f.times));
    }

    const StoppedRuns out = left.settle();
    EXPECT_EQ(out.notes, std::vector<std::string>{c.line(left)});
    EXPECT_EQ(out.put_back, c.line(left) == left.put_back_note() ? 1u : 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(left.aside)), c.aside_stays);
    if (c.aside_stays)
      EXPECT_EQ(read_file(left.aside), kKept);
    else
      EXPECT_EQ(read_file(left.copy), kKept);
  }
}

// Only a journal plainly of this user's runs is written to by the next run: a second name of a journal, a
// file with a link key and no record, and a journal with a line that is no record are read, their stopped
// run's names settled, and their bytes left as they are. A plain journal beside them is closed.
TEST(StoppedRunTest, FilesNotPlainlyThisUsersJournalsAreNotWrittenTo) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  struct Case {
    const char* name;
    std::function<void(const LeftNames&, const fs::path& journal)> make;
    bool written;
  };
  const Case cases[] = {
      {"a plain journal", [](const LeftNames&, const fs::path&) {}, true},
      {"a second name of a journal outside the folder",
       [](const LeftNames& l, const fs::path& journal) {
         fs::create_hard_link(journal, l.root / "outside.jsonl");
       },
       false},
      {"a file with a link key and no record",
       [](const LeftNames&, const fs::path& journal) { write_file(journal, "{\"link\":\"x\"}\n"); }, false},
      {"a journal with a line that is no record",
       [](const LeftNames&, const fs::path& journal) {
         write_file(journal, read_file(journal) + "a line of someone else's\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftNames left(kGone);
    left.journal_record(platform::RealClock().system_now());
    const std::vector<std::string> journals = list_names(left.journals);
    ASSERT_EQ(journals.size(), 1u);
    const fs::path journal = left.journals / path_from_utf8(journals[0]);
    c.make(left, journal);
    const std::string before = read_file(journal);

    (void)left.settle();
    if (c.written) {
      EXPECT_TRUE(read_file(journal).ends_with(run_names_settled_line() + "\n"));
      EXPECT_FALSE(left.record_stands());
    } else {
      EXPECT_EQ(read_file(journal), before);
    }
    if (fs::exists(left.root / "outside.jsonl")) EXPECT_EQ(read_file(left.root / "outside.jsonl"), before);
  }
}

}  // namespace
}  // namespace tarvo
