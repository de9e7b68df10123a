/*
 * Checks the review screen's banners through ScreenHarness: which of the dry-run, cached,
 * near-phase and exact-ready banners each AppState shows, and what their buttons change in that
 * state. Texts are matched whole, so any change of wording must be copied into the constants here.
 * The near-phase banner's progress count and its one-time cancel are checked on a ScanProgress
 * shared with the drawing lambda.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/review/banners.hpp"
#include "gui/review/review.hpp"
#include "review_harness.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

// Matched exactly by t.find; a banner whose wording differs counts as absent.
constexpr const char* kDryRun = "DRY RUN IS ON — no duplicate is removed and no merge is written.";
constexpr const char* kCached =
    "CACHED RESULT — loaded from the last checkpoint. Files may have changed; actions are disabled until a "
    "fresh "
    "scan.";
constexpr const char* kNear = "NEAR-MATCH PHASE — exact results are kept; only candidates are being read.";
constexpr const char* kExact =
    "EXACT RESULTS READY — sizes and hashes are done. Near-duplicates that need merging have not been "
    "checked.";

// A minimal result with one root and a file count. Tests that need near pairs copy it and set
// stats.near_pairs.
std::shared_ptr<const ScanResult> some_result() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/a"};
  r->stats.total_files = 4;
  return r;
}

// The dry-run banner needs both a result and dry_run on. Without a result, "No scan yet" stands
// where the funnel would be.
TEST(ReviewBannersTest, DryRunBannerAboveTheStageOnlyWithAResult) {
  struct Case {
    bool result;
    bool dry_run;
    bool shown;
  };
  // Result and dry run on is the only case that shows the banner.
  const Case cases[] = {{false, true, false}, {true, true, true}, {true, false, false}};
  for (const Case& c : cases) {
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_duplicates_workspace(s, ctx); });
    if (c.result) t.state->result = some_result();
    t.state->dry_run = c.dry_run;
    t.h.frame();
    const ui::Item* banner = t.find(kDryRun);
    ASSERT_EQ(banner != nullptr, c.shown) << c.result << c.dry_run;
    EXPECT_EQ(t.find("No scan yet") != nullptr, !c.result);
    EXPECT_EQ(t.find("FUNNEL") != nullptr, c.result);
    if (!banner) continue;
    EXPECT_EQ(banner->color, ui::colors::yellow);
    EXPECT_TRUE(banner->strong);
    const ui::Item* note = t.find("Actions ask for confirmation before changing anything.");
    ASSERT_NE(note, nullptr);
    EXPECT_FLOAT_EQ(note->size, 10.5f);
    // Turning dry run off is reported as a status that did not fail, and the next frame drops the
    // banner.
    EXPECT_TRUE(t.h.click("Turn it off now"));
    EXPECT_FALSE(t.state->dry_run);
    EXPECT_EQ(t.state->status_text, "dry run is off; the next action applies");
    EXPECT_FALSE(t.state->status_failed);
    t.h.frame();
    EXPECT_EQ(t.find(kDryRun), nullptr);
  }
}

// Which header banners show for each mix of cached, near-enabled and near-running state.
TEST(ReviewBannersTest, HeaderBannersFollowCachedAndNearState) {
  struct Case {
    const char* name;
    bool cached;
    bool near_enabled;
    bool near_running;
    std::vector<const char*> shown;
    bool near_findings = false;  // the result holds near pairs (a checkpoint of a scan with the phase)
  };
  // The exact-ready banner needs near off, no phase running, and no near pairs already in the
  // result. That is why the restored result with 3 pairs shows only the cached banner.
  const Case cases[] = {
      {"fresh exact result", false, false, false, {kExact}},
      {"near on, phase over", false, true, false, {}},
      {"cached, near off", true, false, false, {kCached, kExact}},
      {"phase running", false, true, true, {kNear}},
      {"cached while phase runs", true, false, true, {kCached, kNear}},
      {"restored result the phase ran on, switch off", true, false, false, {kCached}, true},
  };
  for (const Case& c : cases) {
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_header_banners(s, ctx); });
    // A copy, so near_pairs can be set on an object that is not const.
    auto result = std::make_shared<ScanResult>(*some_result());
    result->stats.near_pairs = c.near_findings ? 3 : 0;
    t.state->result = result;
    t.state->cached = c.cached;
    t.state->near_enabled = c.near_enabled;
    // Setting near_progress is what makes the phase count as running: in "cached while phase runs"
    // near_enabled is false, yet the near banner shows.
    if (c.near_running) t.state->near_progress = std::make_shared<ScanProgress>();
    t.h.frame();
    std::vector<const char*> shown;
    // Looked up in a fixed order, so c.shown must list texts in that order.
    for (const char* text : {kCached, kNear, kExact})
      if (t.find(text)) shown.push_back(text);
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(t.count(ItemKind::Spinner), c.near_running ? 1u : 0u) << c.name;
  }
}

// While total is unknown the banner shows no count at all, checked by the absence of any item
// containing "/". Once total is set, the count appears as done/total in grey.
TEST(ReviewBannersTest, NearPhaseCountAndCancel) {
  auto p = std::make_shared<ScanProgress>();
  ScreenHarness t([p](AppState&, const ui::Context&) { show_near_phase_banner(*p); });
  t.h.frame();
  EXPECT_TRUE(t.h.find_all_containing("/").empty());  // total unknown: no count
  p->done = 120;
  p->total = 4500;
  t.h.frame();
  const ui::Item* count = t.find("120/4500");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->color, ui::colors::grey);
  EXPECT_TRUE(t.h.click("Cancel phase"));
  EXPECT_TRUE(p->cancel.load());
  t.h.frame();
  // Asked once: the button says so and cannot be clicked again.
  EXPECT_EQ(t.find(ItemKind::Button, "Cancel phase"), nullptr);
  // After one click the button is replaced by a disabled Cancelling button. The cancel flag stays
  // set and the count is left as it was.
  const ui::Item* cancelling = t.find(ItemKind::Button, "Cancelling\xE2\x80\xA6");
  ASSERT_NE(cancelling, nullptr);
  EXPECT_FALSE(cancelling->enabled);
  EXPECT_TRUE(p->cancel.load());
  EXPECT_EQ(p->done.load(), 120u);
}

// Banner buttons call the same launchers as the rest of the screen. On a cached result the near
// launcher refuses with a failed status, yet near_enabled is still set, and the next frame shows
// neither the exact nor the near banner.
TEST(ReviewBannersTest, BannerButtonsGoThroughTheLaunchers) {
  {  // A cached result: the near launcher refuses, yet near-duplicates stays on and no near banner remains.
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { draw_header_banners(s, ctx); });
    t.state->result = some_result();
    t.state->cached = true;
    t.h.frame();
    const ui::Item* find = t.find(ItemKind::Button, "Find merge candidates (slower)");
    ASSERT_NE(find, nullptr);
    EXPECT_NE(find->hover.find("does not walk the folders again"), std::string::npos);
    EXPECT_TRUE(t.h.click("Find merge candidates (slower)"));
    EXPECT_TRUE(t.state->near_enabled);
    EXPECT_EQ(t.state->status_text, "this is a cached result. Rescan before reading files or merging.");
    EXPECT_TRUE(t.state->status_failed);
    t.h.frame();
    EXPECT_EQ(t.find(kExact), nullptr);
    EXPECT_EQ(t.find(kNear), nullptr);

    // state has no roots, so the scan launcher refuses with "add a folder first".
    EXPECT_TRUE(t.h.click("Rescan now"));  // no folders: the scan launcher refuses
    EXPECT_EQ(t.state->status_text, "add a folder first");
  }
  {  // Without a result the button starts a scan, which then queues the near phase.
    ScreenHarness t([](AppState& s, const ui::Context& ctx) { show_exact_ready_banner(s, ctx); });
    t.h.frame();
    // Without a result, the button turns near on and then tries a scan, which is refused for lack
    // of folders.
    EXPECT_TRUE(t.h.click("Find merge candidates (slower)"));
    EXPECT_TRUE(t.state->near_enabled);
    EXPECT_EQ(t.state->status_text, "add a folder first");
  }
}

// A scan running over a cached result: the top bar shows the listed count, a Cancel button and a
// disabled Scanning button, while the old result stays on screen below.
TEST(DuplicatesWorkspaceTest, ScanRunningOverACachedResult) {
  ScreenHarness t([](AppState& s, const ui::Context& ctx) {
    ui::begin_row();
    draw_top_bar(s, ctx);
    ui::end_row();
    draw_duplicates_workspace(s, ctx);
  });
  t.state->result = some_result();
  t.state->cached = true;
  t.state->roots = {"/a"};
  auto p = std::make_shared<ScanProgress>();
  p->listed = 77;
  t.state->scan_progress = p;
  t.h.frame();
  EXPECT_NE(t.find("77 files listed"), nullptr);
  EXPECT_NE(t.find(ItemKind::Button, "Cancel scan"), nullptr);
  EXPECT_FALSE(t.find(ItemKind::Button, "Scanning...")->enabled);
  // dry_run is never set in this test, so the banner shows with the state's starting value.
  EXPECT_NE(t.find(kDryRun), nullptr);
  EXPECT_NE(t.find("FUNNEL"), nullptr);
  EXPECT_EQ(t.find("Reading files"), nullptr);  // a result is shown, so no intro
}

}  // namespace
}  // namespace tarvo
