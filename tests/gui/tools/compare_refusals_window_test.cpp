// Two things the Compare view must never claim or allow, seen in the real window under a virtual X display:
// a same-path pair whose source cannot be read is never called "the same bytes" (the view names the pair and
// the read error instead), and while a mirror runs the copy buttons are disabled with the reason as their
// hover text. The test binary runs itself with TARVO_COMPARE_REFUSALS_RUN set; in that mode it drives the
// window, writes what it saw into a report file and exits. Keep the pictures with
// TARVO_KEEP_COMPARE_SHOTS=<folder>.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"
#include "gui/shell/pending.hpp"
#include "gui/tools/compare_view.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::read_report;
using testing::write_file;

constexpr const char* kNotVerified =
    "NOT VERIFIED \xE2\x80\x94 1 same-path pair(s) could not be read, so Tarvo cannot say whether they hold "
    "the "
    "same bytes. Fix: unlock the vault or close whatever holds the file, then press Refresh comparison.";
constexpr const char* kSame =
    "Both folders already contain the same paths with the same bytes. No folder merge is needed.";
constexpr const char* kCopyDuringMirror =
    "a mirror is running - wait for it to finish: a copy now would write into the folders it is making match";

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "compare refusals window run", dir, 4000),
        dir_(std::move(dir)),
        // The source's x.bin cannot be opened, as a file locked by another program or without read rights.
        locked_("open", dir_ / "A" / "x.bin", EACCES) {
    // The mirror waits for the test's word, so the window can be looked at while it runs.
    MirrorEngine& engine = mirror_engine();
    auto real = engine.run;
    engine.run = [real, this](const MirrorPlan& plan, ScanProgress& progress) {
      release_mirror_.wait();  // until the run lets the mirror end
      return real(plan, progress);
    };
  }
  ~Driver() override { release_mirror_.open(); }

 private:
  // Rests the pointer on the item without pressing anything.
  void hover(const ui::Item& item) const {
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    glfwSetCursorPos(window, (item.rect.x0 + item.rect.x1) / 2, (item.rect.y0 + item.rect.y1) / 2);
  }

  void step(const ui::Context& ctx) override {
    AppState& s = state();
    if (in_step_ < 3) return;
    switch (step_) {
      case 0:
        click(ui::ItemKind::Selectable, "Compare");
        return next();
      case 1:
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
        click(ui::ItemKind::Button, "Compare");
        return next();
      case 6:
        if (s.compare_channel) return;
        if (!s.compare_report) fail("the comparison gave no report: " + s.status_text.value_or(""));
        return next();
      case 7:  // the verdict of a comparison with one unreadable pair
        if (in_step_ == 6) ctx.request_screenshot(std::string("unverified-pair-verdict"));
        if (in_step_ < 10 || shots_taken_ < 1) return;
        not_verified_shown_ = find(ui::ItemKind::Label, kNotVerified) != nullptr;
        same_shown_ = find(ui::ItemKind::Label, kSame) != nullptr;
        reason_shown_ =
            find(ui::ItemKind::Label, "x.bin \xE2\x80\x94 A could not be read: Permission denied") != nullptr;
        click(ui::ItemKind::Checkbox, "compare-dry-run");
        return next();
      case 8:
        click(ui::ItemKind::Button, "Mirror A -> B");
        return next();
      case 9:
        if (!find(ui::ItemKind::Button, "Apply the mirror")) {
          if (in_step_ > 30) fail("the mirror dialog did not open");
          return;
        }
        if (in_step_ < 6) return;
        click(ui::ItemKind::Button, "Apply the mirror");
        return next();
      case 10: {  // the mirror runs: the copy buttons wait, saying why
        if (!s.mirror_running) {
          if (in_step_ > 60) fail("the mirror did not start: " + s.status_text.value_or(""));
          return;
        }
        const ui::Item* copy = find(ui::ItemKind::Button, "Copy missing A -> B");
        if (!copy) fail("no copy button while the mirror runs");
        if (in_step_ == 4) hover(*copy);
        if (in_step_ == 40) ctx.request_screenshot(std::string("copy-refused-during-mirror"));
        if (in_step_ < 44 || shots_taken_ < 2) return;
        copy_enabled_ = copy->enabled;
        copy_hover_ = copy->hover;
        tooltip_shown_ = find(ui::ItemKind::Tooltip, kCopyDuringMirror) != nullptr ||
                         find(ui::ItemKind::Label, kCopyDuringMirror) != nullptr;
        // What a copy request meets if one arrives anyway (a keyboard press on the button, a stale frame).
        act_on_copy_request(s, CopyDirection::ToRight, ctx);
        refusal_status_ = s.status_text.value_or("");
        return next();
      }
      case 11:  // the refusal's status toast, the mirror still running
        if (in_step_ == 4) ctx.request_screenshot(std::string("copy-refusal-status-during-mirror"));
        if (in_step_ < 8 || shots_taken_ < 3) return;
        release_mirror_.open();
        return next();
      case 12:
        if (s.mirror_running || s.compare_channel || !s.compare_report) return;
        mirror_status_ = s.status_text.value_or("");
        report();
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  void report() {
    std::ofstream out(dir_ / "report.txt");
    out << "not_verified_shown=" << not_verified_shown_ << "\n";
    out << "same_shown=" << same_shown_ << "\n";
    out << "reason_shown=" << reason_shown_ << "\n";
    out << "copy_enabled=" << copy_enabled_ << "\n";
    out << "copy_hover=" << copy_hover_ << "\n";
    out << "tooltip_shown=" << tooltip_shown_ << "\n";
    out << "refusal_status=" << refusal_status_ << "\n";
    out << "mirror_status=" << mirror_status_ << "\n";
  }

  fs::path dir_;
  platform::FaultGuard locked_;
  testing::Gate release_mirror_;
  bool not_verified_shown_ = false, same_shown_ = false, reason_shown_ = false, copy_enabled_ = true,
       tooltip_shown_ = false;
  std::string copy_hover_, refusal_status_, mirror_status_;
};

const int window_run = testing::window_mode("TARVO_COMPARE_REFUSALS_RUN", {}, [](const char* dir) {
  return std::make_unique<Driver>(create_shell_app(LaunchOptions{}), dir);
});

TEST(CompareRefusalsWindowTest, UnverifiedPairVerdictAndCopyRefusedDuringAMirror) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const fs::path a = tmp / "A";
  const fs::path b = tmp / "B";
  write_file(a / "x.bin", "AAAAAAAAAA");
  write_file(b / "x.bin", "BBBBBBBBBB");
  write_file(a / "docs/same.txt", "same bytes on both sides\n");
  write_file(b / "docs/same.txt", "same bytes on both sides\n");
  const int status = testing::rerun_window_case("TARVO_COMPARE_REFUSALS_RUN", tmp.path());
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << output;
  auto report = read_report(tmp / "report.txt");

  EXPECT_EQ(report["not_verified_shown"], "1");
  EXPECT_EQ(report["same_shown"], "0");
  EXPECT_EQ(report["reason_shown"], "1");
  EXPECT_EQ(report["copy_enabled"], "0");
  EXPECT_EQ(report["copy_hover"], kCopyDuringMirror);
  EXPECT_EQ(report["tooltip_shown"], "1");
  EXPECT_EQ(report["refusal_status"],
            "a mirror is running - wait for it to finish: a copy now would write into the folders it is "
            "making match. Nothing was written.");
  // Nothing to copy or remove, yet the unread pair keeps the target from being called exact.
  EXPECT_EQ(report["mirror_status"],
            "mirror incomplete: 0 only in source, 0 only in target, 0 changed; 1 same-path pair(s) could not "
            "be read, so they are not proven the same");
  EXPECT_EQ(read_all(b / "x.bin"), "BBBBBBBBBB");

  for (const char* name :
       {"unverified-pair-verdict", "copy-refused-during-mirror", "copy-refusal-status-during-mirror"}) {
    const fs::path png = tmp / (std::string(name) + ".png");
    ASSERT_TRUE(testing::png_size(png)) << name;
    if (const char* keep = std::getenv("TARVO_KEEP_COMPARE_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / (std::string(name) + ".png"), fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
