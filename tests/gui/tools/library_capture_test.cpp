// Draws the Library view in the real window at the window's minimum size (1040 × 640), before any pass and
// with an outcome that fills every report section, and saves one PNG each: the test binary runs itself
// under a virtual X display with TARVO_LIBRARY_CAPTURE_DIR set and, in that mode (before main), captures and
// exits. Keep the pictures with TARVO_KEEP_LIBRARY_CAPTURES=<folder> to look at them.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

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
  r.conventions = {{"photos/year/mm", 1802, "/media/vault/Photos/2014/03/img_0001.jpg"},
                   {"unsorted", 311, "/media/vault/Unsorted/img_2231.jpg"},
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
    update_app(*state_, ctx, ui::FrameInput{});
    if (++frames_ == 4) ctx.request_screenshot(index_);
    ctx.request_repaint();
  }

 private:
  void next() {
    state_ = std::make_unique<AppState>();
    state_->view = View::Library;
    captures()[index_].setup(*state_);
    frames_ = 0;
  }
  fs::path dir_;
  size_t index_ = 0;
  int frames_ = 0;
  std::unique_ptr<AppState> state_;
};

const int capture_mode = [] {
  const char* dir = std::getenv("TARVO_LIBRARY_CAPTURE_DIR");
  if (!dir || !*dir) return 0;
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 640;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<CaptureApp>(dir);
  });
  std::_Exit(ran ? 0 : 2);
}();

TEST(LibraryWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  char tmpl[] = "/tmp/tarvo-library-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string cmd = "TARVO_LIBRARY_CAPTURE_DIR='" + dir.string() + "' " +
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
    EXPECT_EQ(image.height, 640u) << c.name;
    png_image_free(&image);
  }
  if (const char* keep = std::getenv("TARVO_KEEP_LIBRARY_CAPTURES")) {
    fs::create_directories(keep);
    for (const Capture& c : captures())
      fs::copy_file(dir / (std::string(c.name) + ".png"), fs::path(keep) / (std::string(c.name) + ".png"),
                    fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
