/*
 * Tests for the scan checkpoint store. Each test points TARVO_DATA_DIR at a fresh temporary folder
 * through DataDir and builds a small ScanResult with sample_result. It then saves that result with
 * save_checkpoint and reads it back with load_checkpoint or find_latest_checkpoint. The checkpoint
 * file name comes from make_checkpoint_path over the roots, so the tests compare paths and
 * round-tripped results rather than the format's internals. FakeClock with ClockOverride pins
 * saved_at, and FaultGuard makes one system call fail with a chosen errno. Expectations about the
 * letter case of roots split on _WIN32.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "../support/foreign_names.hpp"
#include "../support/fs_fixture.hpp"
#include "platform/platform.hpp"
#include "snapshot/snapshot.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// A time the given number of seconds after the epoch of SystemTime; a negative count gives a time
// before it, as the pre-1970 save near the end of SaveAndLoadBack uses.
platform::SystemTime at(int64_t unix_seconds) {
  return platform::SystemTime{} + std::chrono::seconds(unix_seconds);
}

// A data folder of its own for each test.
struct DataDir {
  TempDir tmp;
  EnvGuard env;
  // Members are destroyed in reverse order, so env puts the old variable back before tmp removes
  // the folder it pointed to.
  DataDir() { env.set("TARVO_DATA_DIR", tmp.path().c_str()); }
  // The folder the store writes checkpoints into, as the expected name in the first test shows.
  fs::path snapshots() const { return tmp / "snapshots"; }
};

// Needs at least one root, since both files sit under roots.front(). File b starts as a copy of a,
// so it shares size, mtime and volume, then gets a hash, two chunks and a non-ASCII name. The one
// finding keeps index 0 and lists index 1, so any file index of 2 or more is outside the two
// files.
ScanResult sample_result(std::vector<fs::path> roots) {
  ScanResult r;
  r.roots = std::move(roots);
  FileRec a;
  a.path = r.roots.front() / "a.txt";
  a.size = 10;
  a.mtime = 1600000000;
  a.volume = 'D';
  FileRec b = a;
  b.path = r.roots.front() / "sub" / path_from_utf8("b\u00e4.txt");
  b.hash = Digest{};
  b.chunks = std::vector<uint64_t>{1, 2};
  b.chunk_lens = std::vector<uint32_t>{5, 5};
  r.files = {a, b};
  Finding f;
  f.id = 1;
  f.keep = 0;
  f.others = {1};
  f.similarity = 1.0f;
  f.reclaim_bytes = 10;
  r.findings = {f};
  r.stats.total_files = 2;
  r.stats.elapsed_ms = 42;
  return r;
}

// Writes the bytes to scratch, runs /usr/bin/b3sum on it and reads the first 64 characters of its
// output, the hex digest without a file name.
std::string b3sum_hex(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  FILE* f = popen(("/usr/bin/b3sum --no-names '" + scratch.string() + "'").c_str(), "r");
  char buf[80] = {};
  size_t n = fread(buf, 1, 64, f);
  pclose(f);
  return std::string(buf, n);
}

TEST(CheckpointTest, NameIsTheSameForAnyOrderButKeepsLetterCase) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux letter case: see tests/windows-not-yet-ported.txt";
#endif
  DataDir data;
  // Root order must not matter, but letter case, a repeated root and a missing root each give
  // another name.
  const fs::path name = make_checkpoint_path({"/e/music", "/D/Photos"});
  EXPECT_EQ(name, make_checkpoint_path({"/D/Photos", "/e/music"}));
  EXPECT_NE(name, make_checkpoint_path({"/d/photos", "/e/music"}));
  EXPECT_NE(name, make_checkpoint_path({"/D/Photos", "/e/music", "/e/music"}));
  EXPECT_NE(name, make_checkpoint_path({"/D/Photos"}));
  EXPECT_NE(make_checkpoint_path({"/\u00c4rger"}), make_checkpoint_path({"/\u00e4rger"}));

  // The name is the first 16 hex digits of BLAKE3 over each root's text, in byte order, with its length.
  auto keyed = [](std::string k) {
    std::string out;
    // Eight bytes of length, lowest byte first, go before the text; "/D/Photos" is 9 bytes, so its
    // prefix is 09 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(k.size()) >> (8 * i)));
    return out + k;
  };
  // Byte order puts "/D/Photos" before "/e/music" because 'D' is 0x44 and 'e' is 0x65.
  std::string want = b3sum_hex(keyed("/D/Photos") + keyed("/e/music"), data.tmp / "scratch").substr(0, 16);
  EXPECT_EQ(name, data.snapshots() / (want + ".json"));
}

// TARVO_DATA_DIR is taken as given, even when relative. Set but empty counts as unset, which falls
// back to LOCALAPPDATA/Tarvo; with that empty too, XDG_DATA_HOME/Tarvo is used.
TEST(CheckpointTest, DataFolderRule) {
  TempDir tmp;
  EnvGuard env;
  env.set("TARVO_DATA_DIR", "relative/data");
  env.set("LOCALAPPDATA", (tmp / "local").c_str());
  EXPECT_EQ(resolve_data_dir(), fs::path("relative/data"));
  env.set("TARVO_DATA_DIR", "");
  EXPECT_EQ(resolve_data_dir(), tmp / "local" / "Tarvo");
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", (tmp / "xdg").c_str());
  EXPECT_EQ(resolve_data_dir(), tmp / "xdg" / "Tarvo");
}

TEST(CheckpointTest, SaveAndLoadBack) {
  DataDir data;
  // The clock is pinned so that saved_at must come out as exactly 1700000000.
  platform::FakeClock clock(at(1700000000));
  platform::ClockOverride use_clock(clock);
  const ScanResult result = sample_result({"/D/Photos", "/e/music"});
  Result<fs::path> saved = save_checkpoint(result);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, make_checkpoint_path(result.roots));
  // No file named after the checkpoint's stem with ".json.tmp" is left once the save returns.
  EXPECT_FALSE(fs::exists(data.snapshots() / (saved->stem().string() + ".json.tmp")));
  const std::string text = read_all(*saved);
  // The exact head of the file is checked: two-space indent, schema first, then saved_at, then the
  // roots in byte order.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": \"tarvo.snapshot/1\",\n  \"saved_at\": 1700000000,\n"
                       "  \"roots\": [\n    \"/D/Photos\",\n    \"/e/music\"\n  ],\n  \"result\": {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n}\n"));

  // Both orders of the same roots must find the one checkpoint.
  for (const std::vector<fs::path>& asked :
       {std::vector<fs::path>{"/D/Photos", "/e/music"}, std::vector<fs::path>{"/e/music", "/D/Photos"}}) {
    std::optional<Checkpoint> back = load_checkpoint(asked);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->saved_at, 1700000000u);
    EXPECT_EQ(back->result, result);
  }
  EXPECT_FALSE(load_checkpoint({"/d/photos", "/e/music"}));
  EXPECT_FALSE(load_checkpoint({"/D/Photos"}));
  const ScanResult lower = sample_result({"/d/photos", "/e/music"});
  ASSERT_TRUE(save_checkpoint(lower));
  // Loaded after the lower-case save, so each platform below checks whether that save disturbed
  // the upper-case checkpoint.
  std::optional<Checkpoint> upper_back = load_checkpoint(result.roots);
  std::optional<Checkpoint> lower_back = load_checkpoint(lower.roots);
  ASSERT_TRUE(lower_back);
  EXPECT_EQ(lower_back->result, lower);
#ifndef _WIN32
  // Folders that differ only in letter case keep checkpoints of their own: saving one leaves the other.
  EXPECT_NE(make_checkpoint_path(lower.roots), *saved);
  ASSERT_TRUE(upper_back);
  EXPECT_EQ(upper_back->result, result);
#else
  // On Windows they are one folder with one checkpoint, which the later save replaced; the stored roots keep
  // the letter case they were saved with, and only a lookup in that case takes the result.
  EXPECT_EQ(make_checkpoint_path(lower.roots), *saved);
  EXPECT_EQ(make_checkpoint_path({path_from_utf8("/\u00c4rger")}),
            make_checkpoint_path({path_from_utf8("/\u00e4rger")}));
  EXPECT_FALSE(upper_back);
#endif

  clock.set_system(at(-5));  // a clock before 1970 saves 0
  ASSERT_TRUE(save_checkpoint(result));
  EXPECT_EQ(load_checkpoint(result.roots)->saved_at, 0u);
}

// Roots named outside ASCII are stored as their text and found again under the same names.
TEST(CheckpointTest, RootsNamedOutsideAsciiComeBack) {
  // Each name gets its own DataDir, so the checkpoints of earlier names cannot be found by later
  // ones.
  for (const auto& [script, name] : testing::foreign_names()) {
    SCOPED_TRACE(script);
    DataDir data;
    const fs::path root = data.tmp / path_from_utf8(name);
    const ScanResult result = sample_result({root});
    Result<fs::path> saved = save_checkpoint(result);
    ASSERT_TRUE(saved) << saved.error().chain();
    // The root must appear as its raw UTF-8 bytes, not only as escapes.
    EXPECT_NE(read_all(*saved).find(name), std::string::npos) << "the root is written as its own text";
    std::optional<Checkpoint> back = load_checkpoint({root});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result, result);
    // Comparing path_text checks that the non-ASCII file name under a non-ASCII root comes back as
    // the same text.
    EXPECT_EQ(path_text(back->result.files[1].path), path_text(root / "sub" / path_from_utf8("b\u00e4.txt")));
  }
}

// A result far larger than one written piece is saved whole and reads back equal.
TEST(CheckpointTest, LargeResultIsSavedWhole) {
  DataDir data;
  ScanResult result = sample_result({"/big"});
  // 5000 copies of file b spread over 37 folders push the text past 1,000,000 bytes.
  for (uint64_t i = 0; i < 5000; ++i) {
    FileRec f = result.files[1];
    f.path = fs::path("/big/folder " + std::to_string(i % 37)) / ("file-" + std::to_string(i) + ".bin");
    f.size = i;
    result.files.push_back(std::move(f));
  }
  Result<fs::path> saved = save_checkpoint(result);
  ASSERT_TRUE(saved) << saved.error().chain();
  const std::string text = read_all(*saved);
  EXPECT_GT(text.size(), 1000000u);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  std::optional<Checkpoint> back = load_checkpoint(result.roots);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->result, result);
}

TEST(CheckpointTest, LoadRefusesForeignOrDamagedFiles) {
  DataDir data;
  const std::vector<fs::path> roots = {"/D/Photos"};
  Result<fs::path> saved = save_checkpoint(sample_result(roots));
  ASSERT_TRUE(saved);
  const std::string good = read_all(*saved);
  // Replaces only the first match in the good text. The EXPECT_NE fails a case whose pattern is
  // missing, so a mistyped case cannot pass unchanged. The six-space "roots" pattern matches the
  // result's own roots, and a pattern ending in two-space "]" matches the top-level roots.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    bool latest;  // the search for the newest ignores the roots
  };
  const Case cases[] = {
      {"as saved", good, true, true},
      {"white space around", " \n\t" + good + "\n\n", true, true},
      {"unknown key", replaced("\"schema\"", "\"note\": [1, {\"a\": null}],\n  \"schema\""), true, true},
      {"other version", replaced("tarvo.snapshot/1", "tarvo.snapshot/2"), false, false},
      {"other letter case", replaced("tarvo.snapshot/1", "Tarvo.snapshot/1"), false, false},
      {"one root more", replaced("\"/D/Photos\"\n  ]", "\"/D/Photos\",\n    \"/E/more\"\n  ]"), false, true},
      {"roots in other letter case", replaced("\"/D/Photos\"\n  ]", "\"/d/photos\"\n  ]"), false, true},
      {"result for other roots",
       replaced("\"roots\": [\n      \"/D/Photos\"", "\"roots\": [\n      \"/D/Other\""), false, true},
      {"trailing text", good + "x", false, false},
      {"no saved_at", replaced("\"saved_at\"", "\"saved_on\""), false, false},
      {"saved_at twice", replaced("\"roots\"", "\"saved_at\": 1,\n  \"roots\""), false, false},
      {"finding outside files", replaced("\"keep\": 0", "\"keep\": 2"), false, false},
      // No name holds a NUL: the file would be acted on as the shorter name before it.
      {"a NUL in a file's path", replaced("a.txt\"", "a.txt\\u0000\""), false, false},
      {"a NUL in a root of the result",
       replaced("\"roots\": [\n      \"/D/Photos\"", "\"roots\": [\n      \"/D/Photos\\u0000\""), false,
       false},
      {"a NUL in a stored root", replaced("\"/D/Photos\"\n  ]", "\"/D/Photos\\u0000\"\n  ]"), false, false},
      {"not JSON", "{", false, false},
      {"empty", "", false, false},
  };
  // Each case overwrites the single saved file, so both lookups see only that text. Cases with
  // roots that no longer match still count for the newest search, which ignores roots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(*saved, c.text);
    EXPECT_EQ(load_checkpoint(roots).has_value(), c.loads);
    EXPECT_EQ(find_latest_checkpoint().has_value(), c.latest);
  }
  fs::remove(*saved);
  // With the file removed, the lookup by the same roots finds nothing.
  EXPECT_FALSE(load_checkpoint(roots));
}

TEST(CheckpointTest, NewestCheckpoint) {
  DataDir data;
  EXPECT_FALSE(find_latest_checkpoint());  // no snapshots folder yet
  platform::FakeClock clock(at(100));
  platform::ClockOverride use_clock(clock);
  // One checkpoint at time 100, then three at time 200 that tie.
  ASSERT_TRUE(save_checkpoint(sample_result({"/old"})));
  clock.set_system(at(200));
  const std::vector<std::vector<fs::path>> tied = {{"/tie/one"}, {"/tie/two"}, {"/tie/three"}};
  std::vector<fs::path> tied_files;
  for (const auto& roots : tied) tied_files.push_back(*save_checkpoint(sample_result(roots)));
  // Newer-looking files that must not count: damaged, a leftover temporary file, other extensions.
  std::string newest = read_all(tied_files[0]);
  // The first "200" in the text becomes "999", so the copies below would win if they were counted.
  newest.replace(newest.find("200"), 3, "999");
  // The trailing "]" makes the text fail to parse; the next three are a temporary name, a name
  // with an empty stem and an upper-case extension.
  write_file(data.snapshots() / "damaged.json", newest + "]");
  write_file(data.snapshots() / "0000000000000000.json.tmp", newest);
  write_file(data.snapshots() / ".json", newest);
  write_file(data.snapshots() / "0000000000000000.JSON", newest);

  std::optional<Checkpoint> latest = find_latest_checkpoint();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->saved_at, 200u);
  // Among equal times the first file in name order wins.
  size_t first = std::min_element(tied_files.begin(), tied_files.end()) - tied_files.begin();
  EXPECT_EQ(latest->result.roots, tied[first]);
}

TEST(CheckpointTest, FailedSaveKeepsTheOldCheckpoint) {
  DataDir data;
  const std::vector<fs::path> roots = {"/D/Photos"};
  Result<fs::path> saved = save_checkpoint(sample_result(roots));
  ASSERT_TRUE(saved);
  const std::string old = read_all(*saved);
  // Open, write and fsync fail on this temporary path; rename fails on the final path.
  const fs::path temp = platform::whole_file_temp_pattern(*saved);
  // The system's cause comes before the fix.
  auto write_error = [&](const std::string& cause) {
    return "could not save the scan checkpoint to " + saved->string() + ": " + cause +
           ". Fix: make that folder writable, or set TARVO_DATA_DIR to another folder, then save again.";
  };
  ScanResult changed = sample_result(roots);
  changed.stats.total_files = 99;
  struct Case {
    const char* op;
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {"open", temp, write_error("Permission denied")},
      {"write", temp, write_error("No space left on device")},
      {"fsync", temp, write_error("Input/output error")},
      {"rename", *saved, write_error("Permission denied")},
  };
  // One errno for each case, in the same order; its system text is the cause expected in the
  // message.
  const int errs[] = {EACCES, ENOSPC, EIO, EACCES};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].op);
    platform::FaultGuard fault(cases[i].op, cases[i].path, errs[i]);
    Result<fs::path> r = save_checkpoint(changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), cases[i].want);
    // One file means only the old checkpoint remains, with no temporary file beside it.
    EXPECT_EQ(testing::files_under(data.snapshots()), 1u);  // no temporary file left
    EXPECT_EQ(read_all(*saved), old);
  }

  Result<fs::path> r = saved;

  // The data folder's "snapshots" is a regular file.
  DataDir other;
  // A regular file named snapshots makes creating the folder fail with "Not a directory", and the
  // message names a different fix.
  write_file(other.snapshots(), "not a folder");
  r = save_checkpoint(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "could not create " + other.snapshots().string() +
                ": Not a directory. Fix: set TARVO_DATA_DIR to a folder you can write to, then save again.");
}

// A name without exact text (bytes that are not UTF-8 on Linux, an unpaired surrogate on Windows) no longer
// stops the save: it is stored as its lossy text plus its exact native form and loads back exactly.
TEST(CheckpointTest, NamesWithoutExactTextAreStoredAndLoadBackExactly) {
  DataDir data;
#ifdef _WIN32
  const fs::path odd_root(std::wstring(L"D:\\\xD800photos"));
  const fs::path odd_name(std::wstring(L"bad\xDC00 name.txt"));
#else
  const fs::path odd_root(std::string("/D/\xe9photos"));
  const fs::path odd_name(std::string("bad\xff\xfe utf8"));
#endif
  ScanResult result = sample_result({odd_root, "/e/music"});
  result.files[0].path = odd_root / odd_name;
  Result<fs::path> saved = save_checkpoint(result);
  ASSERT_TRUE(saved) << saved.error().chain();
  const std::string text = read_all(*saved);
  // The whole file stays valid UTF-8 even with names that have no exact text.
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_NE(text.find("\"path_bytes\": \"" + exact_path_hex(odd_root / odd_name) + "\""), std::string::npos);
  // roots_bytes lists one entry per stored root: the exact hex for the odd root and null for
  // "/e/music", whose text is already exact.
  EXPECT_NE(text.find("\"roots_bytes\": [\n      \"" + exact_path_hex(odd_root) + "\",\n      null\n    ]"),
            std::string::npos)
      << text;
  std::optional<Checkpoint> back = load_checkpoint(result.roots);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->result.roots, result.roots);
  // The file path comes back byte for byte, not as its lossy text.
  EXPECT_EQ(back->result.files[0].path.fs(), odd_root / odd_name);
  EXPECT_EQ(back->result.files[1].path.fs(), result.files[1].path.fs());
}

// Eight threads each save the same roots five times. Every save must succeed, and a readable
// checkpoint must remain afterwards.
TEST(CheckpointTest, ConcurrentSavesOfTheSameRootsLeaveOneWholeFile) {
  DataDir data;
  const std::vector<fs::path> roots = {"/D/Photos"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ScanResult r = sample_result(roots);
      r.stats.total_files = static_cast<uint64_t>(i);
      for (int k = 0; k < 5; ++k)
        if (!save_checkpoint(r)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(load_checkpoint(roots));
}

}  // namespace
}  // namespace tarvo
