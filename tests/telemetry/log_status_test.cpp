#include <gtest/gtest.h>
#include <cstdlib>

#include <cerrno>
#include <deque>
#include <vector>

#include "../support/temp_env.hpp"
#include "platform/platform.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using tarvo::testing::EnvGuard;
using tarvo::testing::TempDir;

using platform::FakeClock;
using platform::MonoTime;
using platform::SystemTime;

template <class Log>
struct FakeState {
  std::optional<std::string> status_text;
  MonoTime status_set_at{};
  bool status_failed = false;
  Log activity_log;
};

TEST(LogFileTest, EntryIsUtcTimeOfDayThenText) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00:00 x\n"},
      {-5, "00:00:00 x\n"},
      {86399, "23:59:59 x\n"},
      {86400 * 20000 + 3600 * 7 + 60 * 5 + 9, "07:05:09 x\n"},
  };
  for (auto [secs, want] : cases) EXPECT_EQ(telemetry::log_entry(secs, "x"), want) << secs;
  EXPECT_EQ(telemetry::log_entry(0, "a\nb"), "00:00:00 a\nb\n");
}

TEST(LogFileTest, LivesBesideTheExecutable) {
  telemetry::LogPathOverride as_the_program_does(std::nullopt);
  const fs::path beside = *platform::executable_dir() / "tarvo.log";
  // Run from a build folder this user cannot write, the log is the user's own elsewhere.
  if (platform::own_file_writable(beside))
    EXPECT_EQ(telemetry::resolve_log_path(), beside);
  else
    EXPECT_NE(telemetry::resolve_log_path().parent_path(), beside.parent_path());
}

// An installed program's folder that this user cannot write (or whose log another user wrote): the session
// keeps its own log in the user's data folder, never the one beside the executable nor a shared folder.
TEST(LogFileTest, AProgramFolderTheUserCannotWriteSendsTheLogToTheUsersDataFolder) {
  telemetry::LogPathOverride as_the_program_does(std::nullopt);
  TempDir d;
  const fs::path beside = *platform::executable_dir() / "tarvo.log";
  platform::FaultGuard not_ours("access", beside, EACCES);
  EnvGuard env("TARVO_DATA_DIR", path_text(d.path() / "data").c_str());
  EXPECT_EQ(telemetry::resolve_log_path(), d.path() / "data" / "tarvo.log");
  telemetry::append_log_line_str("mine");
  std::string text = platform::read_file(d.path() / "data" / "tarvo.log").value_or("");
  EXPECT_EQ(text.substr(text.find(' ') + 1), "mine\n");

  // No data folder can be made (a file is in the way): no log at all rather than a shared place.
  ASSERT_TRUE(platform::open_file(d.path() / "file", platform::OpenMode::CreateExclusive).has_value());
  env.set("TARVO_DATA_DIR", path_text(d.path() / "file" / "data"));
  EXPECT_EQ(telemetry::resolve_log_path(), fs::path());
  telemetry::append_log_line_str("lost");
}

// A short line that sends the user to the log file says where the log file is now; a user's folder that
// merely holds the words keeps its text.
TEST(LogFileTest, ALineThatSendsTheUserToTheLogNamesItsPath) {
  TempDir d;
  const fs::path log = d.path() / path_from_utf8("logs \xC3\xA4") / "tarvo.log";
  telemetry::LogPathOverride use(log);
  const std::string at = path_text(log);
  const std::pair<std::string, std::string> cases[] = {
      {"/d is not there (details in the log file).", "/d is not there (details in the log file " + at + ")."},
      {"Names left in /d need you; the log file says what to do with each.",
       "Names left in /d need you; the log file " + at + " says what to do with each."},
      {"runbook stopped without a report; check the log file",
       "runbook stopped without a report; check the log file " + at},
      {"/srv/the log file/a is not there (details in the log file).",
       "/srv/the log file/a is not there (details in the log file " + at + ")."},
      {"/d is not there (details in the log file " + at + ").",
       "/d is not there (details in the log file " + at + ")."},
      {"2 more in the activity log; check the log", "2 more in the activity log; check the log"},
      {"/srv/lathe log file/a and the log files", "/srv/lathe log file/a and the log files"},
  };
  for (const auto& [line, named] : cases) EXPECT_EQ(telemetry::name_log_path(line), named) << line;
  // Where no log can be written, no path is named.
  EXPECT_EQ(telemetry::name_log_path("(details in the log file).", fs::path()), "(details in the log file).");
}

TEST(LogFileTest, OnlyAFileOfTheUsersOwnIsTakenForTheLog) {
  TempDir d;
  ASSERT_TRUE(platform::open_file(d.path() / "tarvo.log", platform::OpenMode::CreateExclusive).has_value());
  EXPECT_TRUE(platform::own_file_writable(d.path() / "tarvo.log"));
  EXPECT_TRUE(platform::own_file_writable(d.path() / "new.log"));  // missing: made on the first line
  ASSERT_TRUE(platform::open_file(d.path() / "file", platform::OpenMode::CreateExclusive).has_value());
  EXPECT_FALSE(platform::own_file_writable(d.path() / "file" / "tarvo.log"));
  EXPECT_FALSE(platform::own_file_writable(d.path() / "missing" / "tarvo.log"));
}

TEST(LogFileTest, ALinkAtTheLogsNameIsNotTakenForTheLog) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  TempDir d;
  ASSERT_TRUE(platform::open_file(d.path() / "other.log", platform::OpenMode::CreateExclusive).has_value());
  fs::create_symlink(d.path() / "other.log", d.path() / "tarvo.log");
  EXPECT_FALSE(platform::own_file_writable(d.path() / "tarvo.log"));
  // Nor is one put there after the log's place was chosen written through.
  telemetry::LogPathOverride log(d.path() / "tarvo.log");
  telemetry::append_log_line_str("not into the file the link leads to");
  EXPECT_EQ(platform::read_file(d.path() / "other.log").value_or("?"), "");
}

TEST(StatusTest, StatusLinesReachTheLogFileInCallOrder) {
  TempDir d;
  telemetry::LogPathOverride log(d.path() / "tarvo.log");
  FakeClock clock(SystemTime(std::chrono::seconds(1700000000 + 5)), MonoTime(std::chrono::seconds(42)));
  platform::ClockOverride use(clock);
  FakeState<std::deque<std::string>> s;

  set_status_str(s, "volume list refreshed", false);
  clock.advance(std::chrono::seconds(1));
  set_status(s, "scan failed: disk gone", true);

  EXPECT_EQ(s.status_text, "scan failed: disk gone");
  EXPECT_TRUE(s.status_failed);
  EXPECT_EQ(s.status_set_at, MonoTime(std::chrono::seconds(43)));
  EXPECT_TRUE(s.activity_log.empty());  // the status does not touch the activity log
  // 1700000005 is 22:13:25 UTC.
  EXPECT_EQ(platform::read_file(d.path() / "tarvo.log").value_or(""),
            "22:13:25 ui: volume list refreshed\n"
            "22:13:26 ui: FAIL scan failed: disk gone\n");
}

TEST(StatusTest, LogFileThatCannotBeWrittenNeverFailsTheCaller) {
  TempDir d;
  ASSERT_TRUE(platform::open_file(d.path() / "file", platform::OpenMode::CreateExclusive).has_value());
  const fs::path places[] = {d.path() / "file" / "tarvo.log", d.path(), fs::path()};
  for (const fs::path& place : places) {
    telemetry::LogPathOverride log(place);
    FakeState<std::vector<std::string>> s;
    set_status(s, "still shown", true);
    EXPECT_EQ(s.status_text, "still shown") << place;
  }
  telemetry::LogPathOverride log(d.path() / "tarvo.log");
  {
    platform::FaultGuard fault("open", d.path() / "tarvo.log", EROFS);
    telemetry::append_log_line("lost");
  }
  {
    platform::FaultGuard fault("write", {}, ENOSPC);
    telemetry::append_log_line("lost too");
  }
  telemetry::append_log_line_str("kept");
  std::string text = platform::read_file(d.path() / "tarvo.log").value_or("");
  EXPECT_EQ(text.substr(text.find(' ') + 1), "kept\n");
}

template <class Log>
void check_activity_log_cap() {
  FakeState<Log> s;
  for (int i = 1; i <= 199; ++i) push_log(s, std::to_string(i));
  EXPECT_EQ(s.activity_log.size(), 199u);
  push_log_str(s, "200");
  EXPECT_EQ(s.activity_log.size(), 200u);
  EXPECT_EQ(s.activity_log.front(), "1");
  push_log(s, "201");
  EXPECT_EQ(s.activity_log.size(), 200u);
  EXPECT_EQ(s.activity_log.front(), "2");
  EXPECT_EQ(s.activity_log.back(), "201");
}

TEST(ActivityLogTest, KeepsTheNewest200Lines) {
  check_activity_log_cap<std::deque<std::string>>();
  check_activity_log_cap<std::vector<std::string>>();
}

}  // namespace
}  // namespace tarvo
