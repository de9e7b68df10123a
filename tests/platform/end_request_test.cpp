// The system's request that the program end: each kind is taken once and reaches the watch's callback,
// requests that come together are one close, only the user's Ctrl+C a moment into the close ends the process
// the default way, and a signal ignored by the program's starter stays ignored.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "../support/fs_fixture.hpp"
#ifndef _WIN32
#include "../support/signals.hpp"
#endif
#include "platform/end_request.hpp"
#include "platform/platform.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace tarvo {
namespace {

// Waits for the watch's callback, which runs on the watch's own thread.
struct Told {
  std::promise<std::string> what;
  std::future<std::string> heard = what.get_future();
  std::string wait() {
    if (heard.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "(never told)";
    return heard.get();
  }
};

using platform::EndRequestFrom;
using platform::EndRequestTaken;

// The rule on both systems, request after request, each at its own time since the first.
TEST(EndRequestTest, RequestsThatComeTogetherAreOneCloseAndOnlyTheUsersLaterOneEndsAtOnce) {
  constexpr EndRequestFrom kSystem = EndRequestFrom::System, kUser = EndRequestFrom::User;
  constexpr EndRequestTaken kClose = EndRequestTaken::Close, kSame = EndRequestTaken::SameClose,
                            kEndNow = EndRequestTaken::EndNow;
  struct Request {
    EndRequestFrom from;
    int at_ms;
    EndRequestTaken taken;
  };
  struct Row {
    const char* name;
    std::vector<Request> requests;
  };
  const Row rows[] = {
      {"log-out: SIGTERM and SIGHUP at once", {{kSystem, 0, kClose}, {kSystem, 0, kSame}}},
      {"the session's end with Ctrl+C among its signals",
       {{kSystem, 0, kClose}, {kSystem, 1, kSame}, {kUser, 2, kSame}}},
      {"the system asking again long after", {{kSystem, 0, kClose}, {kSystem, 60'000, kSame}}},
      {"console close, then log-off, then shut-down",
       {{kSystem, 0, kClose}, {kSystem, 5, kSame}, {kSystem, 10, kSame}}},
      {"two Ctrl+C in one quick press", {{kUser, 0, kClose}, {kUser, 150, kSame}}},
      {"Ctrl+C just short of the moment", {{kUser, 0, kClose}, {kUser, 999, kSame}}},
      {"a second Ctrl+C once the first was seen", {{kUser, 0, kClose}, {kUser, 1000, kEndNow}}},
      {"Ctrl+C a moment into the session's close",
       {{kSystem, 0, kClose}, {kSystem, 0, kSame}, {kUser, 400, kSame}, {kUser, 1500, kEndNow}}},
      {"the system after the user's Ctrl+C", {{kUser, 0, kClose}, {kSystem, 5'000, kSame}}},
  };
  // An hour into the monotonic clock, so no row leans on its zero.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::EndRequestRule rule;
    EXPECT_FALSE(rule.begun());
    for (size_t i = 0; i < row.requests.size(); ++i) {
      const Request& r = row.requests[i];
      EXPECT_EQ(rule.take(r.from, start + std::chrono::milliseconds(r.at_ms)), r.taken) << "request " << i;
      EXPECT_TRUE(rule.begun());
    }
    // A new watch starts from nothing: its first request, of either kind, is a close again.
    rule.reset();
    EXPECT_FALSE(rule.begun());
    EXPECT_EQ(rule.take(kUser, start + std::chrono::hours(2)), kClose);
    EXPECT_EQ(rule.take(kUser, start + std::chrono::hours(2)), kSame);
  }
}

#ifndef _WIN32

// In the child: a watch under a clock that stands still is sent the signals of the sequence the variable
// holds ("TERM", "HUP", "INT"; "+N" moves the clock N milliseconds on). After each signal it lives through,
// the file the second variable names says how many; at the end, also what the watch was told.
constexpr const char* kSequenceVar = "TARVO_END_REQUEST_SEQUENCE";
constexpr const char* kMarkVar = "TARVO_END_REQUEST_MARK";

const int sequence_child = [] {
  const char* sequence = std::getenv(kSequenceVar);
  const char* mark = std::getenv(kMarkVar);
  if (!sequence || !*sequence || !mark || !*mark) return 0;
  platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + std::chrono::hours(1));
  const platform::ClockOverride use(clock);
  Told told;
  platform::EndRequestWatch watch([&](const char* what) { told.what.set_value(what); });
  std::istringstream steps(sequence);
  int survived = 0;
  for (std::string step; steps >> step;) {
    if (step.starts_with("+")) {
      clock.advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
      continue;
    }
    const int sig = step == "TERM" ? SIGTERM : step == "HUP" ? SIGHUP : step == "INT" ? SIGINT : 0;
    if (sig == 0 || ::raise(sig) != 0) std::_Exit(3);
    testing::write_file(mark, "survived " + std::to_string(++survived));
  }
  testing::write_file(mark, "survived " + std::to_string(survived) + ", told " + told.wait());
  std::_Exit(0);
}();

struct ChildEnd {
  bool signalled = false;
  int code = 0;  // the signal that ended it, or its exit code
};

// Runs this test binary again with the sequence for the child above; what ended it.
ChildEnd run_sequence(const std::string& sequence, const fs::path& mark) {
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kSequenceVar) + "=" + sequence);
  env_text.push_back(std::string(kMarkVar) + "=" + mark.string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = self, filter = "--gtest_filter=NoSuchTest";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  // The child takes each signal by its default until its watch begins, whatever this process was started
  // with.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  testing::default_signals_in_child(attr, {SIGTERM, SIGINT, SIGHUP});
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return {false, -1};
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return {false, -1};
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(EndRequestTest, EachEndSignalIsTakenOnceAndToldToTheWatch) {
  const testing::DefaultSignals by_default({SIGTERM, SIGINT, SIGHUP});
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    Told told;
    {
      platform::EndRequestWatch watch([&](const char* what) { told.what.set_value(what); });
      EXPECT_FALSE(watch.requested()) << name;
      ASSERT_EQ(::raise(sig), 0) << name;
      EXPECT_TRUE(watch.requested()) << name;
      EXPECT_STREQ(watch.what(), name);
      EXPECT_EQ(told.wait(), name);
    }
    // The watch gone, the signal does what it did before: here the default, which would end the process.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << name;
  }
}

// The real signals, in a process of their own each: the signals of a session's end, however many, leave the
// process to its close; the user's Ctrl+C a moment into the close ends it, by SIGINT's default action.
TEST(EndRequestTest, SignalsThatComeTogetherAreOneCloseAndOnlyALaterSigintEndsTheProcess) {
  struct Row {
    const char* sequence;
    const char* mark;  // what the child wrote last
    int ended_by;      // the signal that ended it; 0: it lived to the end
  };
  const Row rows[] = {
      {"TERM HUP", "survived 2, told SIGTERM", 0},
      {"HUP TERM INT", "survived 3, told SIGHUP", 0},
      {"TERM +60000 TERM HUP", "survived 3, told SIGTERM", 0},
      {"INT +999 INT", "survived 2, told SIGINT", 0},
      {"TERM +1000 INT", "survived 1", SIGINT},
      {"INT +1000 INT", "survived 1", SIGINT},
      {"TERM HUP +1000 HUP INT", "survived 3", SIGINT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sequence);
    testing::TempDir tmp;
    const fs::path mark = tmp / "mark";
    const ChildEnd end = run_sequence(row.sequence, mark);
    EXPECT_EQ(testing::read_all(mark), row.mark);
    if (row.ended_by) {
      EXPECT_TRUE(end.signalled) << "exit code " << end.code;
      EXPECT_EQ(end.code, row.ended_by);
    } else {
      EXPECT_FALSE(end.signalled) << "ended by signal " << end.code;
      EXPECT_EQ(end.code, 0);
    }
  }
}

// A program started under nohup keeps SIGHUP ignored: the starter chose that the terminal's end not end it.
TEST(EndRequestTest, ASignalIgnoredWhenTheWatchBeganStaysIgnored) {
  const testing::DefaultSignals unblocked({SIGHUP});
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  {
    platform::EndRequestWatch watch([](const char*) {});
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_FALSE(watch.requested());
  }
  ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
}

#else

// Ctrl+Break sent to the console the test runs in reaches the watch's handler, and the process goes on.
TEST(EndRequestTest, CtrlBreakIsTakenOnceAndToldToTheWatch) {
  Told told;
  platform::EndRequestWatch watch([&](const char* what) { told.what.set_value(what); });
  EXPECT_FALSE(watch.requested());
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    // Wine's console of a run started from a Unix shell takes no control event: see
    // tests/windows-not-yet-ported.txt.
    GTEST_SKIP() << "the console refuses control events (error " << GetLastError() << ")";
  }
  EXPECT_EQ(told.wait(), "Ctrl+Break");
  EXPECT_TRUE(watch.requested());
  EXPECT_STREQ(watch.what(), "Ctrl+Break");
}

#endif

}  // namespace
}  // namespace tarvo
