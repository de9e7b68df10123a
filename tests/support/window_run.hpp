// Tests that use the real window run the test binary again under a virtual X display with an environment
// variable set; in that mode, before main, the child opens the window, drives or photographs it, and exits.
// These helpers hold both halves: the child's entry (window_mode), an app that photographs a series of
// frames (ShotApp), the parent's re-run (rerun_under_xvfb) and the check of the pictures (png_size).
#pragma once

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base.hpp"
#include "fs_fixture.hpp"
#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"
#include "own_log.hpp"
#include "xvfb.hpp"

namespace tarvo::testing {

// The window's minimum size, at which the screens must still draw whole.
inline runner::WindowOptions minimum_window() {
  runner::WindowOptions options;
  options.width = 1040;
  options.height = 640;
  return options;
}

// In the child: when `var` is set (and not empty), opens the real window with the app `make` builds from the
// variable's value and ends the process when the window closes: 0 when it ran, 2 when it could not open.
// Otherwise returns 0 and the binary runs its tests. Use it to initialise a namespace-scope constant.
inline int window_mode(const char* var, const runner::WindowOptions& options,
                       const std::function<std::unique_ptr<ui::App>(const char* value)>& make) {
  const char* value = std::getenv(var);
  if (!value || !*value) return 0;
  OwnWindowLog log;
  auto ran = runner::run_window(options, [&](const ui::Context&) {
    ui::install_theme();
    return make(value);
  });
  log.remove();
  if (!ran) {
    std::fprintf(stderr, "could not open a window: %s\n", ran.error().chain().c_str());
    std::_Exit(2);
  }
  std::_Exit(0);
}

// Draws one series of states and photographs each after a few frames, writing the picture of shot i to
// pngs[i]; closes the window after the last. prepare(i) sets the state up before shot i's first frame and
// draw() draws every frame (by default the whole app through update_app). A picture that cannot be
// written ends the process with 4.
class ShotApp : public ui::App {
 public:
  explicit ShotApp(std::vector<fs::path> pngs) : pngs_(std::move(pngs)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) final {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, pngs_[shot_])) std::_Exit(4);
      if (++shot_ == pngs_.size()) {
        ctx.request_close();
        return;
      }
      frames_ = 0;
    }
    if (frames_ == 0) prepare(shot_);
    if (input.screenshots.empty()) {
      draw(ctx, input);
    } else {
      // The pictures were this app's own asking; the app drawn under it never sees them.
      ui::FrameInput rest{input.keys, input.dropped, {}};
      draw(ctx, rest);
    }
    if (++frames_ == kFramesBeforeShot) ctx.request_screenshot(shot_);
    ctx.request_repaint();
  }

 protected:
  // The app's state; replace it in prepare() where each shot starts from a fresh one.
  std::unique_ptr<AppState> state_ = std::make_unique<AppState>();

  virtual void prepare(size_t /*shot*/) {}
  virtual void draw(const ui::Context& ctx, const ui::FrameInput& input) { update_app(*state_, ctx, input); }

 private:
  // Enough frames for layouts that settle a frame late (wrapped rows, clipped lists).
  static constexpr int kFramesBeforeShot = 4;
  std::vector<fs::path> pngs_;
  size_t shot_ = 0;
  int frames_ = 0;
};

// In the parent: runs this test binary again under a virtual X display with `env` set, from `cwd` when it
// is given, its output going to `output` when given (else to the test's own output). Returns the status as
// std::system gives it.
inline int rerun_under_xvfb(const std::vector<std::pair<std::string, std::string>>& env,
                            const fs::path& output = {}, const fs::path& cwd = {}) {
  const auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd;
  if (!cwd.empty()) cmd += "cd " + quoted(cwd.string()) + " && ";
  for (const auto& [name, value] : env) cmd += name + "=" + quoted(value) + " ";
  cmd += xvfb_run_prefix() + " /proc/" + std::to_string(getpid()) + "/exe";
  cmd += output.empty() ? " 2>&1" : " >" + quoted(output.string()) + " 2>&1";
  return std::system(cmd.c_str());
}

// In the parent: the window run that `run_var` names, set to `dir`, under a virtual X display from `dir`,
// with `more` set too. The program's data folder (TARVO_DATA_DIR, LOCALAPPDATA) is dir/data and its trash
// lies below dir/xdg (XDG_DATA_HOME), so the run writes nothing of the user's; its output goes to
// dir/out.txt. Returns the status as std::system gives it.
inline int rerun_window_case(const std::string& run_var, const fs::path& dir,
                             std::vector<std::pair<std::string, std::string>> more = {}) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "xdg");
  std::vector<std::pair<std::string, std::string>> env = {{run_var, dir.string()},
                                                          {"TARVO_DATA_DIR", (dir / "data").string()},
                                                          {"LOCALAPPDATA", (dir / "data").string()},
                                                          {"XDG_DATA_HOME", (dir / "xdg").string()}};
  env.insert(env.end(), more.begin(), more.end());
  return rerun_under_xvfb(env, dir / "out.txt", dir);
}

// The exit code of a finished child, or -1 when it was ended by a signal.
inline int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_xvfb_run() {
  return std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
}

struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};

// The size of the picture in a PNG file, or nothing when the file cannot be read as PNG.
inline std::optional<PngSize> png_size(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  const PngSize size{image.width, image.height};
  png_image_free(&image);
  return size;
}

// Copies the picture to the file named by `keep_var`, when it is set, so that a person can look at it.
inline void keep_picture(const char* keep_var, const fs::path& png) {
  const char* keep = std::getenv(keep_var);
  if (keep && *keep) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

// Copies the pictures to the folder named by `keep_var`, when it is set, so that a person can look at them.
inline void keep_pictures(const char* keep_var, const std::vector<fs::path>& pngs) {
  const char* keep = std::getenv(keep_var);
  if (!keep || !*keep) return;
  fs::create_directories(keep);
  for (const fs::path& png : pngs)
    if (fs::exists(png))
      fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
}

}  // namespace tarvo::testing
