// Feedback from the real window under a virtual X display: the top bar's "Feedback" is clicked with the
// mouse, a message is typed through the window's keyboard path, and "Send feedback" is clicked with the
// screenshot and log boxes left on. The bundle must hold a picture of the window, the report, the README and
// the log tail, and a copy must sit in the operator inbox. The test binary runs itself with
// TARVO_FEEDBACK_WINDOW_RUN set; in that mode (before main) it drives the window and exits. Keep the bundle's
// picture with TARVO_KEEP_FEEDBACK_SHOT=<file>.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../../support/fs_fixture.hpp"
#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"
#include "json/json.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using testing::read_all;

constexpr const char* kMessage = "The Compare view missed a folder on E:";

class Driver final : public ui::App {
 public:
  explicit Driver(std::unique_ptr<ShellApp> shell) : shell_(std::move(shell)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    // Typed characters go in before the frame's widgets run, which is when the toolkit reads them.
    for (char c : std::exchange(typing_, std::string()))
      ImGui_ImplGlfw_CharCallback(glfwGetCurrentContext(), static_cast<unsigned char>(c));
    record_.clear();
    ui::set_recorder(&record_);
    shell_->update(ctx, input);
    ui::set_recorder(nullptr);
    step(ctx);
    ctx.request_repaint();
    if (++frames_ > 3000) fail("the feedback never arrived at step " + std::to_string(step_));
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "feedback window run: %s\n", why.c_str());
    std::_Exit(3);
  }

  const ui::Item* find(std::string_view text) const {
    for (const ui::Item& item : record_)
      if (item.text == text || item.id == text) return &item;
    return nullptr;
  }

  void click(std::string_view text) {
    const ui::Item* item = find(text);
    if (!item) fail("no item " + std::string(text));
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    glfwSetCursorPos(window, (item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  }

  void step(const ui::Context& ctx) {
    AppState& s = shell_->state();
    ++in_step_;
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

  void next() {
    step_ += 1;
    in_step_ = 0;
  }

  std::unique_ptr<ShellApp> shell_;
  ui::FrameRecord record_;
  std::string typing_;
  int step_ = 0;
  int in_step_ = 0;
  int frames_ = 0;
};

const int window_run = [] {
  const char* log = std::getenv("TARVO_FEEDBACK_WINDOW_RUN");
  if (!log || !*log) return 0;
  telemetry::LogPathOverride log_path(log);
  auto ran = runner::run_window(
      {}, [&](const ui::Context&) { return std::make_unique<Driver>(create_shell_app(LaunchOptions{})); });
  if (!ran) {
    std::fprintf(stderr, "could not open a window: %s\n", ran.error().chain().c_str());
    std::_Exit(2);
  }
  std::_Exit(0);
}();

TEST(FeedbackWindowCapture, SendsABundleWithAPictureOfTheWindow) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "inbox");
  const std::string cmd = "TARVO_FEEDBACK_WINDOW_RUN='" + (tmp / "tarvo.log").string() +
                          "' TARVO_DATA_DIR='" + (tmp / "data").string() + "' LOCALAPPDATA='" +
                          (tmp / "data").string() + "' TARVO_FEEDBACK_INBOX='" + (tmp / "inbox").string() +
                          "' " + tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe >'" + (tmp / "out.txt").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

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

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (bundle / "screenshot.png").c_str()));
  EXPECT_EQ(image.width, 1320u);
  EXPECT_EQ(image.height, 860u);
  png_image_free(&image);

  const fs::path copy = tmp / "inbox" / bundle.filename();
  for (const std::string& name : names) EXPECT_EQ(read_all(copy / name), read_all(bundle / name)) << name;
  EXPECT_NE(read_all(tmp / "tarvo.log").find("feedback: saved dir=" + bundle.string()), std::string::npos);
  if (const char* keep = std::getenv("TARVO_KEEP_FEEDBACK_SHOT"))
    fs::copy_file(bundle / "screenshot.png", keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tarvo
