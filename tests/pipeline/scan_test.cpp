#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "../support/fs_fixture.hpp"
#include "hash/hash.hpp"
#include "index/index.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

constexpr char kCancelled[] = "scan cancelled — partial results discarded";

// Deterministic bytes without structure.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

void set_mtime(const fs::path& p, int64_t sec, long nsec = 0) {
#ifdef _WIN32
  // Windows keeps times in 100 ns steps since 1601.
  HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  const uint64_t ticks =
      static_cast<uint64_t>(sec) * 10000000 + static_cast<uint64_t>(nsec) / 100 + 116444736000000000ull;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << p;
#else
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
#endif
}

// A temporary folder whose "data" subfolder holds this test's own hash cache.
struct ScanFixture {
  TempDir tmp;
  EnvGuard env;
  ScanFixture() { env.set("TARVO_DATA_DIR", (tmp / "data").c_str()); }

  fs::path cache_file() const { return tmp / "data" / "hash-cache.bin"; }

  // Writes `bytes` to `rel` with the modification time `sec` (and `nsec`).
  fs::path put(const std::string& rel, const std::string& bytes, int64_t sec, long nsec = 0) {
    fs::path p = tmp / rel;
    write_file(p, bytes);
    set_mtime(p, sec, nsec);
    return p;
  }

  std::string rel(const fs::path& p) const { return p.lexically_relative(tmp.path()).generic_string(); }

  ScanOptions options(std::initializer_list<std::string> roots) const {
    ScanOptions o;
    for (const std::string& r : roots) o.roots.push_back(tmp / r);
    return o;
  }

  // A finding as "keep > other other" in paths relative to the folder.
  std::string describe(const ScanResult& r, const Finding& f) const {
    std::string out = rel(r.files[f.keep].path) + " >";
    for (uint64_t o : f.others) out += " " + rel(r.files[o].path);
    return out;
  }
  std::vector<std::string> describe_all(const ScanResult& r) const {
    std::vector<std::string> out;
    for (const Finding& f : r.findings) out.push_back(describe(r, f));
    return out;
  }
};

TEST(ScanTest, KeepsTheOldestThenTheShortestPathThenTheFirstInPathOrder) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int64_t, long>> files;  // path, seconds, nanoseconds
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"older wins over a shorter path", {{"r/a", 2000, 0}, {"r/long-name", 1000, 0}}, "r/long-name > r/a"},
      {"same second: the shorter path, whatever the nanoseconds",
       {{"r/aaa", 1000, 100}, {"r/zz", 1000, 900000000}},
       "r/zz > r/aaa"},
      {"same second and length: path order", {{"r/b/x", 1000, 0}, {"r/a/y", 1000, 0}}, "r/a/y > r/b/x"},
      // By whole components "a" sorts before "a-"; as plain text "a-/" would sort before "a/".
      {"path order is by components", {{"r/a-/xy", 1000, 0}, {"r/a/xyz", 1000, 0}}, "r/a/xyz > r/a-/xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(3000, 7);
    for (const auto& [path, sec, nsec] : c.files) fx.put(path, bytes, sec, nsec);
    fx.put("r/other", noise(3000, 8), 500);  // same size, other content: sampled, never grouped
    ScanProgress progress;
    auto r = run_scan(fx.options({"r"}), progress);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->findings.size(), 1u);
    const Finding& f = r->findings[0];
    EXPECT_EQ(fx.describe(*r, f), c.expected);
    EXPECT_EQ(f.id, 0u);
    EXPECT_EQ(f.kind, FindingKind::Exact);
    EXPECT_EQ(f.similarity, 1.0f);
    EXPECT_EQ(f.reclaim_bytes, 3000u);
    EXPECT_EQ(f.keep_only_bytes + f.gain_bytes, 0u);
    EXPECT_FALSE(f.cross_volume);
    const Stats& st = r->stats;
    EXPECT_EQ(st.total_files, 3u);
    EXPECT_EQ(st.total_bytes, 9000u);
    EXPECT_EQ(st.size_groups, 1u);
    EXPECT_EQ(st.size_candidate_files, 3u);
    EXPECT_EQ(st.size_candidate_bytes, 9000u);
    EXPECT_EQ(st.partial_candidate_files, 2u);
    EXPECT_EQ(st.exact_groups, 1u);
    EXPECT_EQ(st.exact_dupe_files, 2u);
    EXPECT_EQ(st.exact_wasted_bytes, 3000u);
    EXPECT_EQ(st.same_volume_groups, 1u);
    EXPECT_EQ(st.same_volume_bytes, 3000u);
    EXPECT_EQ(st.cross_volume_groups + st.cross_volume_bytes, 0u);
    EXPECT_EQ(st.bytes_read, 3 * 3000u + 2 * 3000u);  // three samples, two digests
    EXPECT_EQ(progress.opened.load(), 5u);
    EXPECT_TRUE(progress.finished.load());
    EXPECT_EQ(progress.phase.load(), 0u);
    EXPECT_EQ(read_shared_text(progress), "hashing 2 candidates");
  }
}

// Two roots, each made its own drive by an injected mount table unless `same_drive`.
TEST(ScanTest, OneCopyPerRootStaysAndCrossVolumeFollowsTheLetters) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux drive table: see tests/windows-not-yet-ported.txt";
#endif
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;  // path, seconds
    bool same_drive;
    std::vector<std::string> expected;
    bool cross;
  };
  const std::vector<Case> cases = {
      {"one copy in each root", {{"A/x", 1000}, {"B/y", 2000}}, false, {}, false},
      {"A oldest: the first B copy stays B's own",
       {{"A/x", 1000}, {"B/p", 2000}, {"B/q", 3000}},
       false,
       {"A/x > B/q"},
       true},
      {"A oldest on one drive", {{"A/x", 1000}, {"B/p", 2000}, {"B/q", 3000}}, true, {"A/x > B/q"}, false},
      {"a B copy oldest: the A copy stays",
       {{"A/x", 2000}, {"B/p", 3000}, {"B/q", 1000}},
       false,
       {"B/q > B/p"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(5000, 3);
    for (const auto& [path, sec] : c.files) fx.put(path, bytes, sec);
    std::string table = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    if (!c.same_drive) {
      table += "40 22 8:17 / " + (fx.tmp / "A").string() + " rw - ext4 /dev/sdb1 rw\n";
      table += "41 22 8:33 / " + (fx.tmp / "B").string() + " rw - ext4 /dev/sdc1 rw\n";
    }
    platform::MountinfoOverride drives(table);
    ScanProgress progress;
    auto r = run_scan(fx.options({"A", "B"}), progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(fx.describe_all(*r), c.expected);
    const Stats& st = r->stats;
    EXPECT_EQ(st.size_candidate_files, c.files.size());
    EXPECT_EQ(st.partial_candidate_files, c.files.size());
    EXPECT_EQ(st.exact_groups, c.expected.size());
    if (c.expected.empty()) continue;
    EXPECT_EQ(r->findings[0].cross_volume, c.cross);
    EXPECT_EQ(st.cross_volume_groups, c.cross ? 1u : 0u);
    EXPECT_EQ(st.cross_volume_bytes, c.cross ? 5000u : 0u);
    EXPECT_EQ(st.same_volume_groups, c.cross ? 0u : 1u);
    EXPECT_EQ(st.exact_dupe_files, 2u);  // the copy left to its root is not counted
  }
}

// A root given as a link to another drive lies on that drive, and a memory file system is a volume apart
// from the disk: either way the group is cross-volume and stays out of "remove all".
TEST(ScanTest, CrossVolumeSeesThroughLinkedRootsAndMemoryFileSystems) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  struct Case {
    const char* name;
    const char* fs_type;
    const char* source;
    bool through_link;
  };
  const Case cases[] = {
      {"root linked to another disk", "ext4", "/dev/sdb1", true},
      {"root on a memory file system", "tmpfs", "tmpfs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(5000, 4);
    fx.put("A/x", bytes, 1000);
    fx.put("other/p", bytes, 2000);
    fx.put("other/q", bytes, 3000);
    const fs::path mounted = fs::canonical(fx.tmp / "other");
    if (c.through_link)
      fs::create_directory_symlink(mounted, fx.tmp / "B");
    else
      fs::rename(mounted, fx.tmp / "B");
    const fs::path mount_point = c.through_link ? mounted : fs::canonical(fx.tmp / "B");
    platform::MountinfoOverride drives("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:17 / " +
                                       mount_point.string() + " rw - " + c.fs_type + " " + c.source +
                                       " rw\n");
    ScanProgress progress;
    auto r = run_scan(fx.options({"A", "B"}), progress);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->findings.size(), 1u);
    EXPECT_EQ(fx.describe(*r, r->findings[0]), "A/x > B/q");
    EXPECT_TRUE(r->findings[0].cross_volume);
    EXPECT_EQ(r->stats.cross_volume_groups, 1u);
  }
}

TEST(ScanTest, ExactFindingsInDigestOrderThenNearFindings) {
  ScanFixture fx;
  for (int g = 0; g < 3; ++g) {
    const std::string bytes = noise(4000, 100 + g);
    fx.put("r/g" + std::to_string(g) + "a", bytes, 1000);
    fx.put("r/g" + std::to_string(g) + "b", bytes, 2000);
  }
  const std::string base = noise(300000, 5);
  fx.put("r/near-short", base, 1000);
  fx.put("r/near-long", base + noise(40000, 6), 1000);
  ScanOptions opts = fx.options({"r"});
  opts.deep = true;
  ScanProgress progress;
  auto r = run_scan(opts, progress);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->findings.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(r->findings[i].id, i);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(r->findings[i].kind, FindingKind::Exact);
  for (size_t i = 0; i + 1 < 3; ++i)
    EXPECT_LT(*r->files[r->findings[i].keep].hash, *r->files[r->findings[i + 1].keep].hash);
  EXPECT_NE(r->findings[3].kind, FindingKind::Exact);
  EXPECT_EQ(fx.describe(*r, r->findings[3]), "r/near-long > r/near-short");
  EXPECT_EQ(r->stats.exact_groups, 3u);
  EXPECT_EQ(r->stats.near_pairs, 1u);
  EXPECT_EQ(r->stats.chunked_files, 2u);
  EXPECT_EQ(progress.phase.load(), 0u);
}

TEST(ScanTest, UnreadableCandidateIsCountedOnceAndJoinsNoFinding) {
  struct Case {
    const char* name;
    bool same_content;   // the unreadable file is a third copy, not just the same size
    bool sample_cached;  // its sample comes from the cache, so it first fails when hashed
  };
  const std::vector<Case> cases = {
      {"third copy fails screening", true, false},
      {"same size only, fails screening", false, false},
      {"sample from the cache, fails hashing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(2000, 11);
    fx.put("r/a", bytes, 1000);
    fx.put("r/b", bytes, 2000);
    const fs::path bad = fx.put("r/c", c.same_content ? bytes : noise(2000, 12), 500);
    ScanOptions opts = fx.options({"r"});
    if (c.sample_cached) {
      // The three share a size but no sample the first time, so only their samples are cached; the other
      // two are then rewritten under other times, which the cache does not match.
      fx.put("r/a", noise(2000, 13), 1500);
      fx.put("r/b", noise(2000, 14), 2500);
      ScanProgress first;
      ASSERT_TRUE(run_scan(opts, first));
      ASSERT_EQ(first.opened.load(), 3u);
      fx.put("r/a", bytes, 1000);
      fx.put("r/b", bytes, 2000);
    }
    platform::FaultGuard fault("open", bad, EIO);
    ScanProgress progress;
    auto r = run_scan(opts, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->stats.unreadable, 1u);
    EXPECT_EQ(fx.describe_all(*r), std::vector<std::string>{"r/a > r/b"});
    EXPECT_GE(fault.hits(), 1);
    EXPECT_EQ(r->stats.cache_hits, c.sample_cached ? 1u : 0u);
  }
}

TEST(ScanTest, NoSharedSizeStillPassesThroughScreeningAndHashing) {
  ScanFixture fx;
  fx.put("r/one", "1", 1000);
  fx.put("r/two", "22", 1000);
  fx.put("r/three", "333", 1000);
  ScanProgress progress;
  auto r = run_scan(fx.options({"r"}), progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->findings.empty());
  EXPECT_EQ(r->stats.size_groups, 0u);
  EXPECT_EQ(r->stats.size_candidate_files, 0u);
  EXPECT_EQ(r->stats.total_bytes, 6u);
  EXPECT_EQ(read_shared_text(progress), "hashing 0 candidates");
  EXPECT_EQ(progress.total.load(), 0u);
  EXPECT_EQ(progress.opened.load(), 0u);
  for (const FileRec& f : r->files) EXPECT_FALSE(f.partial_hash || f.hash) << f.path;
}

TEST(ScanTest, CancelReturnsTheErrorAndSavesNoCache) {
  struct Case {
    const char* name;
    bool list_only;
    bool at_hashing;  // else cancelled before the walk
    ScanPhase left_in;
  };
  const std::vector<Case> cases = {
      {"walk-only scan cancelled in its walk", true, false, ScanPhase::Listing},
      {"scan cancelled in its walk ends after screening", false, false, ScanPhase::Screening},
      {"scan cancelled as hashing begins", false, true, ScanPhase::Hashing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(4096, 21);
    for (int i = 0; i < 300; ++i)
      fx.put("r/d" + std::to_string(i % 10) + "/f" + std::to_string(i), bytes, 1000);
    ScanOptions opts = fx.options({"r"});
    opts.list_only = c.list_only;
    ScanProgress progress;
    // Cancelled as the scan says it begins hashing, on the scan's own thread: before any file is hashed.
    std::optional<StageTextHook> at_hashing;
    if (c.at_hashing)
      at_hashing.emplace([&](ScanProgress& p, std::string_view text) {
        if (&p == &progress && text.starts_with("hashing ")) p.cancel = true;
      });
    else
      progress.cancel = true;
    auto r = run_scan(opts, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), kCancelled);
    EXPECT_FALSE(progress.finished.load());
    EXPECT_EQ(progress.phase.load(), static_cast<uint8_t>(c.left_in));
    EXPECT_FALSE(fs::exists(fx.cache_file()));
    if (c.at_hashing) {
      EXPECT_EQ(progress.opened.load(), 300u);  // samples only, no digest
    }
  }
}

TEST(ScanTest, WalkOnlyScanCountsAndFingerprintsNothing) {
  ScanFixture fx;
  const std::string bytes = noise(1000, 31);
  fx.put("r/a", bytes, 1000);
  fx.put("r/b", bytes, 2000);
  fx.put("r/empty", "", 1000);
  ScanOptions opts = fx.options({"r"});
  ScanProgress warm;
  ASSERT_TRUE(run_scan(opts, warm));  // a cache full of hits that a walk-only scan must not use
  const std::string cache_before = testing::read_all(fx.cache_file());
  ASSERT_FALSE(cache_before.empty());

  opts.list_only = true;
  ScanProgress progress;
  auto r = run_scan(opts, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->stats.total_files, 2u);
  EXPECT_EQ(r->stats.total_bytes, 2000u);
  EXPECT_EQ(r->stats.skipped_files, 1u);
  EXPECT_TRUE(r->findings.empty());
  EXPECT_EQ(r->stats.size_groups + r->stats.cache_hits + r->stats.bytes_read, 0u);
  for (const FileRec& f : r->files) EXPECT_FALSE(f.partial_hash || f.hash) << f.path;
  EXPECT_EQ(progress.opened.load() + progress.cache_hits.load(), 0u);
  EXPECT_TRUE(progress.finished.load());
  EXPECT_EQ(progress.phase.load(), 0u);
  EXPECT_EQ(testing::read_all(fx.cache_file()), cache_before);
}

TEST(ScanTest, OverlappingRootsRecordEachFileOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    uint64_t total_files;
    std::vector<std::string> expected;
    std::string stage;  // the final stage text
  };
  // R/a oldest; R/sub/b and R/sub/c copies in the nested folder; S/x a copy outside, reached by R/link.
  const std::vector<Case> cases = {
      {"same root twice", {"R", "R"}, 4, {"R/a > R/sub/b R/sub/c"}, "hashing 3 candidates"},
      {"same root spelled two ways",
       {"R/", "R/sub/../."},
       4,
       {"R/a > R/sub/b R/sub/c"},
       "hashing 3 candidates"},
      // The nested root owns its files: its first copy stays as its own.
      {"nested root after", {"R", "R/sub"}, 4, {"R/a > R/sub/c"}, "hashing 3 candidates"},
      {"nested root first", {"R/sub", "R"}, 4, {"R/a > R/sub/c"}, "hashing 3 candidates"},
#ifndef _WIN32  // MinGW's std::filesystem cannot make a symbolic link (nor can Wine)
      // A walk of R does not follow the link or enter its own folder, so those roots are walked themselves.
      {"nested root behind a link", {"R", "R/link"}, 5, {"R/a > R/sub/b R/sub/c"}, "hashing 4 candidates"},
#endif
      {"nested root in an own folder",
       {"R", "R/.tarvo"},
       5,
       {"R/a > R/sub/b R/sub/c"},
       "hashing 4 candidates"},
      {"missing roots, nested or not, are reported",
       {"R", "R/gone", "nowhere", "nowhere/"},
       4,
       {"R/a > R/sub/b R/sub/c"},
       "skipped missing root: {t}/R/gone | skipped missing root: {t}/nowhere | skipped missing root: "
       "{t}/nowhere/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(1500, 41);
    fx.put("R/a", bytes, 1000);
    fx.put("R/sub/b", bytes, 2000);
    fx.put("R/sub/c", bytes, 3000);
    fx.put("R/sub/unique", noise(10, 1), 1000);
    fx.put("S/x", bytes, 4000);
#ifndef _WIN32
    fs::create_directory_symlink(fx.tmp / "S", fx.tmp / "R" / "link");
#endif
    fx.put("R/.tarvo/q", bytes, 5000);
    ScanOptions opts;
    for (const std::string& r : c.roots) opts.roots.push_back(fx.tmp.path().string() + "/" + r);
    ScanProgress progress;
    auto r = run_scan(opts, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->stats.total_files, c.total_files);
    EXPECT_EQ(r->roots, opts.roots);
    std::vector<std::string> paths;
    for (const FileRec& f : r->files) paths.push_back(fs::path(f.path).lexically_normal().string());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "a file recorded twice";
    EXPECT_EQ(fx.describe_all(*r).size(), c.expected.size());
    for (size_t i = 0; i < std::min(c.expected.size(), r->findings.size()); ++i) {
      const Finding& f = r->findings[i];
      std::string got = fx.rel(fs::path(r->files[f.keep].path).lexically_normal()) + " >";
      for (uint64_t o : f.others) {
        EXPECT_NE(fs::path(r->files[o].path).lexically_normal(),
                  fs::path(r->files[f.keep].path).lexically_normal());
        got += " " + fx.rel(fs::path(r->files[o].path).lexically_normal());
      }
      EXPECT_EQ(got, c.expected[i]);
    }
    std::string stage = c.stage;
    for (size_t at; (at = stage.find("{t}")) != std::string::npos;)
      stage.replace(at, 3, fx.tmp.path().string());
    EXPECT_EQ(read_shared_text(progress), stage);
  }
}

#ifdef _WIN32
// Where the file system ignores letter case, a root spelled in another case (drive letter included) is the
// same root, and one inside another in another case is a nested root, as a root spelled with "./" or a
// trailing separator is anywhere: each file is listed once and a nested root owns its files.
TEST(ScanTest, RootsInAnotherLetterCaseAreOneRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;  // "~" stands for the folder spelled with every letter's case swapped
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"same root in two cases", {"R", "~/r"}, {"R/a > R/sub/b R/sub/c"}},
      {"same root twice and a nested root in another case", {"R", "~/r", "R/SUB"}, {"R/a > R/sub/c"}},
      {"nested root first", {"~/r/SUB", "R"}, {"R/a > R/sub/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(1500, 41);
    fx.put("R/a", bytes, 1000);
    fx.put("R/sub/b", bytes, 2000);
    fx.put("R/sub/c", bytes, 3000);
    fx.put("R/sub/unique", noise(10, 1), 1000);
    std::string swapped = native_utf8(fx.tmp.path());
    for (char& ch : swapped)
      if (std::isalpha(static_cast<unsigned char>(ch))) ch ^= 0x20;
    ScanOptions opts;
    for (const std::string& r : c.roots)
      opts.roots.push_back(r.starts_with("~") ? path_from_utf8(swapped + r.substr(1)) : fx.tmp / r);
    ASSERT_TRUE(fs::is_directory(opts.roots[1]));  // the folder ignores letter case
    ScanProgress progress;
    auto r = run_scan(opts, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->stats.total_files, 4u);
    EXPECT_EQ(progress.listed.load(), 4u);
    EXPECT_EQ(fx.describe_all(*r), c.expected);
  }
}
#endif

TEST(ScanTest, NestedRootBehindAnUnlistableFolderIsStillWalked) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<std::string> expected;
  };
  // R/locked cannot be listed by either listing; R/locked/deep (or a file in it) is given as a root of its
  // own. R/a is the oldest copy; R/locked/deep/b and c are copies only that root can reach.
  const std::vector<Case> cases = {
      {"nested folder root after", {"R", "R/locked/deep"}, {"R/a > R/locked/deep/c"}},
      {"nested folder root first", {"R/locked/deep", "R"}, {"R/a > R/locked/deep/c"}},
      // Each file given as a root is that root's own copy.
      {"nested file roots", {"R", "R/locked/deep/b", "R/locked/deep/c"}, {}},
      {"root nested twice", {"R", "R/locked", "R/locked/deep"}, {"R/a > R/locked/deep/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(3000, 77);
    fx.put("R/a", bytes, 1000);
    fx.put("R/locked/deep/b", bytes, 2000);
    fx.put("R/locked/deep/c", bytes, 3000);
    fx.put("R/locked/own", noise(10, 2), 1000);
    platform::FaultGuard fast("open", fx.tmp / "R/locked", EACCES);
    platform::FaultGuard standard("list_dir", fx.tmp / "R/locked", EACCES);
    ScanProgress progress;
    ScanOptions opts;
    for (const std::string& root : c.roots) opts.roots.push_back(fx.tmp / root);
    auto r = run_scan(opts, progress);
    ASSERT_TRUE(r) << r.error().chain();
    std::vector<std::string> paths;
    for (const FileRec& f : r->files) paths.push_back(fx.rel(f.path));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"R/a", "R/locked/deep/b", "R/locked/deep/c"}));
    EXPECT_EQ(fx.describe_all(*r), c.expected);
    EXPECT_GE(standard.hits(), 1);
  }
}

TEST(ScanTest, TrashFoldersAreNeverWalked) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux trash and home: see tests/windows-not-yet-ported.txt";
#endif
  struct Case {
    const char* name;
    std::string trash_file;       // an old copy of the user's file, inside the root
    bool walked;                  // true: an ordinary folder that only looks like a trash
    bool empty_data_dir = false;  // TARVO_DATA_DIR set but empty, the scan started inside the root
  };
  const std::vector<Case> cases = {
      {"desktop trash under the data home", "R/home-data/Trash/files/doc", false},
      {"trash information under the data home", "R/home-data/Trash/info/doc", false},
      {"desktop trash under the local app-data folder", "R/app-data/Trash/files/doc", false},
      {"own quarantine under the local app-data folder", "R/app-data/Tarvo/quarantine/0011__doc", false},
      {"own quarantine in the data folder", "R/data/quarantine/0011__doc", false},
      {"per-user trash at a mount's top", "R/mnt/.Trash-0/files/doc", false},
      {"shared trash at a mount's top", "R/mnt/.Trash/0/files/doc", false},
      {"a folder named Trash elsewhere", "R/work/Trash/files/doc", true},
      {"a .Trash-0 folder below a mount's top", "R/mnt/deeper/.Trash-0/files/doc", true},
      // An empty value names no data folder: the user's own "quarantine" beside the start is theirs.
      {"a quarantine folder where the program started", "R/quarantine/0011__doc", true, true},
  };
  for (const Case& c : cases) {
    for (bool deep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deep ? ", deep scan" : ""));
      ScanFixture fx;
      fx.env.set("TARVO_DATA_DIR", c.empty_data_dir ? "" : (fx.tmp / "R/data").string());
      fx.env.set("XDG_DATA_HOME", (fx.tmp / "R/home-data").c_str());
      fx.env.set("LOCALAPPDATA", (fx.tmp / "R/app-data").c_str());
      fs::create_directories(fx.tmp / "R/home-data/Trash/files");
      fs::create_directories(fx.tmp / "R/app-data/Tarvo/quarantine");
      fs::create_directories(fx.tmp / "R/data/quarantine");
      const std::string bytes = noise(40000, 91);
      fx.put(c.trash_file, bytes, 1000);
      fx.put("R/mine/doc", bytes, 2000);
      struct StartFolder {
        fs::path before = fs::current_path();
        ~StartFolder() { fs::current_path(before); }
      } start;
      if (c.empty_data_dir) fs::current_path(fx.tmp / "R");
      platform::MountinfoOverride mounts("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:17 / " +
                                         (fx.tmp / "R/mnt").string() + " rw - ext4 /dev/sdb1 rw\n");
      ScanOptions opts = fx.options({"R"});
      opts.deep = deep;
      opts.deep_min_size = 1;
      ScanProgress progress;
      auto r = run_scan(opts, progress);
      ASSERT_TRUE(r) << r.error().chain();
      std::vector<std::string> paths;
      for (const FileRec& f : r->files) paths.push_back(fx.rel(f.path));
      const bool listed = std::find(paths.begin(), paths.end(), c.trash_file) != paths.end();
      EXPECT_EQ(listed, c.walked);
      EXPECT_NE(std::find(paths.begin(), paths.end(), "R/mine/doc"), paths.end());
      // The user's own copy is never an extra copy of one in a trash.
      const std::vector<std::string> want =
          c.walked ? std::vector<std::string>{c.trash_file + " > R/mine/doc"} : std::vector<std::string>{};
      EXPECT_EQ(fx.describe_all(*r), want);
    }
  }
}

TEST(ScanTest, HardLinksOfOneFileAreOneFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;      // real files and their times
    std::vector<std::pair<std::string, std::string>> links;  // new name, existing name
    std::vector<std::string> expected;
    uint64_t reclaim;
  };
  const std::vector<Case> cases = {
      {"links only", {{"r/a", 1000}}, {{"r/b", "r/a"}, {"r/sub/c", "r/a"}}, {}, 0},
      {"a link beside a real copy",
       {{"r/a", 1000}, {"r/copy", 2000}},
       {{"r/b", "r/a"}},
       {"r/a > r/copy"},
       4096},
      {"the kept copy's links and another's",
       {{"r/old", 1000}, {"r/x", 2000}},
       {{"r/x2", "r/x"}, {"r/x3", "r/x"}, {"r/old2", "r/old"}},
       {"r/old > r/x"},
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture fx;
    const std::string bytes = noise(4096, 13);
    for (const auto& [path, sec] : c.files) fx.put(path, bytes, sec);
    for (const auto& [name, target] : c.links) {
      fs::create_directories((fx.tmp / name).parent_path());
      fs::create_hard_link(fx.tmp / target, fx.tmp / name);
    }
    ScanProgress progress;
    auto r = run_scan(fx.options({"r"}), progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(fx.describe_all(*r), c.expected);
    EXPECT_EQ(r->stats.exact_wasted_bytes, c.reclaim);
    EXPECT_EQ(r->stats.exact_groups, c.expected.size());
  }
}

#ifndef _WIN32
// A root that is a link to a file was chosen by the user: the file is read through it, like a root folder
// given through a link, and found as a copy of the file it duplicates.
TEST(ScanTest, ARootThatIsALinkToAFileIsReadThroughIt) {
  ScanFixture fx;
  const std::string bytes = noise(3000, 5);
  fx.put("S/a", bytes, 1000);
  fx.put("R/b", bytes, 2000);
  fx.put("R/c", bytes, 3000);
  fs::create_symlink(fx.tmp / "S" / "a", fx.tmp / "link");
  ScanProgress progress;
  auto r = run_scan(fx.options({"link", "R"}), progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->stats.unreadable, 0u);
  // R keeps its own first copy.
  EXPECT_EQ(fx.describe_all(*r), (std::vector<std::string>{"link > R/c"}));
}
#endif

TEST(ScanTest, RescanOfAnUnchangedTreeOpensNoFile) {
  ScanFixture fx;
  for (int i = 0; i < 6; ++i) fx.put("r/same" + std::to_string(i), noise(20000, 50), 1000 + i);
  for (int i = 0; i < 4; ++i) fx.put("r/size" + std::to_string(i), noise(20000, 60 + i), 1000);
  fx.put("r/alone", noise(123, 70), 1000);
  ScanProgress first;
  auto a = run_scan(fx.options({"r"}), first);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(first.opened.load(), 10u + 6u);  // ten samples, six digests
  EXPECT_EQ(a->stats.cache_hits, 0u);

  ScanProgress second;
  auto b = run_scan(fx.options({"r"}), second);
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(second.opened.load(), 0u);
  EXPECT_EQ(second.bytes_read.load(), 0u);
  EXPECT_EQ(b->stats.cache_hits, 16u);
  EXPECT_EQ(b->files, a->files);
  EXPECT_EQ(b->findings, a->findings);

  // A file edited since (another time) is read again; the rest still come from the cache.
  set_mtime(fx.tmp / "r/same5", 9000);
  ScanProgress third;
  auto c = run_scan(fx.options({"r"}), third);
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(third.opened.load(), 2u);
  EXPECT_EQ(c->stats.cache_hits, 14u);
}

TEST(ScanTest, HashMissingFilesCountsEveryRecordWithoutADigest) {
  ScanFixture fx;
  const fs::path a = fx.put("r/a", "alpha", 1000);
  const fs::path b = fx.put("r/b", "bravo!", 1000);
  const fs::path bad = fx.put("r/c", "charlie", 1000);
  fx.put("r/d", "delta", 1000);
  ScanOptions opts = fx.options({"r"});
  opts.list_only = true;
  ScanProgress walk;
  auto r = run_scan(opts, walk);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->files.size(), 4u);
  const Digest held{1, 2, 3};  // not the file's digest: a record that has one is left alone
  r->files[3].hash = held;

  platform::FaultGuard fault("open", bad, EIO);
  ScanProgress progress;
  EXPECT_EQ(hash_missing_files(r->files, progress), 3u);
  EXPECT_EQ(r->files[0].hash, *hash_file_full(a));
  EXPECT_EQ(r->files[1].hash, *hash_file_full(b));
  EXPECT_FALSE(r->files[2].hash);
  EXPECT_EQ(r->files[3].hash, held);
  EXPECT_EQ(progress.opened.load(), 2u);
  EXPECT_EQ(progress.bytes_read.load(), 11u);
  EXPECT_EQ(progress.done.load(), 0u);
  EXPECT_EQ(read_shared_text(progress), "");
  EXPECT_FALSE(fs::exists(fx.cache_file()));
}

TEST(ScanTest, EmptyRootsFailWithoutTouchingProgress) {
  ScanProgress progress;
  auto r = run_scan(ScanOptions{}, progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no roots given — pass at least one directory or file");
  EXPECT_EQ(progress.phase.load(), 0u);
  EXPECT_EQ(read_shared_text(progress), "");
}

}  // namespace
}  // namespace tarvo
