// The Windows forms of the platform services, run under Wine: drive letters, listing by handle with UTF-16
// names, long paths, hard links, moves that never replace, the Recycle Bin, the process runner and the
// UTF-8 texts at every call, and the libraries kept loaded to the process's end.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../../support/fs_fixture.hpp"
#include "hash/hash.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"
#include "platform/library.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win.hpp"

#include <shellapi.h>
#include "reclaim/reclaim.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// Names that need UTF-16 surrogate pairs, letters outside Latin-1 and characters of the ANSI code page.
const char* const kUnicodeNames[] = {"caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.md",
                                     "\xf0\x9f\x98\x80 smile.bin", "\xd0\x96\xd1\x83\xd0\xba"};

// Each of the 8 levels adds a separator and 40 letters ('a' to 'h'), so the path gains 8 × 41 =
// 328 characters beyond `base`, which keeps it past the 300 the long-path test asserts.
fs::path long_folder(const fs::path& base) {
  fs::path p = base;
  for (int i = 0; i < 8; ++i) p /= std::string(40, static_cast<char>('a' + i));
  return p;
}

// Requiring each letter to be strictly greater than the one before checks both that the list is
// sorted and that no letter appears twice.
TEST(WindowsVolumes, ListsLettersSortedWithRootsAndKinds) {
  auto volumes = platform::list_volumes();
  ASSERT_FALSE(volumes.empty());
  char previous = 0;
  bool has_c = false;
  for (const platform::VolumeInfo& v : volumes) {
    EXPECT_GE(v.letter, 'A');
    EXPECT_LE(v.letter, 'Z');
    // `previous` starts at 0, below 'A', so the first entry always passes this check.
    EXPECT_GT(v.letter, previous) << "sorted, one entry per letter";
    previous = v.letter;
    EXPECT_EQ(v.root, std::string(1, v.letter) + ":\\");
    EXPECT_EQ(platform::volume_root_path(v), fs::path(v.root));
    if (v.letter == 'C') {
      has_c = true;
      EXPECT_EQ(v.kind, platform::VolumeKind::Fixed);
      EXPECT_GT(v.total, 0u);
    }
  }
  EXPECT_TRUE(has_c);
}

// The letter comes from the path's text alone: a path that does not exist yet still names its
// drive, a lower-case drive is reported upper-case, and a UNC share has no letter.
TEST(WindowsVolumes, VolumeRootOfNamesTheLetterOrNone) {
  struct Case {
    const char* path;
    std::optional<char> letter;
  };
  const Case cases[] = {
      {"c:\\windows\\system32", 'C'},
      {"C:/no/such/folder/file.txt", 'C'},
      {"\\\\server\\share\\folder", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::volume_root_of(path_from_utf8(c.path)), c.letter) << c.path;
  TempDir tmp;
  const std::string text = path_text(tmp.path());
  ASSERT_FALSE(text.empty());
  // Upper-casing the first byte of the temporary folder's text gives the drive it sits on, which
  // is what the function must report for a child that is not created.
  EXPECT_EQ(platform::volume_root_of(tmp.path() / "not-yet"), static_cast<char>(std::toupper(text[0])));
}

// Each case sets or clears `SystemDrive` for its own scope; when the variable is unset or empty
// the result falls back to 'C'.
TEST(WindowsVolumes, SystemDriveComesFromTheEnvironment) {
  struct Case {
    const char* value;
    char letter;
  };
  const Case cases[] = {{"d:", 'D'}, {"E:", 'E'}, {nullptr, 'C'}, {"", 'C'}};
  for (const Case& c : cases) {
    EnvGuard env("SystemDrive", c.value);
    EXPECT_EQ(platform::system_drive_letter(), c.letter) << (c.value ? c.value : "(unset)");
  }
}

// Every file holds its own UTF-8 name as content, so each listed size must equal the name's byte
// length, and `std::sort` on `std::string` gives the byte order the listing must match.
TEST(WindowsListing, ListsUnicodeNamesSortedByBytesWithKindsAndSizes) {
  TempDir tmp;
  std::vector<std::string> expected;
  for (const char* name : kUnicodeNames) {
    write_file(tmp.path() / path_from_utf8(name), name);
    expected.push_back(name);
  }
  ASSERT_TRUE(platform::create_dirs(tmp.path() / "sub"));
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());

  // The folder is listed through the platform layer rather than `fs::directory_iterator`, so the
  // UTF-16 to UTF-8 conversion checked here is the listing's own.
  auto listed = platform::list_dir(tmp.path());
  ASSERT_TRUE(listed) << listed.error().to_error().chain();
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *listed) {
    names.push_back(e.name);
    if (e.name == "sub") {
      EXPECT_EQ(e.stat.kind, platform::FileKind::Directory);
    } else {
      EXPECT_EQ(e.stat.kind, platform::FileKind::Regular) << e.name;
      EXPECT_EQ(e.stat.size, e.name.size()) << e.name;
      EXPECT_GT(e.stat.mtime_sec, 1500000000) << e.name;
      // Stat-ing each file by its own path and comparing ids shows that the listing reports the
      // file's id and not one belonging to the folder or a placeholder.
      auto direct = platform::stat_path(tmp.path() / path_from_utf8(e.name), false);
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->inode, e.stat.inode) << "the listing's file id is the file's own";
    }
  }
  EXPECT_EQ(names, expected);
}

// The three failures are each reported with a distinct errno: a file given where a folder is
// expected, a missing path, and a read fault injected on the folder.
TEST(WindowsListing, RefusesFilesAndMissingFolders) {
  TempDir tmp;
  write_file(tmp / "file.txt", "x");
  auto on_file = platform::list_dir(tmp / "file.txt");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code, ENOTDIR);
  auto missing = platform::list_dir(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  platform::FaultGuard fault("read", tmp.path(), EIO);
  auto failed = platform::list_dir(tmp.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
}

// Every call is given the same deep path (over 300 characters, created in full by `create_dirs`):
// create, write, read, list, move, size and hash.
TEST(WindowsFiles, LongPathsWorkThroughEveryCall) {
  TempDir tmp;
  const fs::path deep = long_folder(tmp.path());
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(platform::create_dirs(deep));
  const fs::path file = deep / path_from_utf8(kUnicodeNames[2]);
  {
    auto f = platform::open_file(file, platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(f) << f.error().to_error().chain();
    ASSERT_TRUE(f->write_all("deep content"));
    ASSERT_TRUE(f->close());
  }
  auto content = platform::read_file(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "deep content");
  auto listed = platform::list_dir(deep);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, kUnicodeNames[2]);
  ASSERT_TRUE(platform::rename_noreplace(file, deep / "moved.txt"));
  // The expected size is 12 because "deep content" is 4 + 1 + 7 bytes.
  EXPECT_EQ(*platform::file_size_of(deep / "moved.txt"), 12u);
  auto digest = hash_file_full(deep / "moved.txt");
  ASSERT_TRUE(digest);
}

// Each open mode is checked for what it guarantees: exclusive create fails with EEXIST on a second
// attempt, append writes at the end across separate handles, and read of a missing file fails with
// ENOENT.
TEST(WindowsFiles, OpenModesKeepTheirPromises) {
  TempDir tmp;
  const fs::path p = tmp / "doc.txt";
  ASSERT_TRUE(platform::open_file(p, platform::OpenMode::CreateExclusive));
  auto again = platform::open_file(p, platform::OpenMode::CreateExclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  {
    auto a = platform::open_file(p, platform::OpenMode::Append);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write_all("one "));
  }
  {
    auto a = platform::open_file(p, platform::OpenMode::Append);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write_all("two"));
  }
  EXPECT_EQ(read_all(p), "one two");
  {
    auto r = platform::open_file(p, platform::OpenMode::Read);
    ASSERT_TRUE(r);
    char buf[3];
    // Reading "one two" from offset 4 into a 3-byte buffer gives exactly "two"; offset 7 is the
    // end of the file, so the next read returns 0 bytes and not an error.
    auto n = r->read_at(4, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "two");
    EXPECT_EQ(*r->read_at(7, buf), 0u) << "end of file reads nothing";
  }
  auto missing = platform::open_file(tmp / "missing", platform::OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // After the atomic replace, the loop below counts every entry in the folder; a count of 1 shows
  // that no temporary file is left beside `doc.txt`.
  ASSERT_TRUE(platform::write_file_atomic(p, "replaced", true));
  EXPECT_EQ(read_all(p), "replaced");
  size_t names = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) names += !e.path().filename().empty();
  EXPECT_EQ(names, 1u);  // no temporary file left beside it
}

TEST(WindowsFiles, HardLinksShareTheFileAndNeverReplace) {
  TempDir tmp;
  const fs::path target = tmp / path_from_utf8(kUnicodeNames[0]);
  write_file(target, "kept");
  const fs::path link = tmp / path_from_utf8(kUnicodeNames[1]);
  // After one added link both names share an id and the link count is 2.
  ASSERT_TRUE(platform::create_hard_link(target, link));
  auto a = platform::stat_path(target, false);
  auto b = platform::stat_path(link, false);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_file(*b));
  EXPECT_EQ(a->links, 2u);

  write_file(tmp / "other", "other");
  // A hard link onto an existing name must fail and leave that file's bytes unchanged; one from a
  // missing source must create nothing.
  auto onto = platform::create_hard_link(target, tmp / "other");
  ASSERT_FALSE(onto);
  EXPECT_EQ(read_all(tmp / "other"), "other");
  auto from_missing = platform::create_hard_link(tmp / "missing", tmp / "new");
  ASSERT_FALSE(from_missing);
  EXPECT_FALSE(platform::entry_exists(tmp / "new"));

  // The fault is injected only on `link`, the source of the next call, so only that call is
  // affected.
  platform::FaultGuard fault("link", link, EXDEV);
  auto across = platform::create_hard_link(link, tmp / "fourth");
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().code, 17u);
}

TEST(WindowsFiles, NoReplaceMoveLeavesBothFilesAlone) {
  TempDir tmp;
  write_file(tmp / "a", "A");
  write_file(tmp / "b", "B");
  // The refused move must report EEXIST and leave both files as they were; the replacing move
  // further down then overwrites `b` with `a`'s content.
  auto refused = platform::rename_noreplace(tmp / "a", tmp / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_all(tmp / "a"), "A");
  EXPECT_EQ(read_all(tmp / "b"), "B");
  ASSERT_TRUE(platform::rename_noreplace(tmp / "a", tmp / path_from_utf8(kUnicodeNames[3])));
  EXPECT_FALSE(platform::entry_exists(tmp / "a"));
  EXPECT_EQ(read_all(tmp / path_from_utf8(kUnicodeNames[3])), "A");
  ASSERT_TRUE(platform::rename_replace(tmp / path_from_utf8(kUnicodeNames[3]), tmp / "b"));
  EXPECT_EQ(read_all(tmp / "b"), "A");
}

// Windows refuses to replace a file while another handle has it open: a replacing move waits for a reader to
// let go, and gives up only on a hold that outlasts its attempts or on a target that can never be replaced.
TEST(WindowsFiles, ReplacingMoveWaitsForAReaderOfTheTarget) {
  using std::chrono::milliseconds;
  // `pauses` and `waited` pin both the number of retry pauses and their total; four pauses
  // totalling 75 ms, for example, fit pauses of 5, 10, 20 and 40 ms.
  struct Case {
    const char* name;
    bool target_is_folder;
    int release_at_pause;  // the reader closes the target at this pause; 0: never
    bool replaced;
    int pauses;
    milliseconds waited;
  };
  const Case cases[] = {
      {"the reader lets go at the first pause", false, 1, true, 1, milliseconds(5)},
      {"the reader lets go at the fourth pause", false, 4, true, 4, milliseconds(75)},
      {"the reader never lets go", false, 0, false, 11, milliseconds(1565)},
      {"a folder is in the way", true, 0, false, 0, milliseconds(0)},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path target = tmp / "checkpoint.json";
    const fs::path temp = tmp / "checkpoint.json.tmp";
    if (c.target_is_folder) {
      fs::create_directories(target);
    } else {
      write_file(target, "old");
    }
    write_file(temp, "new");
    // The open read handle is what makes Windows refuse the replacement; resetting the optional
    // closes it.
    std::optional<platform::File> reader;
    if (!c.target_is_folder) {
      auto opened = platform::open_file(target, platform::OpenMode::Read);
      ASSERT_TRUE(opened) << c.name;
      reader = std::move(*opened);
    }
    int pauses = 0;
    milliseconds waited{0};
    // The override stands in for the real sleep, so the test does not wait; instead it counts each
    // pause, adds up the requested waits and closes the reader at the chosen pause.
    platform::RetryPauseOverride pause([&](milliseconds wait) {
      ++pauses;
      waited += wait;
      if (pauses == c.release_at_pause) reader.reset();
    });
    auto moved = platform::rename_replace(temp, target);
    EXPECT_EQ(moved.has_value(), c.replaced) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(waited, c.waited) << c.name;
    // The reader is closed before the checks below read the target; otherwise, in the case where
    // it is never released, it would still be open.
    reader.reset();
    if (c.replaced) {
      EXPECT_EQ(read_all(target), "new") << c.name;
      EXPECT_FALSE(platform::entry_exists(temp)) << c.name;
    } else {
      EXPECT_EQ(moved.error().code, EACCES) << c.name;
      if (!c.target_is_folder) {
        EXPECT_EQ(read_all(target), "old") << c.name;
      }
      // A failed move keeps the temporary file, so a caller can still retry the move or remove the
      // file.
      EXPECT_EQ(read_all(temp), "new") << c.name << ": the caller decides what becomes of it";
    }
  }
}

TEST(WindowsFiles, EntryProbesDoNotFollowAndCreateDirsRefusesFiles) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto id = platform::entry_identity(tmp / "file");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, platform::EntryKind::Regular);
  auto dir = platform::entry_identity(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, platform::EntryKind::Directory);
  // A missing path yields no identity, not an identity of some empty kind.
  EXPECT_FALSE(platform::entry_identity(tmp / "missing"));
  // Creating a folder below a regular file fails, while creating folders that already exist,
  // wholly or in part, succeeds.
  auto blocked = platform::create_dirs(tmp / "file" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(platform::create_dirs(tmp / "x" / "y" / "z"));
  EXPECT_TRUE(platform::create_dirs(tmp / "x" / "y"));
}

// Where a file cannot be recycled, Windows deletes it for good without asking unless told to warn first.
TEST(WindowsRecycleBin, AsksBeforeAnyDeletionThatCannotBeRecycled) {
  const unsigned flags = platform::win::recycle_bin_flags();
  EXPECT_TRUE(flags & FOF_WANTNUKEWARNING);
  EXPECT_TRUE(flags & FOF_ALLOWUNDO);
  // With the warning bit masked out, the other flags are pinned to one exact value, so any added
  // or dropped flag fails here.
  EXPECT_EQ(flags & ~FOF_WANTNUKEWARNING, 0x454u);
}

TEST(WindowsRecycleBin, MovesTheFileAwayOrReportsWhy) {
  TempDir tmp;
  const fs::path p = tmp / path_from_utf8(kUnicodeNames[0]);
  // Bytes of this run alone, so that its file is told from any other of that name in the bin.
  const std::string extra = "extra copy from " + path_text(tmp.path());
  write_file(p, extra);
  // The file must be gone from its folder after a successful move; the optional check below then
  // looks for it inside the bin itself.
  auto binned = move_to_recycle_bin(p);
  ASSERT_TRUE(binned) << binned.error();
  EXPECT_FALSE(platform::entry_exists(p));
  // Wine keeps the bin in a freedesktop.org trash of the Linux home; the Wine run names the folder that holds
  // the files, where the file must be whole under its name (or that name with a number added).
  if (auto bin = platform::env_nonempty("TARVO_TEST_RECYCLE_BIN_FILES")) {
    int arrived = 0;
    // The name prefix allows for the number Wine may append, and the unique content tells this
    // run's file apart from earlier ones, so exactly one match is expected.
    for (const auto& e : fs::directory_iterator(path_from_utf8(*bin)))
      if (path_text(e.path().filename()).starts_with(kUnicodeNames[0]) && read_all(e.path()) == extra)
        ++arrived;
    EXPECT_EQ(arrived, 1) << *bin;
  }

  // A second move of the same path is refused with a message saying it is already gone, rather
  // than reporting success.
  auto gone = move_to_recycle_bin(p);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), path_text(p) + " is already gone");

  write_file(p, "kept when the bin fails");
  // With the bin operation made to fail, the error must name the Recycle Bin and the file must
  // stay with its bytes unchanged.
  platform::FaultGuard fault("trash", p, EIO);
  auto failed = move_to_recycle_bin(p);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Recycle Bin"), std::string::npos) << failed.error();
  EXPECT_EQ(read_all(p), "kept when the bin fails");
}

TEST(WindowsHashing, DigestsMatchTheReferenceOnUnicodePaths) {
  TempDir tmp;
  struct Case {
    std::string content;
    const char* hex;
  };
  // One MiB of bytes 0 to 250 repeating makes the large case run across many read buffers, not
  // just one.
  std::string mib(1 << 20, '\0');
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i % 251);
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {mib, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Prefixing the case index gives each case its own file under the shared Unicode name.
    const fs::path p = tmp / path_from_utf8(std::to_string(n++) + kUnicodeNames[2]);
    write_file(p, c.content);
    auto d = hash_file_full(p);
    ASSERT_TRUE(d) << d.error().chain();
    EXPECT_EQ(hash_to_hex(*d), c.hex) << c.content.size() << " bytes";
  }
}

TEST(WindowsProcess, RunsProgramsFromPathAndReadsBothPipes) {
  // `cmd.exe` is named without a folder, so it has to be found through the search path; the exit
  // code 3 shows that the child's own status is returned.
  auto both =
      platform::run_captured("cmd.exe", {"/c", "echo out& echo err 1>&2& exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(both);
  EXPECT_NE(both->out.find("out"), std::string::npos) << both->out;
  EXPECT_NE(both->err.find("err"), std::string::npos) << both->err;
  EXPECT_EQ(both->exit_code, 3);
  EXPECT_FALSE(both->timed_out);

  // More than a pipe holds on each stream at once: neither read may wait for the other.
  TempDir tmp;
  std::string lines;
  // More than 200000 bytes are written to each stream; if the two pipes were read one after the
  // other, the child would block on whichever pipe it filled first.
  for (int i = 0; lines.size() < 200000; ++i) lines += "line " + std::to_string(i) + " of the output\r\n";
  write_file(tmp / "big.txt", lines);
  const std::string big_file = path_text(tmp / "big.txt");
  auto big = platform::run_captured("cmd.exe", {"/c", "type " + big_file + "& type " + big_file + " 1>&2"},
                                    std::chrono::seconds(60));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out, lines);
  EXPECT_EQ(big->err, lines);

  // A program that cannot be found is reported as ENOENT, not as a run with an exit code.
  auto missing = platform::run_captured("tarvo-no-such-program.exe", {}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(WindowsProcess, TimeOutEndsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  // `ping -n 60` would run for about a minute; the 1.5-second limit must end it, and the 20-second
  // bound shows that the limit, and not the child finishing, ended the wait.
  auto slow = platform::run_captured("ping.exe", {"-n", "60", "127.0.0.1"}, std::chrono::milliseconds(1500));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(WindowsProcess, EnvironmentAndFoldersAreUtf8) {
  EnvGuard env("TARVO_TEST_TEXT", kUnicodeNames[1]);
  EXPECT_EQ(platform::env_nonempty("TARVO_TEST_TEXT"), std::string(kUnicodeNames[1]));
  EnvGuard empty("TARVO_TEST_EMPTY", "");
  EXPECT_EQ(platform::env_nonempty("TARVO_TEST_EMPTY"), std::nullopt);
  // Set but empty is still present, and only a missing variable is not.
  EXPECT_TRUE(platform::env_present("TARVO_TEST_EMPTY"));
  EXPECT_TRUE(platform::env_present("TARVO_TEST_TEXT"));
  EXPECT_FALSE(platform::env_present("TARVO_TEST_NEVER_SET"));
  auto exe = platform::executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::is_directory(*exe));
  EXPECT_TRUE(fs::is_directory(platform::temp_dir()));
  EXPECT_EQ(std::string(platform::os_name()), "windows");
  EXPECT_NE(platform::process_id(), 0u);
  // Two 32-byte draws that come out equal would mean the source repeats or leaves the buffer
  // untouched.
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

// The window keeps GLFW's XInput loaded past glfwTerminate's free of it: a kept library survives more frees
// than it had loads (a mere extra reference would not), and one the process has not loaded is not loaded
// by asking.
TEST(WindowsLibraries, AKeptLibraryOutlivesEveryFreeAndNoneIsLoadedByAsking) {
  // The library is loaded once and freed twice, one free more than its loads; it survives only if
  // keeping it pins it beyond plain reference counting.
  HMODULE loaded = LoadLibraryW(L"xinput1_4.dll");
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(platform::keep_library_loaded("xinput1_4.dll"));
  FreeLibrary(loaded);
  FreeLibrary(loaded);
  EXPECT_EQ(GetModuleHandleW(L"xinput1_4.dll"), loaded);

  // A library the process has not loaded must be reported as not kept, and asking must not load
  // it.
  ASSERT_EQ(GetModuleHandleW(L"xinput1_1.dll"), nullptr);
  EXPECT_FALSE(platform::keep_library_loaded("xinput1_1.dll"));
  EXPECT_EQ(GetModuleHandleW(L"xinput1_1.dll"), nullptr);
}

}  // namespace
}  // namespace tarvo
