/*
 * Tests the "What now?" guide: its one-line state summary, what each stage card shows in each
 * situation, the modal's frame and ways to close, and what its buttons do. GuideHarness wraps a
 * ui::Harness whose update draws an empty main window and then the guide over one AppState. Each
 * test sets that state, runs a frame, then finds drawn items by text or clicks them. A click on a
 * card button stores the new stage at once, but the card only changes in the next frame, while a
 * stage-row click already shows the new card in the frame that reported it. Buttons that start
 * scans, library checks or drive refreshes use engine overrides, and the tests wait on counters
 * because those jobs run on other threads.
 */
#include "gui/review/guide.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../support/fs_fixture.hpp"
#include "../../support/temp_env.hpp"
#include "../shell/shell_env.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/guide_window.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/library_jobs.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "gui/ui/harness.hpp"
#include "platform/dialogs.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

// The guide window alone over an empty main window, as the frame update shows it.
struct GuideHarness {
  // The update lambda captures this, so a GuideHarness must stay where it was built; copying or
  // moving it would leave the lambda pointing at the old object.
  explicit GuideHarness(GuideStage stage = GuideStage::Folders) {
    // The guide is only drawn while what_now_open is true; tests check whether their clicks leave
    // it true or clear it.
    state.what_now_open = true;
    state.guide_stage = stage;
    // Each frame draws a bare main window first, so the guide has the same main window under it as
    // in the app.
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& input) {
      ui::begin_main_window();
      ui::end_main_window();
      show_what_now_window(state, ctx, input);
    });
  }
  // Both lookups go through the harness's recorded items, so they report what the latest frame
  // drew; shown is just a presence check.
  const ui::Item* find(std::string_view text) const { return h.find(text); }
  bool shown(std::string_view text) const { return h.find(text) != nullptr; }

  // state is declared before h, so it is built before and destroyed after the harness whose update
  // uses it.
  AppState state;
  ui::Harness h;
};

// Stats and findings are set separately, so the guide's counts can be told apart: result_with(5,
// 1, 0, 1234) gives a summary of "1234 finding(s) ready", which comes from the findings size and
// not from exact_groups.
std::shared_ptr<const ScanResult> result_with(uint64_t files, uint64_t exact_groups, uint64_t near_pairs,
                                              size_t findings) {
  auto r = std::make_shared<ScanResult>();
  r->stats.total_files = files;
  r->stats.exact_groups = exact_groups;
  r->stats.near_pairs = near_pairs;
  r->findings.resize(findings);
  return r;
}

// The phase number picks the phase name the guide prints: 3 is "hashing", 2 is "screening", and 9,
// above the last named phase, prints "chunking". A total of 0 hides the "done / total files in
// this phase" line.
ScanProgressPtr progress_at(uint8_t phase, uint64_t opened, uint64_t bytes_read, uint64_t done,
                            uint64_t total) {
  auto p = std::make_shared<ScanProgress>();
  p->phase = phase;
  p->opened = opened;
  p->bytes_read = bytes_read;
  p->done = done;
  p->total = total;
  return p;
}

TEST(GuideSummaryTest, FoldersWorkAndSwitches) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    const char* want;
  };
  // The summary joins four parts with " · ": folders chosen, the current work, the near-duplicates
  // switch and the dry-run switch. A default AppState has near-duplicates off and dry run on.
  const Case cases[] = {
      {"start-up", [](AppState&) {}, "no folders chosen · no scan yet · near-duplicates off · dry run on"},
      {"hashing",
       [](AppState& s) {
         s.roots = {"/a", "/b"};
         s.result = result_with(5, 1, 0, 3);  // a running scan wins over a held result
         s.scan_progress = progress_at(3, 0, 0, 0, 0);
       },
       "2 folder(s) chosen · scanning · hashing · near-duplicates off · dry run on"},
      {"phase above chunking", [](AppState& s) { s.scan_progress = progress_at(9, 0, 0, 0, 0); },
       "no folders chosen · scanning · chunking · near-duplicates off · dry run on"},
      {"result, switches flipped",
       [](AppState& s) {
         s.roots = {"/a"};
         s.result = result_with(5, 1, 0, 1234);
         s.near_enabled = true;
         s.dry_run = false;
       },
       "1 folder(s) chosen · 1234 finding(s) ready · near-duplicates on · dry run off"},
  };
  // Each case starts from a fresh default AppState, so one case's setup cannot leak into the next.
  for (const Case& c : cases) {
    AppState state;
    c.setup(state);
    EXPECT_EQ(guide_summary(state), c.want) << c.name;
  }
}

// What each card shows in the four situations a user meets it in: nothing chosen, folders chosen, a scan
// running, a result held.
TEST(GuideCardsTest, ContentFollowsTheState) {
  // Four shared situations: nothing, two roots, a scan with no total, a scan with a total, and a
  // held result.
  auto none = [](AppState&) {};
  auto roots = [](AppState& s) { s.roots = {"/data/photos", "/data/docs"}; };
  auto scanning = [](AppState& s) {
    s.roots = {"/data/photos"};
    // Total 0, so the per-phase count line must stay hidden, as the "scan, scanning without a
    // total" case checks.
    s.scan_progress = progress_at(3, 12, 512, 0, 0);
  };
  auto counting = [](AppState& s) {
    s.roots = {"/data/photos"};
    // Bytes read are 3 * 1024 * 1024 / 2 = 1,572,864, printed as "1.5 MiB"; done 3 of total 40
    // prints "3 / 40 files in this phase".
    s.scan_progress = progress_at(2, 7, 3 * 1024 * 1024 / 2, 3, 40);
  };
  auto result = [](AppState& s) {
    s.roots = {"/data/photos"};
    s.result = result_with(1234, 2, 0, 3);
  };
  // shown and hidden only test presence; enabled and disabled first require the item to be drawn,
  // then check its enabled flag.
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    GuideStage stage;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
  };
  // These texts are reused as both shown and hidden expectations, so one spelling serves every
  // case.
  const std::string scan_note_dry =
      "The first pass is safe: it only reads. Dry run is on, so nothing is changed.";
  const std::string near_hint =
      "Near-matches have not been checked. If the files are similar rather than identical, turn on "
      "near-duplicates to find what needs merging.";
  const std::string two_folder_hint =
      "Add two folders in the Folders stage, or paste the mounted paths directly in Compare.";
  const Case cases[] = {
      {"folders, none",
       none,
       GuideStage::Folders,
       {"Choose what to search", "No folders chosen yet."},
       {},
       {"Open duplicates", "Choose a folder…"},
       {"Scan these folders"}},
      {"folders, roots",
       roots,
       GuideStage::Folders,
       {"• /data/photos", "• /data/docs"},
       {"No folders chosen yet."},
       {"Scan these folders"},
       {}},
      {"folders, scanning", scanning, GuideStage::Folders, {}, {}, {}, {"Scan these folders"}},
      {"scan, none",
       none,
       GuideStage::Scan,
       {"Choose a folder first.", "Go to Folders"},
       {"Scan exact duplicates (faster)", "Scan with near-duplicates"},
       {},
       {}},
      {"scan, roots",
       roots,
       GuideStage::Scan,
       {"Scanning 2 folder(s). Near-duplicates is off.", scan_note_dry},
       {"Review last result", "Choose a folder first."},
       {"Scan exact duplicates (faster)", "Scan with near-duplicates"},
       {}},
      {"scan, roots, near on, dry run off",
       [](AppState& s) {
         // Near on and dry run off together change both the scan line and the safety note.
         s.roots = {"/data/photos"};
         s.near_enabled = true;
         s.dry_run = false;
       },
       GuideStage::Scan,
       {"Scanning 1 folder(s). Near-duplicates is ON — every eligible file is read.",
        "The first pass is safe: it only reads."},
       {scan_note_dry},
       {},
       {}},
      {"scan, scanning without a total",
       scanning,
       GuideStage::Scan,
       {"Scanning now: hashing · 12 opened · 512 B read", "See live counts", "guide-cancel-scan"},
       {"0 / 0 files in this phase", "Scan exact duplicates (faster)"},
       {},
       {}},
      {"scan, scanning with a total",
       counting,
       GuideStage::Scan,
       {"Scanning now: screening · 7 opened · 1.5 MiB read", "3 / 40 files in this phase"},
       {},
       {},
       {}},
      {"scan, result", result, GuideStage::Scan, {"Review last result"}, {}, {}, {}},
      {"review, none",
       none,
       GuideStage::Review,
       {"There is no result to review yet.", "Go to Scan"},
       {"Open findings", "Check for near-duplicates"},
       {},
       {}},
      {"review, result",
       result,
       GuideStage::Review,
       {"1,234 files · 2 exact group(s) · 0 near-duplicate pair(s)", near_hint, "Open findings",
        "Compare two folders", "Scan another folder", "Check for near-duplicates"},
       {"There is no result to review yet."},
       {},
       {}},
      {"review, result, near on",
       [&](AppState& s) {
         // Composes the shared result setup, then flips the switch, so only the near hint and its
         // button should disappear.
         result(s);
         s.near_enabled = true;
       },
       GuideStage::Review,
       {"Open findings"},
       {near_hint, "Check for near-duplicates"},
       {},
       {}},
      // A restored result the near phase ran on, with the switch off: nothing asks to check again.
      {"review, restored result with near pairs",
       [](AppState& s) {
         // near_pairs 3 marks a result the near phase already ran on; cached with the switch off
         // must still not ask to check again.
         s.roots = {"/data/photos"};
         s.result = result_with(1234, 2, 3, 5);
         s.cached = true;
       },
       GuideStage::Review,
       {"1,234 files · 2 exact group(s) · 3 near-duplicate pair(s)", "Open findings"},
       {near_hint, "Check for near-duplicates"},
       {},
       {}},
      {"compare, none",
       none,
       GuideStage::Compare,
       {"Compare two folders", two_folder_hint},
       {"Use the first two chosen folders"},
       {"Open Compare"},
       {}},
      {"compare, roots",
       roots,
       GuideStage::Compare,
       {"Use the first two chosen folders"},
       {two_folder_hint},
       {},
       {}},
      {"library, none",
       none,
       GuideStage::Library,
       {"Add at least one folder first."},
       {},
       {"Open Library"},
       {"Check now"}},
      {"library, roots",
       roots,
       GuideStage::Library,
       {},
       {"Add at least one folder first."},
       {"Check now"},
       {}},
      {"library, running",
       [&](AppState& s) {
         // A non-null library_progress counts as a running check, which disables "Check now".
         roots(s);
         s.library_progress = std::make_shared<ScanProgress>();
       },
       GuideStage::Library,
       {},
       {},
       {},
       {"Check now"}},
      {"drives", none, GuideStage::Drives, {"Drives"}, {}, {"Open Drives", "Refresh volume list"}, {}},
      {"runbook, dry run on",
       none,
       GuideStage::Runbook,
       {"Runbook — several safe steps, one result", "dry run is ON: Copy plans only, nothing is written."},
       {"Open last runbook report", "runbook running — the result will appear as one report."},
       {},
       {}},
      {"runbook, running with an old report, dry run off",
       [](AppState& s) {
         // A running runbook with an older report held shows both the running line and the button
         // for the last report.
         s.dry_run = false;
         s.runbook_progress = std::make_shared<ScanProgress>();
         s.runbook_report = std::make_shared<const RunbookReport>();
       },
       GuideStage::Runbook,
       {"runbook running — the result will appear as one report.", "Open last runbook report",
        "dry run is OFF: Copy will write and leave a receipt."},
       {"dry run is ON: Copy plans only, nothing is written."},
       {},
       {}},
      {"privacy, no report",
       none,
       GuideStage::Privacy,
       {"Privacy — anonymous usage", "Keep anonymous usage metrics on this machine"},
       {"No usage events recorded on this machine."},
       {},
       {}},
      {"privacy, empty report",
       [](AppState& s) { s.usage_summary = telemetry::UsageSummary{}; },
       GuideStage::Privacy,
       {"No usage events recorded on this machine."},
       {},
       {},
       {}},
      {"privacy, ten lines",
       [](AppState& s) {
         telemetry::UsageSummary summary;
         summary.events = 10;
         for (int i = 1; i <= 10; ++i) summary.report_lines.push_back("line " + std::to_string(i));
         s.usage_summary = summary;
       },
       GuideStage::Privacy,
       {"line 1", "line 8"},
       {"line 9", "line 10", "No usage events recorded on this machine."},
       {},
       {}},
  };
  // Each case builds its harness at the card's stage, applies setup before the first frame, and
  // asserts on that one frame.
  for (const Case& c : cases) {
    GuideHarness g(c.stage);
    c.setup(g.state);
    g.h.frame();
    for (const std::string& text : c.shown) EXPECT_TRUE(g.shown(text)) << c.name << ": " << text;
    for (const std::string& text : c.hidden) EXPECT_FALSE(g.shown(text)) << c.name << ": " << text;
    for (const std::string& text : c.enabled) {
      const ui::Item* item = g.find(text);
      ASSERT_NE(item, nullptr) << c.name << ": " << text;
      EXPECT_TRUE(item->enabled) << c.name << ": " << text;
    }
    for (const std::string& text : c.disabled) {
      const ui::Item* item = g.find(text);
      ASSERT_NE(item, nullptr) << c.name << ": " << text;
      EXPECT_FALSE(item->enabled) << c.name << ": " << text;
      // A disabled button must carry no hover text at all.
      EXPECT_EQ(item->hover, "") << c.name << ": a disabled row button explains nothing: " << text;
    }
    // Every card sits between the same header and footer.
    EXPECT_TRUE(g.shown("WHAT NOW?")) << c.name;
    // Header and footer are checked for every case, as is the guide staying open after a plain
    // draw.
    EXPECT_TRUE(g.shown("F1 opens this anywhere. You can switch stages without losing a scan.")) << c.name;
    EXPECT_TRUE(g.state.what_now_open) << c.name;
  }
}

TEST(GuideWindowTest, FramedAndFixedWidth) {
  GuideHarness g;
  g.h.frames(2);  // a window sized to its content takes its size in its first frame
  const ui::Item* modal = g.find("tarvo-what-now");
  ASSERT_NE(modal, nullptr);
  EXPECT_EQ(modal->kind, ui::ItemKind::Modal);
  EXPECT_EQ(modal->value, 170);  // backdrop alpha
  // The modal's width is kGuideBodyWidth plus 32, within a pixel, and is the same for every card.
  EXPECT_NEAR(modal->rect.width(), kGuideBodyWidth + 32, 1.0f);
  // Centred over the 1320 × 860 window.
  EXPECT_NEAR(modal->rect.x0 + modal->rect.width() / 2, 660, 1.0f);
  // 430 is half of the window's 860 height, so the modal is centred vertically as well.
  EXPECT_NEAR(modal->rect.y0 + modal->rect.height() / 2, 430, 1.0f);
  // With the default Folders stage, the Folders row is the selected one and carries the jump hover
  // text.
  const ui::Item* selected = g.find("guide-stage-Folders");
  ASSERT_NE(selected, nullptr);
  EXPECT_TRUE(selected->selected);
  EXPECT_EQ(selected->hover, "jump straight to this stage");
}

TEST(GuideWindowTest, StageRowClickShowsTheNewCardInTheSameFrame) {
  const std::pair<const char*, const char*> cases[] = {
      {"guide-stage-Drives", "Refresh volume list"},
      {"guide-stage-Privacy", "Keep anonymous usage metrics on this machine"},
      {"guide-stage-Review", "There is no result to review yet."},
  };
  // Each case clicks a stage row from the Folders card and expects the target card's text in that
  // same frame.
  for (const auto& [button, card_text] : cases) {
    GuideHarness g;
    g.h.frame();
    ASSERT_TRUE(g.h.click(button)) << button;
    // The frame that reported the click already drew the new card, and the stage was stored after it.
    EXPECT_TRUE(g.shown(card_text)) << button;
    // The Folders card's heading must be gone in that frame, so the old card is not drawn
    // alongside the new one.
    EXPECT_FALSE(g.shown("Choose what to search")) << button;
    EXPECT_TRUE(g.state.what_now_open) << button;
    // The row's selected look follows the stored stage, so it shows only from the next frame.
    g.h.frame();
    EXPECT_TRUE(g.find(button)->selected) << button;
  }
}

// Buttons that move the guide to another card: the stage is stored after the window, and the card follows
// from the next frame; the guide stays open.
TEST(GuideWindowTest, CardButtonsMoveTheGuide) {
  struct Case {
    const char* name;
    GuideStage from;
    std::function<void(AppState&)> setup;
    const char* button;
    GuideStage to;
    const char* then_shown;
  };
  const Case cases[] = {
      {"Go to Folders", GuideStage::Scan, [](AppState&) {}, "Go to Folders", GuideStage::Folders,
       "No folders chosen yet."},
      {"Go to Scan", GuideStage::Review, [](AppState&) {}, "Go to Scan", GuideStage::Scan,
       "Choose a folder first."},
      {"Review last result", GuideStage::Scan,
       [](AppState& s) {
         s.roots = {"/data"};
         s.result = result_with(1, 0, 0, 0);
       },
       "Review last result", GuideStage::Review, "Open findings"},
      {"Scan another folder", GuideStage::Review,
       [](AppState& s) {
         s.roots = {"/data"};
         s.result = result_with(1, 0, 0, 0);
       },
       "Scan another folder", GuideStage::Folders, "• /data"},
  };
  // Each case clicks on the starting card, checks that the stage was stored and the guide is open,
  // then draws once more to see the new card.
  for (const Case& c : cases) {
    GuideHarness g(c.from);
    c.setup(g.state);
    g.h.frame();
    // The stored stage changes during the click, but the visible card changes only in the next
    // frame.
    ASSERT_TRUE(g.h.click(c.button)) << c.name;
    EXPECT_EQ(g.state.guide_stage, c.to) << c.name;
    EXPECT_TRUE(g.state.what_now_open) << c.name;
    g.h.frame();
    EXPECT_TRUE(g.shown(c.then_shown)) << c.name;
  }
}

TEST(GuideWindowTest, CloseButtonEscapeAndBackdropClose) {
  // way 0 is the close button, way 1 is Escape and way 2 is a click on the backdrop.
  for (int way = 0; way < 3; ++way) {
    GuideHarness g(GuideStage::Compare);
    g.h.frame();
    if (way == 0) {
      ASSERT_TRUE(g.h.click("guide-close"));
    } else if (way == 1) {
      g.h.press_key(ui::Key::Escape, /*ctrl=*/true);  // modifiers are not looked at
      // The Escape press needs a frame to be handled before what_now_open is checked.
      g.h.frame();
    } else {
      // (4, 4) lies in the window's corner, outside the centred modal, so the click lands on the
      // backdrop.
      g.h.click_at(4, 4);
    }
    EXPECT_FALSE(g.state.what_now_open) << way;
    // One more frame proves the closed guide is no longer drawn at all.
    g.h.frame();
    EXPECT_EQ(g.find("tarvo-what-now"), nullptr) << way;
  }
  // A click inside the window is not a click on its backdrop.
  GuideHarness g(GuideStage::Compare);
  // Two frames so the content-sized window has its final place before its text is clicked.
  g.h.frames(2);
  const ui::Item* text = g.find("Compare two folders");
  ASSERT_NE(text, nullptr);
  // A point 2 pixels inside the text's rectangle lies inside the modal, so the guide must stay
  // open.
  g.h.click_at(text->rect.x0 + 2, text->rect.y0 + 2);
  EXPECT_TRUE(g.state.what_now_open);
}

// ---- next-step rows and card buttons with effects ----

class GuideActionsTest : public ::testing::Test {
 protected:
  // Every action test gets a ShellEnv; tests use its dir(), data() and log_lines().
  ShellEnv env;
};

TEST_F(GuideActionsTest, ViewButtonsSetTheViewAndClose) {
  struct Case {
    GuideStage stage;
    const char* button;
    View view;
  };
  const Case cases[] = {
      {GuideStage::Folders, "Open duplicates", View::Duplicates},
      {GuideStage::Review, "Open findings", View::Duplicates},
      {GuideStage::Review, "Compare two folders", View::Compare},
      {GuideStage::Compare, "Open Compare", View::Compare},
      {GuideStage::Library, "Open Library", View::Library},
      {GuideStage::Drives, "Open Drives", View::Drives},
  };
  for (const Case& c : cases) {
    GuideHarness g(c.stage);
    // Each case starts from Litter, a view no button targets, so every switch is visible.
    g.state.view = View::Litter;
    // A held result makes the Review card draw "Open findings" and "Compare two folders".
    g.state.result = result_with(1, 0, 0, 0);
    g.h.frame();
    ASSERT_TRUE(g.h.click(c.button)) << c.button;
    EXPECT_EQ(g.state.view, c.view) << c.button;
    EXPECT_FALSE(g.state.what_now_open) << c.button;
    // These buttons close the guide but leave its stored stage unchanged.
    EXPECT_EQ(g.state.guide_stage, c.stage) << c.button;
  }
}

TEST_F(GuideActionsTest, ScanButtonsSetNearDuplicatesStartTheScanAndClose) {
  testing::TempDir folder;
  // The folder holds one file so the root exists and the launch is not refused.
  testing::write_file(folder.path() / "a.txt", "a");
  struct Case {
    GuideStage stage;
    const char* button;
    bool near_before;
    bool near_after;
  };
  // "Scan these folders" keeps the switch as it was, the exact scan turns it off, and both near
  // buttons turn it on.
  const Case cases[] = {
      {GuideStage::Folders, "Scan these folders", true, true},
      {GuideStage::Scan, "Scan exact duplicates (faster)", true, false},
      {GuideStage::Scan, "Scan with near-duplicates", false, true},
      {GuideStage::Review, "Check for near-duplicates", false, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> scans{0};
    // The fake scan engine counts its calls and returns an empty result; the second engine returns
    // an empty Status.
    ScanEnginesOverride engines(
        [&](const ScanOptions&, ScanProgress&) -> Result<ScanResult> {
          ++scans;
          return ScanResult{};
        },
        [](ScanResult&, const ScanOptions&, ScanProgress&) -> Status { return {}; });
    GuideHarness g(c.stage);
    g.state.roots = {folder.path()};
    g.state.near_enabled = c.near_before;
    // The Review card only offers "Check for near-duplicates" when a result is held.
    if (c.stage == GuideStage::Review) g.state.result = result_with(1, 0, 0, 0);
    g.h.frame();
    ASSERT_TRUE(g.h.click(c.button)) << c.button;
    EXPECT_EQ(g.state.near_enabled, c.near_after) << c.button;
    EXPECT_TRUE(g.state.scan_progress) << c.button;
    EXPECT_FALSE(g.state.what_now_open) << c.button;
    EXPECT_EQ(g.state.view, View::Duplicates) << c.button;  // a scan from the guide keeps the view
    // The engine runs on a job thread, so the test waits until it has been called exactly once.
    ASSERT_TRUE(testing::wait_until([&] { return scans.load() == 1; })) << c.button;
  }
}

TEST_F(GuideActionsTest, RefusedScanStillClosesAndKeepsItsSwitch) {
  GuideHarness g(GuideStage::Scan);
  // This root does not exist, so the launcher refuses the scan.
  g.state.roots = {env.dir() / "gone"};
  g.h.frame();
  ASSERT_TRUE(g.h.click("Scan with near-duplicates"));
  // The switch set by the button stays on even though the scan was refused.
  EXPECT_TRUE(g.state.near_enabled);
  EXPECT_FALSE(g.state.scan_progress);
  EXPECT_FALSE(g.state.what_now_open);
  // The status names the count of missing folders.
  EXPECT_EQ(g.state.status_text, "1 folder(s) do not exist - remove them and retry");
  EXPECT_TRUE(g.state.status_failed);
}

TEST_F(GuideActionsTest, CancelScanKeepsTheGuideOpenAndSaysSoEachTime) {
  GuideHarness g(GuideStage::Scan);
  g.state.roots = {"/data"};
  g.state.scan_progress = progress_at(3, 0, 0, 0, 0);
  g.state.view = View::Compare;
  g.h.frame();
  for (int click = 1; click <= 2; ++click) {
    // The flag is reset before each click so the second click is shown to set it again.
    g.state.scan_progress->cancel = false;
    ASSERT_TRUE(g.h.click("guide-cancel-scan"));
    EXPECT_TRUE(g.state.scan_progress->cancel);
    EXPECT_TRUE(g.state.what_now_open);
    EXPECT_FALSE(g.state.status_text);
    // Each click adds exactly one activity line, so two clicks leave two.
    EXPECT_EQ(g.state.activity_log.size(), static_cast<size_t>(click));
    EXPECT_EQ(g.state.activity_log.back(), "cancelling scan — stopping at the next file boundary");
    EXPECT_EQ(g.find("guide-cancel-scan")->text, "Cancel scan");  // never "Cancelling…"
  }
  // Each click also writes one line to the environment's log, hence the count of 2.
  const auto lines = env.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "scan: cancel requested from What now?"), 2);

  // "See live counts" closes the guide but keeps the Compare view set earlier.
  ASSERT_TRUE(g.h.click("See live counts"));
  EXPECT_FALSE(g.state.what_now_open);
  EXPECT_EQ(g.state.view, View::Compare);
}

TEST_F(GuideActionsTest, CheckNowSwitchesToLibraryAndStartsACheck) {
  testing::TempDir folder;
  std::atomic<int> passes{0};
  // accepted starts true, so reading false later proves the engine was called with accept false.
  std::atomic<bool> accepted{true};
  LibraryEngineOverride engine([&](const std::vector<fs::path>&, CanonicalPolicy, bool accept,
                                   ScanProgress&) -> Result<LibraryOutcome> {
    accepted = accept;
    ++passes;
    return LibraryOutcome{};
  });
  GuideHarness g(GuideStage::Library);
  g.state.roots = {folder.path()};
  g.h.frame();
  ASSERT_TRUE(g.h.click("Check now"));
  EXPECT_EQ(g.state.view, View::Library);
  EXPECT_TRUE(g.state.library_progress);
  EXPECT_FALSE(g.state.what_now_open);
  ASSERT_TRUE(testing::wait_until([&] { return passes.load() == 1; }));
  // A check started from the guide passes accept as false.
  EXPECT_FALSE(accepted.load());

  // Folders that are gone: the view still switches, the guide closes and the launcher's failure shows.
  GuideHarness gone(GuideStage::Library);
  gone.state.roots = {env.dir() / "gone"};
  gone.h.frame();
  ASSERT_TRUE(gone.h.click("Check now"));
  EXPECT_EQ(gone.state.view, View::Library);
  EXPECT_FALSE(gone.state.what_now_open);
  // The library launcher words its refusal with "root(s)", unlike the scan's "folder(s)".
  EXPECT_EQ(gone.state.status_text, "1 root(s) do not exist - remove them and retry");
}

TEST_F(GuideActionsTest, RefreshVolumeListKeepsTheGuideOpen) {
  platform::VolumeInfo fresh;
  fresh.letter = 'E';
  fresh.label = "fresh";
  // Only the volume-list override is given; it returns one volume labelled "fresh" on letter E.
  DriveEnginesOverride engines({}, {}, [&] { return std::vector<platform::VolumeInfo>{fresh}; });
  GuideHarness g(GuideStage::Drives);
  g.h.frame();
  ASSERT_TRUE(g.h.click("Refresh volume list"));
  EXPECT_TRUE(g.state.what_now_open);
  EXPECT_EQ(g.state.activity_log.back(), "volume list refreshed");
  // The list is read on a job thread and replaces the old one when the frame takes it in.
  ASSERT_TRUE(testing::pump_until(g.h, [&] {
    // take_drive_event moves the finished job's list into state; the pump repeats until that
    // happens.
    take_drive_event(g.state);
    return g.state.drive_list.size() == 1;
  }));
  EXPECT_EQ(g.state.drive_list[0].label, "fresh");
}

TEST_F(GuideActionsTest, UseTheFirstTwoChosenFoldersTakesOnlyTheFirstTwo) {
  GuideHarness g(GuideStage::Compare);
  g.state.roots = {"/data/one", "/data/two", "/data/three"};
  // The filter is set beforehand so the test can show that filling A and B leaves it untouched.
  g.state.compare_filter = "keep me";
  g.h.frame();
  const ui::Item* button = g.find("Use the first two chosen folders");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->hover, "fill A and B from the folders already listed");
  ASSERT_TRUE(g.h.click("Use the first two chosen folders"));
  // Only the first two roots fill the A and B sides; "/data/three" is ignored.
  EXPECT_EQ(g.state.compare_left, "/data/one");
  EXPECT_EQ(g.state.compare_right, "/data/two");
  EXPECT_EQ(g.state.view, View::Compare);
  EXPECT_EQ(g.state.compare_filter, "keep me");
  EXPECT_FALSE(g.state.what_now_open);
}

TEST_F(GuideActionsTest, ChooseAFolderAddsOnceAndMovesToScan) {
  testing::TempDir tmp;
  const fs::path listed = tmp.path() / "listed";
  const fs::path fresh = tmp.path() / "fresh";
  fs::create_directories(listed);
  fs::create_directories(fresh);
  struct Case {
    const char* name;
    std::optional<fs::path> answer;
    std::vector<fs::path> roots_after;
    GuideStage stage_after;
    size_t log_lines;
  };
  // An already listed answer is not added twice but still logs and moves to Scan; a cancelled
  // chooser adds nothing, logs nothing and stays on Folders.
  const Case cases[] = {
      {"already listed", listed, {listed}, GuideStage::Scan, 1},
      {"new", fresh, {listed, fresh}, GuideStage::Scan, 1},
      {"cancelled", std::nullopt, {listed}, GuideStage::Folders, 0},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> opened_at;
    // The scripted chooser records the folder it was opened at and returns this case's answer.
    platform::set_folder_chooser_for_test([&](std::string_view, const std::optional<fs::path>& start) {
      opened_at = start;
      return c.answer;
    });
    GuideHarness g(GuideStage::Folders);
    g.state.roots = {listed};
    // The chooser is expected to open at last_picked_folder.
    g.state.last_picked_folder = listed;
    g.h.frame();
    ASSERT_TRUE(g.h.click("Choose a folder…")) << c.name;
    // The chooser is cleared right after the click because its lambda holds references to this
    // iteration's locals.
    platform::set_folder_chooser_for_test(nullptr);
    EXPECT_EQ(opened_at, listed) << c.name;
    EXPECT_EQ(g.state.roots, c.roots_after) << c.name;
    EXPECT_EQ(g.state.guide_stage, c.stage_after) << c.name;
    EXPECT_TRUE(g.state.what_now_open) << c.name;
    ASSERT_EQ(g.state.activity_log.size(), c.log_lines) << c.name;
    if (c.answer) {
      EXPECT_EQ(g.state.activity_log.back(), "added " + c.answer->string()) << c.name;
      EXPECT_EQ(g.state.last_picked_folder, c.answer) << c.name;
    }
  }
}

TEST_F(GuideActionsTest, UsageSwitchFollowsTheSettingsFile) {
  // Saved: the switch turns on, the activity log says so and the file holds it.
  {
    GuideHarness g(GuideStage::Privacy);
    g.h.frame();
    ASSERT_TRUE(g.h.click("Keep anonymous usage metrics on this machine"));
    EXPECT_TRUE(g.state.usage_opt_in);
    EXPECT_EQ(g.state.activity_log.back(), "anonymous usage metrics enabled");
    // The setting is read back from the data folder, so the switch and the file must agree.
    EXPECT_TRUE(telemetry::read_usage_opt_in(env.data()));
    ASSERT_TRUE(g.h.click("Keep anonymous usage metrics on this machine"));
    EXPECT_FALSE(g.state.usage_opt_in);
    EXPECT_EQ(g.state.activity_log.back(), "anonymous usage metrics disabled");
    EXPECT_FALSE(telemetry::read_usage_opt_in(env.data()));
  }
  // Not saved: the data folder is a file. The switch stays off and the failure names the cause and the fix.
  testing::TempDir tmp;
  const fs::path blocker = tmp.path() / "not-a-folder";
  testing::write_file(blocker, "x");
  // The guard holds the changed TARVO_DATA_DIR for the rest of this test.
  testing::EnvGuard data_dir;
  // The data folder points at a plain file, so saving the setting has to fail.
  data_dir.set("TARVO_DATA_DIR", blocker.c_str());
  GuideHarness g(GuideStage::Privacy);
  g.h.frame();
  ASSERT_TRUE(g.h.click("Keep anonymous usage metrics on this machine"));
  EXPECT_FALSE(g.state.usage_opt_in);
  ASSERT_TRUE(g.state.status_text);
  EXPECT_TRUE(g.state.status_text->starts_with("could not change usage setting: could not create "))
      << *g.state.status_text;
  EXPECT_NE(g.state.status_text->find("Fix: "), std::string::npos);
  EXPECT_TRUE(g.state.status_failed);
  // A failed save adds no activity line, only the failure status.
  EXPECT_TRUE(g.state.activity_log.empty());
  g.h.frame();
  // In the next frame the switch is still drawn unselected.
  EXPECT_FALSE(g.find("Keep anonymous usage metrics on this machine")->selected);
}

}  // namespace
}  // namespace tarvo
