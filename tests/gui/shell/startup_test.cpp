// Runs the real executable: the start-failure path without a display, and one window under Xvfb.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "../../support/xvfb.hpp"
#include "gui/shell/launch.hpp"

namespace tarvo {
namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of the executable in a fresh folder, so the files it writes beside itself stay out of build/.
class ExeCopy {
 public:
  ExeCopy() {
    dir_ = fs::temp_directory_path() / ("tarvo-startup-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "data");
    exe_ = dir_ / "tarvo-gui";
    fs::copy_file(TARVO_GUI_EXE, exe_);
  }
  ~ExeCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  // Runs the copy with `prefix` in front (environment changes, a wrapper) and `args` after it; returns the
  // exit code. Standard error goes to stderr.txt in the folder. Arguments must not contain single quotes.
  int run(const std::string& prefix, const std::vector<std::string>& args) const {
    std::string cmd = prefix + " env TARVO_DATA_DIR='" + (dir_ / "data").string() + "' LOCALAPPDATA='" +
                      (dir_ / "data").string() + "' '" + exe_.string() + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null >/dev/null 2>'" + (dir_ / "stderr.txt").string() + "'";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path dir_;
  fs::path exe_;
};

TEST(StartupTest, FailuresWithoutADisplayAreReportedThreeWaysAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole text, or its start when `prefix_only`
    bool prefix_only;
  };
  const Case cases[] = {
      {{}, "Tarvo could not start the window.\n\ncould not open a window (", true},
      {{"/some/folder", "--drives"}, "Tarvo could not start the window.\n\ncould not open a window (", true},
      {{"--compare", "A"}, kCompareNeedsTwoFoldersText, false},
      {{"--holders"}, kHoldersNeedsLetterText, false},
      {{"--holders", "12:"}, kHoldersNeedsLetterText, false},
  };
  for (const Case& c : cases) {
    ExeCopy exe;
    ASSERT_EQ(exe.run("env -u DISPLAY -u WAYLAND_DISPLAY", c.args), 1) << c.want;
    std::string logged = read_all(exe.dir() / "tarvo-gui-error.log");
    std::string printed = read_all(exe.dir() / "stderr.txt");
    if (c.prefix_only) {
      EXPECT_TRUE(logged.starts_with(c.want)) << logged;
      EXPECT_TRUE(
          logged.ends_with("). `tarvo scan <folder>` runs the same engine without a GPU.\n\n"
                           "The same engine runs without a GPU: open a terminal and run\n"
                           "tarvo compare \"<mounted A>\" \"<mounted B>\"\n"
                           "tarvo scan <folder>   or   tarvo drives"))
          << logged;
    } else {
      EXPECT_EQ(logged, c.want);
    }
    EXPECT_EQ(printed, logged + "\n");
  }
}

// The pixel at (x, y) of an RGBA or RGB PNG, as RGB.
std::array<uint8_t, 3> png_pixel(const fs::path& file, int x, int y, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::array<uint8_t, 3> px{};
  if (!png_image_begin_read_from_file(&image, file.c_str())) return px;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) {
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 3;
    px = {buf[at], buf[at + 1], buf[at + 2]};
  }
  png_image_free(&image);
  return px;
}

TEST(StartupTest, WindowOpensThemedUnderXvfb) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  ExeCopy exe;
  fs::path shot = exe.dir() / "window.png";
  int rc =
      exe.run(tarvo::testing::xvfb_run_prefix() + " env TARVO_SMOKE_SCREENSHOT='" + shot.string() + "'", {});
  ASSERT_EQ(rc, 0) << read_all(exe.dir() / "stderr.txt");
  int width = 0, height = 0;
  std::array<uint8_t, 3> corner = png_pixel(shot, 1300, 840, width, height);
  EXPECT_EQ(width, 1320);
  EXPECT_EQ(height, 860);
  // The empty window shows the panel fill of the theme.
  EXPECT_EQ(corner, (std::array<uint8_t, 3>{18, 19, 22}));
  EXPECT_FALSE(fs::exists(exe.dir() / "tarvo-gui-error.log"));
  // The start line reached the log file beside the executable.
  EXPECT_NE(read_all(exe.dir() / "tarvo.log").find(" start version=0.1.0 exe="), std::string::npos);
}

}  // namespace
}  // namespace tarvo
