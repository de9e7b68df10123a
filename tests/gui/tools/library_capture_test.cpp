// Draws the Library view in the real window at the window's minimum size (1040 × 640), before any pass and
// with an outcome that fills every report section, and saves one PNG each: the test binary runs itself
// under a virtual X display with TARVO_LIBRARY_CAPTURE_DIR set and, in that mode (before main), captures and
// exits. Keep the pictures with TARVO_KEEP_LIBRARY_CAPTURES=<folder> to look at them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

struct Capture {
  const char* name;
  std::function<void(AppState&)> setup;
};

std::shared_ptr<const LibraryOutcome> sample_outcome() {
  auto o = std::make_shared<LibraryOutcome>();
  o->path = "/home/me/.local/share/tarvo/tarvo-catalog.json";
  o->documents = 48213;
  o->paths = 61940;
  o->reused = 47100;
  o->hashed = 1113;
  o->files = 61940;
  o->elapsed_ms = 4200;
  LibraryReport& r = o->report;
  for (int i = 0; i < 12; ++i) r.new_.push_back(strprintf("n%d", i));
  for (int i = 0; i < 48000; ++i) r.stable.push_back("s");
  r.changed = {{"c1", {"/media/vault/Photos/2019/07/beach.jpg"}, {"/media/vault/Unsorted/beach.jpg"}},
               {"c2", {"/srv/archive/Scans/2021/tax.pdf", "/srv/archive/Old/tax.pdf"}, {}}};
  r.moved = {{"m1", "/media/vault/Unsorted/beach.jpg", "/media/vault/Photos/2019/07/beach.jpg"}};
  r.lost = {{"l1", "/srv/archive/Letters/2018/insurance.pdf"}};
  r.absent = {{"a1", "/media/usb/Backup/notes.txt"}, {"a2", "/media/usb/Backup/cv.odt"}};
  // Keys in letters two cells wide too, whose counts must line up with the others'.
  r.conventions = {{"photos/year/mm", 1802, "/media/vault/Photos/2014/03/img_0001.jpg"},
                   {"\xE5\x86\x99\xE7\x9C\x9F/year", 540,
                    "/media/vault/\xE5\x86\x99\xE7\x9C\x9F/2015/img_0002.jpg"},  // 写真/year
                   {"unsorted", 311, "/media/vault/Unsorted/img_2231.jpg"},
                   {"\xEC\x82\xAC\xEC\xA7\x84/\xEC\x97\xB0\xEB\x8F\x84", 120,
                    "/media/vault/\xEC\x82\xAC\xEC\xA7\x84/2016/a.jpg"},  // 사진/연도
                   {"scans/year", 96, "/srv/archive/Scans/2016/deed.pdf"}};
  r.aliases = 13727;
  return o;
}

std::vector<platform::VolumeInfo> sample_drives() {
  platform::VolumeInfo c{"/", "", "ext4", 512ull << 30, 203ull << 30, 'C', 0, platform::VolumeKind::Fixed};
  platform::VolumeInfo d{"/media/vault",
                         "Vault",
                         "fuse.gocryptfs",
                         1ull << 40,
                         400ull << 30,
                         'D',
                         0,
                         platform::VolumeKind::Fixed};
  platform::VolumeInfo e{"/media/usb", "BACKUP", "exfat", 256ull << 30,
                         31ull << 30,  'E',      0,       platform::VolumeKind::Removable};
  return {c, d, e};
}

const std::vector<Capture>& captures() {
  static const std::vector<Capture> list = {
      {"22-library-intro", [](AppState& s) { s.drive_list = sample_drives(); }},
      {"22-library",
       [](AppState& s) {
         s.drive_list = sample_drives();
         s.roots = {"/media/vault", "/srv/archive"};
         s.library_outcome = sample_outcome();
       }},
  };
  return list;
}

std::vector<fs::path> pictures(const fs::path& dir) {
  std::vector<fs::path> pngs;
  for (const Capture& c : captures()) pngs.push_back(dir / (std::string(c.name) + ".png"));
  return pngs;
}

class LibraryShots : public testing::ShotApp {
 public:
  explicit LibraryShots(const fs::path& dir) : ShotApp(pictures(dir)) {}

 protected:
  void prepare(size_t shot) override {
    state_ = std::make_unique<AppState>();
    state_->view = View::Library;
    captures()[shot].setup(*state_);
  }
};

const int capture_mode =
    testing::window_mode("TARVO_LIBRARY_CAPTURE_DIR", testing::minimum_window(),
                         [](const char* dir) { return std::make_unique<LibraryShots>(dir); });

TEST(LibraryWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  testing::TempDir tmp;
  ASSERT_EQ(
      testing::exit_code(testing::rerun_under_xvfb({{"TARVO_LIBRARY_CAPTURE_DIR", tmp.path().string()}})), 0);
  for (const fs::path& png : pictures(tmp.path())) {
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << png.filename();
    EXPECT_EQ(size->width, 1040u) << png.filename();
    EXPECT_EQ(size->height, 640u) << png.filename();
  }
  testing::keep_pictures("TARVO_KEEP_LIBRARY_CAPTURES", pictures(tmp.path()));
}

}  // namespace
}  // namespace tarvo
