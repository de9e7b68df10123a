// The guide's runbook card: which steps the choices make (the builder as a table of cases), the card's
// controls and their greyed state while a runbook runs, the refusal, and a start from the button.
#include <gtest/gtest.h>

#include <atomic>

#include "../shell/shell_env.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/runbook_jobs.hpp"
#include "gui/tools/runbook_card.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

// The steps as one comparable text each.
std::vector<std::string> describe(const Runbook& runbook) {
  // Each step variant becomes one line of text: its kind, its paths joined by spaces or " | ",
  // then words for its flags. A whole runbook then compares as a vector of strings in a single
  // EXPECT_EQ.
  std::vector<std::string> out;
  for (const RunbookStep& step : runbook.steps) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          // The if-constexpr chain picks one branch per variant alternative at compile time. The
          // final else takes the one alternative left, which must have a drive member for this to
          // compile.
          if constexpr (std::is_same_v<S, ScanStep>) {
            std::string text = "scan";
            for (const fs::path& root : s.roots) text += " " + root.string();
            // A deep scan adds " deep": roots /r1 and /r2 with deep set give "scan /r1 /r2 deep".
            out.push_back(text + (s.deep ? " deep" : ""));
          } else if constexpr (std::is_same_v<S, CompareStep>) {
            out.push_back("compare " + s.a.string() + " | " + s.b.string() +
                          (s.include_hidden ? " hidden" : ""));
          } else if constexpr (std::is_same_v<S, CopyStep>) {
            // The direction text comes from copy_direction_name, and the apply flag reads as
            // "apply" or "plan". So "copy /A | /B to-right plan" is a copy that only plans.
            out.push_back("copy " + s.a.string() + " | " + s.b.string() + " " +
                          copy_direction_name(s.direction) + (s.apply ? " apply" : " plan"));
          } else if constexpr (std::is_same_v<S, VerifyStep>) {
            out.push_back("verify " + s.receipt.string());
          } else {
            out.push_back(std::string("retire ") + s.drive);
          }
        },
        step);
  }
  return out;
}

// A state with every choice off and the two compare folders set.
AppState choices() {
  // Scan and compare are switched off, and every other choice keeps AppState's defaults. The cases
  // rely on those defaults: any case that leaves dry_run alone expects "plan", and the direction
  // defaults to to-right.
  AppState s;
  s.runbook_scan = false;
  s.runbook_compare = false;
  // The padding and the tab test the builder's trimming, since every case expects plain /A and /B.
  s.compare_left = " /A ";
  s.compare_right = "\t/B";
  return s;
}

// The receipt a copy leaves in the destination, joined with the platform's separator.
const std::string kVerifyB = "verify " + (fs::path("/B") / ".tarvo" / "runbook-receipt.json").string();
// Built with fs::path so that the separator before .tarvo matches the platform, while the leading
// /A stays as typed.
const std::string kVerifyA = "verify " + (fs::path("/A") / ".tarvo" / "runbook-receipt.json").string();

TEST(RunbookCardBuilderTest, ChoicesMakeStepsInTheFixedOrder) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> set;
    std::vector<std::string> steps;
  };
  // Each case starts from choices() and sets only its own fields. An empty steps list means the
  // builder made a runbook with no steps at all.
  const Case cases[] = {
      {"nothing ticked", [](AppState&) {}, {}},
      {"scan without roots", [](AppState& s) { s.runbook_scan = true; }, {}},
      {"scan with roots and the near switch",
       [](AppState& s) {
         s.runbook_scan = true;
         s.roots = {"/r1", "/r2"};
         // near_enabled is what turns the scan deep, as the expected text shows.
         s.near_enabled = true;
       },
       {"scan /r1 /r2 deep"}},
      {"compare and copy with B blank",
       [](AppState& s) {
         s.runbook_compare = s.runbook_copy = true;
         // Once trimmed, B is empty, so both compare and copy are dropped, not just one of them.
         s.compare_right = "   ";
       },
       {}},
      {"compare with hidden files, copy under dry run only plans",
       [](AppState& s) {
         s.runbook_compare = s.runbook_copy = true;
         s.compare_include_hidden = true;
       },
       {"compare /A | /B hidden", "copy /A | /B to-right plan"}},
      {"verify with an empty field under dry run",
       [](AppState& s) { s.runbook_verify = s.runbook_copy = true; },
       {"copy /A | /B to-right plan"}},
      {"verify with a typed receipt, trimmed",
       [](AppState& s) {
         // A typed receipt is trimmed and verified on its own; no copy step is needed for it.
         s.runbook_verify = true;
         s.runbook_receipt = "  /keep/receipt.json ";
       },
       {"verify /keep/receipt.json"}},
      {"verify falls back to B's receipt for to-right",
       [](AppState& s) {
         // With dry run off, the copy applies and the empty receipt field falls back to the
         // destination's receipt. That is B for to-right and for both, and A for to-left.
         s.runbook_verify = s.runbook_copy = true;
         s.dry_run = false;
       },
       {"copy /A | /B to-right apply", kVerifyB}},
      {"verify falls back to B's receipt for both",
       [](AppState& s) {
         s.runbook_verify = s.runbook_copy = true;
         // Index 2 reads as "both" and index 1 as "to-left", as describe shows.
         s.runbook_copy_direction = 2;
         s.dry_run = false;
       },
       {"copy /A | /B both apply", kVerifyB}},
      {"verify falls back to A's receipt for to-left",
       [](AppState& s) {
         s.runbook_verify = s.runbook_copy = true;
         s.runbook_copy_direction = 1;
         s.dry_run = false;
       },
       {"copy /A | /B to-left apply", kVerifyA}},
      {"fallback with B blank gives no verify step, never a relative path",
       [](AppState& s) {
         s.runbook_verify = s.runbook_copy = true;
         // With the fallback side blank, the verify step is dropped instead of pointing at a
         // relative .tarvo path. The copy is dropped too, because it needs both folders.
         s.compare_right = " ";
         s.dry_run = false;
       },
       {}},
      {"fallback with A blank gives no verify step for to-left",
       [](AppState& s) {
         s.runbook_verify = s.runbook_copy = true;
         s.runbook_copy_direction = 1;
         s.compare_left = "";
         s.dry_run = false;
       },
       {}},
      {"fallback to B still added when only A is blank",
       [](AppState& s) {
         s.runbook_verify = s.runbook_copy = true;
         // The copy needs A and is dropped, but the to-right fallback needs only B, so the verify
         // step stands alone.
         s.compare_left = "";
         s.dry_run = false;
       },
       {kVerifyB}},
      {"drive d:",
       [](AppState& s) {
         s.runbook_retire = true;
         // The drive letter is taken from the text and upper-cased: "d:" gives D and "7x" gives X.
         // "12" and "é" hold no such letter, so they give no step.
         s.runbook_retire_drive = "d:";
       },
       {"retire D"}},
      {"drive 7x",
       [](AppState& s) {
         s.runbook_retire = true;
         s.runbook_retire_drive = "7x";
       },
       {"retire X"}},
      {"drive 12",
       [](AppState& s) {
         s.runbook_retire = true;
         s.runbook_retire_drive = "12";
       },
       {}},
      {"drive é",
       [](AppState& s) {
         s.runbook_retire = true;
         s.runbook_retire_drive = "é";
       },
       {}},
      {"drive text without the step", [](AppState& s) { s.runbook_retire_drive = "E"; }, {}},
      {"everything, ticked in any order, runs in the fixed order",
       [](AppState& s) {
         // The choices are ticked here in reverse, yet the steps still come out as scan, compare,
         // copy, verify, retire.
         s.runbook_retire = s.runbook_verify = s.runbook_copy = s.runbook_compare = s.runbook_scan = true;
         s.runbook_retire_drive = "e:";
         s.runbook_receipt = "/r.json";
         s.roots = {"/r"};
       },
       {"scan /r", "compare /A | /B", "copy /A | /B to-right plan", "verify /r.json", "retire E"}},
  };
  // Every built runbook has the same name and stops on failure, even when it has no steps.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state = choices();
    c.set(state);
    const Runbook runbook = build_guide_runbook(state);
    EXPECT_EQ(runbook.name, "What now runbook");
    EXPECT_TRUE(runbook.stop_on_failure);
    EXPECT_EQ(describe(runbook), c.steps);
  }
}

// Each frame hands finished job results to the state before drawing. This lets a runbook's end
// clear runbook_progress within the harness's frames.
struct CardFrames {
  AppState state;
  ui::Harness h;
  bool close_requested = false;
  CardFrames() {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) {
      ui::begin_main_window();
      take_job_results(state, ctx);
      // The first argument enables the card's controls only while no runbook is in progress.
      draw_guide_runbook_section(!state.runbook_progress, state, ctx, close_requested);
      ui::end_main_window();
      (void)in;
    });
  }
};

TEST(RunbookCardTest, DrawsItsControlsAndGreysThemWhileARunbookRuns) {
  CardFrames f;
  f.h.frame();
  const char* controls[] = {
      "Scan the chosen folders", "Compare A and B", "Copy missing", "runbook-copy-direction",
      "Verify a receipt",        "runbook-receipt", "Retire check", "runbook-drive",
      "Run selected steps"};
  for (const char* c : controls) {
    const ui::Item* item = f.h.find(c);
    ASSERT_NE(item, nullptr) << c;
    EXPECT_TRUE(item->enabled) << c;
    EXPECT_TRUE(item->hover.empty()) << c;
  }
  // By default scan and compare are ticked, copy is not, and the direction shows to-right.
  EXPECT_TRUE(f.h.find("Scan the chosen folders")->selected);
  EXPECT_TRUE(f.h.find("Compare A and B")->selected);
  EXPECT_FALSE(f.h.find("Copy missing")->selected);
  EXPECT_EQ(f.h.find("runbook-copy-direction")->text, "to-right");

  // Any non-null runbook_progress counts as running; a bare ScanProgress is enough to grey every
  // control.
  f.state.runbook_progress = std::make_shared<ScanProgress>();
  f.h.frame();
  for (const char* c : controls) EXPECT_FALSE(f.h.find(c)->enabled) << c;
  // A click on the disabled button returns false, and the guide is not asked to close.
  EXPECT_FALSE(f.h.click("Run selected steps"));
  EXPECT_FALSE(f.close_requested);
}

TEST(RunbookCardTest, RowsEditTheirFields) {
  CardFrames f;
  f.h.frame();
  ASSERT_TRUE(f.h.click("Copy missing"));
  EXPECT_TRUE(f.state.runbook_copy);
  f.h.click("runbook-copy-direction");  // opening is no change
  ASSERT_NE(f.h.find("to-left"), nullptr);
  ASSERT_TRUE(f.h.click("both"));
  EXPECT_EQ(f.state.runbook_copy_direction, 2);
  f.h.frame();
  EXPECT_EQ(f.h.find("runbook-copy-direction")->text, "both");

  f.h.click("runbook-drive");  // focusing is no change
  // The typed text reaches runbook_retire_drive only once the next frame has run.
  f.h.type_text("e:");
  f.h.frame();
  EXPECT_EQ(f.state.runbook_retire_drive, "e:");
}

TEST(RunbookCardTest, NothingToRunIsRefusedAndClosesTheGuide) {
  ShellEnv env;
  CardFrames f;
  // Scan stays ticked but has no roots, so the builder makes no steps and the click is refused.
  f.state.runbook_compare = false;  // scan stays ticked, but there are no folders
  auto previous = std::make_shared<const RunbookReport>();
  f.state.runbook_report = previous;
  f.h.frame();
  ASSERT_TRUE(f.h.click("Run selected steps"));
  EXPECT_EQ(f.state.status_text, "runbook: select at least one step with the folders it needs");
  EXPECT_TRUE(f.state.status_failed);
  EXPECT_TRUE(f.close_requested);
  EXPECT_FALSE(f.state.runbook_progress);
  // The refusal sets a failed status and still closes the guide, but leaves the earlier report
  // pointer untouched.
  EXPECT_EQ(f.state.runbook_report, previous);
}

TEST(RunbookCardTest, RunStartsTheJobWithTheBuiltRunbook) {
  ShellEnv env;
  std::atomic<bool> release{false};
  Runbook seen;
  std::mutex seen_lock;
  // The engine records the runbook it was given under seen_lock, because it runs on the job's
  // thread. It then blocks until release, so the test can inspect the state while the runbook is
  // still running.
  RunbookEngineOverride engine([&](const Runbook& runbook, ScanProgress&) {
    {
      std::lock_guard g(seen_lock);
      seen = runbook;
    }
    testing::wait_until([&] { return release.load(); });
    return RunbookReport{
        .name = runbook.name, .steps = {}, .elapsed_ms = 5, .all_ok = true, .stopped_at = {}};
  });
  CardFrames f;
  // Only compare is left ticked with both folders set, so the built runbook is a single compare
  // step.
  f.state.runbook_scan = false;
  f.state.compare_left = "/A";
  f.state.compare_right = "/B";
  f.state.runbook_report = std::make_shared<const RunbookReport>();
  f.state.runbook_report_open = true;
  f.h.frame();
  ASSERT_TRUE(f.h.click("Run selected steps"));
  EXPECT_TRUE(f.close_requested);
  EXPECT_TRUE(f.state.runbook_progress);
  EXPECT_FALSE(f.state.runbook_report);  // the previous report is forgotten and its window closed
  EXPECT_FALSE(f.state.runbook_report_open);
  EXPECT_EQ(f.state.activity_log.back(), "runbook started: selected steps run in order");
  EXPECT_TRUE(env.logged("runbook: started from GUI"));
  f.h.frame();
  // runbook_progress is now set, so on the next frame the card greys the button.
  EXPECT_FALSE(f.h.find("Run selected steps")->enabled);

  release = true;
  // Once released, the engine returns its report. take_job_results clears the progress within the
  // pumped frames, and the report window is opened.
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.runbook_progress; }));
  std::lock_guard g(seen_lock);
  EXPECT_EQ(seen.name, "What now runbook");
  EXPECT_EQ(describe(seen), (std::vector<std::string>{"compare /A | /B"}));
  EXPECT_TRUE(f.state.runbook_report_open);
}

}  // namespace
}  // namespace tarvo
