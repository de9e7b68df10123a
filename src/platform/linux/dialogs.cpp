#if defined(__linux__)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"

extern char** environ;

namespace tarvo::platform {

namespace {

FolderChooser& chooser_override() {
  static FolderChooser chooser;
  return chooser;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// Runs zenity with `args` directly (no shell, so no text can change what runs) and waits for it. Returns its
// exit status, or -1 when it could not be started; its standard output goes to `captured` when given.
int run_zenity(const std::vector<std::string>& args, std::string* captured) {
  std::vector<char*> argv;
  std::string program = "zenity";
  argv.push_back(program.data());
  std::vector<std::string> owned(args);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (captured && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captured) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // GTK chatters on standard error; the caller's own error output stays clean.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (captured) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (captured) ::close(pipe_fds[0]);
    return -1;
  }
  if (captured) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        captured->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text) {
  if (!has_display()) return;
  // With --no-markup zenity shows the text as given: a path such as X:\ keeps its one backslash.
  run_zenity({"--error", "--no-markup", "--title=" + std::string(caption), "--text=" + std::string(text)},
             nullptr);
}

std::optional<fs::path> choose_folder(std::string_view title, const std::optional<fs::path>& start) {
  if (chooser_override()) return chooser_override()(title, start);
  if (!has_display()) return std::nullopt;
  std::vector<std::string> args = {"--file-selection", "--directory", "--title=" + std::string(title)};
  // A trailing separator makes the chooser open inside the folder rather than select it in its parent.
  if (start) args.push_back("--filename=" + (*start / "").native());
  std::string out;
  if (run_zenity(args, &out) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return fs::path(out);
}

SysStatus open_in_browser(const std::string& address) {
  if (int e = injected_fault("browser", fs::path(address))) return std::unexpected(SysError{e, "browser"});
  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so a Ctrl+C meant for the program does not also reach the browser it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(SysError{rc, "browser"});
  // Nobody waits for the browser; a small thread collects the opener's exit so it does not linger as a
  // zombie. Should that thread not start, the zombie goes when the program ends.
  (void)spawn_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

void set_folder_chooser_for_test(FolderChooser chooser) {
  chooser_override() = std::move(chooser);
}

}  // namespace tarvo::platform

#endif
