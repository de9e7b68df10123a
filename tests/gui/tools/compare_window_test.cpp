// The Compare view end to end in the real window under a virtual X display: the two folders are pasted into
// the A and B fields, compared, the missing files are copied to B with dry run off (files and a receipt under
// B's ".tarvo"), and a mirror of A onto B is confirmed in the dialog, after which B is exact and its extras
// are in the Trash. Every click and key goes through the window's own input path. The test binary runs itself
// with TARVO_COMPARE_WINDOW_RUN set; in that mode (before main) it drives the window, writes what it saw into
// a report file and exits. Keep the pictures with TARVO_KEEP_COMPARE_SHOTS=<folder>.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "../../support/fs_fixture.hpp"
#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::write_file;

// A holds 300 files B lacks; B holds 40 extras; 120 files are on both sides; 6 of B's files hold bytes that
// A has under another name.
void write_folders(const fs::path& a, const fs::path& b) {
  for (int i = 0; i < 300; ++i)
    write_file(a / strprintf("photos/%02d/img-%04d.jpg", i / 25, i), strprintf("photo %d of the trip\n", i));
  for (int i = 0; i < 120; ++i) {
    const std::string bytes = strprintf("shared document %d\n", i);
    write_file(a / strprintf("docs/report-%03d.txt", i), bytes);
    write_file(b / strprintf("docs/report-%03d.txt", i), bytes);
  }
  for (int i = 0; i < 40; ++i) write_file(b / strprintf("old/extra-%02d.tmp", i), strprintf("extra %d\n", i));
  for (int i = 0; i < 6; ++i)
    write_file(b / strprintf("renamed/photo-%d.jpg", i), strprintf("photo %d of the trip\n", i));
}

class Driver final : public ui::App {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir) : shell_(std::move(shell)), dir_(std::move(dir)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      const std::string name = std::any_cast<std::string>(shot.user_data);
      if (!ui::write_png(shot.image, dir_ / (name + ".png"))) fail("could not write " + name);
      shots_ += 1;
    }
    record_.clear();
    ui::set_recorder(&record_);
    shell_->update(ctx, input);
    ui::set_recorder(nullptr);
    step(ctx);
    ctx.request_repaint();
    if (++frames_ > 6000) fail("the window never got past step " + std::to_string(step_));
  }

 private:
  AppState& state() { return shell_->state(); }

  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "compare window run: %s\n", why.c_str());
    std::_Exit(3);
  }

  const ui::Item* find(ui::ItemKind kind, std::string_view text) const {
    for (const ui::Item& item : record_)
      if (item.kind == kind && (item.text == text || item.id == text)) return &item;
    return nullptr;
  }

  void click(ui::ItemKind kind, std::string_view text) {
    const ui::Item* item = find(kind, text);
    if (!item) fail("nothing to click: " + std::string(text));
    if (!item->enabled) fail("disabled: " + std::string(text));
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    glfwSetCursorPos(window, (item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  }

  // Pastes `text` into the focused field the way a user does: the text goes to the clipboard, then Ctrl+V
  // is held down for one frame (released by release_keys).
  void paste(const std::string& text) {
    GLFWwindow* window = glfwGetCurrentContext();
    glfwSetClipboardString(window, text.c_str());
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_V, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    // The callbacks run inside this frame; the modifier summary the toolkit checks at the frame's end must
    // agree with them.
    ImGui::GetIO().KeyMods = ImGuiKeyModFlags_Ctrl;
  }
  void release_keys() {
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_V, 0, GLFW_RELEASE, GLFW_MOD_CONTROL);
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_RELEASE, 0);
    ImGui::GetIO().KeyMods = ImGuiKeyModFlags_None;
  }

  void next() {
    step_ += 1;
    in_step_ = 0;
  }

  void step(const ui::Context& ctx) {
    AppState& s = state();
    ++in_step_;
    if (in_step_ < 3) return;  // let each click land and the frame after it settle
    switch (step_) {
      case 0:
        click(ui::ItemKind::Selectable, "Compare");  // the top bar's tab
        return next();
      case 1:
        if (s.view != View::Compare) fail("the Compare tab did not open the view");
        click(ui::ItemKind::TextField, "compare-a");
        return next();
      case 2:
        paste((dir_ / "A").string());
        return next();
      case 3:
        release_keys();
        click(ui::ItemKind::TextField, "compare-b");
        return next();
      case 4:
        paste((dir_ / "B").string());
        return next();
      case 5:
        release_keys();
        if (s.compare_left != (dir_ / "A").string() || s.compare_right != (dir_ / "B").string())
          fail("pasted texts did not arrive: '" + s.compare_left + "' '" + s.compare_right + "'");
        click(ui::ItemKind::Button, "Compare");  // the Compare strip
        return next();
      case 6:  // the report
        if (s.compare_channel || !s.compare_report) return;
        return next();
      case 7:  // the pictures at both sizes
        if (in_step_ == 6) ctx.request_screenshot(std::string("compare-1320x860"));
        if (in_step_ == 8) glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (in_step_ == 14) ctx.request_screenshot(std::string("compare-1040x640"));
        if (in_step_ == 18) glfwSetWindowSize(glfwGetCurrentContext(), 1320, 860);
        if (in_step_ < 24 || shots_ < 2) return;
        only_left_ = s.compare_report->only_left.size();
        only_right_ = s.compare_report->only_right.size();
        click(ui::ItemKind::Checkbox, "compare-dry-run");
        return next();
      case 8:
        if (s.dry_run) fail("dry run is still on");
        click(ui::ItemKind::Button, "Copy missing A -> B");
        return next();
      case 9:  // the copy runs, then its result marks the comparison stale
        if (s.copy_job) return;
        copy_status_ = s.status_text.value_or("");
        click(ui::ItemKind::Button, "Refresh comparison");
        return next();
      case 10:
        if (s.compare_channel || !s.compare_report) return;
        after_copy_only_left_ = s.compare_report->only_left.size();
        click(ui::ItemKind::Button, "Mirror A -> B");
        return next();
      case 11:
        if (!find(ui::ItemKind::Button, "Apply the mirror")) {
          if (in_step_ > 30) fail("the mirror dialog did not open");
          return;
        }
        if (in_step_ < 6) return;
        click(ui::ItemKind::Button, "Apply the mirror");
        return next();
      case 12:  // the mirror runs, then the fresh comparison it starts arrives
        if (s.pending || s.mirror_running || s.compare_channel || !s.compare_report) return;
        mirror_status_ = s.status_text.value_or("");
        report(s);
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  void report(const AppState& s) {
    std::ofstream out(dir_ / "report.txt");
    out << "only_left=" << only_left_ << "\n";
    out << "only_right=" << only_right_ << "\n";
    out << "copy_status=" << copy_status_ << "\n";
    out << "after_copy_only_left=" << after_copy_only_left_ << "\n";
    out << "mirror_status=" << mirror_status_ << "\n";
    out << "final_only_left=" << s.compare_report->only_left.size() << "\n";
    out << "final_only_right=" << s.compare_report->only_right.size() << "\n";
    out << "final_changed=" << s.compare_report->changed.size() << "\n";
  }

  std::unique_ptr<ShellApp> shell_;
  fs::path dir_;
  ui::FrameRecord record_;
  int step_ = 0;
  int in_step_ = 0;
  int frames_ = 0;
  int shots_ = 0;
  size_t only_left_ = 0, only_right_ = 0, after_copy_only_left_ = 0;
  std::string copy_status_, mirror_status_;
};

const int window_run = [] {
  const char* run = std::getenv("TARVO_COMPARE_WINDOW_RUN");
  if (!run || !*run) return 0;
  const fs::path dir = run;
  auto ran = runner::run_window({}, [&](const ui::Context&) {
    return std::make_unique<Driver>(create_shell_app(LaunchOptions{}), dir);
  });
  if (!ran) {
    std::fprintf(stderr, "could not open a window: %s\n", ran.error().chain().c_str());
    std::_Exit(2);
  }
  std::_Exit(0);
}();

std::map<std::string, std::string> read_report(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

size_t files_under(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

TEST(CompareWindowTest, CompareCopyMissingAndMirrorFromTheWindow) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const fs::path a = tmp / "A";
  const fs::path b = tmp / "B";
  write_folders(a, b);
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "xdg");
  const std::string cmd = "cd '" + tmp.path().string() + "' && TARVO_COMPARE_WINDOW_RUN='" +
                          tmp.path().string() + "' TARVO_DATA_DIR='" + (tmp / "data").string() +
                          "' LOCALAPPDATA='" + (tmp / "data").string() + "' XDG_DATA_HOME='" +
                          (tmp / "xdg").string() + "' " + tarvo::testing::xvfb_run_prefix() + " /proc/" +
                          std::to_string(getpid()) + "/exe >'" + (tmp / "out.txt").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto report = read_report(tmp / "report.txt");

  EXPECT_EQ(report["only_left"], "300");
  EXPECT_EQ(report["only_right"], "46");
  // The copy put A's 294 missing files into B (the 6 renamed photos were already there) with a receipt.
  EXPECT_EQ(report["copy_status"],
            "copy A -> B: 294 file(s) copied and re-hashed, 6.2 KiB - receipt written");
  EXPECT_EQ(report["after_copy_only_left"], "6");
  EXPECT_EQ(read_all(b / "photos/11/img-0299.jpg"), "photo 299 of the trip\n");
  size_t receipts = 0;
  for (const auto& e : fs::directory_iterator(b / ".tarvo"))
    receipts += e.path().filename().string().starts_with("receipt-");
  EXPECT_EQ(receipts, 1u);

  // The mirror copied A's last 6 photos and sent B's 46 extras to the Trash: B is now exact.
  EXPECT_EQ(report["mirror_status"], "mirror complete: 6 copied, 46 removed; target is exact");
  EXPECT_EQ(report["final_only_left"], "0");
  EXPECT_EQ(report["final_only_right"], "0");
  EXPECT_EQ(report["final_changed"], "0");
  EXPECT_EQ(files_under(b / "old"), 0u);
  EXPECT_EQ(files_under(tmp / "xdg" / "Trash" / "files"), 46u);
  EXPECT_EQ(files_under(a), 420u);  // the source is untouched

  for (const auto& [name, width, height] :
       {std::tuple{"compare-1320x860", 1320u, 860u}, std::tuple{"compare-1040x640", 1040u, 640u}}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const fs::path png = tmp / (std::string(name) + ".png");
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << name;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    png_image_free(&image);
    if (const char* keep = std::getenv("TARVO_KEEP_COMPARE_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / ("20-" + std::string(name) + ".png"),
                    fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
