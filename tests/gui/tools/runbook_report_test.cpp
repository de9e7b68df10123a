// The runbook report window on the modal host: its title colour, summary, step lines and stopped line, how
// it closes, the duration texts, and the intake that opens it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../shell/shell_env.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/runbook_jobs.hpp"
#include "gui/tools/runbook_report.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

// The runbook fails at its second step. stopped_at counts from zero, so the value 1 is shown to
// the user as "step 2".
RunbookReport stopped_at_second() {
  return RunbookReport{
      .name = "What now runbook",
      .steps = {{.summary = "3 file(s), 52 byte(s), 1 finding(s)", .ok = true, .kind = RunbookStepKind::Scan},
                {.summary = "failed: folder B does not exist: /gone",
                 .ok = false,
                 .kind = RunbookStepKind::Compare}},
      .elapsed_ms = 1234,
      .all_ok = false,
      .stopped_at = 1,
  };
}

struct WindowFrames {
  AppState state;
  ui::Harness h;
  WindowFrames() {
    // Frames run the whole update_app, so the report window is reached through the app's own
    // drawing path.
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
};

// The texts and colours of the window's items, from the title down.
std::vector<std::pair<std::string, std::optional<ui::Color>>> window_lines(const ui::FrameRecord& items) {
  std::vector<std::pair<std::string, std::optional<ui::Color>>> out;
  bool inside = false;
  for (const ui::Item& item : items) {
    // Each Modal item resets the flag, so only labels that follow the report's modal are
    // collected, up to the next modal with a different id.
    if (item.kind == ui::ItemKind::Modal) inside = item.id == "tarvo-runbook-report";
    if (inside && item.kind == ui::ItemKind::Label) out.emplace_back(item.text, item.color);
  }
  return out;
}

TEST(RunbookReportWindowTest, RunStoppedAtItsSecondStep) {
  ShellEnv env;
  WindowFrames f;
  f.state.runbook_report = std::make_shared<const RunbookReport>(stopped_at_second());
  f.state.runbook_report_open = true;
  f.h.frames(2);  // the window takes its size from the frame before
  const ui::Item* modal = f.h.find("tarvo-runbook-report");
  ASSERT_NE(modal, nullptr);
  EXPECT_EQ(modal->value, 100);
  using L = std::pair<std::string, std::optional<ui::Color>>;
  // The title is red because not all steps were ok, and 1234 ms shows as "1.2 s". Each step gives
  // a coloured OK or FAIL, a grey kind, then an uncoloured summary. The orange stopped line comes
  // last.
  const std::vector<L> expected = {
      {"RUNBOOK RESULT", ui::colors::red},
      {"What now runbook · 2 step(s) · 1.2 s", std::nullopt},
      {"OK", ui::colors::green},
      {"scan", ui::colors::grey},
      {"3 file(s), 52 byte(s), 1 finding(s)", std::nullopt},
      {"FAIL", ui::colors::red},
      {"compare", ui::colors::grey},
      {"failed: folder B does not exist: /gone", std::nullopt},
      {"stopped at step 2; later steps were not run", ui::colors::orange},
  };
  EXPECT_EQ(window_lines(f.h.items()), expected);
  const ui::Item* title = f.h.find("RUNBOOK RESULT");
  EXPECT_EQ(title->size, 18.0f);
  const ui::Item* kind = f.h.find("scan");
  EXPECT_TRUE(kind->mono);
  EXPECT_EQ(kind->size, 11.0f);
  EXPECT_GE(modal->rect.width(), 680.0f);
}

TEST(RunbookReportWindowTest, AllOkTitleIsGreenWithoutStoppedLine) {
  ShellEnv env;
  WindowFrames f;
  f.state.runbook_report = std::make_shared<const RunbookReport>(
      RunbookReport{.name = "n",
                    .steps = {{.summary = "E: ready to eject", .ok = true, .kind = RunbookStepKind::Retire}},
                    .elapsed_ms = 61000,
                    .all_ok = true,
                    .stopped_at = {}});
  f.state.runbook_report_open = true;
  f.h.frame();
  // An all-ok report turns the title green, and 61000 ms shows as "1m 01s".
  EXPECT_EQ(f.h.find("RUNBOOK RESULT")->color, ui::colors::green);
  EXPECT_NE(f.h.find("n · 1 step(s) · 1m 01s"), nullptr);
  EXPECT_TRUE(f.h.find_all_containing("stopped at").empty());
}

TEST(RunbookReportWindowTest, CloseAndBackdropOnlyCloseTheWindow) {
  ShellEnv env;
  WindowFrames f;
  auto report = std::make_shared<const RunbookReport>(stopped_at_second());
  f.state.runbook_report = report;
  f.state.runbook_report_open = true;
  f.h.frame();
  // Both Close and a click on the backdrop at (5, 5) only clear runbook_report_open. The report
  // itself is kept, so setting the flag again shows it once more.
  ASSERT_TRUE(f.h.click("Close"));
  f.h.frame();
  EXPECT_FALSE(f.state.runbook_report_open);
  EXPECT_EQ(f.state.runbook_report, report);
  EXPECT_EQ(f.h.find("tarvo-runbook-report"), nullptr);

  f.state.runbook_report_open = true;
  f.h.frame();
  f.h.click_at(5, 5);
  EXPECT_FALSE(f.state.runbook_report_open);
  EXPECT_EQ(f.state.runbook_report, report);

  // Open without a report shows nothing.
  f.state.runbook_report.reset();
  f.state.runbook_report_open = true;
  f.h.frame();
  EXPECT_EQ(f.h.find("tarvo-runbook-report"), nullptr);
}

TEST(RunbookReportWindowTest, DurationTexts) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  // Below 1000 ms the text is in ms, and below 60000 it is in seconds with one decimal, so 59999
  // rounds to "60.0 s". From 60000 it shows minutes and two-digit seconds, with the seconds cut
  // rather than rounded (61999 gives 1m 01s). Minutes never roll into hours.
  const Case cases[] = {{0, "0 ms"},       {999, "999 ms"},   {1000, "1.0 s"},     {59999, "60.0 s"},
                        {60000, "1m 00s"}, {61999, "1m 01s"}, {3600000, "60m 00s"}};
  for (const Case& c : cases) {
    ui::Harness h;
    RunbookReport report{.name = "n", .steps = {}, .elapsed_ms = c.ms, .all_ok = true, .stopped_at = {}};
    h.set_update([&](const ui::Context&, const ui::FrameInput&) {
      ui::begin_main_window();
      bool open = true;
      // The window is drawn directly, without any AppState, so only the report's own fields shape
      // the summary.
      draw_runbook_report(report, open);
      ui::end_main_window();
    });
    h.frame();
    EXPECT_NE(h.find(std::string("n · 0 step(s) · ") + c.text), nullptr) << c.ms;
  }
}

TEST(RunbookIntakeTest, ReportIsLoggedKeptAndOpensItsWindow) {
  ShellEnv env;
  // The engine ignores the runbook it is given and returns the two-step fixture. The report's two
  // steps therefore come from the engine, not from the single ScanStep.
  RunbookEngineOverride engine([](const Runbook&, ScanProgress&) { return stopped_at_second(); });
  WindowFrames f;
  ASSERT_TRUE(start_runbook_job(
      f.state, Runbook{.name = "What now runbook", .steps = {ScanStep{}}, .stop_on_failure = true},
      f.h.context()));
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.runbook_progress; }));
  EXPECT_FALSE(f.state.runbook_channel);
  ASSERT_TRUE(f.state.runbook_report);
  EXPECT_EQ(f.state.runbook_report->steps.size(), 2u);
  EXPECT_TRUE(f.state.runbook_report_open);
  const auto& log = f.state.activity_log;
  ASSERT_GE(log.size(), 2u);
  // Each step is logged in order as "runbook <kind>: ok|FAIL — <summary>", which makes these the
  // last two log entries.
  EXPECT_EQ(log[log.size() - 2], "runbook scan: ok — 3 file(s), 52 byte(s), 1 finding(s)");
  EXPECT_EQ(log.back(), "runbook compare: FAIL — failed: folder B does not exist: /gone");
  EXPECT_TRUE(env.logged("runbook: done ok=false steps=2"));
  // The status stays empty; the failure shows only in the report window.
  EXPECT_FALSE(f.state.status_text);  // a report sets no status, even when steps failed
  f.h.frame();
  EXPECT_NE(f.h.find("tarvo-runbook-report"), nullptr);
}

TEST(RunbookIntakeTest, JobGoneWithoutAReportIsAFailure) {
  ShellEnv env;
  RunbookEngineOverride engine(
      [](const Runbook&, ScanProgress&) -> RunbookReport { throw std::bad_alloc(); });
  WindowFrames f;
  ASSERT_TRUE(
      start_runbook_job(f.state, Runbook{.name = "n", .steps = {}, .stop_on_failure = true}, f.h.context()));
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.runbook_progress; }));
  EXPECT_FALSE(f.state.runbook_channel);
  EXPECT_FALSE(f.state.runbook_report);
  EXPECT_FALSE(f.state.runbook_report_open);
  EXPECT_EQ(f.state.status_text, "runbook stopped without a report; check the log");
  EXPECT_TRUE(f.state.status_failed);
  EXPECT_TRUE(env.logged("runbook: the runbook stopped on an internal error"));
}

// A runbook whose copy step writes into a compared folder leaves the comparison stale: from its start, and
// again at its end in case the comparison was refreshed meanwhile. Copies elsewhere, and copies only
// planned, leave it fresh. While a mirror runs such a runbook is refused.
TEST(RunbookIntakeTest, ACopyIntoAComparedFolderMarksTheComparisonStale) {
  ShellEnv env;
  const fs::path a = env.dir() / "A", b = env.dir() / "B";
  struct Case {
    const char* name;
    Runbook runbook;
    bool stale;
  };
  // Only an applied copy whose folders match the comparison's roots makes it stale. Without
  // .apply, the step only plans.
  const Case cases[] = {
      {"copy B -> A applied",
       Runbook{.name = "n",
               .steps = {CopyStep{.a = a, .b = b, .direction = CopyDirection::ToLeft, .apply = true}}},
       true},
      {"copy into other folders",
       Runbook{.name = "n", .steps = {CopyStep{.a = env.dir() / "C", .b = env.dir() / "D", .apply = true}}},
       false},
      {"copy only planned",
       Runbook{.name = "n", .steps = {CopyStep{.a = a, .b = b, .direction = CopyDirection::Both}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate holds the engine, so staleness can be checked both at the start and again after the
    // runbook ends.
    testing::Gate release;
    RunbookEngineOverride engine([&](const Runbook&, ScanProgress&) {
      release.wait();  // until the test lets the runbook end
      return RunbookReport{.name = "n", .steps = {}, .elapsed_ms = 0, .all_ok = true, .stopped_at = {}};
    });
    WindowFrames f;
    auto report = std::make_shared<CompareReport>();
    report->left_root = a;
    report->right_root = b;
    f.state.compare_report = report;
    ASSERT_TRUE(start_runbook_job(f.state, c.runbook, f.h.context()));
    EXPECT_EQ(f.state.compare_stale, c.stale);
    // Clearing the flag here shows that the end of the runbook sets it again, and that
    // runbook_write_roots is emptied afterwards.
    f.state.compare_stale = false;  // as a comparison taken in while the runbook runs leaves it
    release.open();
    ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.runbook_progress; }));
    EXPECT_EQ(f.state.compare_stale, c.stale);
    EXPECT_TRUE(f.state.runbook_write_roots.empty());
  }

  WindowFrames m;
  m.state.mirror_running = true;
  // While a mirror runs, a runbook with an applied copy is refused before any job starts, and a
  // failed status is set.
  EXPECT_FALSE(start_runbook_job(m.state, cases[0].runbook, m.h.context()));
  EXPECT_FALSE(m.state.runbook_progress);
  EXPECT_EQ(m.state.status_text,
            "runbook refused: a mirror is running and the copy step would write into a folder while it is "
            "being mirrored. Nothing was run. Fix: wait for the mirror to finish, then run the steps again.");
  EXPECT_TRUE(m.state.status_failed);
  // A runbook that writes nothing still runs.
  RunbookEngineOverride quick([](const Runbook&, ScanProgress&) { return RunbookReport{}; });
  // The plan-only runbook writes nothing, so it starts even with the mirror running. Pumping until
  // its progress clears lets the job end while quick is still in scope.
  EXPECT_TRUE(start_runbook_job(m.state, cases[2].runbook, m.h.context()));
  ASSERT_TRUE(testing::pump_until(m.h, [&] { return !m.state.runbook_progress; }));
}

TEST(RunbookIntakeTest, ThreadRefusalLeavesTheStateAsItWas) {
  ShellEnv env;
  WindowFrames f;
  auto previous = std::make_shared<const RunbookReport>(stopped_at_second());
  f.state.runbook_report = previous;
  f.state.runbook_report_open = true;
  // Thread spawning fails with EAGAIN, so the job cannot start. Only the failed status changes;
  // the earlier report and its open window are left as they were.
  platform::FaultGuard no_threads("spawn", fs::path(), EAGAIN);
  EXPECT_FALSE(start_runbook_job(
      f.state, Runbook{.name = "n", .steps = {ScanStep{}}, .stop_on_failure = true}, f.h.context()));
  EXPECT_TRUE(f.state.status_failed);
  EXPECT_FALSE(f.state.runbook_progress);
  EXPECT_FALSE(f.state.runbook_channel);
  EXPECT_EQ(f.state.runbook_report, previous);
  EXPECT_TRUE(f.state.runbook_report_open);
}

}  // namespace
}  // namespace tarvo
