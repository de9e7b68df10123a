// Start-up of the windowed program: reads the command line, opens the one main window and runs it until it is
// closed. Whatever stops the program before a running window (a malformed option, no window) is reported
// beside the executable, on standard error and in a message box, and ends the process with exit code 1.
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "gui/runner/runner.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/job_group.hpp"
#include "gui/shell/launch.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "platform/args.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// Smoke tests set TARVO_SMOKE_SCREENSHOT to a PNG path: the window then draws a few frames, saves what it
// shows to that path and closes itself. It is a test hook, not an option for users, and changes nothing else.
constexpr const char* kSmokeScreenshotVar = "TARVO_SMOKE_SCREENSHOT";
constexpr int kSmokeFramesBeforeShot = 3;

class SmokeScreenshotApp final : public ui::App {
 public:
  SmokeScreenshotApp(std::unique_ptr<ui::App> inner, fs::path png)
      : inner_(std::move(inner)), png_(std::move(png)) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    inner_->update(ctx, input);
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!std::any_cast<SmokeTag>(&shot.user_data)) continue;
      Status written = ui::write_png(shot.image, png_);
      if (!written) std::fprintf(stderr, "%s\n", written.error().chain().c_str());
      ctx.request_close();
      return;
    }
    if (++frames_ == kSmokeFramesBeforeShot) ctx.request_screenshot(SmokeTag{});
    ctx.request_repaint();
  }
  void closed(const ui::FrameInput& leftover) override { inner_->closed(leftover); }

 private:
  struct SmokeTag {};
  std::unique_ptr<ui::App> inner_;
  fs::path png_;
  int frames_ = 0;
};

// Smoke tests set TARVO_SMOKE_EXIT_AFTER_SCAN (any non-empty value) to run the scan of the command-line
// folders to its end: the window closes itself once that scan is over (its result, failure or refusal taken
// in, no near-duplicate phase running, the checkpoint saved), or after a minute whatever happened. Also a
// test hook, not an option for users.
constexpr const char* kSmokeExitAfterScanVar = "TARVO_SMOKE_EXIT_AFTER_SCAN";

class SmokeExitAfterScanApp final : public ui::App {
 public:
  explicit SmokeExitAfterScanApp(std::unique_ptr<ShellApp> inner)
      : inner_(std::move(inner)), opened_(platform::mono_now()) {}

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    inner_->update(ctx, input);
    const AppState& s = inner_->state();
    bool over = !s.auto_scan && !s.scan_channel && !s.near_channel && checkpoint_saves_running() == 0;
    if (over || platform::mono_now() - opened_ > std::chrono::minutes(1)) {
      ctx.request_close();
      return;
    }
    ctx.request_repaint_after(std::chrono::milliseconds(50));
  }
  void closed(const ui::FrameInput& leftover) override { inner_->closed(leftover); }

 private:
  std::unique_ptr<ShellApp> inner_;
  platform::MonoTime opened_;
};

[[noreturn]] void exit_with_start_error(const std::string& text) {
  report_start_error(text, platform::executable_dir().value_or(fs::path()));
  std::exit(1);
}

Status run_window(LaunchOptions options) {
  runner::WindowOptions window;
  window.app_name = "Tarvo";
  window.title = "Tarvo - duplicates, merges, drives";
  window.width = 1320;
  window.height = 860;
  window.min_width = 1040;
  window.min_height = 640;
  auto create = [&options](const ui::Context&) -> std::unique_ptr<ui::App> {
    std::unique_ptr<ShellApp> shell = create_shell_app(std::move(options));
    std::unique_ptr<ui::App> app;
    if (platform::env_nonempty(kSmokeExitAfterScanVar)) {
      app = std::make_unique<SmokeExitAfterScanApp>(std::move(shell));
    } else {
      app = std::move(shell);
    }
    if (std::optional<std::string> png = platform::env_nonempty(kSmokeScreenshotVar)) {
      app = std::make_unique<SmokeScreenshotApp>(std::move(app), path_from_utf8(*png));
    }
    return app;
  };
  Status ran = runner::run_window(window, create);
  if (!ran) return std::unexpected(format_window_error(ran.error().chain()));
  return {};
}

int gui_main(int argc, char** argv) {
  const std::vector<std::string> args = platform::command_line_args(argc, argv);
  Result<LaunchOptions> options = parse_launch_args(args);
  if (!options) exit_with_start_error(options.error().message());
  Status ran = run_window(std::move(*options));
  if (!ran) exit_with_start_error(window_start_failure_text(ran.error()));
  if (left_job_threads() > 0) {
    // The close left a job that writes nothing still waiting on the system (an eject, a volume listing):
    // the process ends here, before the static objects it may still read are destroyed.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The scan builds its file records on the walk threads. With glibc's default of one malloc arena per
  // thread (up to 8 per core), what those threads free stays in their own arenas and the window holds it
  // until exit; two arenas keep the window's memory after a scan of /usr/share about a fifth lower at no
  // measurable cost in scan time.
  mallopt(M_ARENA_MAX, 2);
#endif
  return tarvo::gui_main(argc, argv);
}
