// Draws the Duplicates workspace in the real window at its minimum width (1040 points) in each state that
// changes what is drawn, and saves one PNG per state: the test binary runs itself under a virtual X display
// with TARVO_REVIEW_CAPTURE_DIR set and, in that mode (before main), captures and exits. Keep the pictures
// with TARVO_KEEP_REVIEW_CAPTURES=<folder> to look at them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../support/window_run.hpp"
#include "gui/review/review.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {
namespace {

// One picture: the file name stem and the changes applied to a fresh AppState before drawing.
struct Capture {
  const char* name;
  std::function<void(AppState&)> setup;
};

// Built anew on each call, so every capture gets its own result; sizes are shifts of binary units,
// 91ull << 30 being 91 GiB.
std::shared_ptr<const ScanResult> sample_result() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/srv/photos", "/mnt/backup/photos"};
  Stats& s = r->stats;
  s.total_files = 48213;
  s.total_bytes = 91ull << 30;
  s.size_candidate_files = 12877;
  s.size_candidate_bytes = 40ull << 30;
  s.partial_candidate_files = 3140;
  s.exact_dupe_files = 1922;
  s.same_volume_bytes = 7ull << 30;
  s.cross_volume_groups = 312;
  s.cross_volume_bytes = 3ull << 30;
  s.near_pairs = 41;
  s.gain_bytes = 52ull << 20;
  s.bytes_read = 12ull << 30;
  s.elapsed_ms = 125000;
  return r;
}

// A mid-scan progress object with fixed listed, opened and read counts and a stage text; only the
// phase and done/total differ between captures.
ScanProgressPtr running(uint8_t phase, uint64_t done, uint64_t total) {
  auto p = std::make_shared<ScanProgress>();
  p->phase = phase;
  p->listed = 48213;
  p->opened = 2210;
  p->bytes_read = 3ull << 30;
  p->done = done;
  p->total = total;
  set_job_phase_str(*p, "hashing 2,210 of 12,877 candidates");
  return p;
}

// One static list, so pictures() and prepare(shot) index the same entries and shot n draws capture
// n into the nth file.
const std::vector<Capture>& captures() {
  static const std::vector<Capture> list = {
      {"no-folders", [](AppState&) {}},
      {"folders",
       [](AppState& s) {
         s.roots = {"/srv/photos", "/mnt/backup/photos", "/home/me/Documents"};
       }},
      {"scanning",
       [](AppState& s) {
         s.roots = {"/srv/photos"};
         s.near_enabled = true;
         s.scan_progress = running(3, 2210, 12877);
       }},
      {"cancelling",
       [](AppState& s) {
         s.roots = {"/srv/photos"};
         s.scan_progress = running(1, 0, 0);
         // Sets the cancel flag directly so the capture shows the cancelling state without a
         // click.
         s.scan_progress->cancel = true;
       }},
      {"result-dry-run",
       [](AppState& s) {
         s.roots = sample_result()->roots;
         s.result = sample_result();
       }},
      {"cached-near-running",
       [](AppState& s) {
         s.roots = sample_result()->roots;
         s.result = sample_result();
         s.cached = true;
         // Dry run is turned off here, while the other captures keep the default.
         s.dry_run = false;
         s.near_progress = running(4, 120, 4500);
       }},
  };
  return list;
}

std::vector<fs::path> pictures(const fs::path& dir) {
  std::vector<fs::path> pngs;
  for (const Capture& c : captures()) pngs.push_back(dir / (std::string(c.name) + ".png"));
  return pngs;
}

class ReviewShots : public testing::ShotApp {
 public:
  explicit ReviewShots(const fs::path& dir) : ShotApp(pictures(dir)) {}

 protected:
  void prepare(size_t shot) override {
    // A new state per shot keeps one capture's setup from leaking into the next.
    state_ = std::make_unique<AppState>();
    captures()[shot].setup(*state_);
  }
  // Stacks the top bar in a row, the workspace and the status toast, with 6 points of space above
  // them.
  void draw(const ui::Context& ctx, const ui::FrameInput&) override {
    ui::begin_main_window();
    ui::space(6);
    ui::begin_row();
    draw_top_bar(*state_, ctx);
    ui::end_row();
    draw_duplicates_workspace(*state_, ctx);
    draw_status_toast(*state_);
    ui::end_main_window();
  }
};

runner::WindowOptions window_options() {
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 700;
  return options;
}

// A namespace-scope initializer, so window_mode checks the capture variable during static
// initialization, before any test runs.
const int capture_mode =
    testing::window_mode("TARVO_REVIEW_CAPTURE_DIR", window_options(),
                         [](const char* dir) { return std::make_unique<ReviewShots>(dir); });

TEST(ReviewWindowCapture, EveryStateDrawsInTheRealWindowAtMinimumWidth) {
  testing::TempDir tmp;
  // Reruns this binary with the capture variable pointing at a temporary folder; a non-zero exit
  // fails the test before any picture is checked.
  ASSERT_EQ(
      testing::exit_code(testing::rerun_under_xvfb({{"TARVO_REVIEW_CAPTURE_DIR", tmp.path().string()}})), 0);
  for (const fs::path& png : pictures(tmp.path())) {
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << png.filename();
    // Only the width is checked, against the 1040 set in window_options().
    EXPECT_EQ(size->width, 1040u) << png.filename();
  }
  testing::keep_pictures("TARVO_KEEP_REVIEW_CAPTURES", pictures(tmp.path()));
}

}  // namespace
}  // namespace tarvo
