// The holder probe with a fake `pwsh` first on PATH: where the script is looked for, the exact arguments it
// gets, how its two outputs become the report, and the time-out.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "../support/fs_fixture.hpp"
#include "drives/drives.hpp"
#include "platform/child.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// The fake PowerShell writes its arguments one a line to $FAKE_ARGS, sleeps $FAKE_START seconds (a slow
// start), then prints $FAKE_OUT to standard output and $FAKE_ERR to standard error, writes its process id to
// $FAKE_PRINTED when that is set, sleeps $FAKE_SLEEP seconds and exits with $FAKE_EXIT.
constexpr const char* kFakePwsh = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_ARGS"
if [ -n "$FAKE_START" ]; then sleep "$FAKE_START"; fi
printf '%b' "$FAKE_OUT"
printf '%b' "$FAKE_ERR" >&2
if [ -n "$FAKE_PRINTED" ]; then echo $$ > "$FAKE_PRINTED.part" && mv "$FAKE_PRINTED.part" "$FAKE_PRINTED"; fi
if [ -n "$FAKE_SLEEP" ]; then sleep "$FAKE_SLEEP"; fi
exit "${FAKE_EXIT:-0}"
)";

// The process's monotonic clock stands still until the test lets the time-out pass, so that how long a
// process takes to start decides nothing.
class HeldClock final : public platform::Clock {
 public:
  platform::SystemTime system_now() const override {
    return platform::SystemTime{} + std::chrono::seconds(1'700'000'000) + passed();
  }
  platform::MonoTime mono_now() const override {
    return platform::MonoTime{} + std::chrono::hours(1) + passed();
  }
  void let_time_pass() { passed_ = true; }

 private:
  std::chrono::hours passed() const { return std::chrono::hours(passed_.load() ? 1 : 0); }
  std::atomic<bool> passed_{false};
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_ / "bin";
    testing::write_file(bin_ / "pwsh", kFakePwsh);
    fs::permissions(bin_ / "pwsh", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    env_.set("FAKE_ARGS", (dir_ / "args.txt").c_str());
    for (const char* name : {"TARVO_DIR", "TALVERIN_TARVO", "FAKE_OUT", "FAKE_ERR", "FAKE_SLEEP", "FAKE_EXIT",
                             "FAKE_START", "FAKE_PRINTED"})
      env_.set(name, nullptr);
  }

  fs::path scripts(const std::string& folder, const char* name) {
    testing::write_file(dir_ / folder / name, "# probe\n");
    return dir_ / folder;
  }

  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_all(dir_ / "args.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool ran() const { return fs::exists(dir_ / "args.txt"); }

  TempDir dir_;
  fs::path bin_;
  EnvGuard env_;
};

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(ProbeTest, RunsTheScriptWithItsArgumentVector) {
  const fs::path folder = scripts("probe scripts", "Tarvo.ps1");
  env_.set("TARVO_DIR", folder.c_str());
  env_.set("FAKE_OUT", "E: held by backup (pid 42)\n");
  auto report = probe_drive_holders('e');
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "E: held by backup (pid 42)");
  const std::vector<std::string> expected = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                             "Bypass",     "-File",           (folder / "Tarvo.ps1").string(),
                                             "-Console",   "-Drive",          "E:"};
  EXPECT_EQ(args(), expected);
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(ProbeTest, OutputAndErrorMakeTheReport) {
  env_.set("TARVO_DIR", scripts("s", "Tarvo.ps1").c_str());
  struct Case {
    const char* name;
    const char* out;
    const char* err;
    const char* exit;
    bool report;
    std::string text;
  };
  const Case cases[] = {
      {"output only", "  held by x\n\n", "", "0", true, "held by x"},
      {"error only", "", "\twarning: no access\n", "0", true, "warning: no access"},
      {"both, output first", "held by x\n", "warning\n", "0", true, "held by x\nwarning"},
      {"output with a failing exit code", "held by x", "", "1", true, "held by x"},
      {"nothing at all", " \n", "", "3", false,
       "Tarvo produced no output (exit code 3). Run it directly to see why."},
      {"invalid UTF-8 is replaced", "caf\\0351\n", "", "0", true, "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    env_.set("FAKE_OUT", c.out);
    env_.set("FAKE_ERR", c.err);
    env_.set("FAKE_EXIT", c.exit);
    auto outcome = probe_drive_holders('E');
    EXPECT_EQ(outcome.has_value(), c.report) << c.name;
    EXPECT_EQ(outcome ? *outcome : outcome.error(), c.text) << c.name;
  }
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(ProbeTest, ScriptFolderComesFromTheVariablesOnlyWhenAbsolute) {
  const fs::path quendix = scripts("q", "Quendix.ps1");
  const fs::path talverin = scripts("t", "Tarvo.ps1");
  const fs::path relative = fs::relative(talverin, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  struct Case {
    const char* name;
    std::optional<std::string> tarvo_dir, talverin_dir;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"only Quendix.ps1", quendix.string(), std::nullopt, quendix},
      {"TARVO_DIR first", quendix.string(), talverin.string(), quendix},
      {"TALVERIN_TARVO when TARVO_DIR is unset", std::nullopt, talverin.string(), talverin},
      {"an empty TARVO_DIR counts as unset", "", talverin.string(), talverin},
      {"an empty value never names the current folder", "", std::nullopt, std::nullopt},
      {"a relative TARVO_DIR is ignored", relative.string(), std::nullopt, std::nullopt},
      {"a folder without a script", (dir_ / "bin").string(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    env_.set("TARVO_DIR", c.tarvo_dir);
    env_.set("TALVERIN_TARVO", c.talverin_dir);
    EXPECT_EQ(find_holder_script_dir(), c.found) << c.name;
  }

  env_.set("TARVO_DIR", quendix.c_str());
  (void)probe_drive_holders('E');  // prints nothing: only the script it ran matters here
  EXPECT_EQ(args().at(5), (quendix / "Quendix.ps1").string());

  set_holder_script_extra_dir(talverin);
  env_.set("TARVO_DIR", nullptr);
  EXPECT_EQ(find_holder_script_dir(), talverin);
  set_holder_script_extra_dir({});
  EXPECT_EQ(find_holder_script_dir(), std::nullopt);
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(ProbeTest, FailuresBeforeTheScriptRuns) {
  auto missing = probe_drive_holders('E');
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Tarvo was not found, so the holder cannot be named. Set TARVO_DIR to the folder that holds "
            "Tarvo.ps1 (or Quendix.ps1). Eject still works without it.");

  env_.set("TARVO_DIR", scripts("s", "Tarvo.ps1").c_str());
  for (char bad : {'1', ':', '&'}) {
    auto refused = probe_drive_holders(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("'") + bad + "' is not a drive letter");
  }
  EXPECT_FALSE(ran());

  env_.set("PATH", (dir_ / "empty").c_str());
  auto no_pwsh = probe_drive_holders('E');
  ASSERT_FALSE(no_pwsh);
  EXPECT_EQ(no_pwsh.error(),
            "could not start PowerShell (No such file or directory). Tarvo needs PowerShell 7 (pwsh) on the "
            "PATH.");
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(ProbeTest, AProbeThatHangsIsKilledAtTheTimeOut) {
  env_.set("TARVO_DIR", scripts("s", "Tarvo.ps1").c_str());
  env_.set("FAKE_START", "1");  // longer than the time-out, as a start on a loaded machine can be
  env_.set("FAKE_OUT", "looking at E:\n");
  env_.set("FAKE_PRINTED", (dir_ / "printed").c_str());
  env_.set("FAKE_SLEEP", "600");
  HeldClock clock;
  const platform::ClockOverride held(clock);
  std::expected<std::string, std::string> outcome;
  std::atomic<bool> done{false};
  std::thread probe([&] {
    outcome = probe_drive_holders('E', std::chrono::milliseconds(400));
    done = true;
  });
  // The time-out is counted from the moment the stand-in has printed, not from its start.
  while (!fs::exists(dir_ / "printed") && !done.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock.let_time_pass();
  probe.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Tarvo did not finish within 400 ms and was stopped. Run it directly to see why.\nlooking at E:");
  // Stopped rather than waited for: the stand-in, asleep for ten minutes, is gone.
  ASSERT_TRUE(fs::exists(dir_ / "printed")) << "the stand-in was stopped before it printed";
  const pid_t stand_in = std::stoi(testing::read_all(dir_ / "printed"));
  EXPECT_EQ(::kill(stand_in, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The close of the window ends a probe's PowerShell at once rather than waiting out its time-out.
TEST_F(ProbeTest, AProbeIsStoppedWhenTheWindowCloses) {
  env_.set("TARVO_DIR", scripts("s", "Tarvo.ps1").c_str());
  env_.set("FAKE_SLEEP", "600");
  std::atomic<bool> done{false};
  std::expected<std::string, std::string> outcome;
  std::thread probe([&] {
    outcome = probe_drive_holders('E', std::chrono::minutes(10));
    done = true;
  });
  // Asked again until the probe has returned: a request made before its child started has nothing to end.
  while (!done.load()) {
    platform::stop_on_close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  probe.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Tarvo was stopped because the window closed.");
}
#endif

}  // namespace
}  // namespace tarvo
