// Draws the Drives view in the real window at the minimum window size (1040 × 640) and saves it as PNG: the
// test binary runs itself under a virtual X display with TARVO_DRIVES_CAPTURE_PNG set and, in that mode
// (before main), captures and exits. Keep the picture with TARVO_KEEP_DRIVES_CAPTURE=<file>.
#include <gtest/gtest.h>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

platform::VolumeInfo volume(char letter, platform::VolumeKind kind, uint64_t total, uint64_t free,
                            const char* label) {
  platform::VolumeInfo v;
  v.letter = letter;
  v.kind = kind;
  v.total = total;
  v.free = free;
  v.label = label;
  return v;
}

class DrivesShot : public testing::ShotApp {
 public:
  explicit DrivesShot(fs::path out) : ShotApp({std::move(out)}) {
    using K = platform::VolumeKind;
    state_->view = View::Drives;
    state_->drive_list = {volume('C', K::Fixed, 512ull << 30, 96ull << 30, "system"),
                          volume('E', K::Removable, 64ull << 30, 3ull << 30, "CAMERA CARD"),
                          volume('F', K::Removable, 0, 0, ""),
                          volume('G', K::Fixed, 2ull << 40, 1ull << 40, "Photo archive 2019-2024"),
                          volume('N', K::Network, 8ull << 40, 7ull << 40, "nas"),
                          volume('R', K::Optical, 700ull << 20, 0, "FAMILY DVD")};
    state_->drive_activity = "ejecting E:";
    state_->holder_report =
        "E: held by 2 processes\n  photos.exe (pid 4120)  E:\\DCIM\\100CANON\\IMG_0042.CR2\n  "
        "backup-agent.exe (pid 912)  E:\\.sync\\journal.db";
    state_->activity_log = {
        "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off.",
        "ejecting E: …"};
  }
};

const int capture_mode =
    testing::window_mode("TARVO_DRIVES_CAPTURE_PNG", testing::minimum_window(),
                         [](const char* out) { return std::make_unique<DrivesShot>(out); });

TEST(DrivesWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  testing::TempDir tmp;
  const fs::path png = tmp / "drives.png";
  const int status = testing::rerun_under_xvfb(
      {{"TARVO_DRIVES_CAPTURE_PNG", png.string()}, {"SystemDrive", ""}, {"TARVO_DIR", ""}});
  ASSERT_EQ(testing::exit_code(status), 0);
  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1040u);
  EXPECT_EQ(size->height, 640u);
  testing::keep_picture("TARVO_KEEP_DRIVES_CAPTURE", png);
}

}  // namespace
}  // namespace tarvo
