// Files written in place (same file, new bytes) while a removal runs: by shell redirection, logs,
// databases, sync tools that keep a file's times. A kept file written so after it was hashed must not have
// copies linked to it or moved away, and a copy written so must keep its new bytes, whatever the writer did
// to its size and times.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes `bytes` over the start of the file at `p` through one open handle, then, where asked, puts its
// access and modification times back to what they were, as `touch -r` or `rsync -t` leave a file.
void rewrite_in_place(const fs::path& p, const std::string& bytes, bool keep_times) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  FILETIME created, accessed, written;
  ASSERT_TRUE(::GetFileTime(h, &created, &accessed, &written));
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  ASSERT_EQ(n, bytes.size());
  if (keep_times) {
    ASSERT_TRUE(::SetFileTime(h, nullptr, &accessed, &written));
  }
  ::CloseHandle(h);
#else
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  if (keep_times) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
  }
  ::close(fd);
#endif
}

// Waits until a change made now is stamped later than every file made so far. A file system that stamps
// changes from a coarse clock would otherwise give a write right after the fixture the fixture's own times.
void wait_for_a_later_change_time(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  write_file(probe, "a");
  const auto first = fs::last_write_time(probe);
  for (int i = 0; i < 5000 && fs::last_write_time(probe) == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rewrite_in_place(probe, "b", false);
  }
  fs::remove(probe);
}

const std::string kA = "same bytes\n";
const std::string kB = "other group\n";

struct Row {
  const char* name;
  // The groups: each a kept file and its copies, all with the group's bytes, below the row's folder.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // After the copy `after` (group, index in the group) is reported, `target` gets `bytes` in place.
  std::pair<size_t, size_t> after;
  std::string target;
  std::string bytes;
  bool keep_times = false;
  bool by_rename = false;  // a new file renamed over the target instead
  // The copies that are removed, as "group/index"; every other copy is refused with `why` in its line,
  // "{}" standing for the path `why_path`.
  std::set<std::string> removed;
  std::string why_path;
  std::string why;
};

TEST(WrittenInPlace, NoCopyIsRemovedAgainstBytesWrittenSinceTheyWereHashed) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const std::string changed = ": content changed since the scan; rescan before applying";
  const std::vector<Row> rows = {
      {"the kept file written in place after the first copy of its group",
       {{"k.txt", {"a/1.txt", "b/2.txt", "c/3.txt"}}},
       {0, 0},
       "k.txt",
       "SAME BYTES\n",
       false,
       false,
       {"0/0"},
       "k.txt",
       "kept file {}" + changed},
      {"the kept file of a later group of the batch written in place before its turn",
       {{"k.txt", {"a/1.txt", "b/2.txt"}}, {"l.txt", {"a/x.txt", "b/y.txt"}}},
       {0, 1},
       "l.txt",
       "OTHER GROUP\n",
       false,
       false,
       {"0/0", "0/1"},
       "l.txt",
       "kept file {}" + changed},
      {"a copy of a later group written in place with its size and times put back",
       {{"k.txt", {"a/1.txt"}}, {"l.txt", {"a/x.txt", "b/y.txt"}}},
       {0, 0},
       "b/y.txt",
       "OTHER GROUP\n",
       true,
       false,
       {"0/0", "1/0"},
       "b/y.txt",
       "{} was changed since it was re-read (written in place, or its names or attributes changed); "
       "rescan before applying"},
      {"the kept file written in place with its size and times put back",
       {{"k.txt", {"a/1.txt", "b/2.txt", "c/3.txt"}}},
       {0, 0},
       "k.txt",
       "SAME BYTES\n",
       true,
       false,
       {"0/0"},
       "k.txt",
       "kept file {}: changed since the scan (written in place, or its names or attributes changed); "
       "rescan before applying"},
      {"the kept file replaced by a new file renamed over it",
       {{"k.txt", {"a/1.txt", "b/2.txt", "c/3.txt"}}},
       {0, 0},
       "k.txt",
       "SAME BYTES\n",
       false,
       true,
       {"0/0"},
       "k.txt",
       "kept file {} was replaced by another entry while it was being checked; nothing was changed"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Hard links also as on a volume without a swap of two names (as on Windows), where the copy's file
    // waits under a second name until the final check.
    for (auto [mode, swap] : {std::pair{RemovalMode::Hardlink, true}, std::pair{RemovalMode::Hardlink, false},
                              std::pair{RemovalMode::Quarantine, true}}) {
      SCOPED_TRACE(std::string(row.name) + ", " + removal_mode_word(mode) + (swap ? "" : " without a swap"));
      std::optional<platform::FaultGuard> no_swap;
      if (!swap) no_swap.emplace("exchange", fs::path{}, EINVAL);
      const fs::path root = base / ("r" + std::to_string(n++));
      std::vector<RemovalGroup> groups;
      std::vector<std::string> scanned;  // each group's bytes
      for (size_t g = 0; g < row.groups.size(); ++g) {
        const std::string bytes = g == 0 ? kA : kB;
        const fs::path keep = root / path_from_utf8(row.groups[g].first);
        write_file(keep, bytes);
        RemovalGroup group{keep, {}, g, *hash_file_full(keep)};
        for (const std::string& c : row.groups[g].second) {
          group.others.push_back(root / path_from_utf8(c));
          write_file(group.others.back(), bytes);
        }
        groups.push_back(std::move(group));
        scanned.push_back(bytes);
      }
      std::map<fs::path, uint64_t> inode_before;
      for (const RemovalGroup& g : groups)
        for (const fs::path& c : g.others) inode_before[c] = inode_of(c);
      std::vector<uint64_t> kept_inode;  // the kept files as hashed; a copy removed by a link shares one
      for (const RemovalGroup& g : groups) kept_inode.push_back(inode_of(g.keep));
      const fs::path target = root / path_from_utf8(row.target);
      std::string why = row.why;
      why.replace(why.find("{}"), 2, path_text(root / path_from_utf8(row.why_path)));
      wait_for_a_later_change_time(base);
      auto journal = create_undo_journal_file(root / "journal");
      ASSERT_TRUE(journal) << journal.error().chain();

      std::map<size_t, size_t> seen;  // copies reported so far, per group
      auto outcomes =
          remove_groups_extra_copies(groups, mode, *journal, nullptr, [&](size_t g, const ExtraCopyResult&) {
            if (std::pair<size_t, size_t>{g, seen[g]++} != row.after) return;
            if (row.by_rename) {
              write_file(root / "new.tmp", row.bytes);
              fs::rename(root / "new.tmp", target);
              return;
            }
            auto before = platform::stat_path(target, false);
            rewrite_in_place(target, row.bytes, row.keep_times);
            auto after = platform::stat_path(target, false);
            ASSERT_TRUE(before && after);
            EXPECT_EQ(after->inode, before->inode);
            if (row.keep_times) {
              // The write left nothing but its bytes and the change time to tell it by.
              EXPECT_EQ(after->size, before->size);
              EXPECT_EQ(after->mtime_sec, before->mtime_sec);
              EXPECT_EQ(after->mtime_nsec, before->mtime_nsec);
            }
          });
      // Every copy is reported as what happened to it on disk, and only what happened stands on record.
      auto records = read_undo_journal(journal->path);
      ASSERT_TRUE(records) << records.error().chain();
      std::set<fs::path> on_record;
      std::map<fs::path, fs::path> moved_to;
      for (const UndoRecord& r : *records) {
        if (auto* link = std::get_if<UndoRecord::Relink>(&r.change)) on_record.insert(link->path);
        if (auto* move = std::get_if<UndoRecord::Quarantine>(&r.change)) {
          on_record.insert(move->from);
          moved_to[move->from] = move->to;
        }
      }
      ASSERT_EQ(outcomes.size(), groups.size());
      std::set<fs::path> removed;
      for (size_t g = 0; g < groups.size(); ++g) {
        ASSERT_EQ(outcomes[g].copies.size(), groups[g].others.size());
        for (size_t i = 0; i < groups[g].others.size(); ++i) {
          const fs::path& copy = groups[g].others[i];
          const ExtraCopyResult& r = outcomes[g].copies[i];
          SCOPED_TRACE(r.line);
          const bool expected = row.removed.contains(std::to_string(g) + "/" + std::to_string(i));
          EXPECT_EQ(r.ok, expected);
          if (r.ok) removed.insert(copy);
          if (!expected) {
            EXPECT_NE(r.line.find(why), std::string::npos);
          }
          if (r.ok && mode == RemovalMode::Hardlink) {
            EXPECT_EQ(inode_of(copy), kept_inode[g]);
          } else if (r.ok) {
            EXPECT_FALSE(fs::exists(copy));
            ASSERT_TRUE(moved_to.contains(copy));
            EXPECT_EQ(read_file(moved_to[copy]), scanned[g]);
          } else {
            EXPECT_EQ(inode_of(copy), inode_before[copy]);
            EXPECT_EQ(read_file(copy), copy == target ? row.bytes : scanned[g]);
          }
          // No name of the run is left beside it.
          if (fs::exists(copy.parent_path())) {
            for (const std::string& name : list_names(copy.parent_path()))
              EXPECT_EQ(name.find("tarvo-tmp"), std::string::npos) << name;
          }
        }
      }
      EXPECT_EQ(on_record, removed);

      // Every scanned content still has a name holding its bytes.
      for (size_t g = 0; g < groups.size(); ++g) {
        bool found = false;
        for (const auto& entry : fs::recursive_directory_iterator(root))
          found = found || (entry.is_regular_file() && read_file(entry.path()) == scanned[g]);
        EXPECT_TRUE(found) << "group " << g;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo
