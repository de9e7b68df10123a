// The feedback window through real frames: the form's rules, the send with and without a screenshot, the
// screenshot time-out, the outcome's report in the status, and the anonymous diagnosis.
#include <gtest/gtest.h>

#include <cerrno>

#include "../shell/shell_env.hpp"
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/frame.hpp"
#include "json/json.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::ShellEnv;

// Runs update_app on its own AppState for every harness frame. The constructor draws one frame
// first so the top bar's "Feedback" item exists before open() clicks it. Each Frames has its own
// state, so a second one in a test starts from defaults.
struct Frames {
  AppState state;
  ui::Harness h;
  Frames() {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
    h.frame();
  }
  // The click only sets the state; the extra frame draws the window so its items can be found and
  // clicked. The ASSERT returns from open() alone, not from the calling test.
  void open() {
    ASSERT_TRUE(h.click("Feedback"));
    h.frame();
  }
  // Pumps frames until the status has left its "preparing" phase, which covers both the wait for a
  // screenshot and the save job. It is false if pump_until stops first.
  bool outcome_taken() {
    return testing::pump_until(
        h, [&] { return state.feedback_status && !state.feedback_status->starts_with("preparing"); });
  }
};

// Uses the error_code overload, so a data folder with no "feedback" subfolder yields an empty list
// instead of throwing. That is how the tests check that nothing was saved yet.
std::vector<fs::path> bundles(const ShellEnv& env) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.data() / "feedback", ec)) out.push_back(e.path());
  return out;
}

// Returns the report's "notes" array as strings, in file order.
std::vector<std::string> notes_of(const fs::path& bundle) {
  std::vector<std::string> out;
  auto v = json::parse_text(read_all(bundle / "report.json"));
  for (const json::Value& n : *v->find("notes")->as_array()) out.push_back(*n.as_string());
  return out;
}

// Whitespace alone counts as no message: "  " keeps the button disabled, and adding "x" enables it
// and removes the orange hint.
TEST(FeedbackWindow, SendNeedsAMessage) {
  ShellEnv env;
  Frames f;
  f.open();
  ASSERT_TRUE(f.h.find("SEND FEEDBACK"));
  EXPECT_FALSE(f.h.find("Send feedback")->enabled);
  ASSERT_TRUE(f.h.find("Write a message first."));
  EXPECT_EQ(f.h.find("Write a message first.")->color, ui::colors::orange);
  // The field has the focus without a click: typed text lands in it.
  f.h.type_text("  ");
  f.h.frames(2);
  EXPECT_FALSE(f.h.find("Send feedback")->enabled);
  f.h.type_text("x");
  f.h.frames(2);
  EXPECT_EQ(f.state.feedback_message, "  x");
  EXPECT_TRUE(f.h.find("Send feedback")->enabled);
  EXPECT_FALSE(f.h.find("Write a message first."));
  EXPECT_TRUE(bundles(env).empty());

  // The blank message " \n " is set before opening, so Ctrl+Enter (press_key with true) is tried
  // on a form that cannot send. The window stays open and no send is queued.
  Frames blank;
  blank.state.feedback_message = " \n ";
  blank.open();
  blank.h.press_key(ui::Key::Enter, true);  // Ctrl+Enter with a blank message does nothing
  blank.h.frames(2);
  EXPECT_TRUE(blank.state.feedback_open);
  EXPECT_FALSE(blank.state.pending_feedback);
  EXPECT_TRUE(bundles(env).empty());
}

// The message is trimmed in the report, so "  the compare missed a file \n" becomes "the compare
// missed a file". kind 7 is stored as "question". The screenshot box starts on, and the click at
// 204 turns it off, so the send needs no captured frame.
TEST(FeedbackWindow, SendWithoutScreenshotSavesWithinTheFrame) {
  ShellEnv env;
  Frames f;
  f.state.feedback_message = "  the compare missed a file \n";
  f.state.feedback_kind = 7;
  f.state.feedback_diagnostics = false;
  f.open();
  ASSERT_TRUE(f.h.click("include a screenshot of this window"));
  f.h.frame();
  ASSERT_TRUE(f.h.click("Send feedback"));
  // Saved in the frame of the click: the window is closed and the bundle exists before any other frame.
  EXPECT_FALSE(f.state.feedback_open);
  ASSERT_EQ(bundles(env).size(), 1u);
  const fs::path bundle = bundles(env).front();
  auto report = json::parse_text(read_all(bundle / "report.json"));
  EXPECT_EQ(*report->find("message")->as_string(), "the compare missed a file");
  EXPECT_EQ(*report->find("kind")->as_string(), "question");
  // With no roots and nothing scanned, the state block holds only zeros and false.
  EXPECT_EQ(json::to_compact(*report->find("state")),
            R"({"compare_ready":false,"findings":0,"library_ready":false,"roots":0})");
  // The bundle already exists, but the shell status text is only checked after this further frame.
  f.h.frame();
  EXPECT_EQ(f.state.status_text, "feedback saved: " + bundle.string());
  EXPECT_FALSE(f.state.status_failed);
  EXPECT_EQ(f.state.feedback_status, "saved to " + bundle.string());
  EXPECT_TRUE(env.logged("feedback: submit screenshot=false diagnostics=false"));
  EXPECT_TRUE(env.logged("feedback: saved dir=" + bundle.string()));
  // Opening again shows what was sent, and the field has the focus again.
  f.open();
  f.h.type_text("!");
  f.h.frames(2);
  EXPECT_NE(f.state.feedback_message.find("  the compare missed a file \n"), std::string::npos);
  EXPECT_NE(f.state.feedback_message.find('!'), std::string::npos);
  EXPECT_FALSE(f.state.feedback_screenshot);
}

// Ctrl+Enter with the screenshot box on queues the send and requests exactly one capture. No
// bundle exists until the picture is answered.
TEST(FeedbackWindow, CtrlEnterSendsWithTheScreenshot) {
  ShellEnv env;
  Frames f;
  f.state.feedback_message = "look at this";
  f.open();
  f.h.press_key(ui::Key::Enter, true);
  f.h.frame();
  EXPECT_FALSE(f.state.feedback_open);
  ASSERT_TRUE(f.state.pending_feedback);
  EXPECT_EQ(f.h.pending_screenshots(), 1u);
  EXPECT_TRUE(bundles(env).empty());
  // A 2x2 image with four bytes per pixel needs 16 bytes.
  ui::Image image{2, 2, std::vector<uint8_t>(16, 90)};
  f.h.answer_screenshots(image);
  ASSERT_TRUE(f.outcome_taken());
  ASSERT_EQ(bundles(env).size(), 1u);
  const fs::path bundle = bundles(env).front();
  EXPECT_TRUE(fs::exists(bundle / "screenshot.png"));
  EXPECT_TRUE(fs::exists(bundle / "tarvo.log"));  // the log file holds the submit line by now
  EXPECT_FALSE(f.state.pending_feedback);
  EXPECT_TRUE(env.logged("feedback: screenshot callback"));
}

// The fake clock holds time still between advances. At 4900 ms the send still waits; the 100 ms
// step reaching 5000 ms makes the next frame give up and save without a picture, with a note
// saying so.
TEST(FeedbackWindow, ScreenshotThatNeverComesIsGivenUpAfterFiveSeconds) {
  ShellEnv env;
  platform::FakeClock clock(platform::SystemTime{std::chrono::seconds(1700000000)});
  platform::ClockOverride use(clock);
  Frames f;
  f.state.feedback_message = "slow";
  f.open();
  ASSERT_TRUE(f.h.click("Send feedback"));
  ASSERT_TRUE(f.state.pending_feedback);
  clock.advance(std::chrono::milliseconds(4900));
  f.h.frames(3);
  EXPECT_TRUE(f.state.pending_feedback);
  EXPECT_FALSE(env.logged("feedback: screenshot timed out"));
  clock.advance(std::chrono::milliseconds(100));
  f.h.frame();
  EXPECT_FALSE(f.state.pending_feedback);
  EXPECT_TRUE(env.logged("feedback: screenshot timed out; saving without it"));
  ASSERT_TRUE(f.outcome_taken());
  ASSERT_EQ(bundles(env).size(), 1u);
  EXPECT_EQ(notes_of(bundles(env).front()).front(), "screenshot was requested but no frame was captured");
  // The picture arriving late only leaves its log line.
  f.h.answer_screenshots(ui::Image{2, 2, std::vector<uint8_t>(16, 1)});
  f.h.frames(3);
  EXPECT_TRUE(env.logged("feedback: screenshot callback"));
  EXPECT_EQ(bundles(env).size(), 1u);
}

// Each case builds its Frames under its own EnvGuard, so the inbox variable is set when the send
// reads it. The copied case expects the canonical inbox path followed by a separator. A path
// naming a file leaves the bundle local, and the status says why.
TEST(FeedbackWindow, StatusSaysWhereTheBundleWent) {
  ShellEnv env;
  fs::create_directories(env.dir() / "inbox");
  testing::write_file(env.dir() / "not-a-folder", "x");
  struct Case {
    const char* name;
    fs::path inbox;
    std::string tail;  // after the bundle folder
  };
  const Case cases[] = {
      {"copied", env.dir() / "inbox",
       "; copied to " + fs::canonical(env.dir() / "inbox").string() + char(fs::path::preferred_separator)},
      {"inbox is a file", env.dir() / "not-a-folder",
       " (not copied to the inbox: TARVO_FEEDBACK_INBOX does not name an existing folder; the bundle stayed "
       "local)"},
  };
  for (const Case& c : cases) {
    testing::EnvGuard inbox("TARVO_FEEDBACK_INBOX", c.inbox.c_str());
    Frames f;
    f.state.feedback_message = "hello";
    f.state.feedback_screenshot = false;
    f.open();
    ASSERT_TRUE(f.h.click("Send feedback")) << c.name;
    f.h.frame();
    const std::string status = f.state.status_text.value_or("");
    EXPECT_TRUE(status.starts_with("feedback saved: " + (env.data() / "feedback").string() +
                                   char(fs::path::preferred_separator)))
        << status;
    EXPECT_NE(status.find(c.tail), std::string::npos) << c.name << ": " << status;
  }
}

// The fault guard makes create_dir fail with EACCES. The failure then shows in both the shell
// status and the window's status flag.
TEST(FeedbackWindow, FailedSaveIsReportedAsAFailure) {
  ShellEnv env;
  Frames f;
  platform::FaultGuard denied("create_dir", {}, EACCES);
  f.state.feedback_message = "hello";
  f.state.feedback_screenshot = false;
  f.open();
  ASSERT_TRUE(f.h.click("Send feedback"));
  f.h.frame();
  ASSERT_TRUE(f.state.status_text);
  EXPECT_TRUE(f.state.status_text->starts_with("feedback failed: could not create the feedback folder "));
  EXPECT_TRUE(f.state.status_failed);
  EXPECT_TRUE(f.state.feedback_status_failed);
  EXPECT_EQ(f.state.feedback_message, "hello");  // kept for another try
}

// Escape leaves the window open. Both the Close button and a click on the backdrop at (4, 850),
// outside the dialog, close it.
TEST(FeedbackWindow, CloseAndBackdropCloseTheWindowEscapeDoesNot) {
  ShellEnv env;
  Frames f;
  f.open();
  f.h.press_key(ui::Key::Escape);
  f.h.frames(2);
  EXPECT_TRUE(f.state.feedback_open);
  ASSERT_TRUE(f.h.click("Close"));
  EXPECT_FALSE(f.state.feedback_open);
  f.open();
  f.h.click_at(4, 850);
  EXPECT_FALSE(f.state.feedback_open);
}

// The root path inside last_failure is replaced by "<path>", and the root's name "vault" appears
// nowhere in the report. No log or screenshot goes into the bundle.
TEST(AnonymousDiagnosis, WritesABundleWithoutScreenshotOrLog) {
  ShellEnv env;
  Frames f;
  f.state.roots = {"/media/vault"};
  f.state.last_failure = "could not move /media/vault/My Photos/beach.jpg: busy";
  start_anonymous_diagnosis(f.state, f.h.context());
  EXPECT_EQ(f.state.status_text, "capturing anonymous diagnosis…");
  ASSERT_TRUE(f.outcome_taken());
  ASSERT_EQ(bundles(env).size(), 1u);
  const fs::path bundle = bundles(env).front();
  EXPECT_EQ(f.state.status_text, "feedback saved: " + bundle.string());
  EXPECT_FALSE(fs::exists(bundle / "tarvo.log"));
  EXPECT_FALSE(fs::exists(bundle / "screenshot.png"));
  const std::string report = read_all(bundle / "report.json");
  EXPECT_NE(report.find("\"last_failure\": \"could not move <path>: busy\""), std::string::npos);
  EXPECT_EQ(report.find("vault"), std::string::npos);
  // A second click writes a second bundle.
  start_anonymous_diagnosis(f.state, f.h.context());
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return bundles(env).size() == 2; }));
}

}  // namespace
}  // namespace tarvo
