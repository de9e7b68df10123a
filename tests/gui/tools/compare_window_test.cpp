// The Compare view end to end in the real window under a virtual X display: the two folders are pasted into
// the A and B fields, compared, the missing files are copied to B with dry run off (files and a receipt under
// B's ".tarvo"), and a mirror of A onto B is confirmed in the dialog, after which B is exact and its extras
// are in the Trash. Every click and key goes through the window's own input path. The test binary runs itself
// with TARVO_COMPARE_WINDOW_RUN set; in that mode (before main) it drives the window, writes what it saw into
// a report file and exits. Keep the pictures with TARVO_KEEP_COMPARE_SHOTS=<folder>.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <string>
#include <tuple>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

using testing::files_under;
using testing::read_all;
using testing::read_report;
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

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "compare window run", dir, 6000), dir_(std::move(dir)) {}

 private:
  void step(const ui::Context& ctx) override {
    AppState& s = state();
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
        paste("compare-a", (dir_ / "A").string());
        return next();
      case 3:
        click(ui::ItemKind::TextField, "compare-b");
        return next();
      case 4:
        paste("compare-b", (dir_ / "B").string());
        return next();
      case 5:
        if (s.compare_left != (dir_ / "A").string() || s.compare_right != (dir_ / "B").string())
          fail("pasted texts did not arrive: '" + s.compare_left + "' '" + s.compare_right + "'");
        click(ui::ItemKind::Button, "Compare");  // the Compare strip
        return next();
      case 6:  // the report
        if (s.compare_channel) return;
        if (!s.compare_report) fail("the comparison gave no report: " + s.status_text.value_or(""));
        return next();
      case 7:  // the pictures at both sizes
        if (in_step_ == 6) ctx.request_screenshot(std::string("compare-1320x860"));
        if (in_step_ == 8) glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (in_step_ == 14) ctx.request_screenshot(std::string("compare-1040x640"));
        if (in_step_ == 18) glfwSetWindowSize(glfwGetCurrentContext(), 1320, 860);
        if (in_step_ < 24 || shots_taken_ < 2) return;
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

  fs::path dir_;
  size_t only_left_ = 0, only_right_ = 0, after_copy_only_left_ = 0;
  std::string copy_status_, mirror_status_;
};

const int window_run = testing::window_mode("TARVO_COMPARE_WINDOW_RUN", {}, [](const char* dir) {
  return std::make_unique<Driver>(create_shell_app(LaunchOptions{}), dir);
});

TEST(CompareWindowTest, CompareCopyMissingAndMirrorFromTheWindow) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const fs::path a = tmp / "A";
  const fs::path b = tmp / "B";
  write_folders(a, b);
  const int status = testing::rerun_window_case("TARVO_COMPARE_WINDOW_RUN", tmp.path());
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << output;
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

  // The mirror copied A's last 6 photos and sent B's 46 extras to the Trash: B is now exact, with the two
  // folders that held only extras (old/ and renamed/) left empty and named as leftovers.
  EXPECT_EQ(report["mirror_status"],
            "mirror complete: 6 copied, 46 removed; target is exact; 2 empty folder(s) left");
  EXPECT_EQ(report["final_only_left"], "0");
  EXPECT_EQ(report["final_only_right"], "0");
  EXPECT_EQ(report["final_changed"], "0");
  EXPECT_EQ(files_under(b / "old"), 0u);
  EXPECT_EQ(files_under(tmp / "xdg" / "Trash" / "files"), 46u);
  EXPECT_EQ(files_under(a), 420u);  // the source is untouched

  for (const auto& [name, width, height] :
       {std::tuple{"compare-1320x860", 1320u, 860u}, std::tuple{"compare-1040x640", 1040u, 640u}}) {
    const fs::path png = tmp / (std::string(name) + ".png");
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
    if (const char* keep = std::getenv("TARVO_KEEP_COMPARE_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / ("20-" + std::string(name) + ".png"),
                    fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
