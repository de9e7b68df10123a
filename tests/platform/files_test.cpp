/*
 * Tests the platform layer's file calls, its fault seam, detached thread spawning, folder lookup,
 * clock override and random bytes. Each test works in its own TempDir, and put and get write and
 * read whole files around the call under test. A FaultGuard arms an error code for one operation
 * name, and optionally one path, for as long as it lives. Later guards take precedence over
 * earlier ones, and once all of them are gone injected_fault reports 0.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "../support/temp_env.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

using tarvo::testing::EnvGuard;
using tarvo::testing::TempDir;

// Truncates any earlier content. An ASSERT failure here returns only from this helper, but gtest
// still marks the test as failed.
void put(const fs::path& p, std::string_view text) {
  auto f = open_file(p, OpenMode::CreateTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all(text).has_value());
}

// An unreadable or absent file yields "<missing>", so a content check fails with a visible value
// instead of throwing on an empty expected.
std::string get(const fs::path& p) {
  return read_file(p).value_or("<missing>");
}

// Neither call may replace anything. Exclusive create and a no-replace rename onto an existing
// name both give EEXIST, leave both files' bytes as they were, and succeed once the name is free.
TEST(FilesTest, ExclusiveCreateAndNoReplaceRenameNeverTouchAnExistingFile) {
  TempDir d;
  put(d.path() / "a", "old a");
  put(d.path() / "b", "old b");

  auto excl = open_file(d.path() / "a", OpenMode::CreateExclusive);
  ASSERT_FALSE(excl.has_value());
  EXPECT_EQ(excl.error().code, EEXIST);
  EXPECT_TRUE(open_file(d.path() / "new", OpenMode::CreateExclusive).has_value());

  auto r = rename_noreplace(d.path() / "a", d.path() / "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(get(d.path() / "a"), "old a");
  EXPECT_EQ(get(d.path() / "b"), "old b");

  ASSERT_TRUE(rename_noreplace(d.path() / "a", d.path() / "c").has_value());
  EXPECT_EQ(get(d.path() / "c"), "old a");
  EXPECT_FALSE(fs::exists(d.path() / "a"));
}

// A fresh handle is opened for each part, so the second write must land after the first: two
// 4-byte parts give a size of 8.
TEST(FilesTest, AppendAddsToTheEnd) {
  TempDir d;
  for (const char* part : {"one\n", "two\n"}) {
    auto f = open_file(d.path() / "log", OpenMode::Append);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all(part).has_value());
  }
  EXPECT_EQ(get(d.path() / "log"), "one\ntwo\n");
  EXPECT_EQ(file_size_of(d.path() / "log").value_or(0), 8u);
}

// A regular file standing where a directory is needed gives ENOTDIR. Creating a chain that already
// exists is not an error.
TEST(FilesTest, CreateDirsReportsAFileInTheWay) {
  TempDir d;
  put(d.path() / "file", "x");
  auto r = create_dirs(d.path() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_TRUE(create_dirs(d.path() / "x" / "y" / "z").has_value());
  EXPECT_TRUE(create_dirs(d.path() / "x" / "y").has_value());  // existing is fine
  EXPECT_TRUE(fs::is_directory(d.path() / "x" / "y" / "z"));
}

// Each case runs once against "hit" with the fault armed and once against "miss" without it. The
// error must carry the injected errno, the operation's name and errno_text's message, and the
// guard must count exactly one hit.
TEST(FaultSeamTest, EveryOperationFailsOnlyForItsPath) {
  TempDir d;
  const fs::path hit = d.path() / "hit";
  const fs::path miss = d.path() / "miss";
  struct Case {
    const char* op;
    std::function<SysStatus(const fs::path&)> call;
  };
  // Drops the value of any expected result so every case shares the SysStatus signature.
  auto status_of = [](auto r) -> SysStatus {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"open", [&](const fs::path& p) { return status_of(open_file(p, OpenMode::CreateTruncate)); }},
      {"read", [&](const fs::path& p) { return status_of(read_file(p)); }},
      {"write", [&](const fs::path& p) { return status_of(open_file(p, OpenMode::Append)->write_all("x")); }},
      {"fsync", [&](const fs::path& p) { return open_file(p, OpenMode::Append)->sync(); }},
      {"stat", [&](const fs::path& p) { return status_of(file_size_of(p)); }},
      {"rename", [&](const fs::path& p) { return rename_replace(p, p.string() + ".moved"); }},
      {"rename_noreplace", [&](const fs::path& p) { return rename_noreplace(p, p.string() + ".moved2"); }},
      {"link", [&](const fs::path& p) { return hard_link(p, p.string() + ".link"); }},
      {"unlink", [&](const fs::path& p) { return remove_file(p); }},
      {"mkdir", [&](const fs::path& p) { return create_dirs(p.string() + ".dir"); }},
  };
  // Both files are rewritten each round because the rename, link and unlink cases move or remove
  // them.
  for (const Case& c : cases) {
    put(hit, "h");
    put(miss, "m");
    // The mkdir case creates hit plus ".dir", so the fault has to name that path rather than hit
    // itself.
    FaultGuard fault(c.op, c.op == std::string("mkdir") ? fs::path(hit.string() + ".dir") : hit, EIO);
    auto r = c.call(hit);
    ASSERT_FALSE(r.has_value()) << c.op;
    EXPECT_EQ(r.error().code, EIO) << c.op;
    EXPECT_EQ(r.error().op, c.op);
    EXPECT_EQ(r.error().to_error().message(), errno_text(EIO));
    // The unfaulted path must still work, and the hit count staying at 1 shows that the miss call
    // did not match.
    EXPECT_TRUE(c.call(miss).has_value()) << c.op;
    EXPECT_EQ(fault.hits(), 1) << c.op;
  }
}

// An empty path matches any path, and a count of 2 disarms the guard after two hits, so the third
// open goes through.
TEST(FaultSeamTest, AnyPathLimitedCountsAndDisarming) {
  TempDir d;
  {
    FaultGuard any("open", {}, ENOSPC, 2);
    EXPECT_EQ(open_file(d.path() / "a", OpenMode::Append).error().code, ENOSPC);
    EXPECT_EQ(open_file(d.path() / "b", OpenMode::Append).error().code, ENOSPC);
    EXPECT_TRUE(open_file(d.path() / "c", OpenMode::Append).has_value());
    EXPECT_EQ(any.hits(), 2);
  }
  {
    // Both guards watch "open". The newer, narrow one answers for x, and any other path falls
    // through to the broad one.
    FaultGuard broad("open", {}, EACCES);
    FaultGuard narrow("open", d.path() / "x", EROFS);  // newest wins
    EXPECT_EQ(open_file(d.path() / "x", OpenMode::Append).error().code, EROFS);
    EXPECT_EQ(open_file(d.path() / "y", OpenMode::Append).error().code, EACCES);
  }
  // Once both scopes have ended, nothing is armed for this operation and path.
  EXPECT_EQ(injected_fault("open", d.path() / "x"), 0);
  EXPECT_TRUE(open_file(d.path() / "x", OpenMode::Append).has_value());
}

// A failure at any step of the atomic write must leave the old content and no temporary file
// beside it.
TEST(FilesTest, AtomicWriteKeepsTheOldFileWhenAStepFails) {
  TempDir d;
  const fs::path target = d.path() / "settings.json";
  put(target, "old");
  for (const char* op : {"open", "write", "fsync", "rename"}) {
    std::optional<FaultGuard> fault;
    // The empty path matches the temporary file whatever its name. The optional lets the guard be
    // reset before the checks, so they run with nothing armed.
    fault.emplace(op, fs::path(), EIO);
    auto r = write_file_atomic(target, "new", true);
    fault.reset();
    ASSERT_FALSE(r.has_value()) << op;
    // The error names the step that failed, not a later cleanup step.
    EXPECT_EQ(r.error().op, op);
    EXPECT_EQ(get(target), "old") << op;
    EXPECT_EQ(tarvo::testing::files_under(d.path()), 1u) << op;  // no temporary file left behind
  }
  ASSERT_TRUE(write_file_atomic(target, "new", true).has_value());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(tarvo::testing::files_under(d.path()), 1u);
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A listed file is opened by name relative to its folder only when it is the regular file listed.
TEST(FolderHandleTest, OpenListedRefusesLinksOtherKindsAndOtherFiles) {
  // The directory holds a regular file with 5 bytes, a second file, a symlink to the first and a
  // fifo.
  TempDir d;
  put(d.path() / "file", "12345");
  put(d.path() / "other", "abc");
  fs::create_symlink("file", d.path() / "link");
  ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
  // Builds the listed identity from device and inode as stat_path reports them.
  auto id_of = [&](const char* name) {
    auto st = stat_path(d.path() / name, false);
    EXPECT_TRUE(st);
    return FileId{st->device, st->inode};
  };
  auto dir = open_dir_below(d.path(), {});
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    FileId listed;
    int err;  // 0: opened
  };
  // A link is refused with ELOOP whether its listing carries the target's id or its own. A fifo
  // gives EINVAL, a mismatched id ESTALE and an absent name ENOENT.
  for (const Case& c : {Case{"file", id_of("file"), 0}, Case{"link", id_of("file"), ELOOP},
                        Case{"link", id_of("link"), ELOOP}, Case{"fifo", id_of("fifo"), EINVAL},
                        Case{"file", id_of("other"), ESTALE}, Case{"gone", FileId{}, ENOENT}}) {
    SCOPED_TRACE(std::string(c.name) + " expecting " + std::to_string(c.err));
    auto f = open_listed_at(*dir, c.name, c.listed);
    if (c.err == 0) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->size_at_open(), 5u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().code, c.err);
    }
  }
  // The open is relative to the folder handle, yet the fault keyed on the full path still hits it.
  FaultGuard fault("open", d.path() / "file", EIO);
  auto faulted = open_listed_at(*dir, "file", id_of("file"));
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().code, EIO);
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The first job throws, yet spawning succeeds and the process carries on. The second records its
// stack size and sets state last, so reading state as 1 implies stack has been stored.
TEST(SpawnTest, DetachedThreadHasTwoMebibytesAndSwallowsExceptions) {
  std::atomic<int> state{0};
  std::atomic<size_t> stack{0};
  ASSERT_TRUE(spawn_detached([] { throw std::runtime_error("job bug"); }).has_value());
  ASSERT_TRUE(spawn_detached([&] {
                pthread_attr_t attr;
                size_t size = 0;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                  pthread_attr_getstacksize(&attr, &size);
                  pthread_attr_destroy(&attr);
                }
                stack = size;
                state = 1;
              }).has_value());
  // The thread is detached and cannot be joined, so the test polls every 10 ms until kPatience has
  // passed.
  const auto until = std::chrono::steady_clock::now() + tarvo::testing::kPatience;
  while (state.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state.load(), 1);
  // glibc may hand a thread a larger cached stack of an earlier thread, so only the floor is fixed.
  EXPECT_GE(stack.load(), 2u * 1024 * 1024);
  // Any path plus EAGAIN makes the spawn itself fail with that code.
  FaultGuard fault("spawn", {}, EAGAIN);
  EXPECT_EQ(spawn_detached([] {}).error().code, EAGAIN);
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A non-empty LOCALAPPDATA wins. An empty or unset one falls back to XDG_DATA_HOME, and a relative
// XDG value is ignored in favour of HOME/.local/share.
TEST(FoldersTest, LocalAppDataChoices) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"/l", "/x", "/h", fs::path("/l")},
      {"", "/x", "/h", fs::path("/x")},
      {nullptr, "/x", "/h", fs::path("/x")},
      {nullptr, "relative", "/h", fs::path("/h/.local/share")},
      {nullptr, nullptr, "/h", fs::path("/h/.local/share")},
  };
  for (const Case& c : cases) {
    EnvGuard a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(local_app_data_dir(), c.want) << (c.local ? c.local : "-") << (c.xdg ? c.xdg : "-");
  }
}
#endif

// The test binary's own name, with the platform's suffix, must lie in the reported folder.
TEST(FoldersTest, ExecutableFolderHoldsTheTestProgram) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir.has_value());
#ifdef _WIN32
  EXPECT_TRUE(fs::exists(*dir / "tarvo_tests.exe"));
#else
  EXPECT_TRUE(fs::exists(*dir / "tarvo_tests"));
#endif
}

TEST(ClockTest, OverrideReplacesBothClocksAndRestores) {
  // System time is set to 86400 + 3661 = 90061 s and monotonic time to 5000 ms.
  FakeClock fake(SystemTime(std::chrono::seconds(86400 + 3661)), MonoTime(std::chrono::seconds(5)));
  {
    ClockOverride o(fake);
    EXPECT_EQ(unix_seconds(system_now()), 86400u + 3661u);
    // Advancing by 1500 ms moves monotonic time from 5000 to 6500 ms.
    fake.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(mono_now(), MonoTime(std::chrono::milliseconds(6500)));
  }
  // Outside the override the real clock is back. A time before the epoch converts to 0 rather than
  // wrapping.
  EXPECT_GT(unix_seconds(system_now()), 1600000000u);
  EXPECT_EQ(unix_seconds(SystemTime(std::chrono::seconds(-5))), 0u);
}

// Two independent 32-byte draws are expected to differ.
TEST(RandomTest, FillsTheBuffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvo::platform
