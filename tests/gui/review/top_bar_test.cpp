/*
 * Checks the top bar: the view tabs and each view's action button, the busy state of those
 * buttons, cancelling a library pass, the scan progress bar, the near-duplicates and dry-run
 * switches, the What now? guide and Feedback, and the litter and library controls. Every test
 * draws draw_top_bar inside one row through ScreenHarness, changes AppState directly between
 * frames and finds items by kind and text. A job counts as running when its progress pointer is
 * set (scan, compare, library) or litter_running is true, and the bar reads phase, done and total
 * from that ScanProgress. The guide test writes to a log file of its own so it can read back the
 * last line it produced.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../support/temp_env.hpp"
#include "gui/review/review.hpp"
#include "gui/review/screens.hpp"
#include "review_harness.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

// Each call builds a fresh harness with its own state, so nothing carries over between cases.
ScreenHarness top_bar() {
  return ScreenHarness([](AppState& s, const ui::Context& ctx) {
    ui::begin_row();
    draw_top_bar(s, ctx);
    ui::end_row();
  });
}

// The last line of the log file at `path`.
std::string last_log_line(const fs::path& path) {
  // Reads the whole file and keeps only the final line; a missing or empty file gives an empty
  // string.
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

TEST(TopBarTest, TabsFollowTheViewAndEachViewHasItsStrip) {
  struct Case {
    View view;
    const char* selected_tab;
    const char* action;  // the strip's action button, or null for none
  };
  // An out-of-range view (9) selects no tab and falls back to the Scan button; Drives has no
  // action button.
  const Case cases[] = {
      {View::Duplicates, "Duplicates", "Scan"}, {View::Compare, "Compare", "Compare"},
      {View::Library, "Library", "Check"},      {View::Litter, "Litter", "Inspect litter"},
      {View::Drives, "Drives", nullptr},        {static_cast<View>(9), nullptr, "Scan"},
  };
  for (const Case& c : cases) {
    ScreenHarness t = top_bar();
    t.state->view = c.view;
    t.h.frame();
    for (const char* tab : {"Duplicates", "Compare", "Library", "Litter", "Drives"}) {
      const ui::Item* item = t.find(ItemKind::Selectable, tab);
      ASSERT_NE(item, nullptr) << tab;
      // A null selected_tab means no tab may be selected.
      EXPECT_EQ(item->selected, c.selected_tab && std::string(tab) == c.selected_tab) << tab;
      EXPECT_FALSE(item->hover.empty()) << tab;
    }
    for (const char* action : {"Scan", "Compare", "Check", "Inspect litter"}) {
      const bool want = c.action && std::string(action) == c.action;
      EXPECT_EQ(t.find(ItemKind::Button, action) != nullptr, want) << int(c.view) << " " << action;
    }
    EXPECT_NE(t.find(ItemKind::Button, "What now?"), nullptr);
    EXPECT_NE(t.find(ItemKind::Button, "Feedback"), nullptr);
  }
  ScreenHarness t = top_bar();
  t.h.frame();
  EXPECT_TRUE(t.h.click("Library"));
  EXPECT_EQ(t.state->view, View::Library);
  t.h.click("Library");  // clicking the selected tab changes nothing
  EXPECT_EQ(t.state->view, View::Library);
}

TEST(TopBarTest, BusyButtonsAreDarkDisabledAndExplainThemselves) {
  struct Case {
    const char* name;
    View view;
    std::function<void(AppState&)> busy;
    const char* idle_text;
    const char* idle_hover;
    const char* busy_text;
    const char* busy_hover;
  };
  // Only Scan and Litter carry idle hover text; Compare and Library have none. Each busy setter
  // fills the field that view's button watches.
  const Case cases[] = {
      {"scan", View::Duplicates, [](AppState& s) { s.scan_progress = std::make_shared<ScanProgress>(); },
       "Scan",
       "Scan the folders above. The scan itself is read-only; removal and merge actions are in the "
       "Duplicates "
       "pane after it finishes.",
       "Scanning...", "a scan is already running"},
      {"compare", View::Compare, [](AppState& s) { s.compare_progress = std::make_shared<ScanProgress>(); },
       "Compare", "", "Comparing...", ""},
      {"library", View::Library, [](AppState& s) { s.library_progress = std::make_shared<ScanProgress>(); },
       "Check", "", "Checking...", ""},
      {"litter", View::Litter, [](AppState& s) { s.litter_running = true; }, "Inspect litter",
       "Metadata-only scan for abandoned downloads, partial copies, old installers, crash dumps and "
       "generated "
       "stores. It never reads contents and never deletes or moves.",
       "Inspecting...", ""},
  };
  for (const Case& c : cases) {
    ScreenHarness t = top_bar();
    t.state->view = c.view;
    t.h.frame();
    const ui::Item* idle = t.find(ItemKind::Button, c.idle_text);
    ASSERT_NE(idle, nullptr) << c.name;
    EXPECT_TRUE(idle->enabled) << c.name;
    EXPECT_EQ(idle->fill, ui::colors::blue) << c.name;
    EXPECT_EQ(idle->hover, c.idle_hover) << c.name;
    // An idle bar draws no progress item at all.
    EXPECT_EQ(t.find(ItemKind::Progress, ""), nullptr) << c.name;

    c.busy(*t.state);
    t.h.frame();
    EXPECT_EQ(t.find(ItemKind::Button, c.idle_text), nullptr) << c.name;
    const ui::Item* busy = t.find(ItemKind::Button, c.busy_text);
    ASSERT_NE(busy, nullptr) << c.name;
    EXPECT_FALSE(busy->enabled) << c.name;
    EXPECT_EQ(busy->fill, ui::colors::dark_fill) << c.name;
    EXPECT_EQ(busy->hover, c.busy_hover) << c.name;
    // A busy job shows exactly one busy mark, either a progress bar or a spinner.
    const size_t busy_marks = t.count(ItemKind::Progress) + t.count(ItemKind::Spinner);
    EXPECT_EQ(busy_marks, 1u) << c.name;
  }
  // The reason of the disabled Scan button is shown while the mouse is over it.
  ScreenHarness t = top_bar();
  t.state->scan_progress = std::make_shared<ScanProgress>();
  t.h.frame();
  // A disabled button reports no click, yet its hover reason still appears as a tooltip.
  EXPECT_FALSE(t.h.click("Scanning..."));
  const ui::Item* tip = t.find(ItemKind::Tooltip, "a scan is already running");
  EXPECT_NE(tip, nullptr);
}

TEST(TopBarTest, ARunningLibraryPassCanBeCancelledBesideItsProgress) {
  ScreenHarness t = top_bar();
  t.state->view = View::Library;
  t.h.frame();
  EXPECT_EQ(t.find(ItemKind::Button, "Cancel"), nullptr);  // nothing to cancel
  auto progress = std::make_shared<ScanProgress>();
  t.state->library_progress = progress;
  t.h.frame();
  ASSERT_TRUE(t.h.click("Cancel"));
  // The click only flags the shared progress object and logs the request; the next frame shows the
  // disabled Cancelling... button.
  EXPECT_TRUE(progress->cancelled());
  EXPECT_EQ(t.state->activity_log.back(), "cancelling the library pass...");
  t.h.frame();
  const ui::Item* asked = t.find(ItemKind::Button, "Cancelling...");
  ASSERT_NE(asked, nullptr);
  EXPECT_FALSE(asked->enabled);
}

TEST(TopBarTest, ScanProgressBarShowsPhaseAndCounts) {
  struct Case {
    uint8_t phase;
    uint64_t done, total;
    const char* text;
    float fraction;
    bool animated;
  };
  // The fraction is done / total clamped to 1 (25 of 100 gives 0.25, 150 of 100 gives 1.0); a zero
  // total gives an animated bar, marked by selected, with value 0 and the phase name alone.
  const Case cases[] = {
      {3, 25, 100, "hashing · 25/100", 0.25f, false},
      {1, 40, 0, "listing", 0.0f, true},  // no total yet: an indeterminate bar with the bare label
      {7, 0, 0, "chunking", 0.0f, true},  // above 4 reads as chunking
      {2, 150, 100, "screening · 150/100", 1.0f, false},
  };
  for (const Case& c : cases) {
    ScreenHarness t = top_bar();
    auto p = std::make_shared<ScanProgress>();
    p->phase = c.phase;
    p->done = c.done;
    p->total = c.total;
    t.state->scan_progress = p;
    t.h.frame();
    const ui::Item* bar = t.find(ItemKind::Progress, c.text);
    ASSERT_NE(bar, nullptr) << c.text;
    EXPECT_FLOAT_EQ(bar->value, c.fraction) << c.text;
    EXPECT_EQ(bar->selected, c.animated) << c.text;
    // The bar keeps a width of about 210 points whatever the counts.
    EXPECT_NEAR(bar->rect.width(), 210, 0.5) << c.text;
  }
}

TEST(TopBarTest, SwitchNotesFollowTheirSwitchesInTheSameFrame) {
  ScreenHarness t = top_bar();
  t.h.frame();
  // By default near-duplicates is off and dry run is on, so the near note is absent and the grey
  // dry-run note is shown; the threshold starts at 0.55.
  EXPECT_EQ(t.find("reads every file"), nullptr);
  ASSERT_NE(t.find("nothing will change"), nullptr);
  EXPECT_EQ(t.find("nothing will change")->color, ui::colors::grey);
  ASSERT_NE(t.find(ItemKind::Slider, "threshold"), nullptr);
  EXPECT_FLOAT_EQ(t.find(ItemKind::Slider, "threshold")->value, 0.55f);
  EXPECT_EQ(t.find(ItemKind::Checkbox, "dry run")->hover, "");

  EXPECT_TRUE(t.h.click("near-duplicates"));
  EXPECT_TRUE(t.state->near_enabled);
  // For the note to show in the click's own frame, it must be drawn after the checkbox that
  // changes the switch.
  const ui::Item* note = t.find("reads every file");  // drawn in the very frame of the click
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->color, ui::colors::orange);
  EXPECT_FLOAT_EQ(note->size, 10);

  // Turning dry run off removes its note at once but keeps the threshold slider.
  EXPECT_TRUE(t.h.click("dry run"));
  EXPECT_FALSE(t.state->dry_run);
  EXPECT_EQ(t.find("nothing will change"), nullptr);
  EXPECT_NE(t.find(ItemKind::Slider, "threshold"), nullptr);
}

TEST(TopBarTest, WhatNowOpensOnTheStageOfTheWorkAndFeedbackClosesIt) {
  // A log of this test's own: the one beside the test binary is appended to by every test process.
  testing::TempDir tmp;
  const telemetry::LogPathOverride log(tmp / "tarvo.log");
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    GuideStage stage;
  };
  // Held outside the cases so the lambda that captures it by reference stays valid for the whole
  // loop.
  auto result = std::make_shared<const ScanResult>();
  // The guide opens on the stage the state implies: a library job, or the Library view even while
  // a scan runs, gives Library; the Drives view gives Drives; a result with roots gives Review;
  // roots alone give Scan; nothing gives Folders.
  const Case cases[] = {
      {"nothing", [](AppState&) {}, GuideStage::Folders},
      {"roots", [](AppState& s) { s.roots = {"/a"}; }, GuideStage::Scan},
      {"result and roots",
       [&](AppState& s) {
         s.roots = {"/a"};
         s.result = result;
       },
       GuideStage::Review},
      {"library view while scanning",
       [](AppState& s) {
         s.view = View::Library;
         s.scan_progress = std::make_shared<ScanProgress>();
       },
       GuideStage::Library},
      {"library job", [](AppState& s) { s.library_progress = std::make_shared<ScanProgress>(); },
       GuideStage::Library},
      {"drives", [](AppState& s) { s.view = View::Drives; }, GuideStage::Drives},
  };
  for (const Case& c : cases) {
    ScreenHarness t = top_bar();
    c.setup(*t.state);
    t.h.frame();
    EXPECT_TRUE(t.h.click("What now?")) << c.name;
    EXPECT_TRUE(t.state->what_now_open) << c.name;
    EXPECT_EQ(t.state->guide_stage, c.stage) << c.name;
    // Each opening appends a log line naming the stage, read back from the test's own log file.
    EXPECT_NE(last_log_line(tmp / "tarvo.log")
                  .find(std::string("what-now: open stage=") + guide_stage_name(c.stage)),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(t.h.click("What now?")) << c.name;  // a second click keeps it open
    EXPECT_TRUE(t.state->what_now_open) << c.name;
    // Opening the guide writes to the log file only, not to the activity log.
    EXPECT_TRUE(t.state->activity_log.empty()) << c.name;
  }
  ScreenHarness t = top_bar();
  t.state->what_now_open = true;
  t.state->feedback_focused = true;  // left over from an earlier opening
  t.h.frame();
  // Opening Feedback closes the guide and clears the stale focus flag.
  EXPECT_TRUE(t.h.click("Feedback"));
  EXPECT_TRUE(t.state->feedback_open);
  EXPECT_FALSE(t.state->feedback_focused);
  EXPECT_FALSE(t.state->what_now_open);
}

TEST(TopBarTest, ScanButtonGoesThroughTheScanLauncher) {
  ScreenHarness t = top_bar();
  t.h.frame();
  // With no roots the launcher fails with a status and starts no job, as any scan start would.
  EXPECT_TRUE(t.h.click("Scan"));
  EXPECT_EQ(t.state->status_text, "add a folder first");
  EXPECT_TRUE(t.state->status_failed);
  EXPECT_EQ(t.state->scan_progress, nullptr);
}

TEST(TopBarTest, LitterStartRefusesWithoutFoldersOrWhileOneIsAwaited) {
  ScreenHarness t = top_bar();
  t.state->view = View::Litter;
  // A report already shown must survive a refused start.
  t.state->litter_report = LitterReport{};
  t.h.frame();
  EXPECT_TRUE(t.h.click("Inspect litter"));
  EXPECT_EQ(t.state->status_text, "add a folder first");
  EXPECT_TRUE(t.state->status_failed);
  EXPECT_FALSE(t.state->litter_running);
  EXPECT_FALSE(t.state->litter_channel.has_value());
  EXPECT_TRUE(t.state->litter_report.has_value());

  t.state->roots = {"/a"};
  auto [sender, receiver] = make_job_channel<JobResult<LitterReport>>();
  // Holding only the receiver marks a litter job as awaited even though litter_running is false;
  // the second start is refused with a neutral status, not a failed one.
  t.state->litter_channel.emplace(std::move(receiver));
  EXPECT_TRUE(t.h.click("Inspect litter"));
  EXPECT_EQ(t.state->status_text, "the litter report is already running");
  EXPECT_FALSE(t.state->status_failed);
  EXPECT_TRUE(t.state->litter_report.has_value());
}

TEST(TopBarTest, LitterAgeFieldAndLibraryPolicyChoice) {
  ScreenHarness t = top_bar();
  t.state->view = View::Litter;
  // An out-of-range age is clamped while drawn and written back to the state: 99999 becomes 3650.
  t.state->litter_age_days = 99999;
  t.h.frame();
  const ui::Item* days = t.find("litter-age");
  ASSERT_NE(days, nullptr);
  EXPECT_EQ(days->text, "3650 days old");  // kept within 7 to 3650
  EXPECT_EQ(t.state->litter_age_days, 3650u);
  EXPECT_EQ(days->hover, "Age threshold for installers and temporary files.");

  t.state->view = View::Library;
  t.h.frame();
  const ui::Item* combo = t.find("library-policy");
  ASSERT_NE(combo, nullptr);
  // The default policy reads as layout; choosing shortest stores index 2.
  EXPECT_EQ(combo->text, "canonical: layout");
  EXPECT_TRUE(t.find(ItemKind::Button, "Accept (record)")->enabled);
  t.h.click("library-policy");
  t.h.frame();
  EXPECT_TRUE(t.h.click("shortest"));
  EXPECT_EQ(t.state->library_policy, 2);
  t.h.frame();
  EXPECT_EQ(t.find("library-policy")->text, "canonical: shortest");

  auto p = std::make_shared<ScanProgress>();
  // Any running library pass disables Accept (record); phase 3 outside an accept gives the bar
  // label hashing · hashing.
  p->phase = 3;
  t.state->library_progress = p;
  t.h.frame();
  EXPECT_FALSE(t.find(ItemKind::Button, "Accept (record)")->enabled);
  EXPECT_NE(t.find(ItemKind::Progress, "hashing · hashing"), nullptr);

  // A running accept is named as the accept, through its listing and its hashing (the idle phase).
  t.state->library_accepting = true;
  for (const auto& [phase, bar] :
       {std::pair<uint8_t, const char*>{1, "accept · listing"}, {0, "accept · hashing"}}) {
    // Phase 0 is named hashing during an accept, as phase 3 is outside one.
    p->phase = phase;
    t.h.frame();
    EXPECT_NE(t.find(ItemKind::Button, "Accepting..."), nullptr) << bar;
    EXPECT_EQ(t.find(ItemKind::Button, "Checking..."), nullptr) << bar;
    EXPECT_NE(t.find(ItemKind::Progress, bar), nullptr) << bar;
  }
}

}  // namespace
}  // namespace tarvo
