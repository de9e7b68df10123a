/*
 * Covers the live scan strip and the empty or scanning workspace: rate formatting, the snapshot
 * that times a scan from its start, the progress row, the near-duplicates warning, cancelling, and
 * restoring the last checkpoint. read_scan_strip_snapshot turns AppState and ScanProgress into a
 * ScanStripSnapshot, and draw_scan_strip is called with that snapshot alone, so the drawing tests
 * build snapshots directly. Time comes from a fake clock installed through
 * platform::ClockOverride, and checkpoints go to a temporary data directory set through
 * TARVO_DATA_DIR, so no case depends on the real clock or on files saved earlier.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "../../support/temp_env.hpp"
#include "gui/review/review.hpp"
#include "gui/review/screens.hpp"
#include "platform/platform.hpp"
#include "review_harness.hpp"
#include "snapshot/snapshot.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using review_test::ScreenHarness;
using ui::ItemKind;

TEST(ScanStripTest, RateTextDropsFractionsAndRefusesNonsense) {
  // Below 1024 the rate shows whole bytes with the fraction dropped (1023.9 gives 1023 B/s); from
  // 1024 up it shows one decimal in the next binary unit, so 1.5 * 1024 * 1024 gives 1.5 MiB/s.
  // Negative and NaN rates both read as zero.
  const std::pair<double, const char*> cases[] = {
      {1023.9, "1023 B/s"},    {1024.0, "1.0 KiB/s"},      {1.5 * 1024 * 1024, "1.5 MiB/s"}, {-5.0, "0 B/s"},
      {std::nan(""), "0 B/s"}, {1e30, "16777216.0 TiB/s"},  // beyond the range reads as the largest count
  };
  for (auto [rate, want] : cases) EXPECT_EQ(format_rate(rate), want) << rate;
}

TEST(ScanStripTest, SnapshotTimesTheScanFromItsStart) {
  // started_ago is subtracted from the fake monotonic now; rate is the expected bytes per second.
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> started_ago;  // none: no start time
    uint64_t bytes_read;
    uint64_t elapsed_ms;
    double rate;
  };
  // 8000 bytes over 4000 ms give 8000 / 4 = 2000 B/s; at 400 ms the divisor is raised to one
  // second, so 3000 bytes give 3000; with no start, or a start ahead of now, elapsed is 0 and the
  // rate equals the byte count.
  const Case cases[] = {
      {"no start time", std::nullopt, 5000, 0, 5000},
      {"first second", 400ms, 3000, 400, 3000},  // divisor at least one second
      {"four seconds", 4000ms, 8000, 4000, 2000},
      {"clock behind the start", -3000ms, 100, 0, 100},
  };
  for (const Case& c : cases) {
    // Monotonic time starts at 100 s, so a start up to 100 s in the past still lies after the
    // clock's origin; the negative case puts the start 3 s ahead of now.
    platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 100s);
    platform::ClockOverride use(clock);
    AppState state;
    if (c.started_ago) state.scan_started_at = clock.mono_now() - *c.started_ago;
    ScanProgress p;
    p.bytes_read = c.bytes_read;
    const ScanStripSnapshot s = read_scan_strip_snapshot(state, p);
    EXPECT_EQ(s.elapsed_ms, c.elapsed_ms) << c.name;
    EXPECT_DOUBLE_EQ(s.rate, c.rate) << c.name;
  }
}

TEST(ScanStripTest, ProgressRowShowsTheLiveCounters) {
  struct Case {
    ScanStripSnapshot s;
    const char* phase;
    const char* count;
    const char* read;
    const char* elapsed;
  };
  // Phase numbers map to names (1 listing, 2 screening, 3 hashing, 7 chunking); with a total the
  // count reads done / total for the phase, without one it reads the listed count. Elapsed shows
  // ms below a second, seconds with one decimal below a minute (59999 rounds to 60.0 s), then
  // minutes and zero-padded seconds (3725000 ms is 62m 05s).
  const Case cases[] = {
      {{.phase = 3,
        .listed = 900,
        .opened = 12,
        .bytes_read = 1023,
        .done = 5,
        .total = 1200,
        .rate = 1023,
        .elapsed_ms = 999},
       "hashing",
       "5 / 1200 files in this phase",
       "1023 B read · 1023 B/s",
       "999 ms"},
      {{.phase = 7, .listed = 4321, .bytes_read = 1024, .done = 17, .rate = 2048, .elapsed_ms = 59999},
       "chunking",
       "4321 files listed",
       "1.0 KiB read · 2.0 KiB/s",
       "60.0 s"},
      {{.phase = 1, .elapsed_ms = 60000}, "listing", "0 files listed", "0 B read · 0 B/s", "1m 00s"},
      {{.phase = 2, .elapsed_ms = 3725000}, "screening", "0 files listed", "0 B read · 0 B/s", "62m 05s"},
  };
  for (const Case& c : cases) {
    ScanStripSnapshot s = c.s;
    ScreenHarness t([&](AppState&, const ui::Context&) { draw_scan_strip(s); });
    t.h.frame();
    const ui::Item* phase = t.find(c.phase);
    ASSERT_NE(phase, nullptr) << c.phase;
    EXPECT_EQ(phase->color, ui::colors::blue);
    EXPECT_TRUE(phase->strong);
    const ui::Item* count = t.find(c.count);
    ASSERT_NE(count, nullptr) << c.count;
    EXPECT_EQ(count->color, ui::colors::light);
    EXPECT_TRUE(count->mono);
    EXPECT_FLOAT_EQ(count->size, 11);
    // The opened count, the read and rate text and the elapsed time are each expected grey and
    // monospaced.
    for (const std::string& grey :
         {std::to_string(c.s.opened) + " opened", std::string(c.read), std::string(c.elapsed)}) {
      const ui::Item* item = t.find(grey);
      ASSERT_NE(item, nullptr) << grey;
      EXPECT_EQ(item->color, ui::colors::grey) << grey;
      EXPECT_TRUE(item->mono) << grey;
    }
    // One spinner marks the strip as busy in every case.
    EXPECT_EQ(t.count(ItemKind::Spinner), 1u);
    // Near-duplicates off and no stage text: the progress row alone.
    EXPECT_EQ(t.h.find_all_containing("near-duplicates is ON").size(), 0u);
  }
}

TEST(ScanStripTest, NearWarningAndStageTextFollowTheSnapshot) {
  // Turning near_enabled on adds the orange warning line, and a non-empty stage adds a grey line
  // with that text.
  ScanStripSnapshot s{.stage = "hashing 3 of 9 size groups", .near_enabled = true};
  ScreenHarness t([&](AppState&, const ui::Context&) { draw_scan_strip(s); });
  t.h.frame();
  const ui::Item* warning = t.find(
      "near-duplicates is ON: every eligible file is read. On a whole drive this can take hours — Cancel and "
      "scan "
      "a subfolder, or turn it off.");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->color, ui::colors::orange);
  EXPECT_FLOAT_EQ(warning->size, 10.5f);
  const ui::Item* stage = t.find("hashing 3 of 9 size groups");
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->color, ui::colors::grey);
}

TEST(ScanStripTest, CancelThenCancellingInTheWorkspace) {
  // Setting scan_progress makes the workspace draw a running scan with its Cancel button.
  ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_duplicates_workspace(s, ctx); });
  auto p = std::make_shared<ScanProgress>();
  t.state->scan_progress = p;
  t.state->roots = {"/a"};
  t.h.frame();
  const ui::Item* cancel = t.find(ItemKind::Button, "Cancel scan");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->hover, "stop hashing and discard this partial result");
  // The click only sets the cancel flag on the shared progress object and writes the status and
  // the log line; the button itself changes on a later frame.
  EXPECT_TRUE(t.h.click("Cancel scan"));
  EXPECT_TRUE(p->cancel.load());
  EXPECT_EQ(t.state->status_text, "cancelling scan…");
  EXPECT_FALSE(t.state->status_failed);
  EXPECT_EQ(t.state->activity_log.back(), "cancelling scan — stopping at the next file boundary");
  // The swap shows only after another frame, because the click was handled while the first frame
  // was drawn.
  t.h.frame();
  EXPECT_EQ(t.find(ItemKind::Button, "Cancel scan"), nullptr);
  const ui::Item* cancelling = t.find(ItemKind::Button, "Cancelling…");
  ASSERT_NE(cancelling, nullptr);
  EXPECT_FALSE(cancelling->enabled);
  EXPECT_EQ(cancelling->hover, "");
}

TEST(ScanIntroTest, NoScanYetOrReadingFiles) {
  ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_duplicates_workspace(s, ctx); });
  t.h.frame();
  const ui::Item* heading = t.find("No scan yet");
  ASSERT_NE(heading, nullptr);
  EXPECT_FLOAT_EQ(heading->size, 20);
  EXPECT_EQ(heading->color, ui::colors::grey);
  EXPECT_NE(t.find("Add a folder and press Scan. The first pass only reads directory metadata."), nullptr);
  const ui::Item* restore = t.find(ItemKind::Button, "Restore last checkpoint");
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->hover,
            "Loads the newest saved exact result. It is marked cached; rescan before removing or merging "
            "anything.");
  // Centred: the heading sits in the middle of the window.
  EXPECT_NEAR((heading->rect.x0 + heading->rect.x1) / 2, 660, 12);
  EXPECT_EQ(t.h.find_all_containing("DRY RUN IS ON").size(), 0u);  // no result, no dry-run banner

  // Once a scan runs, the intro switches to the reading text and the restore button is no longer
  // drawn.
  t.state->scan_progress = std::make_shared<ScanProgress>();
  t.h.frame();
  EXPECT_NE(t.find("Reading files"), nullptr);
  EXPECT_NE(
      t.find("The live counts are above; the findings pane fills when the scan finishes. Cancel is safe "
             "and changes nothing."),
      nullptr);
  EXPECT_EQ(t.find(ItemKind::Button, "Restore last checkpoint"), nullptr);
}

TEST(ScanIntroTest, RestoreLastCheckpointReplacesFoldersAndResult) {
  testing::TempDir data;
  // Points the checkpoint store at an empty temporary folder, so the first click finds nothing
  // saved.
  testing::EnvGuard env("TARVO_DATA_DIR", data.path().c_str());
  {
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_duplicates_workspace(s, ctx); });
    t.state->roots = {"/mine"};
    t.h.frame();
    EXPECT_TRUE(t.h.click("Restore last checkpoint"));  // nothing saved: nothing changes, and it says so
    EXPECT_EQ(t.state->roots, std::vector<fs::path>{"/mine"});
    EXPECT_EQ(t.state->result, nullptr);
    EXPECT_EQ(
        t.state->status_text,
        "no saved checkpoint to restore - one is saved after each finished scan; add a folder and press "
        "Scan");
    EXPECT_FALSE(t.state->status_failed);
  }
  struct Case {
    std::vector<Finding> findings;
    std::optional<uint64_t> selected;
  };
  // With findings, the first one's id (7) becomes the selection, replacing the stale 3; with no
  // findings the selection is cleared.
  const Case cases[] = {
      {{Finding{.id = 7, .kind = FindingKind::Similar, .keep = 0, .others = {1}},
        Finding{.id = 9, .kind = FindingKind::Similar, .keep = 1, .others = {0}}},
       7},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case saves its own checkpoint before drawing, and the restore button loads the newest
    // one saved.
    ScanResult saved;
    saved.roots = {"/restored/one", "/restored/two"};
    saved.files = {FileRec{.path = "/restored/one/a.txt", .size = 10},
                   FileRec{.path = "/restored/two/a.txt", .size = 12}};
    saved.findings = c.findings;
    ASSERT_TRUE(save_checkpoint(saved).has_value());
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_duplicates_workspace(s, ctx); });
    t.state->roots = {"/mine"};
    t.state->selected_finding = 3;
    t.h.frame();
    t.h.click("Restore last checkpoint");
    EXPECT_EQ(t.state->roots, saved.roots);
    ASSERT_NE(t.state->result, nullptr);
    EXPECT_EQ(t.state->result->findings.size(), c.findings.size());
    // A restored result is marked cached and carries its save time, whatever it held before.
    EXPECT_TRUE(t.state->cached);
    EXPECT_TRUE(t.state->checkpoint_saved_at.has_value());
    EXPECT_EQ(t.state->selected_finding, c.selected);
    EXPECT_EQ(t.state->status_text, "checkpoint restored; rescan before acting");
    EXPECT_FALSE(t.state->status_failed);
  }
}

}  // namespace
}  // namespace tarvo
