// Buttons that take the place of another one, or red buttons that move, ignore clicks for 600 ms; the
// time is the harness's still clock, moved on by the test.
#include <gtest/gtest.h>

#include <string>

#include "gui/ui/harness.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo::ui {
namespace {

using namespace std::chrono_literals;

TEST(UiClickGuard, AButtonThatTookAnothersPlaceIgnoresClicksFor600Ms) {
  Harness h;
  bool running = true;
  int cancels = 0, scans = 0;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    if (running) {
      if (button("Cancel scan")) ++cancels;
    } else if (button("Scan with near-duplicates")) {
      ++scans;
    }
    end_main_window();
  });
  h.frames(2);
  running = false;  // the scan ended: the other button now stands where Cancel stood
  h.frame();
  EXPECT_FALSE(h.click("Scan with near-duplicates"));
  EXPECT_EQ(scans, 0);
  h.advance_clock(599ms);
  EXPECT_FALSE(h.click("Scan with near-duplicates"));
  h.advance_clock(1ms);
  EXPECT_TRUE(h.click("Scan with near-duplicates"));
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(cancels, 0);
}

TEST(UiClickGuard, ARedButtonMovedByABannerIgnoresClicksButAStillOneDoesNot) {
  Harness h;
  bool banner = false;
  int removes = 0, plain = 0;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    if (banner) label("DRY RUN banner\nsecond line\nthird line");
    if (button("Remove all", {.fill = colors::red})) ++removes;
    if (button("Hard-link all")) ++plain;
    end_main_window();
  });
  h.frames(2);
  EXPECT_TRUE(h.click("Remove all"));  // a button that stays where it was takes clicks at once
  banner = true;
  h.frame();
  EXPECT_FALSE(h.click("Remove all"));
  EXPECT_TRUE(h.click("Hard-link all"));  // only buttons that change files are held back when they move
  h.advance_clock(600ms);
  EXPECT_TRUE(h.click("Remove all"));
  EXPECT_EQ(removes, 2);
  EXPECT_EQ(plain, 1);
}

TEST(UiKeyboard, EnterLeavesAFieldAsSubmittedAndSpacePressesTheButtonTheArrowsReached) {
  Harness h;
  std::string text;
  int submitted = 0, pressed = 0;
  bool focus = true;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    text_field(text, {.id = "path", .focus = focus});
    focus = false;
    if (last_field_submitted()) ++submitted;
    if (button("Next")) ++pressed;
    end_main_window();
  });
  enable_keyboard_navigation();
  h.frames(2);
  h.type_text("/data");
  h.frame();
  EXPECT_EQ(text, "/data");
  EXPECT_EQ(submitted, 0);
  h.press_key(Key::Enter);
  h.frame();
  h.frame();
  EXPECT_EQ(submitted, 1);
  // The arrows move on to the button; Space presses it.
  h.press_key(Key::Down);
  h.frames(2);
  h.press_key(Key::Space);
  h.frames(2);
  EXPECT_EQ(pressed, 1);
}

// A combo's list opens under its box, as wide as the box, also near the window's right edge where a list
// as wide as a modal would be pushed far to the left.
TEST(UiCombo, TheListOpensUnderItsBox) {
  Harness h(1040, 640);
  size_t choice = 0;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    begin_row();
    space(860);
    if (begin_combo("pivot", "no grouping")) {
      for (size_t i = 0; i < 3; ++i)
        if (selectable(i == 0   ? "no grouping"
                       : i == 1 ? "by relationship"
                                : "by folder",
                       choice == i, {.width = -1}))
          choice = i;
      end_combo();
    }
    end_row();
    end_main_window();
  });
  h.frames(2);
  h.click("pivot");
  h.frames(3);
  const Item* box = h.find("pivot");
  const Item* entry = h.find("by relationship");
  ASSERT_TRUE(box);
  ASSERT_TRUE(entry);
  EXPECT_GE(entry->rect.x0, box->rect.x0 - 16)
      << "list at x " << entry->rect.x0 << ", box at " << box->rect.x0;
  EXPECT_LE(entry->rect.x1, 1040);
}

// A frame drawn with sizes measured before a change (a card that grew, a hover whose item went away) asks
// for one more frame, so an idle window does not keep showing the stale picture; a settled one asks none.
TEST(UiRepaint, AChangedLayoutOrHoverAsksForOneMoreFrame) {
  Harness h;
  bool long_card = false;
  h.set_update([&](const Context&, const FrameInput&) {
    begin_main_window();
    begin_frame({.margin = Margin::all(8)});
    label(long_card ? "a card\nthat grew\nby two lines" : "a card");
    end_frame();
    button("Scan", {.hover = "scan the folders"});
    end_main_window();
  });
  h.frames(4);
  const int settled = h.repaint_requests();
  h.frames(2);
  EXPECT_EQ(h.repaint_requests(), settled);
  long_card = true;
  h.frame();
  EXPECT_GT(h.repaint_requests(), settled);
  h.frames(3);
  const int grown = h.repaint_requests();
  h.frame();
  EXPECT_EQ(h.repaint_requests(), grown);
  ASSERT_TRUE(h.hover("Scan"));
  EXPECT_GT(h.repaint_requests(), grown) << "a hover text that appeared";
}

}  // namespace
}  // namespace tarvo::ui
