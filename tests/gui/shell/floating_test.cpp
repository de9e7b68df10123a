/*
 * Drives the whole app frame through a UI test harness to check how the floating windows (guide,
 * runbook report, removal confirmation, feedback) stack, close and hand off to each other, and how
 * the feedback form becomes a request. FrameHarness binds update_app to an AppState that each test
 * sets directly. A test flips state fields, runs frames, then reads the harness's item list or the
 * state back. Keys and clicks act in the frame that follows them, and the item list shows a closed
 * window gone only one frame later, so draw checks come after an extra frame. The last tests run
 * submit_feedback alone in a bare harness to see when a request is written at once and when it
 * waits for a screenshot.
 */
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/guide_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "gui/shell/frame.hpp"
#include "gui/ui/harness.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

// The whole frame over a test's own state, in the smallest window the program allows.
struct FrameHarness {
  // Every frame runs the full update_app over this harness's own state, so a test only sets fields
  // and pumps frames.
  FrameHarness() : h(1040, 640) {
    h.set_update(
        [this](const ui::Context& ctx, const ui::FrameInput& input) { update_app(state, ctx, input); });
  }
  // An item that is missing, or that has the id but is not a modal, both count as closed.
  bool modal(std::string_view id) const {
    const ui::Item* item = h.find(id);
    return item && item->kind == ui::ItemKind::Modal;
  }
  // Modal ids in drawing order (bottom to top).
  std::vector<std::string> modals() const {
    // Reads the items of the last drawn frame, so the order here is the order the windows were
    // stacked in that frame.
    std::vector<std::string> ids;
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::Modal) ids.push_back(item.id);
    return ids;
  }

  // Declared before the harness so it is built first and destroyed last; the update callback in
  // the harness refers to it.
  AppState state;
  ui::Harness h;
};

std::shared_ptr<const ScanResult> empty_result() {
  return std::make_shared<const ScanResult>();
}

// Opens all four floating windows at once. The report window gets an empty report because the open
// flag alone draws nothing, and a scan result goes with the pending removal, as in the F1 test
// below.
void open_everything(AppState& s) {
  s.what_now_open = true;
  s.runbook_report_open = true;
  s.runbook_report = std::make_shared<const RunbookReport>();
  s.result = empty_result();
  s.pending = RemoveAllGroups{RemovalMode::Recycle};
  s.feedback_open = true;
}

class FloatingTest : public ::testing::Test {
 protected:
  ShellEnv env;
};

// One Escape closes one window: the confirmation first (it lies above the guide), then the guide; the
// runbook report and the feedback window stay.
TEST_F(FloatingTest, WindowsStackInTheirOrderAndEscapeClosesTheConfirmationThenTheGuide) {
  FrameHarness f;
  open_everything(f.state);
  // The first Escape must cancel the pending removal, not leave it running: dry_run stays true, so
  // nothing was removed.
  f.h.frames(2);
  EXPECT_EQ(f.modals(), (std::vector<std::string>{"tarvo-what-now", "tarvo-runbook-report", "tarvo-confirm",
                                                  "tarvo-feedback"}));
  f.h.press_key(ui::Key::Escape);
  f.h.frame();
  EXPECT_FALSE(f.state.pending.has_value());
  EXPECT_TRUE(f.state.dry_run);
  EXPECT_TRUE(f.state.what_now_open);
  EXPECT_TRUE(f.state.runbook_report_open);
  EXPECT_TRUE(f.state.feedback_open);
  f.h.press_key(ui::Key::Escape);
  f.h.frame();
  EXPECT_FALSE(f.state.what_now_open);
  EXPECT_TRUE(f.state.runbook_report_open);
  EXPECT_TRUE(f.state.feedback_open);
  // The frame that handled the second Escape still drew the guide; this frame is the first without
  // it.
  f.h.frame();
  EXPECT_EQ(f.modals(), (std::vector<std::string>{"tarvo-runbook-report", "tarvo-feedback"}));
}

// A click on the darkened backdrop closes the window it belongs to, and only that one: with several open,
// the top one's backdrop covers the rest.
// The guide's content changes height with its tab; its top edge (and the tab row on it) must not move, or
// the next click lands on another control.
TEST_F(FloatingTest, TheGuideKeepsItsTopEdgeWhileItsContentChangesHeight) {
  FrameHarness f;
  f.state.what_now_open = true;
  f.state.guide_stage = GuideStage::Folders;
  // The rect is read afresh on each call, because a window's place changes from frame to frame.
  auto guide_rect = [&] { return f.h.find("tarvo-what-now")->rect; };
  // Several frames let the window settle before its top edge becomes the reference.
  f.h.frames(6);
  const ui::Rect opened = guide_rect();
  std::vector<float> heights{opened.height()};
  // The loop ends on Folders, the stage it opened with, so the last height is measured again under
  // the same content.
  for (GuideStage stage : {GuideStage::Scan, GuideStage::Review, GuideStage::Folders}) {
    f.state.guide_stage = stage;
    f.h.frames(4);
    EXPECT_FLOAT_EQ(guide_rect().y0, opened.y0) << static_cast<int>(stage);
    heights.push_back(guide_rect().height());
  }
  EXPECT_NE(*std::min_element(heights.begin(), heights.end()),
            *std::max_element(heights.begin(), heights.end()))
      << "the tabs should differ in height, or this test shows nothing";

  // Closed and opened again, it is centred anew.
  f.state.what_now_open = false;
  f.h.frames(2);
  f.state.what_now_open = true;
  f.state.guide_stage = GuideStage::Review;
  f.h.frames(6);
  const ui::Rect again = guide_rect();
  // 320 is half the harness's 640-pixel height: a reopened guide is centred in the window, to
  // within a pixel, and keeps no top edge from the time before.
  EXPECT_NEAR((again.y0 + again.y1) / 2, 320.0f, 1.0f);
}

TEST_F(FloatingTest, BackdropClickClosesTheTopWindowOnly) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> open;
    std::function<bool(const AppState&)> is_open;
  };
  // Each case opens one window alone in a fresh harness, so its own backdrop is the only one under
  // the click.
  const Case cases[] = {
      {"guide", [](AppState& s) { s.what_now_open = true; },
       [](const AppState& s) { return s.what_now_open; }},
      {"runbook report",
       [](AppState& s) {
         s.runbook_report_open = true;
         s.runbook_report = std::make_shared<const RunbookReport>();
       },
       [](const AppState& s) { return s.runbook_report_open; }},
      {"feedback", [](AppState& s) { s.feedback_open = true; },
       [](const AppState& s) { return s.feedback_open; }},
  };
  for (const Case& c : cases) {
    FrameHarness f;
    c.open(f.state);
    f.h.frame();
    ASSERT_TRUE(c.is_open(f.state)) << c.name;
    // (4, 4) is a corner of the window, outside any centred dialog, so the click lands on the
    // backdrop.
    f.h.click_at(4, 4);
    EXPECT_FALSE(c.is_open(f.state)) << c.name;
  }
  FrameHarness f;
  open_everything(f.state);
  f.h.frames(2);
  // With all four open, feedback is the top window in the stacking order checked above, so only it
  // closes; the confirmation's pending removal survives too.
  f.h.click_at(4, 4);
  EXPECT_FALSE(f.state.feedback_open);
  EXPECT_TRUE(f.state.what_now_open);
  EXPECT_TRUE(f.state.runbook_report_open);
  EXPECT_TRUE(f.state.pending.has_value());
}

// F1 over the confirmation: both windows draw, the confirmation above; each closes by its own rule.
TEST_F(FloatingTest, GuideOverTheConfirmationBothDrawAndCloseApart) {
  FrameHarness f;
  f.state.result = empty_result();
  f.state.pending = RemoveAllGroups{RemovalMode::Quarantine};
  f.h.frames(2);
  // F1 opens the guide, and with a removal pending it opens on the Review stage.
  f.h.press_key(ui::Key::F1);
  f.h.frame();
  EXPECT_EQ(f.modals(), (std::vector<std::string>{"tarvo-what-now", "tarvo-confirm"}));
  EXPECT_EQ(f.state.guide_stage, GuideStage::Review);
  // Cancelling the confirmation closes only it: the guide stays open and the run stays dry.
  ASSERT_TRUE(f.h.click("confirm-cancel"));
  EXPECT_FALSE(f.state.pending.has_value());
  EXPECT_TRUE(f.state.what_now_open);
  EXPECT_TRUE(f.state.dry_run);
  f.h.frame();
  EXPECT_EQ(f.modals(), (std::vector<std::string>{"tarvo-what-now"}));
  f.h.press_key(ui::Key::Escape);
  f.h.frame();
  EXPECT_FALSE(f.state.what_now_open);
  f.h.frame();
  EXPECT_TRUE(f.modals().empty());
}

TEST_F(FloatingTest, RunbookReportNeedsItsReportAndClosesByItsButton) {
  FrameHarness f;
  f.state.runbook_report_open = true;
  f.h.frame();
  // Without a report the window is not drawn, yet the flag is not cleared, so it appears as soon
  // as a report is set.
  EXPECT_FALSE(f.modal("tarvo-runbook-report"));
  EXPECT_TRUE(f.state.runbook_report_open);  // the flag waits for a report
  f.state.runbook_report = std::make_shared<const RunbookReport>();
  f.h.frame();
  EXPECT_TRUE(f.modal("tarvo-runbook-report"));
  EXPECT_EQ(f.h.find("tarvo-runbook-report")->value, 100);
  ASSERT_TRUE(f.h.click("Close"));
  EXPECT_FALSE(f.state.runbook_report_open);
}

TEST_F(FloatingTest, GuideOpensFromTheRunbookCardIntoTheReport) {
  FrameHarness f;
  f.state.what_now_open = true;
  f.state.guide_stage = GuideStage::Runbook;
  f.state.runbook_report = std::make_shared<const RunbookReport>();
  f.h.frame();
  // The button closes the guide and opens the report window in the same click.
  ASSERT_TRUE(f.h.click("Open last runbook report"));
  EXPECT_FALSE(f.state.what_now_open);
  EXPECT_TRUE(f.state.runbook_report_open);
  f.h.frame();
  EXPECT_EQ(f.modals(), (std::vector<std::string>{"tarvo-runbook-report"}));
}

TEST(FeedbackRequestTest, BuiltFromTheFormAndTheState) {
  const std::pair<uint64_t, const char*> kinds[] = {
      {0, "bug"}, {1, "idea"}, {2, "praise"}, {3, "question"}, {7, "question"}};
  // Kinds 0 to 3 have their own names; any other number, such as 7, falls back to "question".
  for (const auto& [kind, text] : kinds) EXPECT_EQ(feedback_kind_name(kind), text) << kind;

  AppState s;
  s.roots = {"/a", "/b", "/c"};
  auto result = std::make_shared<ScanResult>();
  result->findings.resize(4);
  s.result = result;
  s.compare_report = std::make_shared<const CompareReport>();
  s.view = View::Litter;
  s.feedback_kind = 7;
  s.feedback_screenshot = false;
  s.feedback_diagnostics = true;
  s.near_enabled = true;
  s.dry_run = false;
  s.feedback_message = "\t it broke \u00a0\n";
  const FeedbackRequest r = build_form_request(s);
  // Trimming drops the tab, the spaces, the no-break space and the newline at both ends.
  EXPECT_EQ(r.message, "it broke");
  EXPECT_EQ(r.kind, "question");
  EXPECT_EQ(r.view, "Litter");
  EXPECT_EQ(*r.state.find("roots"), json::Value::u64(3));
  EXPECT_EQ(*r.state.find("findings"), json::Value::u64(4));
  EXPECT_EQ(*r.state.find("compare_ready"), json::Value::boolean(true));
  EXPECT_EQ(*r.state.find("library_ready"), json::Value::boolean(false));
  // The state object holds exactly these four keys: counts of roots and findings, and whether the
  // compare and library data are ready.
  EXPECT_EQ(r.state.as_object()->size(), 4u);
  EXPECT_EQ(r.roots, 3u);
  EXPECT_FALSE(r.include_screenshot);
  EXPECT_TRUE(r.include_diagnostics);
  // deep comes from near_enabled.
  EXPECT_TRUE(r.deep);
  EXPECT_FALSE(r.dry_run);

  AppState fresh;
  // A fresh state has no scan result, so findings counts 0, and its view is named "Clean".
  EXPECT_EQ(*build_form_request(fresh).state.find("findings"), json::Value::u64(0));
  EXPECT_EQ(build_form_request(fresh).view, "Clean");
}

TEST_F(FloatingTest, BlankFeedbackIsNotSent) {
  ui::Harness h;
  AppState s;
  s.feedback_open = true;
  // The message holds only white space, the ideographic space among it, so it trims to nothing and
  // submitting must do nothing at all.
  s.feedback_message = " \t\n\u3000 ";
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) { submit_feedback(s, ctx); });
  h.frame();
  EXPECT_TRUE(s.feedback_open);
  EXPECT_FALSE(s.feedback_status);
  EXPECT_FALSE(s.pending_feedback);
  EXPECT_EQ(h.pending_screenshots(), 0u);
  EXPECT_FALSE(take_feedback(*s.feedback_slot));
  EXPECT_FALSE(env.logged("feedback: submit"));
}

TEST_F(FloatingTest, FeedbackWithScreenshotWaitsForThePicture) {
  ui::Harness h;
  AppState s;
  s.feedback_open = true;
  s.feedback_message = "  the list jumps  \n";
  s.feedback_kind = 1;
  // Submitting must reset this flag, or the new request would take the old screenshot as its own.
  s.screenshot_done->store(true);  // left over from an earlier send
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) { submit_feedback(s, ctx); });
  h.frame();
  EXPECT_FALSE(s.feedback_open);
  EXPECT_EQ(s.feedback_status, "preparing feedback…");
  EXPECT_FALSE(s.feedback_status_failed);
  EXPECT_FALSE(s.screenshot_done->load());
  ASSERT_TRUE(s.pending_feedback);
  EXPECT_EQ(s.pending_feedback->message, "the list jumps");
  EXPECT_EQ(s.pending_feedback->kind, "idea");
  EXPECT_TRUE(s.pending_feedback->include_screenshot);
  // One screenshot is asked of the harness; the request waits in pending_feedback until the
  // picture exists.
  EXPECT_EQ(h.pending_screenshots(), 1u);
  EXPECT_FALSE(take_feedback(*s.feedback_slot));  // nothing written yet
  EXPECT_TRUE(env.logged("feedback: submit screenshot=true diagnostics=true"));
}

TEST_F(FloatingTest, FeedbackWithoutScreenshotIsWrittenWithinTheFrame) {
  ui::Harness h;
  AppState s;
  s.feedback_open = true;
  s.feedback_message = "works well";
  s.feedback_screenshot = false;
  s.feedback_diagnostics = false;
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) { submit_feedback(s, ctx); });
  h.frame();
  EXPECT_FALSE(s.feedback_open);
  // With no screenshot asked for, the done flag is left as it was and the request is written in
  // this same frame.
  EXPECT_TRUE(s.screenshot_done->load());
  EXPECT_FALSE(s.pending_feedback);
  EXPECT_EQ(h.pending_screenshots(), 0u);
  EXPECT_TRUE(take_feedback(*s.feedback_slot).has_value());  // the outcome (or its error) is in the slot
  EXPECT_TRUE(env.logged("feedback: submit screenshot=false diagnostics=false"));
}

}  // namespace
}  // namespace tarvo
