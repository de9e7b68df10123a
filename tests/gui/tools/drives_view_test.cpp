// The Drives view: which rows offer "Eject" and why not, the fill bars, the holder-probe status, and the
// two drive jobs started from a row, with their outcomes taken in by later frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../shell/shell_env.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/intake.hpp"
#include "gui/tools/drives_view.hpp"

namespace tarvo {
namespace {

using platform::VolumeInfo;
using platform::VolumeKind;
using testing::EnvGuard;
using testing::ShellEnv;

// Sets root to a "/media/<letter>" path and leaves the label empty unless one is given; a total of
// 0 is what the cases below treat as a slot with no media.
VolumeInfo volume(char letter, VolumeKind kind, uint64_t total, uint64_t free, std::string label = "") {
  VolumeInfo v;
  v.letter = letter;
  v.root = std::string("/media/") + letter;
  v.kind = kind;
  v.total = total;
  v.free = free;
  v.label = std::move(label);
  return v;
}

// With 'C' passed as the system letter, the cases show the order of the checks. The system drive
// is refused even when it is removable and empty, so that check comes before the media check. A
// fixed drive with total 0 reads "nothing to eject", so the media check comes before the kind.
// Only removable and optical volumes with media are enabled.
TEST(DrivesViewModelTest, EjectStatesInOrder) {
  const char* fixed_hover =
      "Windows reports this as a fixed disk (most USB SSDs are). Eject it from the command line with "
      "--force, "
      "after closing anything you care about.";
  struct Case {
    const char* name;
    VolumeInfo v;
    bool enabled;
    std::string hover;
  };
  const Case cases[] = {
      {"system drive, even removable and empty", volume('C', VolumeKind::Removable, 0, 0), false,
       "the drive Windows runs from is never ejected"},
      {"no media, whatever the kind", volume('F', VolumeKind::Fixed, 0, 0), false, "nothing to eject"},
      {"fixed", volume('G', VolumeKind::Fixed, 100, 50), false, fixed_hover},
      {"network", volume('N', VolumeKind::Network, 100, 50), false, "a network volume has nothing to eject"},
      {"other", volume('X', VolumeKind::Other, 100, 50), false, "this volume type cannot be ejected"},
      {"removable", volume('E', VolumeKind::Removable, 100, 50), true,
       "lock, dismount, eject — then verify the letter disappears"},
      {"optical", volume('R', VolumeKind::Optical, 100, 50), true,
       "lock, dismount, eject — then verify the letter disappears"},
  };
  for (const Case& c : cases) {
    EjectButtonState s = eject_button_state(c.v, 'C');
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.hover, c.hover) << c.name;
  }
}

// used_share is (total - free) / total, and used_width scales it to the 120-wide track. For
// example, 1000 total with 50 free gives 0.95 and 114 px in red. 100 free gives exactly 0.9 and
// 108 px, still blue, so red needs a share above 0.9. A sliver of 0.36 px (997 free) is expected
// as 0 wide, and free above total gives a share of 0 rather than a negative one.
TEST(DrivesViewModelTest, UsageBarWidthAndColour) {
  struct Case {
    uint64_t total, free;
    float share, width;
    ui::Color color;
  };
  const Case cases[] = {
      {1000, 50, 0.95f, 114.0f, ui::colors::red},  {1000, 500, 0.5f, 60.0f, ui::colors::blue},
      {1000, 100, 0.9f, 108.0f, ui::colors::blue}, {1000, 997, 0.003f, 0.0f, ui::colors::blue},
      {1000, 2000, 0.0f, 0.0f, ui::colors::blue},  {1000, 0, 1.0f, 120.0f, ui::colors::red},
  };
  for (const Case& c : cases) {
    UsageBar bar = usage_bar(volume('E', VolumeKind::Removable, c.total, c.free));
    EXPECT_NEAR(bar.used_share, c.share, 1e-4) << c.free;
    EXPECT_NEAR(bar.used_width, c.width, 1e-3) << c.free;
    EXPECT_EQ(bar.color, c.color) << c.free;
  }
}

// Clears SystemDrive, TARVO_DIR and TALVERIN_TARVO so the system letter and the holder-probe
// lookup do not depend on the machine running the test. The harness is the 1040 × 640 minimum
// window. C is 95% full (a red bar), E is half full with a label over fourteen characters, and F
// has no media and a blank label.
struct DrivesFrames {
  ShellEnv env;
  EnvGuard vars;
  AppState state;
  ui::Harness h{1040, 640};
  DrivesFrames() {
    vars.set("SystemDrive", nullptr);
    vars.set("TARVO_DIR", nullptr);
    vars.set("TALVERIN_TARVO", nullptr);
    state.view = View::Drives;
    state.drive_list = {volume('C', VolumeKind::Fixed, 1000, 50, "system"),
                        volume('E', VolumeKind::Removable, 1000, 500, "a label longer than fourteen"),
                        volume('F', VolumeKind::Removable, 0, 0, "  ")};
    // Each harness frame runs the whole app update on this state, so clicks and job outcomes flow
    // through the same path as in the window.
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
  // Keeps draw order, which the bar checks rely on: track first, then the used part.
  std::vector<const ui::Item*> rects() const {
    std::vector<const ui::Item*> out;
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::Rect) out.push_back(&item);
    return out;
  }
  bool has_scroll(std::string_view id) const {
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::ScrollArea && item.id == id) return true;
    return false;
  }
};

TEST(DrivesViewTest, RowsLettersBarsAndEjectButtons) {
  DrivesFrames f;
  f.h.frame();
  EXPECT_EQ(f.h.find("C:")->color, ui::colors::grey);
  EXPECT_EQ(f.h.find("E:")->color, ui::colors::blue);
  // Labels are padded to fourteen characters ("system" plus eight spaces). A longer label is shown
  // whole, and a blank one becomes "(no label)" padded the same way.
  EXPECT_TRUE(f.h.find("system        "));
  EXPECT_TRUE(f.h.find("a label longer than fourteen"));
  EXPECT_TRUE(f.h.find("(no label)    "));
  EXPECT_TRUE(f.h.find("500 B free of 1000 B"));
  EXPECT_TRUE(f.h.find("no media in this slot"));

  const ui::Item* c = f.h.find("eject-C");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->hover, "the drive Windows runs from is never ejected");
  EXPECT_FALSE(f.h.find("eject-F")->enabled);
  EXPECT_EQ(f.h.find("eject-F")->hover, "nothing to eject");
  EXPECT_TRUE(f.h.find("eject-E")->enabled);
  for (const char* id : {"holders-C", "holders-E", "holders-F"}) {
    ASSERT_TRUE(f.h.find(id)) << id;
    EXPECT_TRUE(f.h.find(id)->enabled) << id;
    EXPECT_EQ(f.h.find(id)->hover, "ask Tarvo: Restart Manager names the process against a file");
  }

  // Two bars (C and E; F has no media): the dark track, then the used part over it.
  auto r = f.rects();
  // C track, C used, E track, E used; F draws no bar because it has no media.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]->color, ui::colors::dark_fill);
  EXPECT_NEAR(r[0]->rect.width(), 120.0f, 1e-3);
  EXPECT_NEAR(r[0]->rect.height(), 7.0f, 1e-3);
  EXPECT_EQ(r[1]->color, ui::colors::red);
  EXPECT_NEAR(r[1]->rect.width(), 114.0f, 1e-3);
  EXPECT_EQ(r[3]->color, ui::colors::blue);
  EXPECT_NEAR(r[3]->rect.width(), 60.0f, 1e-3);

  EXPECT_TRUE(f.has_scroll("volumes"));
  // The holders scroll area exists only while a holder report is held; the hint paragraph stands
  // in its place.
  EXPECT_FALSE(f.has_scroll("holders"));
  EXPECT_TRUE(
      f.h.find("Pick a drive and press \"What's holding it?\" before ejecting. If a process has a file open, "
               "that is the "
               "thing to close — not the drive to force."));
}

// The probe is looked up on every frame. Pointing TARVO_DIR at a folder holding Tarvo.ps1 (even an
// empty one) turns the next frame's status from orange "not found" to grey "found", with the
// folder in the hover.
TEST(DrivesViewTest, HolderProbeStatusWithAndWithoutAScript) {
  DrivesFrames f;
  f.h.frame();
  const ui::Item* missing = f.h.find("holder probe: Tarvo not found (set TARVO_DIR) — eject still works");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->color, ui::colors::orange);
  EXPECT_EQ(missing->size, 10.0f);

  const fs::path folder = f.env.dir() / "probe";
  testing::write_file(folder / "Tarvo.ps1", "");
  f.vars.set("TARVO_DIR", folder.c_str());
  f.h.frame();
  const ui::Item* found = f.h.find("holder probe: Tarvo found");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->color, ui::colors::grey);
  EXPECT_EQ(found->hover, "Tarvo at " + folder.string());
}

// With no volumes, the toolbar, the headings and the empty scroll area still draw, and no row
// offers Eject.
TEST(DrivesViewTest, EmptyListStillShowsToolbarHeadingAndHint) {
  DrivesFrames f;
  f.state.drive_list.clear();
  f.h.frame();
  EXPECT_TRUE(f.h.find("VOLUMES"));
  EXPECT_TRUE(f.h.find("Refresh"));
  EXPECT_TRUE(f.has_scroll("volumes"));
  EXPECT_TRUE(f.h.find("WHAT IS HOLDING IT"));
  EXPECT_TRUE(f.h.find("read-only · names the process and the file it holds"));
  EXPECT_FALSE(f.h.find("Eject"));
}

// The eject engine blocks until release is set, so the job is still running on the next frame and
// the activity shows as a Progress bar. The listing engine returns only C, so once the outcome
// lands and the list refreshes, E leaves the list.
TEST(DrivesViewTest, EjectRunsItsJobAndTheDriveLeavesTheList) {
  DrivesFrames f;
  std::atomic<bool> release{false};
  std::atomic<int> forced{-1};
  DriveEnginesOverride engines(
      {},
      [&](char letter, bool force) -> std::expected<EjectReport, std::string> {
        forced = force;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return EjectReport{{"lock volume: ok", "dismount volume: ok", "eject media: ok",
                            strprintf("drive letter %c: gone", letter)},
                           letter,
                           true};
      },
      [] { return std::vector<VolumeInfo>{volume('C', VolumeKind::Fixed, 1000, 50)}; });
  f.h.frame();
  ASSERT_TRUE(f.h.click("eject-E"));
  EXPECT_EQ(f.state.drive_activity, "ejecting E:");
  EXPECT_EQ(f.state.activity_log.back(), "ejecting E: …");
  // The status line stays empty until the job's outcome is taken in by a later frame.
  EXPECT_FALSE(f.state.status_text);
  f.h.frame();
  const ui::Item* bar = f.h.find("ejecting E:");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->kind, ui::ItemKind::Progress);

  release = true;
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return f.state.drive_list.size() == 1; }));
  // A plain click on the row's Eject passes force as false.
  EXPECT_EQ(forced, 0);
  EXPECT_FALSE(f.state.drive_activity);
  EXPECT_EQ(f.state.status_text, "E: ejected and verified: the drive letter is gone");
  EXPECT_FALSE(f.state.status_failed);
  f.h.frame();
  EXPECT_FALSE(f.h.find("eject-E"));
  EXPECT_FALSE(f.h.find("ejecting E:"));
}

// The probe's text replaces the hint in a monospaced, light-coloured scroll area. Refresh drops
// the report at once on the click, before the new list arrives.
TEST(DrivesViewTest, HolderReportReplacesTheHintUntilRefresh) {
  DrivesFrames f;
  DriveEnginesOverride engines(
      [](char letter) -> std::expected<std::string, std::string> {
        return strprintf("%c: explorer.exe (pid 812) holds %c:\\notes.txt", letter, letter);
      },
      {}, [] { return std::vector<VolumeInfo>{volume('C', VolumeKind::Fixed, 1000, 50)}; });
  f.h.frame();
  ASSERT_TRUE(f.h.click("holders-C"));
  EXPECT_EQ(f.state.drive_activity, "asking Tarvo about C:");
  EXPECT_EQ(f.state.activity_log.back(), "asking Tarvo what is holding C: …");
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.holder_report.empty(); }));
  f.h.frame();
  const ui::Item* report = f.h.find("C: explorer.exe (pid 812) holds C:\\notes.txt");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->mono);
  EXPECT_EQ(report->color, ui::colors::light);
  EXPECT_TRUE(f.has_scroll("holders"));

  ASSERT_TRUE(f.h.click("Refresh"));
  EXPECT_TRUE(f.state.holder_report.empty());
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return f.state.drive_list.size() == 1; }));
  EXPECT_FALSE(f.has_scroll("holders"));
}

// The message is a headline followed by each engine step on its own line, indented four spaces. A
// report with verified false counts as failed even though every step said ok. A refusal passes its
// error text through unchanged, with no steps.
TEST(DriveJobsTest, EjectMessages) {
  struct Case {
    const char* name;
    std::expected<EjectReport, std::string> outcome;
    std::string message;
    bool failed;
  };
  const std::vector<std::string> steps = {"lock volume: ok", "dismount volume: ok", "eject media: ok"};
  auto with = [&](const char* last) {
    auto s = steps;
    s.push_back(last);
    return s;
  };
  const Case cases[] = {
      {"verified", EjectReport{with("drive letter E: gone"), 'E', true},
       "E: ejected and verified: the drive letter is gone\n    lock volume: ok\n    dismount volume: ok\n    "
       "eject media: ok\n    drive letter E: gone",
       false},
      {"not verified", EjectReport{with("drive letter E: still present"), 'E', false},
       "E: NOT VERIFIED: Windows accepted the request but the drive letter is still present\n    lock "
       "volume: "
       "ok\n    dismount volume: ok\n    eject media: ok\n    drive letter E: still present",
       true},
      {"refused",
       std::unexpected(std::string("refusing to eject C: - that is the drive Windows runs from. Nothing was "
                                   "changed.")),
       "refusing to eject C: - that is the drive Windows runs from. Nothing was changed.", true},
  };
  for (const Case& c : cases) {
    // The 'E' here is the letter the job was started for; the refusal message names C only because
    // its error text does.
    DriveEject e = eject_event(c.outcome, 'E');
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.failed, c.failed) << c.name;
  }
}

// Starting the holder probe after the eject makes the probe the current drive job. The update only
// takes in drive events, so nothing else can set the status line.
TEST(DriveJobsTest, ALaterDriveJobDropsTheEarlierOutcome) {
  ShellEnv env;
  std::atomic<bool> release{false};
  std::atomic<bool> eject_done{false};
  DriveEnginesOverride engines(
      [](char) -> std::expected<std::string, std::string> { return std::string("nothing holds E:"); },
      [&](char letter, bool) -> std::expected<EjectReport, std::string> {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        eject_done = true;
        return EjectReport{{"drive letter E: gone"}, letter, true};
      });
  AppState state;
  ui::Harness h;
  h.set_update([&](const ui::Context&, const ui::FrameInput&) { take_drive_event(state); });
  start_eject(state, 'E', h.context());
  start_holder_probe(state, 'E', h.context());
  // drive_activity now names the probe, not the blocked eject.
  EXPECT_EQ(state.drive_activity, "asking Tarvo about E:");
  ASSERT_TRUE(testing::pump_until(h, [&] { return !state.drive_activity; }));
  EXPECT_EQ(state.holder_report, "nothing holds E:");
  release = true;
  // Waits on the engine itself, not on a frame, so the eject is known to have finished.
  ASSERT_TRUE(testing::wait_until([&] { return eject_done.load(); }));
  // The eject's job has ended, its outcome sent, before the frames that could take it in.
  ASSERT_TRUE(testing::wait_until([&] { return state.jobs.running() == 0; }));
  // Three frames give a stale outcome every chance to be applied; none may set a status or log an
  // ejection.
  h.frames(3);
  EXPECT_FALSE(state.status_text);  // the eject's outcome never arrives
  for (const std::string& line : state.activity_log) EXPECT_EQ(line.find("ejected"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
