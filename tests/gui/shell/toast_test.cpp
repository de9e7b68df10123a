/*
 * Checks the status toast, the F1 guide toggle and the small draw helpers by running them in a
 * ui::Harness, which records each frame's drawn items with their text, colour, kind and size.
 * Every toast test installs a FakeClock through ClockOverride, so a message's age is set exactly
 * instead of waited for. The expiry tests set a status on an AppState, move the clock, draw a
 * frame, and read back both the painted items and the state that draw_status_toast changed. The
 * guide test runs the full update_app, so the key handling, the choice of stage and the log line
 * are all covered together.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../../support/temp_env.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/ui/harness.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// age is how far the clock moves between setting the status and drawing it; painted is whether the
// message should still appear at that age.
struct ToastCase {
  const char* name;
  std::chrono::milliseconds age;
  bool failed;
  bool painted;
};

// The cut-off lies between 5.9 s and 6.0 s: a message that old or older is no longer painted, and
// its text is removed from the state.
TEST(StatusToastTest, PaintedBelowSixSecondsThenClearedForGood) {
  const ToastCase cases[] = {
      {"fresh plain", 0ms, false, true},
      {"5.9 s failure", 5900ms, true, true},
      {"6.0 s", 6000ms, false, false},
      {"long gone", 60000ms, true, false},
  };
  for (const ToastCase& c : cases) {
    platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 1000s);
    platform::ClockOverride use(clock);
    AppState state;
    state.status_text = "volume list refreshed";
    // The message's age is measured on the fake monotonic clock, so it is read from that clock and
    // not from the wall clock.
    state.status_set_at = clock.mono_now();
    state.status_failed = c.failed;
    clock.advance(c.age);

    ui::Harness h;
    h.set_update([&](const ui::Context&, const ui::FrameInput&) { draw_status_toast(state); });
    h.frame();
    const ui::Item* toast = h.find("volume list refreshed");
    ASSERT_EQ(toast != nullptr, c.painted) << c.name;
    if (toast) {
      EXPECT_EQ(toast->color, c.failed ? ui::colors::red : ui::colors::green) << c.name;
    }
    // Drawing an expired message also clears status_text, so a later frame has nothing to bring
    // back.
    EXPECT_EQ(state.status_text.has_value(), c.painted) << c.name;
    EXPECT_EQ(state.status_failed, c.failed) << c.name;  // clearing keeps the flag

    // Moving the clock back by the same age shows that the message stays cleared: its return would
    // need the text, which is already gone.
    clock.advance(-c.age);  // even a clock turned back does not bring a cleared message back
    h.frame();
    EXPECT_EQ(h.find("volume list refreshed") != nullptr, c.painted) << c.name;
  }
}

// What the settling of stopped runs found is drawn under the status as lines of its own, a warning in the
// warning colour, and only with the status it came with: a later status does not carry it.
TEST(StatusToastTest, SettleLinesStandApartUnderTheirStatus) {
  // Each note carries a flag: a set flag (the first note) is drawn yellow, a clear one grey. The
  // status itself keeps the green of a non-failed status.
  platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 1000s);
  platform::ClockOverride use(clock);
  AppState state;
  state.status_text = "1 extra copy(ies) removed, 0 failed. One copy per group is kept; totals updated.";
  state.status_set_at = clock.mono_now();
  state.status_notes = {{"A stopped removal's folder /d is not there: put it back, then remove again.", true},
                        {"Before it: put back 1 copy(ies) that stopped removals had left.", false}};
  // The notes are tied to their status by matching status_notes_at to status_set_at; the new
  // status below gets a new set time and so no longer matches.
  state.status_notes_at = state.status_set_at;
  ui::Harness h;
  h.set_update([&](const ui::Context&, const ui::FrameInput&) { draw_status_toast(state); });
  h.frame();
  const ui::Item* status = h.find(*state.status_text);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->color, ui::colors::green);
  const ui::Item* waits = h.find(state.status_notes[0].text);
  ASSERT_NE(waits, nullptr);
  EXPECT_EQ(waits->color, ui::colors::yellow);
  const ui::Item* plain = h.find(state.status_notes[1].text);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->color, ui::colors::grey);

  clock.advance(1s);
  // The notes stay in the state, and only their drawing stops; that is why the checks below can
  // still read their texts.
  state.status_text = "volume list refreshed";
  state.status_set_at = clock.mono_now();
  h.frame();
  EXPECT_NE(h.find("volume list refreshed"), nullptr);
  EXPECT_EQ(h.find(state.status_notes[0].text), nullptr);
  EXPECT_EQ(h.find(state.status_notes[1].text), nullptr);
}

// An idle window draws nothing on its own, so a painted message asks for the frame that takes it away.
TEST(StatusToastTest, PaintedMessageAsksForTheFrameOfItsExpiry) {
  // Nothing moves the clock unless the test does, so the repaint request is the only thing that
  // brings the frame where the message expires.
  platform::FakeClock clock(platform::SystemTime{}, platform::MonoTime{} + 1000s);
  platform::ClockOverride use(clock);
  AppState state;
  ui::Harness h;
  h.set_update([&](const ui::Context&, const ui::FrameInput&) { draw_status_toast(state); });
  h.frame();
  EXPECT_EQ(h.repaint_requests(), 0);  // no message: nothing to wait for

  state.status_text = "scan complete";
  state.status_set_at = clock.mono_now();
  clock.advance(1500ms);
  h.frame();
  // Worked example: the message is 1.5 s old when drawn, so the request is for 6 s − 1.5 s = 4.5 s
  // later.
  EXPECT_EQ(h.repaint_requests(), 1);
  EXPECT_EQ(h.last_repaint_delay(), 4500ms);

  // After the requested 4.5 s the message is 6 s old, so this frame clears it, and the request
  // count stays at 1.
  clock.advance(4500ms);  // the frame that was asked for clears the message and asks for nothing more
  h.frame();
  EXPECT_EQ(h.find("scan complete"), nullptr);
  EXPECT_EQ(h.repaint_requests(), 1);
}

// The log label shows at most the last two lines of activity_log, the newest first and joined by a
// newline; an empty log still draws the label, with empty text.
TEST(StatusToastTest, ShowsTheTwoNewestLogLinesNewestFirst) {
  const std::pair<std::deque<std::string>, const char*> cases[] = {
      {{}, ""},
      {{"one"}, "one"},
      {{"one", "two", "three"}, "three\ntwo"},
  };
  for (const auto& [log, want] : cases) {
    AppState state;
    state.activity_log = log;
    ui::Harness h;
    h.set_update([&](const ui::Context&, const ui::FrameInput&) { draw_status_toast(state); });
    h.frame();
    const ui::FrameRecord& items = h.items();
    // With no status set, only the separator and the log label are drawn, in that order.
    ASSERT_EQ(items.size(), 2u);  // no status: the separator and the log label only
    EXPECT_EQ(items[0].kind, ui::ItemKind::Separator);
    EXPECT_EQ(items[1].kind, ui::ItemKind::Label);
    EXPECT_EQ(items[1].text, want);
    EXPECT_EQ(items[1].color, ui::colors::grey);
    EXPECT_FLOAT_EQ(items[1].size, 10.5f);
  }
}

TEST(GuideToggleTest, F1OpensOnTheStageOfTheWorkAndClosesAgain) {
  auto with = [](auto change) {
    AppState s;
    change(s);
    return s;
  };
  // The cases show which stage wins: a running compare outranks a running scan, library progress
  // outranks the Compare view, a scan in progress outranks a held result, and the Litter view
  // falls back to Folders.
  std::pair<AppState, GuideStage> cases[] = {
      {with([](AppState&) {}), GuideStage::Folders},
      {with([](AppState& s) { s.roots = {"/a"}; }), GuideStage::Scan},
      {with([](AppState& s) {
         s.roots = {"/a"};
         s.result = std::make_shared<const ScanResult>();
       }),
       GuideStage::Review},
      {with([](AppState& s) {
         s.result = std::make_shared<const ScanResult>();
         s.scan_progress = std::make_shared<ScanProgress>();
       }),
       GuideStage::Scan},
      {with([](AppState& s) {
         s.scan_progress = std::make_shared<ScanProgress>();
         s.compare_progress = std::make_shared<ScanProgress>();
       }),
       GuideStage::Compare},
      {with([](AppState& s) { s.view = View::Compare; }), GuideStage::Compare},
      {with([](AppState& s) {
         s.view = View::Compare;
         s.library_progress = std::make_shared<ScanProgress>();
       }),
       GuideStage::Library},
      {with([](AppState& s) { s.view = View::Drives; }), GuideStage::Drives},
      {with([](AppState& s) { s.view = View::Litter; }), GuideStage::Folders},
  };
  testing::TempDir tmp;
  telemetry::LogPathOverride log(tmp.path() / "tarvo.log");
  for (auto& [state, want] : cases) {
    // Truncating the log before each case makes its first line this case's "what-now: open" line.
    std::ofstream(tmp.path() / "tarvo.log", std::ios::trunc).flush();
    ui::Harness h;
    h.set_update([&](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
    h.press_key(ui::Key::F1);
    h.press_key(ui::Key::F1);  // two presses in one frame count once
    h.frame();
    EXPECT_TRUE(state.what_now_open);
    EXPECT_EQ(state.guide_stage, want) << guide_stage_name(want);
    std::ifstream logged(tmp.path() / "tarvo.log");
    std::string line;
    std::getline(logged, line);
    EXPECT_TRUE(line.ends_with(std::string(" what-now: open stage=") + guide_stage_name(want))) << line;
    // Setting an unrelated stage before closing shows that closing does not recompute or reset
    // guide_stage.
    state.guide_stage = GuideStage::Privacy;
    h.press_key(ui::Key::F1, /*ctrl=*/true);  // modifiers do not matter
    h.frame();
    EXPECT_FALSE(state.what_now_open);
    EXPECT_EQ(state.guide_stage, GuideStage::Privacy);  // closing leaves the card alone
  }
}

TEST(DrawHelpersTest, ChipsHeadingsAndCaptions) {
  ui::Harness h;
  h.set_update([&](const ui::Context&, const ui::FrameInput&) {
    // A count is drawn with thousands separators, so 1234 appears as "1,234 new".
    draw_status_chip(1234, "new", ui::colors::green);
    draw_status_chip(0, "lost", ui::colors::red);
    draw_section_heading("NEEDS A DECISION", 12);
    draw_caption("kept copy", "/very/long/path");
  });
  h.frame();
  const ui::Item* chip = h.find("1,234 new");
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->color, ui::colors::green);
  // A zero count is drawn grey whatever colour is passed, as the red given for "lost" shows.
  const ui::Item* zero = h.find("0 lost");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->color, ui::colors::grey);
  EXPECT_EQ(h.find_all_containing("\xC2\xB7").size(), 2u);
  ASSERT_NE(h.find("12"), nullptr);
  const ui::Item* value = h.find("/very/long/path");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->hover, "/very/long/path");
}

TEST(DrawHelpersTest, ChunkStripColoursAndMinimumWidth) {
  std::optional<std::vector<uint64_t>> many(std::vector<uint64_t>(10000));
  for (size_t i = 0; i < many->size(); ++i) (*many)[i] = i;
  const std::vector<uint64_t> other = {0, 2, 9999};
  // The 16 extra points are taken up by the window padding, leaving about 600 points for the
  // strip.
  ui::Harness h(600 + 16, 400);  // the main window's padding leaves about 600 points of strip
  h.set_update([&](const ui::Context&, const ui::FrameInput&) {
    // With no chunk list at all, nothing is drawn, so every rect below comes from the second call.
    draw_chunk_strip(std::nullopt, other);  // no chunks: nothing at all
    draw_chunk_strip(many, other);
  });
  h.frame();
  std::vector<const ui::Item*> rects;
  for (const ui::Item& it : h.items())
    if (it.kind == ui::ItemKind::Rect) rects.push_back(&it);
  // The strip draws one background rect, then one stripe for each of the 10000 chunks, so rects[i
  // + 1] is chunk i.
  ASSERT_EQ(rects.size(), 1u + 10000u);  // the background, then one stripe per chunk
  EXPECT_EQ(rects[0]->color, ui::colors::dark_fill);
  EXPECT_FLOAT_EQ(rects[0]->rect.height(), 16.0f);
  // 10000 chunks in about 600 points would leave each under 0.8 wide, yet every stripe is kept at
  // 0.8, so the stripes are not shrunk to fit.
  EXPECT_LT(rects[0]->rect.width() / 10000.0f, 0.8f);
  EXPECT_NEAR(rects[1]->rect.width(), 0.8f, 1e-4f);
  // Chunks whose value appears in other (0, 2 and 9999) are green and the rest orange: rects[1] is
  // chunk 0, rects[2] chunk 1, rects[3] chunk 2 and rects[10000] chunk 9999.
  EXPECT_EQ(rects[1]->color, ui::colors::green);
  EXPECT_EQ(rects[2]->color, ui::colors::orange);
  EXPECT_EQ(rects[3]->color, ui::colors::green);
  EXPECT_EQ(rects[10000]->color, ui::colors::green);

  h.set_update([&](const ui::Context&, const ui::FrameInput&) {
    draw_chunk_strip(std::optional<std::vector<uint64_t>>(std::vector<uint64_t>{5, 6}), {});
  });
  h.frame();
  int amber = 0;
  for (const ui::Item& it : h.items())
    if (it.kind == ui::ItemKind::Rect && it.color == ui::colors::orange) ++amber;
  // With an empty other set, no chunk is shared, so both chunks 5 and 6 are drawn orange.
  EXPECT_EQ(amber, 2);  // an empty other set makes every chunk unique
}

}  // namespace
}  // namespace tarvo
