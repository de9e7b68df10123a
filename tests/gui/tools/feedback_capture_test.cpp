// Feedback from the real window under a virtual X display: the top bar's "Feedback" is clicked with the
// mouse, a message is typed through the window's keyboard path, and "Send feedback" is clicked with the
// screenshot and log boxes left on. The bundle must hold a picture of the window, the report, the README and
// the log tail, and a copy must sit in the operator inbox. The test binary runs itself with
// TARVO_FEEDBACK_WINDOW_RUN set; in that mode (before main) it drives the window and exits. Keep the bundle's
// picture with TARVO_KEEP_FEEDBACK_SHOT=<file>.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"
#include "json/json.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using testing::read_all;

constexpr const char* kMessage = "The Compare view missed a folder on E:";

class Driver final : public testing::WindowDriver {
 public:
  explicit Driver(std::unique_ptr<ShellApp> shell)
      : WindowDriver(std::move(shell), "feedback window run", {}, 3000) {}

 private:
  // Typed characters go in before the frame's widgets run, which is when the toolkit reads them.
  void before_frame() override {
    for (char c : std::exchange(typing_, std::string()))
      ImGui_ImplGlfw_CharCallback(glfwGetCurrentContext(), static_cast<unsigned char>(c));
  }

  void step(const ui::Context& ctx) override {
    AppState& s = state();
    switch (step_) {
      case 0:
        if (in_step_ < 3) return;
        click("Feedback");
        return next();
      case 1:  // the window is open with the cursor in its field: type as a keyboard would
        if (!find("SEND FEEDBACK")) {
          if (in_step_ > 20) fail("the feedback window did not open");
          return;
        }
        if (in_step_ < 3) return;
        typing_ = kMessage;
        return next();
      case 2:
        if (s.feedback_message != kMessage) {
          if (in_step_ > 20) fail("typed text did not reach the message field: " + s.feedback_message);
          return;
        }
        if (in_step_ < 4) return;
        click("Send feedback");
        return next();
      case 3:  // the screenshot, the job and the intake
        if (!s.feedback_status || s.feedback_status->starts_with("preparing")) return;
        if (s.feedback_status_failed) fail(*s.feedback_status);
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  std::string typing_;
};

const int window_run = testing::window_mode("TARVO_FEEDBACK_WINDOW_RUN", {}, [](const char* log) {
  static telemetry::LogPathOverride log_path(log);
  return std::make_unique<Driver>(create_shell_app(LaunchOptions{}));
});

TEST(FeedbackWindowCapture, SendsABundleWithAPictureOfTheWindow) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "inbox");
  const int status = testing::rerun_under_xvfb({{"TARVO_FEEDBACK_WINDOW_RUN", (tmp / "tarvo.log").string()},
                                                {"TARVO_DATA_DIR", (tmp / "data").string()},
                                                {"LOCALAPPDATA", (tmp / "data").string()},
                                                {"TARVO_FEEDBACK_INBOX", (tmp / "inbox").string()}},
                                               tmp / "out.txt");
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << output;

  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(tmp / "data" / "feedback")) bundles.push_back(e.path());
  ASSERT_EQ(bundles.size(), 1u) << output;
  const fs::path bundle = bundles.front();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bundle)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "report.json", "screenshot.png", "tarvo.log"}));

  auto report = json::parse_text(read_all(bundle / "report.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report->find("message")->as_string(), kMessage);
  EXPECT_TRUE(report->find("notes")->as_array()->empty());
  EXPECT_NE(read_all(bundle / "tarvo.log").find("feedback: submit screenshot=true diagnostics=true"),
            std::string::npos);

  const auto size = testing::png_size(bundle / "screenshot.png");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1320u);
  EXPECT_EQ(size->height, 860u);

  const fs::path copy = tmp / "inbox" / bundle.filename();
  for (const std::string& name : names) EXPECT_EQ(read_all(copy / name), read_all(bundle / name)) << name;
  EXPECT_NE(read_all(tmp / "tarvo.log").find("feedback: saved dir=" + bundle.string()), std::string::npos);
  testing::keep_picture("TARVO_KEEP_FEEDBACK_SHOT", bundle / "screenshot.png");
}

}  // namespace
}  // namespace tarvo
