// The library job through real frames: refusals, launch, the outcome's intake and its failures.
#include <gtest/gtest.h>

#include <atomic>

#include "gui/shell/frame.hpp"
#include "gui/shell/library_jobs.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

// Runs the real frame update over one AppState, so a started library job is launched, polled and
// taken in exactly as in the window.
struct Frames {
  AppState state;
  ui::Harness h;
  Frames() {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
  bool taken_in() {
    // Pumps frames until the intake has cleared both the channel and the progress pointer; returns
    // false if pump_until gives up first.
    return testing::pump_until(h, [&] { return !state.library_channel && !state.library_progress; });
  }
};

TEST(LibraryJobTest, RefusalsLeaveEverythingAsItWas) {
  ShellEnv env;
  Frames f;
  auto previous = std::make_shared<const LibraryOutcome>();
  f.state.library_outcome = previous;
  // With no roots the job refuses before anything starts, and the status is marked failed.
  start_library_job(f.state, false, f.h.context());
  EXPECT_EQ(f.state.status_text, "add a root first - a whole vault letter works (E:\\)");
  EXPECT_TRUE(f.state.status_failed);

  // One root exists and two do not: the refusal counts only the missing two and logs each one, in
  // root order, as the last lines.
  f.state.roots = {env.dir(), env.dir() / "gone", env.dir() / "also gone"};
  start_library_job(f.state, true, f.h.context());
  EXPECT_EQ(f.state.status_text, "2 root(s) do not exist - remove them and retry");
  ASSERT_GE(f.state.activity_log.size(), 2u);
  EXPECT_EQ(f.state.activity_log[f.state.activity_log.size() - 2],
            "not found: " + (env.dir() / "gone").string());
  EXPECT_EQ(f.state.activity_log.back(), "not found: " + (env.dir() / "also gone").string());
  // A refusal opens no channel and keeps the previous outcome pointer as the very same object.
  EXPECT_FALSE(f.state.library_channel);
  EXPECT_EQ(f.state.library_outcome, previous);
}

TEST(LibraryJobTest, OutcomesReachTheLogAndTheState) {
  struct Case {
    const char* name;
    bool accept;
    Result<LibraryOutcome> outcome;
    std::string log;                    // the last activity line
    std::optional<std::string> status;  // a failure status
    bool kept;                          // the outcome replaces the previous one
  };
  LibraryOutcome recorded;
  // A recorded accept: 1234 documents print as 1,234, with two new, one stable and seven aliases.
  recorded.documents = 1234;
  recorded.accepted = true;
  recorded.report.new_ = {"a", "b"};
  recorded.report.stable = {"c"};
  recorded.report.aliases = 7;
  // Copied from the recorded outcome, so accepted stays true and the line still ends in
  // (recorded); the 17 stable and 1 lost add up to the 18 documents.
  LibraryOutcome with_lost = recorded;
  with_lost.documents = 18;
  with_lost.report.new_.clear();
  with_lost.report.stable.assign(17, "s");
  with_lost.report.lost = {{"l", "/lib/gone.pdf"}};
  with_lost.report.aliases = 0;
  LibraryOutcome refused;
  // A refused accept with three unread paths: the text names the first path and counts the other
  // two.
  refused.accept_refused = true;
  refused.unread = 3;
  refused.unread_paths = {"/lib/locked.pdf", "/lib/private", "/lib/x"};
  const std::string refusal =
      "library accept recorded nothing: /lib/locked.pdf and 2 more could not be read. Fix: unlock or close "
      "it, or move it out of the library folders (or remove its folder from the roots), then Accept again.";
  LibraryOutcome cancelled;
  cancelled.cancelled = true;
  cancelled.accept_refused = true;
  cancelled.report.lost = {{"k", "/lib/a"}};  // whatever a stopped pass saw is not shown
  const Case cases[] = {
      {"accept", true, recorded, "library: 1,234 documents, 2 new, 0 changed, 1 stable, 7 aliases (recorded)",
       std::nullopt, true},
      {"check", false, LibraryOutcome{}, "library: 0 documents, 0 new, 0 changed, 0 stable, 0 aliases",
       std::nullopt, true},
      // Every document is counted somewhere: the lost ones too.
      {"accept with a lost content", true, with_lost,
       "library: 18 documents, 0 new, 0 changed, 17 stable, 1 lost, 0 absent, 0 aliases (recorded)",
       std::nullopt, true},
      {"refused accept", true, refused, refusal, refusal, true},
      {"cancelled", true, cancelled, "library check cancelled; nothing was recorded",
       "library check cancelled; nothing was recorded", false},
      {"failure", false, fail(Error("disk gone").with_context("reading catalogue X")),
       "library check failed: reading catalogue X: disk gone",
       "library check failed: reading catalogue X: disk gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellEnv env;
    // Starts as the opposite of the expected flag, so the check after the run fails unless the
    // engine really received the value.
    std::atomic<bool> accept_seen{!c.accept};
    // The override stands in place of the engine for this iteration and also checks that the roots
    // pass through unchanged and that policy index 2 arrives as CanonicalPolicy::Shortest.
    LibraryEngineOverride engine([&](const std::vector<fs::path>& roots, CanonicalPolicy policy, bool accept,
                                     ScanProgress&) -> Result<LibraryOutcome> {
      EXPECT_EQ(roots, std::vector<fs::path>{env.dir()});
      EXPECT_EQ(policy, CanonicalPolicy::Shortest);
      accept_seen = accept;
      return c.outcome;
    });
    Frames f;
    auto previous = std::make_shared<const LibraryOutcome>();
    f.state.library_outcome = previous;
    f.state.roots = {env.dir()};
    f.state.library_policy = 2;
    start_library_job(f.state, c.accept, f.h.context());
    EXPECT_TRUE(f.state.library_progress);
    EXPECT_EQ(f.state.activity_log.back(), c.accept ? "recording the library..." : "checking the library...");
    EXPECT_EQ(f.state.library_outcome, previous);  // shown until the new one arrives
    ASSERT_TRUE(f.taken_in());
    EXPECT_EQ(accept_seen.load(), c.accept);
    EXPECT_EQ(f.state.activity_log.back(), c.log);
    if (c.status) {
      EXPECT_EQ(f.state.status_text, c.status);
      // A failure status is expected for an error result, or when exactly one of accept_refused
      // and cancelled is set; the cancelled case sets both, so its status is not marked failed.
      EXPECT_EQ(f.state.status_failed, !c.outcome || c.outcome->accept_refused != c.outcome->cancelled);
    }
    // kept means the intake replaced the outcome pointer; the cancelled and failed runs leave the
    // previous one in place.
    EXPECT_EQ(f.state.library_outcome != previous, c.kept);
  }
}

TEST(LibraryJobTest, CommandLineStartsOneAcceptOnTheFirstFrame) {
  ShellEnv env;
  std::atomic<int> runs{0};
  std::atomic<bool> accepted{false};
  LibraryEngineOverride engine(
      [&](const std::vector<fs::path>&, CanonicalPolicy, bool accept, ScanProgress&) {
        runs += 1;
        accepted = accept;
        return Result<LibraryOutcome>(LibraryOutcome{});
      });
  Frames f;
  f.state.roots = {env.dir()};
  // With auto_library and auto_library_accept set and no call to start_library_job, the first
  // frame starts one accept run by itself.
  f.state.auto_library = true;
  f.state.auto_library_accept = true;
  f.h.frame();
  ASSERT_TRUE(f.taken_in());
  // Three more frames after the intake show that the automatic start fires once, not on every
  // frame.
  f.h.frames(3);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(accepted.load());
  EXPECT_TRUE(f.state.library_outcome);
}

}  // namespace
}  // namespace tarvo
