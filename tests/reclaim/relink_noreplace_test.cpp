// Hard links on a volume without the one-step exchange of two names (every Windows volume, and Linux file
// systems that lack it): another program saves a new version at the copy's name (a new file written beside
// it, then renamed over it) at every step of the run that changes a name. The saved file keeps its name and
// bytes, the kept file its bytes, and the copy is reported linked only where the link was made and checked
// before the save. Two removals of the same pairs at once with opposite kept files leave every name in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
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
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::Gate;
using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kKept = "the scanned bytes\n";
const std::string kSaved = "a new version, saved by another program\n";

// What another program's save does: a new file beside the old one, renamed over its name.
void save_over(const fs::path& path, const std::string& bytes) {
  fs::path beside = path;
  beside += ".saving";
  write_file(beside, bytes);
  fs::rename(beside, path);
}

uint64_t links_of(const fs::path& p) {
  auto st = platform::stat_path(p, false);
  return st ? st->links : 0;
}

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

class NoExchangeRelink : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(tmp.path()); }

  // A fresh kept file, copy and journal for one run.
  void fresh() {
    fs::remove_all(root / "k");
    fs::remove_all(root / "d");
    keep = root / "k" / "keep.bin";
    copy = root / "d" / "f.bin";
    write_file(keep, kKept);
    write_file(copy, kKept);
    hash = hash_file_full(keep).value();
    kept_inode = inode_of(keep);
    auto j = create_undo_journal_file(root / ("j" + std::to_string(++journals)));
    ASSERT_TRUE(j) << j.error().chain();
    journal = *j;
  }
  ExtraCopyResult run() {
    const RemovalGroup group{keep, {copy}, 1, hash};
    std::vector<GroupRemovalOutcome> out =
        remove_groups_extra_copies({&group, 1}, RemovalMode::Hardlink, journal);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0).copies.size(), 1u);
    return out.at(0).copies.at(0);
  }
  std::vector<UndoRecord> standing() {
    auto records = read_undo_journal(journal.path);
    EXPECT_TRUE(records) << records.error().chain();
    return records ? *records : std::vector<UndoRecord>{};
  }

  TempDir tmp;
  fs::path root, keep, copy;
  Digest hash{};
  uint64_t kept_inode = 0;
  UndoJournal journal;
  int journals = 0;
};

TEST_F(NoExchangeRelink, ASaveAtEachNameChangeKeepsItsNameAndBytes) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    const Faults faults(volume);
    // The run without a save, and the sides of its name changes in order.
    std::vector<std::string> points;
    fresh();
    {
      platform::NameChangeHook record([&](const platform::NameChange& c) {
        points.push_back(std::string(c.op) + (c.after ? " after " : " before ") + path_text(c.from));
      });
      const ExtraCopyResult r = run();
      EXPECT_TRUE(r.ok) << r.line;
    }
    EXPECT_EQ(inode_of(copy), kept_inode);
    EXPECT_EQ(list_names(copy.parent_path()), (std::vector<std::string>{"f.bin"}));
    ASSERT_GE(points.size(), 6u);
    // The last change removes the copy's own file; only a save after the link was checked in place comes
    // after the relink.
    ASSERT_TRUE(points.back().starts_with("unlink after ")) << points.back();

    for (size_t k = 0; k < points.size(); ++k) {
      SCOPED_TRACE("saved at " + points[k]);
      fresh();
      size_t seen = 0;
      ExtraCopyResult r;
      {
        platform::NameChangeHook save([&](const platform::NameChange&) {
          if (seen++ == k) save_over(copy, kSaved);
        });
        r = run();
      }
      EXPECT_EQ(read_file(copy), kSaved);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
      EXPECT_EQ(read_file(keep), kKept);
      EXPECT_EQ(inode_of(keep), kept_inode);
      // No link of the run's is left: the kept file has its one name again.
      EXPECT_EQ(links_of(keep), 1u);
      const bool linked_before_the_save = k + 2 >= points.size();
      EXPECT_EQ(r.ok, linked_before_the_save) << r.line;
      const std::vector<UndoRecord> records = standing();
      if (r.ok) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(std::get<UndoRecord::Relink>(records[0].change).path, copy);
        EXPECT_EQ(list_names(copy.parent_path()), (std::vector<std::string>{"f.bin"}));
        continue;
      }
      EXPECT_TRUE(records.empty()) << "a record stands for a link that was not made";
      EXPECT_EQ(r.line.find("hard-linked"), std::string::npos) << r.line;
      // The copy's own content, where the run kept it, is named in the refusal.
      for (const std::string& name : list_names(copy.parent_path())) {
        if (name == "f.bin") continue;
        const fs::path aside = copy.parent_path() / path_from_utf8(name);
        EXPECT_EQ(read_file(aside), kKept) << name;
        EXPECT_NE(r.line.find("another file was saved at " + path_text(copy)), std::string::npos) << r.line;
        EXPECT_NE(r.line.find("the copy's own content is now at " + path_text(aside)), std::string::npos)
            << r.line;
      }
    }
  }
}

#ifndef _WIN32  // a killed child process; see tests/windows-not-yet-ported.txt
// The run killed at each side of each of its name changes (the child process ends right there), then the
// next run's sweep of leftover links in the copy's folder: the copy's own file keeps a name until the
// copy's name leads to the kept file, a missing copy name is one the journal records as relinked to the
// kept file (which holds the copy's bytes), and the sweep never takes the last name of a file.
TEST_F(NoExchangeRelink, AKillAtEachNameChangeLeavesEveryFileANameAndTheRelinkOnRecord) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    const Faults faults(volume);
    size_t points = 0;
    fresh();
    {
      platform::NameChangeHook count([&](const platform::NameChange&) { ++points; });
      EXPECT_TRUE(run().ok);
    }
    for (size_t k = 0; k < points; ++k) {
      SCOPED_TRACE("killed at side " + std::to_string(k));
      fresh();
      const uint64_t own = inode_of(copy);
      const pid_t child = ::fork();
      if (child == 0) {
        size_t seen = 0;
        platform::NameChangeHook kill([&](const platform::NameChange&) {
          if (seen++ == k) ::_exit(0);
        });
        (void)run();
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(read_file(keep), kKept);
        bool named = false;
        for (const std::string& name : list_names(copy.parent_path()))
          named = named || inode_of(copy.parent_path() / path_from_utf8(name)) == own;
        if (fs::exists(fs::symlink_status(copy))) {
          EXPECT_EQ(read_file(copy), kKept);
          const uint64_t now = inode_of(copy);
          EXPECT_TRUE(now == own || now == kept_inode);
          EXPECT_TRUE(named || now == kept_inode) << "the copy's own file lost its last name";
        } else {
          EXPECT_TRUE(named) << "neither the copy's name nor its own file is left";
        }
        // The relink is on record before the copy's name changes.
        const std::vector<UndoRecord> records = standing();
        if (records.empty()) {
          EXPECT_EQ(inode_of(copy), own);
        } else {
          ASSERT_EQ(records.size(), 1u);
          EXPECT_EQ(std::get<UndoRecord::Relink>(records[0].change).path, copy);
        }
      };
      check("after the kill");
      auto dir = platform::open_dir_below(copy.parent_path(), {});
      ASSERT_TRUE(dir);
      (void)reclaim_detail::remove_stale_relink_links(*dir, copy.parent_path(), {});
      check("after the next run's sweep");
    }
  }
}
#endif

// Two removals of the same pairs at once with opposite kept files (two windows over one tree): one keeps
// a/ and links the copies in b/ to it, the other keeps b/ and removes the copies in a/ by hard link,
// quarantine or the Recycle Bin. Whatever the order their steps fall in, every pair's bytes still stand under
// one of its names in place, and the hard-link run never leaves its copy's name empty.
void opposite_removals(const fs::path& root, RemovalMode other, bool exchange) {
  constexpr int kPairs = 24;
  constexpr int kRounds = 3;
  std::optional<platform::FaultGuard> no_exchange;
  if (!exchange) no_exchange.emplace("exchange", fs::path{}, ENOSYS);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path tree = root / ("t" + std::to_string(round));
    std::vector<RemovalGroup> keep_a, keep_b;
    std::vector<std::string> contents;
    for (int i = 0; i < kPairs; ++i) {
      const std::string name = std::to_string(i) + ".bin";
      contents.push_back("pair " + std::to_string(i) + "\n");
      write_file(tree / "a" / name, contents.back());
      write_file(tree / "b" / name, contents.back());
      const Digest h = hash_file_full(tree / "a" / name).value();
      keep_a.push_back(RemovalGroup{tree / "a" / name, {tree / "b" / name}, uint64_t(i), h});
      keep_b.push_back(RemovalGroup{tree / "b" / name, {tree / "a" / name}, uint64_t(i), h});
    }
    auto j1 = create_undo_journal_file(tree / "j1");
    auto j2 = create_undo_journal_file(tree / "j2");
    ASSERT_TRUE(j1 && j2);
    Gate go;
    std::vector<GroupRemovalOutcome> out1, out2;
    std::thread first([&] {
      go.wait();
      out1 = remove_groups_extra_copies(keep_a, RemovalMode::Hardlink, *j1);
    });
    std::thread second([&] {
      go.wait();
      out2 = remove_groups_extra_copies(keep_b, other, *j2);
    });
    go.open();
    first.join();
    second.join();
    for (int i = 0; i < kPairs; ++i) {
      const fs::path a = keep_a[i].keep, b = keep_a[i].others[0];
      SCOPED_TRACE(path_text(b));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b)))
          << "the hard-link run left its copy's name empty";
      EXPECT_EQ(read_file(b), contents[i]);
      if (other == RemovalMode::Hardlink) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a)));
        EXPECT_EQ(read_file(a), contents[i]);
      }
    }
    // Nothing of the runs' own names is left beside the copies.
    for (const char* side : {"a", "b"})
      for (const std::string& name : list_names(tree / side))
        EXPECT_EQ(name.find(".tarvo-tmp"), std::string::npos) << name;
  }
}

TEST_F(NoExchangeRelink, TwoRemovalsWithOppositeKeptFilesLeaveEveryPairInPlace) {
  for (bool exchange : {true, false}) {
    for (RemovalMode other : {RemovalMode::Hardlink, RemovalMode::Quarantine}) {
      SCOPED_TRACE(std::string(exchange ? "exchange, " : "no exchange, ") + "with " +
                   removal_mode_word(other));
      const fs::path at = root / (std::to_string(exchange) + removal_mode_word(other));
      opposite_removals(at, other, exchange);
    }
  }
}

#ifndef _WIN32  // the other run needs the Linux trash; see tests/windows-not-yet-ported.txt
TEST_F(NoExchangeRelink, TwoRemovalsWithOppositeKeptFilesHardLinkAndRecycleBin) {
  EnvGuard trash("XDG_DATA_HOME", path_text(root / "xdg").c_str());
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "no exchange");
    opposite_removals(root / (exchange ? "x" : "n"), RemovalMode::Recycle, exchange);
  }
}
#endif

}  // namespace
}  // namespace tarvo
