// "Cancel phase" clicked in the real window under a virtual X display while a long near-duplicate phase is
// busy comparing (a stage that does not look at the cancel flag): the button turns into a disabled
// "Cancelling…", and when the phase hands back its findings anyway they are not taken in; the phase ends as
// cancelled. The click goes through the window's own mouse path. The test binary runs itself with
// TARVO_CANCEL_PHASE_RUN set; in that mode (before main) it drives the window, writes what it saw into a
// report file and exits. Keep the pictures with TARVO_KEEP_CANCEL_PHASE_SHOTS=<folder>.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"
#include "gui/review/review_parts.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::read_report;

// An exact result to run the phase on.
std::shared_ptr<const ScanResult> exact_result() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/home/ana/Documents"};
  FileRec a, b;
  a.path = "/home/ana/Documents/report.pdf";
  b.path = "/home/ana/Documents/old/report.pdf";
  a.size = b.size = 204800;
  r->files = {a, b};
  Finding f;
  f.id = 1;
  f.keep = 0;
  f.others = {1};
  f.similarity = 1.0f;
  f.reclaim_bytes = 204800;
  r->findings = {f};
  r->stats.total_files = 2;
  r->stats.exact_groups = r->stats.same_volume_groups = 1;
  return r;
}

// Opened by the run once it has looked at the "Cancelling…" state: however slow the frames, the phase is
// still busy while the run looks.
std::atomic<bool> looked{false};

// A phase busy in a stage that never looks at the cancel flag: it reads on until the click has been seen,
// then hands back a full list of findings, as the 24,000-file phase did. Its waits have no time limit, so
// a slow machine only makes them longer: a window that never clicks fails by the driver's frame limit.
Status busy_phase(ScanResult& result, const ScanOptions&, ScanProgress& progress) {
  progress.total = 24000;
  for (uint64_t i = 0; !progress.cancelled(); ++i) {
    progress.done = 10000 + i % 4000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (!looked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  result.stats.near_pairs = 5000;
  result.stats.chunked_files = 24000;
  return {};
}

constexpr const char* kVerdictCancelled =
    "No merge verdict has been produced: the near-duplicate phase was cancelled.";
constexpr const char* kHintCancelled =
    "nothing matched \xE2\x80\x94 the near-duplicate phase was cancelled, so near-matches were not looked "
    "for. "
    "\"Find merge candidates (slower)\" above runs it again.";

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "cancel phase run", dir, 4000), dir_(std::move(dir)) {}
  // A window closed before the run looked (the display went away) lets the phase end: the close waits for it.
  ~Driver() override { looked = true; }

 private:
  void step(const ui::Context& ctx) override {
    AppState& s = state();
    switch (step_) {
      case 0:
        s.roots = {"/home/ana/Documents"};
        s.result = exact_result();
        before_ = s.result;
        start_near_match(s, ctx);
        return next();
      case 1:  // the banner stands still for a moment before the click, as a person aims
        // The count appears beside the button once the phase has set its total, and moves the button: the
        // aim is taken only after that.
        if (!s.near_progress || s.near_progress->total.load() == 0) {
          in_step_ = 0;
          return;
        }
        if (in_step_ < 10) return;
        click(ui::ItemKind::Button, "Cancel phase");
        return next();
      case 2: {
        if (in_step_ < 3) return;
        const ui::Item* cancelling = find(ui::ItemKind::Button, "Cancelling\xE2\x80\xA6");
        cancelling_shown_ = cancelling != nullptr;
        cancelling_enabled_ = cancelling && cancelling->enabled;
        flag_set_ = s.near_progress && s.near_progress->cancelled();
        if (in_step_ == 4) ctx.request_screenshot(std::string("cancelling-1320x860"));
        if (in_step_ == 6) glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (in_step_ == 12) ctx.request_screenshot(std::string("cancelling-1040x640"));
        if (in_step_ < 14 || shots_taken_ < 2) return;
        looked = true;
        return next();
      }
      case 3:  // the phase hands its findings back; they are not taken in
        if (s.near_channel) return;
        if (ended_at_ < 0) ended_at_ = in_step_;
        if (in_step_ == ended_at_ + 4) ctx.request_screenshot(std::string("cancelled-1040x640"));
        if (in_step_ < ended_at_ + 6 || shots_taken_ < 3) return;
        verdict_cancelled_ = find(kVerdictCancelled) != nullptr;
        // A filter that matches nothing leaves the list empty: its hint must not say the phase never ran.
        s.findings_filter = "zzz";
        return next();
      case 4:
        if (in_step_ == 4) ctx.request_screenshot(std::string("cancelled-nothing-matched-1040x640"));
        if (in_step_ < 6 || shots_taken_ < 4) return;
        report(s);
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  void report(const AppState& s) {
    std::ofstream out(dir_ / "report.txt");
    out << "cancelling_shown=" << cancelling_shown_ << "\n";
    out << "cancelling_enabled=" << cancelling_enabled_ << "\n";
    out << "flag_set=" << flag_set_ << "\n";
    out << "result_kept=" << (s.result == before_) << "\n";
    out << "status=" << s.status_text.value_or("") << "\n";
    out << "near_status=" << review::near_status_text(s, *s.result) << "\n";
    out << "deep_pass=" << (find("deep pass: off") ? "off" : "on") << "\n";
    out << "verdict_cancelled=" << verdict_cancelled_ << "\n";
    out << "hint_cancelled=" << (find(kHintCancelled) != nullptr) << "\n";
    out << "says_not_run="
        << (find("No merge verdict has been produced yet: the near-duplicate phase has not run.") != nullptr)
        << "\n";
  }

  fs::path dir_;
  std::shared_ptr<const ScanResult> before_;
  bool cancelling_shown_ = false, cancelling_enabled_ = true, flag_set_ = false;
  int ended_at_ = -1;
  bool verdict_cancelled_ = false;
};

const int window_run = testing::window_mode("TARVO_CANCEL_PHASE_RUN", {}, [](const char* dir) {
  static ScanEnginesOverride engines(nullptr, busy_phase);
  return std::make_unique<Driver>(create_shell_app(LaunchOptions{}), dir);
});

TEST(CancelPhaseWindowTest, TheClickCancelsAPhaseBusyInAStageThatDoesNotLook) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  fs::create_directories(tmp / "data");
  const int status = testing::rerun_under_xvfb({{"TARVO_CANCEL_PHASE_RUN", tmp.path().string()},
                                                {"TARVO_DATA_DIR", (tmp / "data").string()},
                                                {"LOCALAPPDATA", (tmp / "data").string()}},
                                               tmp / "out.txt", tmp.path());
  ASSERT_EQ(testing::exit_code(status), 0) << read_all(tmp / "out.txt");
  auto report = read_report(tmp / "report.txt");
  EXPECT_EQ(report["flag_set"], "1");
  EXPECT_EQ(report["cancelling_shown"], "1");
  EXPECT_EQ(report["cancelling_enabled"], "0");
  EXPECT_EQ(report["result_kept"], "1");
  EXPECT_EQ(report["status"], "near-match phase cancelled - near-duplicates were not checked");
  EXPECT_EQ(report["near_status"], "cancelled \xE2\x80\x94 near-duplicates were not checked");
  EXPECT_EQ(report["deep_pass"], "off");
  EXPECT_EQ(report["verdict_cancelled"], "1");
  EXPECT_EQ(report["hint_cancelled"], "1");
  EXPECT_EQ(report["says_not_run"], "0");
  for (const auto& [name, width, height] :
       {std::tuple{"cancelling-1320x860", 1320u, 860u}, std::tuple{"cancelling-1040x640", 1040u, 640u},
        std::tuple{"cancelled-1040x640", 1040u, 640u},
        std::tuple{"cancelled-nothing-matched-1040x640", 1040u, 640u}}) {
    const fs::path png = tmp / (std::string(name) + ".png");
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
    if (const char* keep = std::getenv("TARVO_KEEP_CANCEL_PHASE_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / (std::string(name) + ".png"), fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
