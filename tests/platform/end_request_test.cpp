// The system's request that the program end: each kind is taken once and reaches the watch's callback,
// the next one ends the process the default way, and a signal ignored by the program's starter stays ignored.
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
#include <string>

#include "../support/fs_fixture.hpp"
#include "platform/end_request.hpp"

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

#ifndef _WIN32

constexpr const char* kSecondSignalVar = "TARVO_END_REQUEST_SECOND_SIGNAL";

// In the child: a watch takes SIGTERM, marks the file the variable names, and is then sent SIGINT, which
// must end the process. Reaching the end means the second request was swallowed.
const int second_signal_child = [] {
  const char* mark = std::getenv(kSecondSignalVar);
  if (!mark || !*mark) return 0;
  platform::EndRequestWatch watch([](const char*) {});
  ::raise(SIGTERM);
  if (!watch.requested()) std::_Exit(3);
  testing::write_file(mark, "first request taken");
  ::raise(SIGINT);
  std::_Exit(4);
}();

TEST(EndRequestTest, EachEndSignalIsTakenOnceAndToldToTheWatch) {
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

TEST(EndRequestTest, TheNextRequestWhileClosingEndsTheProcess) {
  testing::TempDir tmp;
  const fs::path mark = tmp / "first";
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kSecondSignalVar) + "=" + mark.string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = self, filter = "--gtest_filter=NoSuchTest";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(testing::read_all(mark), "first request taken");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// A program started under nohup keeps SIGHUP ignored: the starter chose that the terminal's end not end it.
TEST(EndRequestTest, ASignalIgnoredWhenTheWatchBeganStaysIgnored) {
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
