#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "index/index.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

constexpr int64_t k1960 = -315619200;

std::vector<std::string> relative_paths(const std::vector<FileRec>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const FileRec& f : files) {
    std::string text = path_text(f.path.fs().lexically_relative(root));
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back(text);
  }
  return out;
}

#ifndef _WIN32  // links and FIFOs: see tests/windows-not-yet-ported.txt
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
  ASSERT_TRUE(testing::set_mtime(p, sec, nsec));
}

// A tree with every kind of entry the walk must tell apart.
void build_tree(const fs::path& r) {
  write_file(r / "a.txt", "aaa");
  write_file(r / "empty.txt", "");
  write_file(r / ".hidden", "hhhhh");
  fs::create_symlink("a.txt", r / "link-a");
  ASSERT_EQ(mkfifo((r / "pipe").c_str(), 0600), 0);
  write_file(r / "old.txt", "old");
  set_mtime(r / "old.txt", k1960, 0);
  write_file(r / ".tarvo" / "x.txt", "x");
  write_file(r / "sub" / "b.txt", "bb");
  fs::create_symlink("b.txt", r / "sub" / "link-b");
  fs::create_directories(r / "sub2");
  fs::create_directory_symlink("../sub2", r / "sub" / "dirlink");
  ASSERT_EQ(mkfifo((r / "sub" / "pipe2").c_str(), 0600), 0);
  write_file(r / "sub" / ".hid" / "c.txt", "c");
  write_file(r / "sub" / ".tarvo-quarantine" / "q.txt", "q");
  write_file(r / "sub" / ".Tarvo-quarantine" / "q2.txt", "q2");
  write_file(r / "sub" / "deep" / "d.txt", "d");
  write_file(r / "sub" / "deep" / ".hidden2", "hh");
  write_file(r / "sub2" / "e.txt", "eeee");
}

TEST(WalkTest, TreeWithEveryKindOfEntry) {
  TempDir tmp;
  const fs::path root = tmp / "r";
  build_tree(root);
  struct Case {
    const char* name;
    const char* legacy;  // TARVO_WALK_LEGACY's value, nullptr when unset
    bool include_hidden;
    std::vector<std::string> want;
    uint64_t skipped;
  };
  // Root: empty file, hidden file and FIFO count; the link is ignored. Below the root the fast walk counts
  // links (file and folder) and the FIFO, the standard walker counts only the FIFO. Files come before
  // subfolders in the fast walk (subfolders last-listed first); the standard walker goes depth first in
  // order.
  const Case cases[] = {
      {"fast",
       nullptr,
       false,
       {"a.txt", "old.txt", "sub/b.txt", "sub/deep/d.txt", "sub/.hid/c.txt", "sub/.Tarvo-quarantine/q2.txt",
        "sub2/e.txt"},
       7},
      {"fast with hidden files",
       nullptr,
       true,
       {".hidden", "a.txt", "old.txt", "sub/b.txt", "sub/deep/.hidden2", "sub/deep/d.txt", "sub/.hid/c.txt",
        "sub/.Tarvo-quarantine/q2.txt", "sub2/e.txt"},
       5},
      {"legacy",
       "1",
       false,
       {"a.txt", "old.txt", "sub/.Tarvo-quarantine/q2.txt", "sub/.hid/c.txt", "sub/b.txt", "sub/deep/d.txt",
        "sub2/e.txt"},
       5},
      {"legacy, TARVO_WALK_LEGACY set but empty",
       "",
       false,
       {"a.txt", "old.txt", "sub/.Tarvo-quarantine/q2.txt", "sub/.hid/c.txt", "sub/b.txt", "sub/deep/d.txt",
        "sub2/e.txt"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("TARVO_WALK_LEGACY", c.legacy);
    ScanOptions opts;
    opts.roots = {root};
    opts.include_hidden = c.include_hidden;
    ScanProgress progress;
    WalkResult got = walk_roots(opts, progress);
    EXPECT_EQ(relative_paths(got.files, root), c.want);
    EXPECT_EQ(got.skipped, c.skipped);
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(progress.listed, c.want.size());
    for (const FileRec& f : got.files) {
      struct stat st;
      ASSERT_EQ(lstat(f.path.c_str(), &st), 0);
      EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size));
      EXPECT_EQ(f.volume, platform::volume_root_of(root));
      EXPECT_FALSE(f.hash || f.partial_hash || f.chunks);
      if (f.path.filename() == "old.txt") {
        EXPECT_EQ(f.mtime, 0);
        EXPECT_EQ(f.mtime_ns, 0);
      } else {
        EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
        EXPECT_EQ(f.mtime_ns, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
      }
    }
  }
}

TEST(WalkTest, RootsOfEveryKind) {
  TempDir tmp;
  const fs::path r = tmp / "r";
  build_tree(r);
  ScanOptions opts;
  opts.roots = {r / "a.txt",  tmp / "missing", r / ".hidden", r / "empty.txt",
                r / "link-a", r / "pipe",      r / "a.txt"};
  ScanProgress progress;
  WalkResult got = walk_roots(opts, progress);
  // A link given as a root is followed to its file but keeps the path it was given; a root given twice is
  // recorded twice.
  EXPECT_EQ(relative_paths(got.files, r), (std::vector<std::string>{"a.txt", "link-a", "a.txt"}));
  EXPECT_EQ(got.files[1].size, 3u);
  EXPECT_EQ(got.skipped, 3u);  // hidden, empty, FIFO; the missing root is not counted
  EXPECT_EQ(got.warnings, std::vector<std::string>{"skipped missing root: " + (tmp / "missing").string()});

  opts.roots = {r / "link-a"};  // a link to a folder given as a root is listed
  fs::create_directory_symlink("sub2", r / "link-sub2");
  opts.roots = {r / "link-sub2"};
  got = walk_roots(opts, progress);
  EXPECT_EQ(relative_paths(got.files, r), std::vector<std::string>{"link-sub2/e.txt"});
}
#endif

TEST(WalkTest, FileTimes) {
  struct Case {
    int64_t sec, nsec, mtime, mtime_ns;
  };
  const Case cases[] = {
      {k1960, 0, 0, 0},
      {-1, 999999999, 0, 0},
      {0, 0, 0, 0},
      {0, 1, 0, 1},
      {1700000000, 123456789, 1700000000, 1700000000123456789},
      {9223372036, 854775807, 9223372036, INT64_MAX},
      {9223372037, 0, 9223372037, INT64_MAX},
  };
  for (const Case& c : cases) {
    FileTime t = file_time_from_unix(c.sec, c.nsec);
    EXPECT_EQ(t.mtime, c.mtime) << c.sec;
    EXPECT_EQ(t.mtime_ns, c.mtime_ns) << c.sec;
  }
}

TEST(WalkTest, OwnFolders) {
  for (const char* name :
       {".tarvo", ".talverin", ".tarvo-trash", ".tarvo-quarantine", ".talverin-quarantine"})
    EXPECT_TRUE(is_own_folder(name)) << name;
  for (const char* name : {".Tarvo-quarantine", ".tarvo-quarantine-old", "tarvo", ".TARVO", ".tarvo ", ""})
    EXPECT_FALSE(is_own_folder(name)) << name;
}

TEST(WalkTest, ListedStageEvery512Files) {
  const std::pair<int, const char*> cases[] = {
      {511, ""}, {600, "listed 512 files"}, {1100, "listed 1024 files"}};
  for (auto [count, want] : cases) {
    SCOPED_TRACE(count);
    TempDir tmp;
    // Ten top-level folders, so the walk runs on its pool and the parallel walkers share the counter.
    for (int i = 0; i < count; ++i) write_file(tmp / ("d" + std::to_string(i % 10)) / std::to_string(i), "x");
    ScanOptions opts;
    opts.roots = {tmp.path()};
    ScanProgress progress;
    WalkResult got = walk_roots(opts, progress);
    EXPECT_EQ(got.files.size(), static_cast<size_t>(count));
    EXPECT_EQ(progress.listed, static_cast<uint64_t>(count));
    EXPECT_EQ(read_shared_text(progress), want);
  }
}

// A walker held up between counting its 512th file and showing the count, while another walker counts on
// and shows 1024: the held one does not put "listed 512 files" back. Every change of the shown text takes
// the stage lock, which the test holds to make that order happen. The scan's walk and the Compare view's
// listing count alike.
TEST(WalkTest, ListedCountShownNeverStepsBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, ScanProgress&)> walk;
  };
  const Case cases[] = {
      {"folder walk",
       [](const fs::path& root, ScanProgress& p) { walk_folder(root, 1, false, std::nullopt, p); }},
      {"compare listing", [](const fs::path& root, ScanProgress& p) { list_compare_side(root, false, p); }},
  };
  TempDir tmp;
  write_file(tmp / "one.txt", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanProgress progress;
    progress.listed = 511;  // the walk's one file is the 512th
    std::unique_lock held(progress.stage_lock);
    std::thread walker([&] { c.walk(tmp.path(), progress); });
    // Counted; whatever the walker shows now waits for the lock.
    while (progress.listed.load() != 512) std::this_thread::yield();
    // Meanwhile another walker counts on and shows its count.
    progress.listed = 1024;
    progress.stage = "listed 1024 files";
    held.unlock();
    walker.join();
    EXPECT_EQ(read_shared_text(progress), "listed 1024 files");
  }
}

TEST(WalkTest, ThreadCountAndSameResultWithAndWithoutPool) {
  TempDir tmp;
  // Each top-level folder holds files and a nested folder, so the order inside a folder matters too.
  auto make_root = [&](const char* name, int folders) {
    fs::path r = tmp / name;
    for (int i = 0; i < folders; ++i) {
      fs::path d = r / ("f" + std::to_string(i));
      write_file(d / "one", "1");
      write_file(d / "two", "22");
      write_file(d / "inner" / "three", "333");
      write_file(d / "inner" / ".skip", "s");
    }
    write_file(r / "top.txt", "t");
    return r;
  };
  const fs::path seven = make_root("seven", 7), eight = make_root("eight", 8), forty = make_root("forty", 40);
  struct Case {
    const fs::path* root;
    size_t folders;
    const char* env;
    size_t threads;
  };
  const Case cases[] = {
      {&seven, 7, nullptr, 1},
      {&seven, 7, "16", 1},
      {&eight, 8, nullptr, 4},
      {&eight, 8, "+12", 8},
      {&eight, 8, "0", 1},
      {&eight, 8, "-3", 4},
      {&eight, 8, " 8", 4},
      {&eight, 8, "", 4},
      {&eight, 8, "3", 3},
      {&eight, 8, "1", 1},
      {&eight, 8, "18446744073709551616", 4},
      {&eight, 8, "\xff", 4},
      {&forty, 40, "99", 16},
      {&forty, 40, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " with " + std::to_string(c.folders));
    EnvGuard env;
    env.set("TARVO_WALK_THREADS", c.env);
    EXPECT_EQ(walk_thread_count(c.folders), c.threads);
    ScanOptions opts;
    opts.roots = {*c.root};
    ScanProgress pooled;
    WalkResult got = walk_roots(opts, pooled);
    env.set("TARVO_WALK_THREADS", "0");
    ScanProgress alone;
    WalkResult want = walk_roots(opts, alone);
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.skipped, want.skipped);
    EXPECT_EQ(got.files.size(), 1 + 3 * c.folders);
    EXPECT_EQ(got.skipped, c.folders);
  }
  ScanOptions opts;
  opts.roots = {eight};
  ScanProgress progress;
  std::vector<std::string> order = relative_paths(walk_roots(opts, progress).files, eight);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"top.txt", "f0/one", "f0/two", "f0/inner/three"}));
}

TEST(WalkTest, FailedListingFallsBackWithoutDoubleRecords) {
  TempDir tmp;
  const fs::path root = tmp / "r";
  // Long names fill the 256 KiB listing buffer more than once, so the failure lands between two batches.
  const fs::path big = root / "big";
  for (int i = 0; i < 1500; ++i) write_file(big / (std::string(200, 'n') + std::to_string(i)), "x");
  write_file(big / "nested" / "n.txt", "n");
  write_file(root / "other" / "o.txt", "o");
  ScanOptions opts;
  opts.roots = {root};
  ScanProgress clean_progress;
  const WalkResult clean = walk_roots(opts, clean_progress);
  ASSERT_EQ(clean.files.size(), 1502u);

  struct Case {
    const char* name;
    const char* op;
    bool pass_first;
  };
  const Case cases[] = {{"open fails", "open", false}, {"second read fails", "read", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultGuard broken(c.op, big, EIO);
    std::optional<platform::FaultGuard> first_ok;
    if (c.pass_first) first_ok.emplace(c.op, big, 0, 1);  // the newest fault wins: the first call succeeds
    ScanProgress progress;
    WalkResult got = walk_roots(opts, progress);
    EXPECT_GE(broken.hits(), 1);
    if (first_ok) {
      EXPECT_EQ(first_ok->hits(), 1);
    }
    std::multiset<fs::path> want_paths, got_paths;
    for (const FileRec& f : clean.files) want_paths.insert(f.path);
    for (const FileRec& f : got.files) got_paths.insert(f.path);
    EXPECT_EQ(got_paths, want_paths);
    EXPECT_EQ(got.skipped, clean.skipped);
    EXPECT_EQ(progress.listed, 1502u);
  }
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(WalkTest, FastListingEntries) {
  TempDir tmp;
  write_file(tmp / "b", "12345");
  write_file(tmp / ".a", "");
  fs::create_directories(tmp / "dir");
  fs::create_symlink("b", tmp / "link");
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
  set_mtime(tmp / "b", 1700000000, 5);
  auto got = list_directory_fast(tmp.path());
  ASSERT_TRUE(got);
  std::vector<ListedEntry> want(5);
  want[0] = {".a", 0, 0, false, false, true, false};
  want[0].mtime_ns = (*got)[0].mtime_ns;
  want[1] = {"b", 5, 1700000000000000005, false, false, false, false};
  want[2] = {"dir", 0, (*got)[2].mtime_ns, true, false, false, false};
  want[3] = {"link", 0, (*got)[3].mtime_ns, false, true, false, false};
  want[4] = {"pipe", 0, (*got)[4].mtime_ns, false, false, false, true};
  // Each entry names the file it was when listed, the link itself for a link.
  for (ListedEntry& w : want) {
    struct stat st;
    ASSERT_EQ(lstat((tmp / w.name).c_str(), &st), 0);
    w.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  EXPECT_EQ(*got, want);

  auto missing = list_directory_fast(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  EXPECT_FALSE(list_directory_fast(tmp / "link"));  // a link is never followed
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(WalkTest, FolderSwappedForALinkIsNeverFollowed) {
  // A top-level folder can be replaced by a link between the root listing and its own walk; neither the
  // fast walk, nor its fallback, nor the standard walker may then walk the link's target.
  TempDir tmp;
  write_file(tmp / "target" / "t.txt", "t");
  fs::create_directory_symlink("target", tmp / "swapped");
  struct Case {
    const char* name;
    bool legacy_env;
    bool call_legacy;
  };
  const Case cases[] = {{"fast walk", false, false},
                        {"fast walk with TARVO_WALK_LEGACY", true, false},
                        {"standard walker", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("TARVO_WALK_LEGACY", c.legacy_env ? "1" : nullptr);
    ScanProgress progress;
    FolderWalk got = c.call_legacy ? walk_folder_legacy(tmp / "swapped", 1, false, std::nullopt, progress)
                                   : walk_folder(tmp / "swapped", 1, false, std::nullopt, progress);
    EXPECT_TRUE(got.files.empty());
    EXPECT_EQ(got.skipped, 0u);
  }
}
#endif

TEST(WalkTest, CancelStopsBeforeTheNextItem) {
  TempDir tmp;
  write_file(tmp / "a" / "x", "x");
  ScanOptions opts;
  opts.roots = {tmp.path()};
  ScanProgress progress;
  progress.cancel = true;
  WalkResult got = walk_roots(opts, progress);
  EXPECT_TRUE(got.files.empty());
  EXPECT_EQ(got.skipped, 0u);
  EXPECT_TRUE(walk_folder(tmp / "a", 1, false, std::nullopt, progress).files.empty());
  EXPECT_TRUE(walk_folder_legacy(tmp / "a", 1, false, std::nullopt, progress).files.empty());
}

}  // namespace
}  // namespace tarvo
