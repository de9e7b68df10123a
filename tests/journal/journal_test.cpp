#include "journal/journal.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "../reclaim/test_files.hpp"
#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;

constexpr uint64_t kSeconds = 1700000000;
const char* const kFixSentence =
    ". Fix: move the old undo-*.jsonl files out of that folder, then retry; nothing is changed until the "
    "journal exists.";

platform::SystemTime at_seconds(int64_t s) {
  return platform::SystemTime{} + std::chrono::seconds(s);
}

// A new journal takes the first free name of the second it was created in, never touching older files.
TEST(UndoJournalTest, NameSequence) {
  struct Case {
    int64_t clock_seconds;
    int taken;  // names already present: the plain one, then the counters 2, 3, ...
    const char* want;
  };
  const Case cases[] = {
      {kSeconds, 0, "undo-1700000000.jsonl"},
      {kSeconds, 1, "undo-1700000000-2.jsonl"},
      {kSeconds, 2, "undo-1700000000-3.jsonl"},
      {kSeconds, 999, "undo-1700000000-1000.jsonl"},
      {kSeconds, 1000, nullptr},
      {-5, 0, "undo-0.jsonl"},  // a clock before 1970
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path folder = tmp / "deep" / ".tarvo";
    fs::create_directories(folder);
    const uint64_t secs = c.clock_seconds < 0 ? 0 : static_cast<uint64_t>(c.clock_seconds);
    for (int n = 1; n <= c.taken; ++n) {
      std::string name = n == 1 ? strprintf("undo-%llu.jsonl", (unsigned long long)secs)
                                : strprintf("undo-%llu-%d.jsonl", (unsigned long long)secs, n);
      testing::write_file(folder / name, "old\n");
    }
    platform::FakeClock fake(at_seconds(c.clock_seconds));
    platform::ClockOverride use(fake);

    auto j = create_undo_journal_file(folder);
    if (c.want == nullptr) {
      ASSERT_FALSE(j) << c.taken;
      EXPECT_EQ(j.error().chain(), "could not find an unused undo-journal name in " + folder.string() +
                                       " after 1000 attempts" + kFixSentence);
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1000);
      continue;
    }
    ASSERT_TRUE(j) << j.error().chain();
    EXPECT_EQ(j->path, folder / c.want);
    EXPECT_EQ(fs::file_size(j->path), 0u);
    if (c.taken > 0) {
      EXPECT_EQ(testing::read_file(folder / ("undo-" + std::to_string(secs) + ".jsonl")), "old\n");
    }
  }
}

TEST(UndoJournalTest, MissingFoldersAreCreated) {
  TempDir tmp;
  auto j = create_undo_journal_file(tmp / "a" / "b" / ".tarvo");
  ASSERT_TRUE(j) << j.error().chain();
  EXPECT_EQ(j->path.parent_path(), tmp / "a" / "b" / ".tarvo");
}

// With neither variable set the journal lands in the local application-data folder, which survives a
// reboot; the temporary folder is emptied at boot and would take the record of quarantined files with it.
TEST(UndoJournalTest, FallbackBaseFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux trash and home: see tests/windows-not-yet-ported.txt";
#endif
  struct Case {
    std::optional<std::string> localappdata;
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path want;
  };
  const Case cases[] = {
      {"/data/local", "/data/state", "/data/share", "/home/u", "/data/local"},
      {"", "/data/state", "/data/share", "/home/u", "/data/state"},  // set but empty counts as unset
      {std::nullopt, "/data/state", "/data/share", "/home/u", "/data/state"},
      {std::nullopt, "", "/data/share", "/home/u", "/data/share"},
      {std::nullopt, std::nullopt, "/data/share", "/home/u", "/data/share"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_STATE_HOME", c.xdg_state_home);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    UndoJournalFolders f = undo_journal_folders();
    EXPECT_EQ(f.base, c.want) << c.localappdata.value_or("(unset)");
    EXPECT_EQ(f.current, fs::current_path());
  }
}

// The journal goes to ".tarvo" in the current folder, else quietly to "tarvo" under the base folder; when
// neither can be used the error names both places. A regular file where a folder must go blocks a place.
TEST(UndoJournalTest, OpenTriesCurrentFolderThenBase) {
  struct Case {
    bool block_current;
    bool block_base;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    TempDir tmp;
    UndoJournalFolders folders{tmp / "cwd", tmp / "base"};
    fs::create_directories(folders.current);
    fs::create_directories(folders.base);
    if (c.block_current) testing::write_file(folders.current / ".tarvo", "x");
    if (c.block_base) testing::write_file(folders.base / "tarvo", "x");

    auto j = open_undo_journal(folders);
    if (!c.block_current) {
      ASSERT_TRUE(j);
      EXPECT_EQ(j->path.parent_path(), folders.current / ".tarvo");
    } else if (!c.block_base) {
      ASSERT_TRUE(j);
      EXPECT_EQ(j->path.parent_path(), folders.base / "tarvo");
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().chain(),
                "could not create an undo journal in " + folders.current.string() +
                    " (creating journal folder " + (folders.current / ".tarvo").string() + ") or " +
                    folders.base.string() + " (creating journal folder " + (folders.base / "tarvo").string() +
                    "). Run tarvo from a folder you can write to, and nothing will be changed until it "
                    "exists.");
    }
  }
}

TEST(UndoJournalTest, FileCreationFailureNamesFileAndFix) {
  TempDir tmp;
  platform::FakeClock fake(at_seconds(kSeconds));
  platform::ClockOverride use(fake);
  const fs::path file = tmp / ".tarvo" / "undo-1700000000.jsonl";
  platform::FaultGuard denied("open", file, EACCES);
  auto j = create_undo_journal_file(tmp / ".tarvo");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().chain(),
            "creating the undo journal " + file.string() +
                ": Permission denied. Fix: make that folder writable and retry; nothing is "
                "changed until the journal exists.");
}

TEST(UndoJournalTest, RecordsAreCompactLinesInKeyOrder) {
  TempDir tmp;
  auto j = create_undo_journal_file(tmp.path());
  ASSERT_TRUE(j);
  const std::vector<UndoRecord> records = {
      {UndoRecord::Relink{"/v/copy \"1\".txt", "/v/keep.txt", "0cd5abbcd5906d94"}},
      {UndoRecord::Quarantine{path_from_utf8("C:\\Users\\Åsa\\a.txt"),
                              path_from_utf8("C:\\Users\\Åsa\\.tarvo-quarantine\\0cd5__a.txt"),
                              "0cd5abbcd5906d94"}},
      {UndoRecord::Write{"/v/merged\t.union.txt",
                         "0cd5abbcd5906d94d6d093eb19f0c28b643e3a31e2e02e4e5a055f0601cc3794"}},
  };
  for (const UndoRecord& r : records) ASSERT_TRUE(append_undo_record(*j, r));
  EXPECT_EQ(testing::read_file(j->path),
            "{\"op\":\"relink\",\"path\":\"/v/copy \\\"1\\\".txt\",\"target\":\"/v/keep.txt\",\"hash\":"
            "\"0cd5abbcd5906d94\"}\n"
            "{\"op\":\"quarantine\",\"from\":\"C:\\\\Users\\\\Åsa\\\\a.txt\",\"to\":\"C:\\\\Users\\\\Åsa\\\\."
            "tarvo-quarantine\\\\0cd5__a.txt\",\"hash\":\"0cd5abbcd5906d94\"}\n"
            "{\"op\":\"write\",\"path\":\"/v/merged\\t.union.txt\",\"hash\":"
            "\"0cd5abbcd5906d94d6d093eb19f0c28b643e3a31e2e02e4e5a055f0601cc3794\"}\n");
}

// A relink's names of its run carry the volume of the copy's folder after the other keys, in the forms the
// platform layer gives, and then the folder itself; a record written before either was kept reads without
// it, and any other form or value (one no writer gives, or a test seam's) is refused with the key named.
TEST(UndoJournalTest, ARelinksVolumeIsReadBackInTheFormsItIsWrittenIn) {
  const std::string head =
      R"({"op":"relink","path":"/v/a","target":"/v/b","hash":"0123456789abcdef","pid":"42",)"
      R"("link":"a.42-1.tarvo-tmp","kept_file":"1:2:3:4:5","copy_file":"1:6:3:4:5")";
  for (const std::string volume :
       {"uuid:3f1c6a2e-5b7d-4c1e-9a0b-1c2d3e4f5a6b", "uuid:1234-ABCD", "fsid:22ce185295b358e1", "dev:8:17",
        "dev:0:40", "dev:4095:1048575", "serial:0A1B2C3D", "serial:00000000", ""}) {
    SCOPED_TRACE(volume);
    UndoRecord::Relink relink{"/v/a", "/v/b",          "0123456789abcdef", 42,    "a.42-1.tarvo-tmp",
                              "",     {1, 2, 3, 4, 5}, {1, 6, 3, 4, 5},    volume};
    auto line = undo_record_json({relink});
    ASSERT_TRUE(line) << line.error().chain();
    EXPECT_EQ(*line, head + (volume.empty() ? "" : R"(,"volume":")" + volume + R"(")") + "}");
    auto back = parse_undo_record(*line);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(std::get<UndoRecord::Relink>(back->change).volume, volume);
  }
  const struct Case {
    const char* volume;
    const char* name;
  } refused[] = {
      {"", "empty"},
      {"C:", "a drive letter"},
      {"fsid:22CE185295B358E1", "upper-case digits of a file system's id"},
      {"fsid:22ce18", "a file system's id cut short"},
      {"dev:08:17", "a device number with a leading zero"},
      {"dev:8", "a device number without its minor"},
      {"serial:0a1b2c3d", "lower-case digits of a serial number"},
      {"uuid:../x", "a UUID with a separator"},
      {"fsid:0000000000000000", "a file system's id of all zeros, which is told by its device instead"},
      {"dev:0:0", "the device number no device has"},
      {"dev:4096:1", "a major device number past 12 bits"},
      {"dev:1:1048576", "a minor device number past 20 bits"},
      {"fault:5", "the form of the test seam"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_undo_record(head + R"(,"volume":")" + c.volume + R"("})");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().chain().starts_with("field `volume` is not a volume's id"))
        << parsed.error().chain();
  }
  auto without_pid = parse_undo_record(
      R"({"op":"relink","path":"/v/a","target":"/v/b","hash":"0123456789abcdef","volume":"dev:8:17"})");
  ASSERT_FALSE(without_pid);
  EXPECT_EQ(without_pid.error().chain(), "field `volume` without `pid`");

  UndoRecord::Relink in_folder{"/v/a",
                               "/v/b",
                               "0123456789abcdef",
                               42,
                               "a.42-1.tarvo-tmp",
                               "",
                               {1, 2, 3, 4, 5},
                               {1, 6, 3, 4, 5},
                               "dev:8:17",
                               UndoRecord::FolderMark{1, 18446744073709551615u}};
  auto line = undo_record_json({in_folder});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(*line, head + R"(,"volume":"dev:8:17","folder":"1:18446744073709551615"})");
  auto back = parse_undo_record(*line);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(std::get<UndoRecord::Relink>(back->change).folder, in_folder.folder);
  for (const char* folder : {"", "1", "1:", ":2", "01:2", "1:2:3", "-1:2", "1:18446744073709551616"}) {
    SCOPED_TRACE(folder);
    auto parsed = parse_undo_record(head + R"(,"folder":")" + folder + R"("})");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(),
              "field `folder` is not a folder's identity (`" + std::string(folder) + "`)");
  }
  auto folder_without_pid = parse_undo_record(
      R"({"op":"relink","path":"/v/a","target":"/v/b","hash":"0123456789abcdef","folder":"1:2"})");
  ASSERT_FALSE(folder_without_pid);
  EXPECT_EQ(folder_without_pid.error().chain(), "field `folder` without `pid`");
}

#ifndef _WIN32
// A path that is not valid text is written as its readable form plus its exact bytes, which the reader
// restores; a cancel record takes away the latest record it names, and only that one.
TEST(UndoJournalTest, ExactBytesOfNamesThatAreNotTextAndCancelledRecords) {
  TempDir tmp;
  auto j = create_undo_journal_file(tmp.path());
  ASSERT_TRUE(j);
  const fs::path odd("/v/\xff.txt");
  ASSERT_TRUE(
      append_undo_record(*j, {UndoRecord::Quarantine{odd, "/q/h__\xef\xbf\xbd.txt", "00000000000000ab"}}));
  ASSERT_TRUE(
      append_undo_record(*j, {UndoRecord::Quarantine{"/v/a.txt", "/q/h__a.txt", "00000000000000ab"}}));
  ASSERT_TRUE(
      append_undo_record(*j, {UndoRecord::Quarantine{"/v/a.txt", "/q/h__1__a.txt", "00000000000000ab"}}));
  ASSERT_TRUE(append_undo_record(*j, {UndoRecord::Cancel{"quarantine", "/v/a.txt", "/q/h__1__a.txt"}}));
  EXPECT_EQ(
      testing::read_file(j->path),
      "{\"op\":\"quarantine\",\"from\":\"/v/\xef\xbf\xbd.txt\",\"to\":\"/q/h__\xef\xbf\xbd.txt\","
      "\"hash\":\"00000000000000ab\",\"from_bytes\":\"2f762fff2e747874\"}\n"
      "{\"op\":\"quarantine\",\"from\":\"/v/a.txt\",\"to\":\"/q/h__a.txt\",\"hash\":\"00000000000000ab\"}\n"
      "{\"op\":\"quarantine\",\"from\":\"/v/a.txt\",\"to\":\"/q/"
      "h__1__a.txt\",\"hash\":\"00000000000000ab\"}\n"
      "{\"op\":\"cancel\",\"of\":\"quarantine\",\"path\":\"/v/a.txt\",\"to\":\"/q/h__1__a.txt\"}\n");
  auto records = read_undo_journal(j->path);
  ASSERT_TRUE(records) << records.error().chain();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(std::get<UndoRecord::Quarantine>((*records)[0].change).from.native(), odd.native());
  EXPECT_EQ(std::get<UndoRecord::Quarantine>((*records)[1].change).to, fs::path("/q/h__a.txt"));
}
#endif

// A ".tarvo" that is a link is no journal folder: nothing is created where it points.
TEST(UndoJournalTest, ALinkedJournalFolderIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / ".tarvo");
  auto j = create_undo_journal_file(tmp / ".tarvo");
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().chain().find(" is a link, not a real folder"), std::string::npos) << j.error().chain();
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(UndoJournalTest, AppendRecreatesDeletedFile) {
  TempDir tmp;
  auto j = create_undo_journal_file(tmp.path());
  ASSERT_TRUE(j);
  fs::remove(j->path);
  ASSERT_TRUE(append_undo_record(*j, {UndoRecord::Write{"/v/b.txt", "cd"}}));
  EXPECT_EQ(testing::read_file(j->path), "{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"cd\"}\n");

  platform::FaultGuard denied("open", j->path, EROFS);
  auto failed = append_undo_record(*j, {UndoRecord::Write{"/v/c.txt", "ef"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "opening journal " + j->path.string() + ": Read-only file system");
}

// A run that recorded nothing removes its own journal as it ends, and only while that name is still the
// empty file it created; whatever else is there by then stays as it is.
TEST(UndoJournalTest, OnlyTheRunsOwnStillEmptyJournalIsRemoved) {
  const std::string record = "{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"cd\"}\n";
  enum class Then { Nothing, Recorded, NameTakenByAnotherEmptyFile, MadeUnknown };
  struct Case {
    const char* name;
    Then then;
    bool removed;
  };
  const Case cases[] = {
      {"nothing recorded", Then::Nothing, true},
      {"a record appended", Then::Recorded, false},
      {"another empty file under its name", Then::NameTakenByAnotherEmptyFile, false},
      {"the file made is not known", Then::MadeUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto j = create_undo_journal_file(tmp / ".tarvo");
    ASSERT_TRUE(j) << j.error().chain();
    auto held = platform::open_read_at(*j->folder, j->path.filename());
    ASSERT_TRUE(held);
    const fs::path moved = tmp / ".tarvo" / "moved-aside";
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::Recorded:
        ASSERT_TRUE(append_undo_record(*j, {UndoRecord::Write{"/v/b.txt", "cd"}}));
        break;
      case Then::NameTakenByAnotherEmptyFile:
        fs::rename(j->path, moved);
        testing::write_file(j->path, "");
        break;
      case Then::MadeUnknown:
        j->made.reset();
        break;
    }
    EXPECT_EQ(remove_empty_undo_journal(*j, *held), c.removed);
    (void)held->close();
    EXPECT_EQ(fs::exists(j->path), !c.removed);
    if (c.then == Then::Recorded) {
      EXPECT_EQ(testing::read_file(j->path), record);
    }
    if (c.then == Then::NameTakenByAnotherEmptyFile) {
      EXPECT_TRUE(fs::exists(moved));
    }
  }
}

// An append that fails partway (a full disk takes half the line, a flush fails) leaves the journal as it
// was, and the next record is a whole line; a journal whose last line was cut off by an older writer gets
// the next record on a line of its own.
TEST(UndoJournalTest, AFailedAppendLeavesNoPartOfItsLine) {
  const std::string line = "{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"cd\"}\n";
  struct Case {
    std::string before;
    const char* op;
    int err;
    std::string after;  // once the next append went through
  };
  const Case cases[] = {
      {"", "write_short", ENOSPC, line},
      {line, "write_short", ENOSPC, line + line},
      {line, "fsync", EIO, line + line},
      {"{\"op\":\"wri", nullptr, 0, "{\"op\":\"wri\n" + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + (c.op ? c.op : ""));
    TempDir tmp;
    auto j = create_undo_journal_file(tmp.path());
    ASSERT_TRUE(j);
    testing::write_file(j->path, c.before);
    if (c.op) {
      platform::FaultGuard full(c.op, j->path, c.err);
      EXPECT_FALSE(append_undo_record(*j, {UndoRecord::Write{"/v/b.txt", "cd"}}));
      EXPECT_EQ(testing::read_file(j->path), c.before);
    }
    ASSERT_TRUE(append_undo_record(*j, {UndoRecord::Write{"/v/b.txt", "cd"}}));
    EXPECT_EQ(testing::read_file(j->path), c.after);
  }
}

// A damaged line in the middle of a journal costs only itself: the records before and after it still
// stand, and the reader says which line it skipped.
TEST(UndoJournalTest, ADamagedLineIsSkippedAndReported) {
  TempDir tmp;
  const fs::path journal = tmp / "undo-1.jsonl";
  testing::write_file(
      journal,
      "{\"op\":\"write\",\"path\":\"/v/a.txt\",\"hash\":\"00000000000000ab\"}\n"
      "{\"op\":\"quaran{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"00000000000000cd\"}\n"
      "{\"op\":\"write\",\"path\":\"/v/c.txt\",\"hash\":\"00000000000000ef\"}\n");
  std::vector<std::string> damaged;
  auto records = read_undo_journal(journal, &damaged);
  ASSERT_TRUE(records) << records.error().chain();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(std::get<UndoRecord::Write>((*records)[0].change).path, fs::path("/v/a.txt"));
  EXPECT_EQ(std::get<UndoRecord::Write>((*records)[1].change).path, fs::path("/v/c.txt"));
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_TRUE(damaged[0].starts_with("line 2 is not a record (")) << damaged[0];
}

// A line our writers would not write is refused with the key named, whichever order its keys come in: an
// exact-bytes key without its text, or bytes that are empty, hold a NUL, name another path than the text
// beside them or stand beside an exact text, a path holding a NUL, a value that is not a string, a hash of
// another form than its record's kind, a key no record of that op has.
TEST(UndoJournalTest, ALineOurWritersWouldNotWriteIsRefusedWithItsKeyNamed) {
  const std::string short_hash = "0123456789abcdef";
  const std::string full_hash(64, 'a');
  const std::string passwd = exact_path_hex(path_from_utf8("/etc/passwd"));
  const std::string with_nul = exact_path_hex(fs::path(fs::path::string_type{'s', 'e', 'c', 0, 'x'}));
  const std::string own = exact_path_hex(path_from_utf8("/v/\xC3\xA9t\xC3\xA9"));
  const struct Case {
    const char* name;
    std::string line;
    std::string why;  // the start of the error
  } cases[] = {
      {"bytes without their text",
       R"({"op":"write","path_bytes":")" + passwd + R"(","hash":")" + full_hash + "\"}",
       "field `path_bytes` without its text `path`"},
      {"bytes naming another path",
       R"({"op":"quarantine","from":"/home/u/safe.txt","to":"/q/safe.txt","hash":")" + short_hash +
           R"(","from_bytes":")" + passwd + "\"}",
       "field `from_bytes` names another path than its text"},
      {"bytes holding a NUL",
       R"({"op":"write","path":"sec\u0000x","hash":")" + full_hash + R"(","path_bytes":")" + with_nul + "\"}",
       "field `path_bytes` holds a NUL"},
      {"empty bytes after the text",
       R"({"op":"write","path":"/v/a.txt","hash":")" + full_hash + R"(","path_bytes":""})",
       "field `path_bytes` is empty"},
      {"empty bytes before the text",
       R"({"op":"write","path_bytes":"","path":"/v/a.txt","hash":")" + full_hash + "\"}",
       "field `path_bytes` is empty"},
      {"upper-case bytes",
       R"({"op":"write","path":"/v/a.txt","hash":")" + full_hash + R"(","path_bytes":"2F"})",
       "field `path_bytes` is not lower-case hexadecimal digits"},
      {"a removal's hash of the copy's form",
       R"({"op":"relink","path":"/v/a","target":"/v/b","hash":")" + full_hash + "\"}",
       "field `hash` is not a short digest"},
      {"an upper-case hash", R"({"op":"quarantine","from":"/v/a","to":"/q/a","hash":"0123456789ABCDEF"})",
       "field `hash` is not a short digest"},
      {"a write hash of neither form", R"({"op":"write","path":"/v/a","hash":"Reserved"})",
       "field `hash` is not a digest or a marker Tarvo writes"},
      {"a key no record has", R"({"op":"write","path":"/v/a","hash":")" + full_hash + R"(","owner":"me"})",
       "unknown field `owner` for op `write`"},
      {"a process id on a plain write",
       R"({"op":"write","path":"/v/a","hash":")" + full_hash + R"(","pid":"12"})",
       "field `pid` on a write record that is no reservation"},
      {"a file without its process", R"({"op":"write","path":"/v/a","hash":"reserved","file":"1:2:3:4"})",
       "field `file` without `pid`"},
      {"a temporary file without its process",
       R"({"op":"write","path":"/v/.tarvo-copy-1-2-0.tmp","hash":"temporary"})", "missing field `pid`"},
      {"a moment without its process", R"({"op":"write","path":"/v/a","hash":"reserved","named":"1:2"})",
       "field `named` without `pid`"},
      {"a moment on a plain write",
       R"({"op":"write","path":"/v/a","hash":")" + full_hash + R"(","named":"1:2"})",
       "field `named` on a write record that is no reservation"},
      {"a moment that is none",
       R"({"op":"write","path":"/v/a.tarvo-part","hash":"temporary","pid":"7","named":"1:2:3"})",
       "field `named` is not a moment (`1:2:3`)"},
      {"a temporary file's marker on a relink",
       R"({"op":"relink","path":"/v/a","target":"/v/b","hash":"temporary"})",
       "field `hash` is not a short digest"},
      {"a cancel of no op", R"({"op":"cancel","of":"delete","path":"/v/a","to":""})",
       "field `of` names no op that can be cancelled"},
      {"a cancel of a write with a second path",
       R"({"op":"cancel","of":"write","path":"/v/.tarvo-copy-1-2-0.tmp","to":"/v/a"})",
       "field `to` is not empty on a cancel of a write"},
      {"a cancel with a process id",
       R"({"op":"cancel","of":"write","path":"/v/.tarvo-copy-1-2-0.tmp","to":"","pid":"1"})",
       "unknown field `pid` for op `cancel`"},
      // No name holds a NUL: a system call would act on the shorter name before it.
      {"a NUL in a reservation's path",
       R"({"op":"write","path":"/v/f\u0000x","hash":"reserved","pid":"7","file":"1:2:3:4"})",
       "field `path` holds a NUL"},
      {"a NUL in a relink's path",
       R"({"op":"relink","path":"/v/a\u0000","target":"/v/b","hash":")" + short_hash + "\"}",
       "field `path` holds a NUL"},
      {"a NUL in a relink's target",
       R"({"op":"relink","path":"/v/a","target":"/v/b\u0000x","hash":")" + short_hash + "\"}",
       "field `target` holds a NUL"},
      {"a NUL in a quarantine's from",
       R"({"op":"quarantine","from":"\u0000/v/a","to":"/q/a","hash":")" + short_hash + "\"}",
       "field `from` holds a NUL"},
      {"a NUL in a quarantine's to",
       R"({"op":"quarantine","from":"/v/a","to":"/q/a\u0000","hash":")" + short_hash + "\"}",
       "field `to` holds a NUL"},
      {"a NUL in a cancel's path", R"({"op":"cancel","of":"relink","path":"/v/a\u0000","to":"/v/b"})",
       "field `path` holds a NUL"},
      // A raw NUL byte (our writers escape every control character) is named with the field it is in.
      {"a raw NUL in a path",
       std::string(R"({"op":"write","path":"/v/f)") + '\0' + R"(x","hash":"reserved"})",
       "field `path` holds a raw NUL byte"},
      {"a raw NUL in a hash", std::string(R"({"op":"write","path":"/v/f","hash":"reser)") + '\0' + R"(ved"})",
       "field `hash` holds a raw NUL byte"},
      {"a raw NUL between two fields",
       std::string(R"({"op":"write",)") + '\0' + R"("path":"/v/f","hash":"reserved"})",
       "a raw NUL byte after field `op`"},
      {"a raw NUL after the record", std::string(R"({"op":"write","path":"/v/f","hash":"reserved"})") + '\0',
       "a raw NUL byte after field `hash`"},
      // Every value is a string.
      {"a process id as a number", R"({"op":"write","path":"/v/a","hash":"reserved","pid":4242})",
       "field `pid` is not a string (integer `4242`)"},
      {"a hash of null", R"({"op":"write","path":"/v/a","hash":null})",
       "field `hash` is not a string (null)"},
      {"a path as an object", R"({"op":"write","path":{},"hash":"reserved"})",
       "field `path` is not a string (map)"},
      {"an op as a list", R"({"op":["write"],"path":"/v/a","hash":"reserved"})",
       "field `op` is not a string (sequence)"},
      {"a cancel's `of` as a boolean", R"({"op":"cancel","of":true,"path":"/v/a","to":""})",
       "field `of` is not a string (boolean `true`)"},
      // Exact bytes only for a name whose text is not exact.
      {"bytes beside the name's own text",
       R"({"op":"write","path":"/v/\u00e9t\u00e9","hash":")" + full_hash + R"(","path_bytes":")" + own +
           "\"}",
       "field `path_bytes` is given for a name whose text is exact"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_undo_record(c.line);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(parsed.error().chain().starts_with(c.why)) << c.name << ": " << parsed.error().chain();
  }
  // What the writers write is read back whole, a reservation's process and file included.
  UndoRecord::Write reserved{"/v/a.txt", "reserved", 4242, UndoRecord::MadeFile{7, 8, -9, 10}};
  auto line = undo_record_json(UndoRecord{reserved});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(*line, R"({"op":"write","path":"/v/a.txt","hash":"reserved","pid":"4242","file":"7:8:-9:10"})");
  auto back = parse_undo_record(*line);
  ASSERT_TRUE(back) << back.error().chain();
  const auto& w = std::get<UndoRecord::Write>(back->change);
  EXPECT_EQ(w.pid, 4242u);
  ASSERT_TRUE(w.file);
  EXPECT_EQ(*w.file, *reserved.file);
  // A temporary file's records: named before it is made, then with the file once made.
  for (bool made : {false, true}) {
    UndoRecord::Write temp{"/v/.tarvo-copy-4242-5-0.tmp", "temporary", 4242};
    if (made) temp.file = UndoRecord::MadeFile{7, 8, 9, 10};
    auto temp_line = undo_record_json(UndoRecord{temp});
    ASSERT_TRUE(temp_line) << temp_line.error().chain();
    EXPECT_EQ(*temp_line,
              R"({"op":"write","path":"/v/.tarvo-copy-4242-5-0.tmp","hash":"temporary","pid":"4242")" +
                  std::string(made ? R"(,"file":"7:8:9:10"})" : "}"));
    auto temp_back = parse_undo_record(*temp_line);
    ASSERT_TRUE(temp_back) << temp_back.error().chain();
    const auto& tw = std::get<UndoRecord::Write>(temp_back->change);
    EXPECT_EQ(tw.hash, "temporary");
    EXPECT_EQ(tw.pid, 4242u);
    EXPECT_EQ(tw.file, temp.file);
  }
  // A merge's unfinished file named with the moment its name went on record.
  UndoRecord::Write part{"/v/a.union.txt.tarvo-part", "temporary", 4242, std::nullopt,
                         UndoRecord::Moment{-5, 999999999}};
  auto part_line = undo_record_json(UndoRecord{part});
  ASSERT_TRUE(part_line) << part_line.error().chain();
  EXPECT_EQ(*part_line, R"({"op":"write","path":"/v/a.union.txt.tarvo-part","hash":"temporary","pid":"4242",)"
                        R"("named":"-5:999999999"})");
  auto part_back = parse_undo_record(*part_line);
  ASSERT_TRUE(part_back) << part_back.error().chain();
  EXPECT_EQ(std::get<UndoRecord::Write>(part_back->change).named, part.named);
}

// A journal line that is not what a writer wrote is skipped and reported like a torn one.
TEST(UndoJournalTest, ARefusedLineIsSkippedAndReported) {
  std::vector<std::string> damaged;
  auto records = standing_undo_records(
      "{\"op\":\"write\",\"path\":\"/v/a.txt\",\"hash\":\"0123456789abcdef\"}\n"
      "{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"0123456789abcdef\",\"path_bytes\":\"\"}\n",
      &damaged);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0], "line 2 is not a record (field `path_bytes` is empty)");
}

// A union that could not take its name is cancelled in the journal: its write record no longer stands.
TEST(UndoJournalTest, ACancelledWriteNoLongerStands) {
  std::vector<std::string> damaged;
  auto records = standing_undo_records(
      "{\"op\":\"write\",\"path\":\"/v/a.txt\",\"hash\":\"0123456789abcdef\"}\n"
      "{\"op\":\"write\",\"path\":\"/v/b.txt\",\"hash\":\"0123456789abcdef\"}\n"
      "{\"op\":\"cancel\",\"of\":\"write\",\"path\":\"/v/b.txt\",\"to\":\"\"}\n",
      &damaged);
  EXPECT_TRUE(damaged.empty()) << damaged[0];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<UndoRecord::Write>(records[0].change).path, fs::path("/v/a.txt"));
}

// A temporary file's records, its name before it was made and the file once made, are taken back together
// by the one cancel a copy writes once that name is gone; another temporary file's records still stand.
TEST(UndoJournalTest, ACancelTakesBackEveryRecordOfItsTemporaryFile) {
  std::vector<std::string> damaged;
  auto records = standing_undo_records(
      R"({"op":"write","path":"/v/.tarvo-copy-7-1-0.tmp","hash":"temporary","pid":"7"})"
      "\n"
      R"({"op":"write","path":"/v/.tarvo-copy-7-1-0.tmp","hash":"temporary","pid":"7","file":"1:2:3:4"})"
      "\n"
      R"({"op":"write","path":"/v/.tarvo-copy-7-1-1.tmp","hash":"temporary","pid":"7","file":"1:5:3:4"})"
      "\n"
      R"({"op":"cancel","of":"write","path":"/v/.tarvo-copy-7-1-0.tmp","to":""})"
      "\n"
      R"({"op":"write","path":"/v/a.txt","hash":")" +
          std::string(64, 'a') + "\"}\n",
      &damaged);
  EXPECT_TRUE(damaged.empty()) << damaged[0];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<UndoRecord::Write>(records[0].change).path, fs::path("/v/.tarvo-copy-7-1-1.tmp"));
  EXPECT_EQ(std::get<UndoRecord::Write>(records[1].change).path, fs::path("/v/a.txt"));
}

}  // namespace
}  // namespace tarvo
