// Draws the Litter view in the real window at the minimum window size (1040 × 640) and saves it as PNG: the
// test binary runs itself under a virtual X display with TARVO_LITTER_CAPTURE_PNG set and, in that mode
// (before main), captures and exits. Keep the picture with TARVO_KEEP_LITTER_CAPTURE=<file>.
#include <gtest/gtest.h>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

constexpr uint64_t kNow = 1'750'000'000;
constexpr uint64_t kDay = 86400;

InspectedFile inspected(const char* path, uint64_t size, uint64_t days_old, bool hidden = false) {
  return InspectedFile{kNow - days_old * kDay, fs::path(path), size, hidden, false};
}

// A report as the rules make it from a walk of a downloads folder, a backup and a browser profile.
LitterReport sample_report() {
  LitterWalk walk;
  walk.files = {inspected("/home/ana/Downloads/ubuntu-24.04-desktop-amd64.iso.part", 2'400'000'000, 40),
                inspected("/home/ana/Downloads/ubuntu-24.04-desktop-amd64.iso.crdownload", 900'000'000, 41),
                inspected("/home/ana/Downloads/Setup-Photos-3.2.exe", 84'000'000, 400),
                inspected("/home/ana/Downloads/report (1).pdf", 102'400, 300),
                inspected("/media/backup/2023/report.pdf", 2'200'000, 300),
                inspected("/home/ana/Pictures/Thumbs.db", 48'128, 900, true),
                inspected("/home/ana/Documents/~$budget.xlsx", 165, 220, true),
                inspected("/home/ana/Downloads/movie.mkv.part", 350'000'000, 2)};
  walk.profiles["/home/ana/.config/chromium"] =
      BrowserProfile{"chromium", "/home/ana/.config/chromium", 412'000'000, kNow - 3600};
  walk.empty_folders = {"/home/ana/Downloads/old-attempt"};
  walk.notes = {"/media/usb-stick does not exist; skipped"};
  walk.files_inspected = 48213;
  return litter_report_from_walk({"/home/ana", "/media/backup", "/media/usb-stick"}, walk, LitterOptions{},
                                 kNow);
}

class LitterShot : public testing::ShotApp {
 public:
  explicit LitterShot(fs::path out) : ShotApp({std::move(out)}) {
    state_->view = View::Litter;
    state_->roots = {"/home/ana", "/media/backup", "/media/usb-stick"};
    state_->litter_report = sample_report();
    state_->activity_log = {"litter review started: metadata only, nothing is changed"};
  }
};

const int capture_mode =
    testing::window_mode("TARVO_LITTER_CAPTURE_PNG", testing::minimum_window(),
                         [](const char* out) { return std::make_unique<LitterShot>(out); });

TEST(LitterWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  testing::TempDir tmp;
  const fs::path png = tmp / "litter.png";
  ASSERT_EQ(testing::exit_code(testing::rerun_under_xvfb({{"TARVO_LITTER_CAPTURE_PNG", png.string()}})), 0);
  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1040u);
  EXPECT_EQ(size->height, 640u);
  testing::keep_picture("TARVO_KEEP_LITTER_CAPTURE", png);
}

}  // namespace
}  // namespace tarvo
