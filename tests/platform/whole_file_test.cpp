// The program's own files (checkpoint, catalogue, settings, hash cache, receipt) are each written whole
// through a temporary file of their own: a link put at a temporary name known in advance, a full disk and a
// second process saving the same file at once cost neither a user's file nor the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "../support/fs_fixture.hpp"
#include "catalog/catalog.hpp"
#include "custody/custody.hpp"
#include "hash/hash.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// One writer of a program file: where it writes, the fixed temporary name earlier builds used, a save of
// version `n` of its document, and whether what is at the target now is a whole document.
struct Writer {
  const char* name;
  std::function<fs::path(const fs::path& data)> target;
  std::function<std::string(const fs::path& target)> old_temp_name;
  std::function<Status(const fs::path& target, int n)> save;
  std::function<bool(const fs::path& target)> loads;
};

ScanResult result_of(int n) {
  ScanResult r;
  r.roots = {fs::path("/w/roots")};
  for (int i = 0; i < n % 7 + 1; ++i) {
    FileRec f;
    f.path = fs::path("/w/roots") / ("file-" + std::to_string(n) + "-" + std::to_string(i) + ".txt");
    f.size = static_cast<uint64_t>(n);
    f.chunks = std::vector<uint64_t>(200, static_cast<uint64_t>(n));
    r.files.push_back(f);
  }
  return r;
}

Catalog catalog_of(int n) {
  Catalog c;
  for (int i = 0; i < n % 5 + 1; ++i) {
    Document d;
    d.size = static_cast<uint64_t>(n);
    d.canonical = fs::path("/lib") / ("doc-" + std::to_string(i) + ".txt");
    d.paths = {d.canonical};
    c.entries[strprintf("%064d", n * 10 + i)] = d;
  }
  return c;
}

std::string with_extension(const fs::path& target, const char* ext) {
  fs::path p = target;
  p.replace_extension(ext);
  return path_text(p.filename());
}

std::vector<Writer> writers() {
  return {
      {"checkpoint", [](const fs::path&) { return make_checkpoint_path(result_of(0).roots); },
       [](const fs::path& t) { return with_extension(t, "json.tmp"); },
       [](const fs::path&, int n) -> Status {
         auto saved = save_checkpoint(result_of(n));
         if (!saved) return fail(saved.error());
         return {};
       },
       [](const fs::path&) { return load_checkpoint(result_of(0).roots).has_value(); }},
      {"catalogue", [](const fs::path& data) { return data / "lib" / "tarvo-catalog.json"; },
       [](const fs::path& t) { return with_extension(t, "json.tmp"); },
       [](const fs::path& t, int n) { return save_catalog(catalog_of(n), t); },
       [](const fs::path& t) { return load_catalog(t).has_value(); }},
      {"settings", [](const fs::path& data) { return data / "settings.json"; },
       [](const fs::path& t) { return with_extension(t, "json.tmp"); },
       [](const fs::path&, int n) { return telemetry::write_usage_opt_in(n % 2 == 0); },
       [](const fs::path& t) { return json::parse_bytes(read_all(t)).has_value(); }},
      {"hash cache", [](const fs::path& data) { return data / "hash-cache.bin"; },
       [](const fs::path& t) { return with_extension(t, "bin.tmp"); },
       [](const fs::path& t, int n) {
         HashCache cache = load_hash_cache_at(t);
         for (int i = 0; i < 300; ++i)
           store_cached_profile(cache, fs::path("/c") / std::to_string(i), static_cast<uint64_t>(n), n,
                                static_cast<uint64_t>(i + 1), std::nullopt);
         return save_hash_cache(cache);
       },
       [](const fs::path& t) { return !load_hash_cache_at(t).entries.empty(); }},
      {"receipt", [](const fs::path& data) { return data / ".tarvo" / "runbook-receipt.json"; },
       [](const fs::path& t) { return path_text(t.filename()) + ".tmp"; },
       [](const fs::path& t, int n) {
         Receipt r;
         r.version = 1;
         r.created_at = n;
         r.left_root = "/a";
         r.right_root = "/b";
         for (int i = 0; i < n % 9 + 1; ++i)
           r.files.push_back({FileSide::Right, "f.txt", 1, std::string(64, 'a')});
         return write_receipt(t, r, ReceiptWrite::ReplaceExisting);
       },
       [](const fs::path& t) { return read_receipt(read_all(t)).has_value(); }},
  };
}

// Every name in `folder` (not below it).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(path_text(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

struct DataFolder {
  TempDir tmp;
  EnvGuard env;
  DataFolder() {
    env.set("TARVO_DATA_DIR", (tmp / "data").c_str());
    env.set("LOCALAPPDATA", (tmp / "data").c_str());
  }
  fs::path data() const { return tmp / "data"; }
};

// A link at the name earlier builds wrote through: the save neither follows it nor removes it.
TEST(ProgramFileWrite, ALinkAtTheOldTemporaryNameIsNeitherFollowedNorTouched) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  for (const Writer& w : writers()) {
    DataFolder d;
    const fs::path target = w.target(d.data());
    ASSERT_TRUE(w.save(target, 1)) << w.name;
    const fs::path user_file = d.tmp / "user" / "letter.txt";
    write_file(user_file, "the user's own words");
    const fs::path link = target.parent_path() / path_from_utf8(w.old_temp_name(target));
    fs::create_symlink(user_file, link);

    auto saved = w.save(target, 2);
    ASSERT_TRUE(saved) << w.name << ": " << saved.error().chain();
    EXPECT_EQ(read_all(user_file), "the user's own words") << w.name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << w.name;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << w.name;
    EXPECT_TRUE(w.loads(target)) << w.name;
  }
}

// A disk that fills up part-way: the save fails with that cause, the old document stays and nothing of the
// failed save is left in the folder.
TEST(ProgramFileWrite, AFullDiskKeepsTheOldFileAndLeavesNoTemporaryFile) {
  for (const Writer& w : writers()) {
    DataFolder d;
    const fs::path target = w.target(d.data());
    ASSERT_TRUE(w.save(target, 1)) << w.name;
    const std::string before = read_all(target);
    const std::vector<std::string> names_before = names_in(target.parent_path());
    for (const char* op : {"open", "write", "fsync", "rename"}) {
      if (std::string(w.name) == "hash cache" && std::string(op) == "fsync") continue;  // never flushed
      Status saved;
      {
        platform::FaultGuard full(
            op, std::string(op) == "rename" ? target : platform::whole_file_temp_pattern(target), ENOSPC);
        saved = w.save(target, 2);
      }
      ASSERT_FALSE(saved) << w.name << " " << op;
      EXPECT_NE(saved.error().chain().find(errno_text(ENOSPC)), std::string::npos)
          << w.name << " " << op << ": " << saved.error().chain();
      EXPECT_EQ(read_all(target), before) << w.name << " " << op;
      EXPECT_EQ(names_in(target.parent_path()), names_before) << w.name << " " << op;
    }
  }
}

// Two processes save the same file over and over at once: every save succeeds and the file always holds
// one whole document.
TEST(ProgramFileWrite, TwoProcessesSavingTheSameFileAtOnceBothSucceed) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork";
#else
  constexpr int kRounds = 60;
  for (const Writer& w : writers()) {
    DataFolder d;
    const fs::path target = w.target(d.data());
    ASSERT_TRUE(w.save(target, 1)) << w.name;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < kRounds; ++i) failed += !w.save(target, 2 * i + 1);
      ::_exit(failed == 0 ? 0 : 1);
    }
    int failures = 0;
    std::string first_error;
    for (int i = 0; i < kRounds; ++i) {
      auto saved = w.save(target, 2 * i);
      if (!saved && failures++ == 0) first_error = saved.error().chain();
      if (!w.loads(target)) ++failures;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.name << ": the other process failed";
    EXPECT_EQ(failures, 0) << w.name << ": " << first_error;
    EXPECT_TRUE(w.loads(target)) << w.name;
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{path_text(target.filename())})
        << w.name;
  }
#endif
}

// Temporary files of the writer's own name form whose process is gone are removed by the next write into
// that folder; one of a running process and names of any other form stay.
TEST(ProgramFileWrite, StaleTemporariesOfTheOwnFormAreRemovedOthersStay) {
  TempDir tmp;
  const fs::path folder = tmp / "stale";
  const fs::path target = folder / "doc.json";
  const std::string gone = ".doc.json.tarvo-999999999-0-0123456789abcdef.tmp";
  const std::string running =
      ".doc.json.tarvo-" + std::to_string(platform::process_id()) + "-7-0123456789abcdef.tmp";
  const std::vector<std::string> kept = {
      running,
      "doc.json.tmp",                                      // the fixed name of earlier builds
      ".doc.json.tarvo-999999999-0-0123456789abcdeg.tmp",  // not the exact form
      ".other.json.tarvo-999999999-0-0123456789abcdef.tmp",
      ".doc.json.tarvo-999999999-0-0123456789abcdef.tmp.keep",
      // Numbers our writers never write: one past the largest, read modulo 2^64, would name a gone process
      ".doc.json.tarvo-18446744074709551615-0-0123456789abcdef.tmp",
      ".doc.json.tarvo-999999999-18446744073709551616-0123456789abcdef.tmp",
      ".doc.json.tarvo-0999999999-0-0123456789abcdef.tmp",  // a leading zero
      ".doc.json.tarvo-999999999-00-0123456789abcdef.tmp",
      ".doc.json.tarvo-0-0-0123456789abcdef.tmp",  // no process has id 0
  };
  write_file(folder / gone, "half");
  ASSERT_TRUE(testing::set_mtime(folder / gone, 1000000000, 0));  // long unwritten
  for (const std::string& name : kept) {
    write_file(folder / name, "x");
    ASSERT_TRUE(testing::set_mtime(folder / name, 1000000000, 0));
  }
  EXPECT_EQ(platform::whole_file_temp_pid(gone, "doc.json"), 999999999u);
  for (const std::string& name : kept) {
    if (name == running) continue;
    EXPECT_EQ(platform::whole_file_temp_pid(name, "doc.json"), std::nullopt) << name;
  }
  const platform::StaleTempSweep swept = platform::remove_stale_whole_file_temps(target);
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_EQ(swept.first, folder / gone);
  EXPECT_FALSE(fs::exists(folder / gone));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

// A process that is not running here may still be writing: one in another PID namespace (a sandboxed or
// containerised run sharing the data folder) looks gone from this one. Its temporary file is only taken for
// a leftover once nothing has written it for ten minutes, by the process clock.
TEST(ProgramFileWrite, AStaleTemporaryIsOneWhoseProcessIsGoneAndThatWasNotWrittenForTenMinutes) {
  TempDir tmp;
  const fs::path target = tmp / "doc.json";
  const int64_t now = 1800000000;
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(now));
  platform::ClockOverride use(clock);
  struct Case {
    const char* what;
    uint32_t pid;
    int64_t written;  // seconds before now
    bool removed;
  };
  const Case cases[] = {
      {"gone, written a moment ago", 999999901, 1, false},
      {"gone, written nine minutes ago", 999999902, 9 * 60, false},
      {"gone, written ten minutes ago", 999999903, 10 * 60, true},
      {"gone, written a day ago", 999999904, 86400, true},
      {"gone, time stamp ahead of the clock", 999999905, -3600, false},
      {"running, written a day ago", platform::process_id(), 86400, false},
  };
  size_t expected_removed = 0;
  for (const Case& c : cases) {
    const fs::path temp = tmp / (".doc.json.tarvo-" + std::to_string(c.pid) + "-0-0123456789abcdef.tmp");
    write_file(temp, "half");
    ASSERT_TRUE(testing::set_mtime(temp, now - c.written, 0)) << c.what;
    expected_removed += c.removed;
  }
  EXPECT_EQ(platform::remove_stale_whole_file_temps(target).removed, expected_removed);
  for (const Case& c : cases) {
    const fs::path temp = tmp / (".doc.json.tarvo-" + std::to_string(c.pid) + "-0-0123456789abcdef.tmp");
    EXPECT_EQ(fs::exists(temp), !c.removed) << c.what;
  }
}

// The save that clears what stopped saves left says so in the log file: how many it removed and the first
// path, in name order; a save with nothing to clear says nothing.
TEST(ProgramFileWrite, TheSaveThatRemovesLeftTemporariesSaysHowManyAndTheFirst) {
  TempDir tmp;
  telemetry::LogPathOverride log(tmp / "tarvo.log");
  const std::string first = ".doc.json.tarvo-999999998-3-0123456789abcdef.tmp";
  const std::string second = ".doc.json.tarvo-999999999-0-fedcba9876543210.tmp";
  const std::string running =
      ".doc.json.tarvo-" + std::to_string(platform::process_id()) + "-7-0123456789abcdef.tmp";
  struct Case {
    const char* folder;
    std::vector<std::string> left;
    size_t removed;
  };
  const Case cases[] = {
      {"two left", {second, first, running}, 2},
      {"none left", {running}, 0},
  };
  for (const Case& c : cases) {
    const fs::path folder = tmp / c.folder;
    for (const std::string& name : c.left) {
      write_file(folder / name, "half");
      ASSERT_TRUE(testing::set_mtime(folder / name, 1000000000, 0));
    }
    const std::string before = read_all(tmp / "tarvo.log");
    ASSERT_TRUE(platform::write_file_atomic(folder / "doc.json", "{}", false)) << c.folder;
    EXPECT_EQ(read_all(folder / "doc.json"), "{}");
    const std::string written = read_all(tmp / "tarvo.log");
    const std::string expected =
        "save: removed " + std::to_string(c.removed) + " temporary file(s) that stopped saves of " +
        path_text(folder / "doc.json") + " left behind (first: " + path_text(folder / first) + ")\n";
    if (c.removed == 0) {
      EXPECT_EQ(written, before);
    } else {
      ASSERT_GE(written.size(), expected.size());
      EXPECT_EQ(written.substr(written.size() - expected.size()), expected);
      EXPECT_FALSE(fs::exists(folder / first));
      EXPECT_FALSE(fs::exists(folder / second));
    }
    EXPECT_TRUE(fs::exists(folder / running)) << c.folder;
  }
}

}  // namespace
}  // namespace tarvo
