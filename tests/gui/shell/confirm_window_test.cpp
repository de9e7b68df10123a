// The road from a batch button to files really changing, in the real window under a virtual X display: the
// folder on the command line is scanned, the batch removal is chosen, the dialog's primary button is clicked
// with the mouse, and the removal job's outcome is taken in. The test binary runs itself with
// TARVO_CONFIRM_WINDOW_RUN set; in that mode (before main) it drives the window, writes what the window
// showed into a report file and exits. Keep the dialog's pictures with TARVO_KEEP_CONFIRM_SHOTS=<folder>.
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

// Three exact groups of one extra copy each, and one unique file.
void write_three_groups(const fs::path& root) {
  write_file(root / "a" / "report.txt", "quarterly report\n");
  write_file(root / "b" / "report.txt", "quarterly report\n");
  write_file(root / "a" / "photo.raw", std::string(5000, 'p'));
  write_file(root / "b" / "photo copy.raw", std::string(5000, 'p'));
  write_file(root / "a" / "song.ogg", std::string(3000, 's'));
  write_file(root / "c" / "song.ogg", std::string(3000, 's'));
  write_file(root / "unique.txt", "only once\n");
}

// Drives the real window: waits for the scan, stores the batch removal the way its button does (or clicks
// the button), photographs the dialog, clicks its primary button and waits for the removal's outcome.
class Driver final : public ui::App {
 public:
  Driver(std::unique_ptr<ShellApp> shell, std::string mode, fs::path out)
      : shell_(std::move(shell)), mode_(std::move(mode)), out_(std::move(out)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      const std::string name = std::any_cast<std::string>(shot.user_data);
      if (!ui::write_png(shot.image, out_ / (name + ".png"))) fail("could not write " + name);
      shots_taken_ += 1;
    }
    record_.clear();
    ui::set_recorder(&record_);
    shell_->update(ctx, input);
    ui::set_recorder(nullptr);
    step(ctx);
    ctx.request_repaint();
    if (++frames_ > 3000)
      fail("the window never reached the end of the removal at step " + std::to_string(step_));
  }

 private:
  AppState& state() { return shell_->state(); }

  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "confirm window run (%s): %s\n", mode_.c_str(), why.c_str());
    std::_Exit(3);
  }

  const ui::Item* find(std::string_view text) const {
    for (const ui::Item& item : record_)
      if (item.text == text || item.id == text) return &item;
    return nullptr;
  }

  // A real click: the pointer is moved onto the item and the primary button pressed through the window's
  // own input path, so the next frame sees the press and the one after the release.
  void click(const ui::Item& item) {
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    glfwSetCursorPos(window, (item.rect.x0 + item.rect.x1) / 2, (item.rect.y0 + item.rect.y1) / 2);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  }

  std::string primary() const {
    if (mode_ == "hardlink") return "Hard-link these groups";
    if (mode_ == "trash") return "Remove these groups to Recycle Bin";
    return "Move these groups to quarantine";
  }

  void step(const ui::Context& ctx) {
    AppState& s = state();
    ++in_step_;
    switch (step_) {
      case 0:  // the scan of the command-line folder
        if (s.auto_scan || s.scan_channel || !s.result) return;
        findings_before_ = s.result->findings.size();
        groups_before_ = s.result->stats.exact_groups;
        files_before_ = s.result->stats.total_files;
        next();
        return;
      case 1:  // choose "Remove all": the quarantine batch has no button of its own, so it is stored as the
               // batch buttons store theirs
        if (in_step_ < 3) return;
        if (mode_ == "quarantine") {
          s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        } else {
          const char* label = mode_ == "hardlink" ? "Hard-link all on one volume"
                                                  : "Remove all 3 same-volume group(s) to Recycle Bin";
          const ui::Item* button = find(label);
          if (!button) fail(std::string("no button ") + label);
          click(*button);
        }
        next();
        return;
      case 2:  // the dialog is up
        if (!s.pending || !find(primary())) {
          if (in_step_ > 20) fail("the dialog did not open");
          return;
        }
        if (mode_ == "trash" && in_step_ == 4) ctx.request_screenshot(std::string("dialog-1320x860"));
        if (mode_ == "trash" && in_step_ == 6) glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (mode_ == "trash" && in_step_ == 12) ctx.request_screenshot(std::string("dialog-1040x640"));
        if (mode_ == "trash" && (in_step_ < 16 || shots_taken_ < 2)) return;
        if (in_step_ < 4) return;
        click(*find(primary()));
        next();
        return;
      case 3:  // the removal runs, then its outcome is taken in
        if (s.pending || s.removal_channel || in_step_ < 3) return;
        report(s);
        ctx.request_close();
        next();
        return;
      default:
        return;
    }
  }

  void next() {
    step_ += 1;
    in_step_ = 0;
  }

  void report(const AppState& s) {
    std::ofstream out(out_ / "report.txt");
    out << "findings_before=" << findings_before_ << "\n";
    out << "groups_before=" << groups_before_ << "\n";
    out << "files_before=" << files_before_ << "\n";
    out << "findings_after=" << s.result->findings.size() << "\n";
    out << "groups_after=" << s.result->stats.exact_groups << "\n";
    out << "files_after=" << s.result->stats.total_files << "\n";
    out << "dry_run=" << s.dry_run << "\n";
    out << "status=" << s.status_text.value_or("") << "\n";
    out << "list_rows=" << count_rows() << "\n";
  }

  size_t count_rows() const {
    size_t n = 0;
    for (const ui::Item& item : record_)
      n += item.kind == ui::ItemKind::Selectable && item.id.starts_with("finding-");
    return n;
  }

  std::unique_ptr<ShellApp> shell_;
  std::string mode_;
  fs::path out_;
  ui::FrameRecord record_;
  int step_ = 0;
  int in_step_ = 0;
  int frames_ = 0;
  int shots_taken_ = 0;
  size_t findings_before_ = 0;
  uint64_t groups_before_ = 0;
  uint64_t files_before_ = 0;
};

const int window_run = [] {
  const char* run = std::getenv("TARVO_CONFIRM_WINDOW_RUN");
  if (!run || !*run) return 0;
  const fs::path dir = std::getenv("TARVO_CONFIRM_WINDOW_DIR");
  fs::current_path(dir);  // the undo journal goes to ".tarvo" of the current folder
  LaunchOptions options;
  options.folders = {dir / "files"};
  auto ran = runner::run_window(
      {}, [&](const ui::Context&) { return std::make_unique<Driver>(create_shell_app(options), run, dir); });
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

size_t journal_lines(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir / ".tarvo")) return 0;
  for (const auto& entry : fs::directory_iterator(dir / ".tarvo")) {
    const std::string text = read_all(entry.path());
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

size_t files_under(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

struct WindowRun {
  testing::TempDir tmp;
  std::map<std::string, std::string> report;
  std::string output;
  fs::path files() const { return tmp / "files"; }
};

void run_window_once(WindowRun& run, const std::string& mode) {
  write_three_groups(run.files());
  fs::create_directories(run.tmp / "data");
  fs::create_directories(run.tmp / "xdg");
  const std::string cmd = "cd '" + run.tmp.path().string() + "' && TARVO_CONFIRM_WINDOW_RUN=" + mode +
                          " TARVO_CONFIRM_WINDOW_DIR='" + run.tmp.path().string() + "' TARVO_DATA_DIR='" +
                          (run.tmp / "data").string() + "' LOCALAPPDATA='" + (run.tmp / "data").string() +
                          "' XDG_DATA_HOME='" + (run.tmp / "xdg").string() + "' " +
                          tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe >'" + (run.tmp / "out.txt").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  run.output = read_all(run.tmp / "out.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output;
  run.report = read_report(run.tmp / "report.txt");
  EXPECT_EQ(run.report["findings_before"], "3") << run.output;
  EXPECT_EQ(run.report["groups_before"], "3");
  EXPECT_EQ(run.report["findings_after"], "0");
  EXPECT_EQ(run.report["groups_after"], "0");
  EXPECT_EQ(run.report["list_rows"], "0");
  EXPECT_EQ(run.report["dry_run"], "0");
  EXPECT_EQ(
      run.report["status"],
      "3 extra copy(ies) removed, 0 failed; 3 group(s) cleared, one kept copy in each. Totals updated.");
  // The kept copies are where they were.
  EXPECT_EQ(read_all(run.files() / "a" / "report.txt"), "quarterly report\n");
  EXPECT_EQ(read_all(run.files() / "a" / "photo.raw"), std::string(5000, 'p'));
}

bool have_xvfb() {
  return std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
}

TEST(ConfirmWindowTest, RemoveAllInQuarantineModeMovesTheCopiesAndJournalsThem) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "quarantine");
  EXPECT_EQ(run.report["files_after"], std::to_string(std::stoi(run.report["files_before"]) - 3));
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_FALSE(fs::exists(run.files() / "b" / "photo copy.raw"));
  EXPECT_FALSE(fs::exists(run.files() / "c" / "song.ogg"));
  size_t quarantined = 0;
  for (const char* folder : {"a", "b", "c"})
    quarantined += files_under(run.files() / folder / ".tarvo-quarantine");
  EXPECT_EQ(quarantined, 3u);
  EXPECT_EQ(journal_lines(run.tmp.path()), 3u);
}

TEST(ConfirmWindowTest, RemoveAllByHardLinksLinksTheCopiesAndJournalsThem) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "hardlink");
  EXPECT_EQ(run.report["files_after"], run.report["files_before"]) << "hard links keep every path";
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "report.txt", run.files() / "b" / "report.txt"));
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "photo.raw", run.files() / "b" / "photo copy.raw"));
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "song.ogg", run.files() / "c" / "song.ogg"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 3u);
}

TEST(ConfirmWindowTest, RemoveAllToTheTrashMovesTheCopiesIntoTheTrashAndShowsTheDialogAtBothSizes) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "trash");
  EXPECT_EQ(files_under(run.tmp / "xdg" / "Trash" / "files"), 3u);
  EXPECT_EQ(files_under(run.tmp / "xdg" / "Trash" / "info"), 3u);
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 0u) << "a copy in the Trash has no journal record";
  for (const auto& [name, width, height] :
       {std::tuple{"dialog-1320x860", 1320u, 860u}, std::tuple{"dialog-1040x640", 1040u, 640u}}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const fs::path png = run.tmp / (std::string(name) + ".png");
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << name;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    png_image_free(&image);
    if (const char* keep = std::getenv("TARVO_KEEP_CONFIRM_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / (std::string(name) + ".png"), fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
