// Draws the Duplicates workspace in the real window at its minimum width (1040 points) in each state that
// changes what is drawn, and saves one PNG per state: the test binary runs itself under a virtual X display
// with TARVO_REVIEW_CAPTURE_DIR set and, in that mode (before main), captures and exits. Keep the pictures
// with TARVO_KEEP_REVIEW_CAPTURES=<folder> to look at them.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../support/xvfb.hpp"
#include "gui/review/review.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {
namespace {

struct Capture {
  const char* name;
  std::function<void(AppState&)> setup;
};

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
         s.dry_run = false;
         s.near_progress = running(4, 120, 4500);
       }},
  };
  return list;
}

class CaptureApp : public ui::App {
 public:
  explicit CaptureApp(fs::path dir) : dir_(std::move(dir)) { next(); }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, dir_ / (std::string(captures()[index_].name) + ".png"))) std::_Exit(4);
      if (++index_ == captures().size()) {
        ctx.request_close();
        return;
      }
      next();
    }
    ui::begin_main_window();
    ui::space(6);
    ui::begin_row();
    draw_top_bar(*state_, ctx);
    ui::end_row();
    draw_duplicates_workspace(*state_, ctx);
    draw_status_toast(*state_);
    ui::end_main_window();
    if (++frames_ == 4) ctx.request_screenshot(index_);
    ctx.request_repaint();
  }

 private:
  void next() {
    state_ = std::make_unique<AppState>();
    captures()[index_].setup(*state_);
    frames_ = 0;
  }
  fs::path dir_;
  size_t index_ = 0;
  int frames_ = 0;
  std::unique_ptr<AppState> state_;
};

const int capture_mode = [] {
  const char* dir = std::getenv("TARVO_REVIEW_CAPTURE_DIR");
  if (!dir || !*dir) return 0;
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 700;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<CaptureApp>(dir);
  });
  std::_Exit(ran ? 0 : 2);
}();

TEST(ReviewWindowCapture, EveryStateDrawsInTheRealWindowAtMinimumWidth) {
  char tmpl[] = "/tmp/tarvo-review-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string cmd = "TARVO_REVIEW_CAPTURE_DIR='" + dir.string() + "' " +
                          tarvo::testing::xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) +
                          "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const Capture& c : captures()) {
    const fs::path png = dir / (std::string(c.name) + ".png");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << c.name;
    EXPECT_EQ(image.width, 1040u) << c.name;
    png_image_free(&image);
  }
  if (const char* keep = std::getenv("TARVO_KEEP_REVIEW_CAPTURES")) {
    fs::create_directories(keep);
    for (const Capture& c : captures())
      fs::copy_file(dir / (std::string(c.name) + ".png"), fs::path(keep) / (std::string(c.name) + ".png"),
                    fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
