// Draws the Drives view in the real window at the minimum window size (1040 × 640) and saves it as PNG: the
// test binary runs itself under a virtual X display with TARVO_DRIVES_CAPTURE_PNG set and, in that mode
// (before main), captures and exits. Keep the picture with TARVO_KEEP_DRIVES_CAPTURE=<file>.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../../support/xvfb.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"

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

class CaptureApp : public ui::App {
 public:
  explicit CaptureApp(fs::path out) : out_(std::move(out)) {
    using K = platform::VolumeKind;
    state_.view = View::Drives;
    state_.drive_list = {volume('C', K::Fixed, 512ull << 30, 96ull << 30, "system"),
                         volume('E', K::Removable, 64ull << 30, 3ull << 30, "CAMERA CARD"),
                         volume('F', K::Removable, 0, 0, ""),
                         volume('G', K::Fixed, 2ull << 40, 1ull << 40, "Photo archive 2019-2024"),
                         volume('N', K::Network, 8ull << 40, 7ull << 40, "nas"),
                         volume('R', K::Optical, 700ull << 20, 0, "FAMILY DVD")};
    state_.drive_activity = "ejecting E:";
    state_.holder_report =
        "E: held by 2 processes\n  photos.exe (pid 4120)  E:\\DCIM\\100CANON\\IMG_0042.CR2\n  "
        "backup-agent.exe (pid 912)  E:\\.sync\\journal.db";
    state_.activity_log = {
        "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off.",
        "ejecting E: …"};
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, out_)) std::_Exit(4);
      ctx.request_close();
      return;
    }
    update_app(state_, ctx, input);
    if (++frames_ == 4) ctx.request_screenshot(0);
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  AppState state_;
  int frames_ = 0;
};

const int capture_mode = [] {
  const char* out = std::getenv("TARVO_DRIVES_CAPTURE_PNG");
  if (!out || !*out) return 0;
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 640;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<CaptureApp>(out);
  });
  std::_Exit(ran ? 0 : 2);
}();

TEST(DrivesWindowCapture, DrawsInTheRealWindowAtMinimumSize) {
  char tmpl[] = "/tmp/tarvo-drives-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path png = fs::path(tmpl) / "drives.png";
  const std::string cmd = "TARVO_DRIVES_CAPTURE_PNG='" + png.string() +
                          "' SystemDrive= TARVO_DIR= " + tarvo::testing::xvfb_run_prefix() + " /proc/" +
                          std::to_string(getpid()) + "/exe 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
  EXPECT_EQ(image.width, 1040u);
  EXPECT_EQ(image.height, 640u);
  png_image_free(&image);
  if (const char* keep = std::getenv("TARVO_KEEP_DRIVES_CAPTURE"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tarvo
