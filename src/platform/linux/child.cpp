#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "platform/child.hpp"

extern char** environ;

namespace tarvo::platform {

namespace {

// The most a pipe can hold (Linux's default limit on the size a process may give one).
constexpr size_t kLargestPipe = 1 << 20;

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

SysResult<ChildOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  if (int e = injected_fault("run", fs::path(program))) return std::unexpected(SysError{e, "run"});
  const StopOnClose stop;
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError{errno, "run"});
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError{errno, "run"});
  err.read = fds[0];
  err.write = fds[1];

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // A group of its own, so a time-out also ends whatever the child started (which may hold the pipes).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(SysError{rc, "run"});
  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;

  ChildOutcome outcome;
  // The process clock, so that a test can say when the time-out has passed.
  const auto deadline = mono_now() + timeout;
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    if (stop.requested()) {
      outcome.stopped = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (out_open) p[n++] = {out.read, POLLIN, 0};
    if (err_open) p[n++] = {err.read, POLLIN, 0};
    // Short waits, so a stop request is seen soon.
    int ready = ::poll(p, n, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = p[i].fd == out.read;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      (is_out ? outcome.out : outcome.err).append(buf, static_cast<size_t>(got));
    }
  }
  // Both pipes can close while the child still runs; it gets what is left of the time-out to end.
  int status = 0;
  bool reaped = false;
  while (!outcome.timed_out && !outcome.stopped) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      reaped = done == pid;
      break;
    }
    if (mono_now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    if (stop.requested()) {
      outcome.stopped = true;
      break;
    }
    ::usleep(10000);
  }
  if (outcome.timed_out || outcome.stopped) ::kill(-pid, SIGKILL);
  while (!reaped) {
    if (::waitpid(pid, &status, 0) >= 0 || errno != EINTR) break;
  }
  // What the child wrote before it was ended belongs to the outcome even when it came after the last look
  // at the pipes. Read without waiting, and no more than a full pipe holds: a process that left the child's
  // group may still hold them open and write on.
  if (outcome.timed_out || outcome.stopped) {
    for (auto [fd, open, into] :
         {std::tuple{out.read, out_open, &outcome.out}, std::tuple{err.read, err_open, &outcome.err}}) {
      if (!open || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) continue;
      for (size_t taken = 0; taken < kLargestPipe;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        into->append(buf, static_cast<size_t>(got));
        taken += static_cast<size_t>(got);
      }
    }
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exit_code = 128 + WTERMSIG(status);
  }
  return outcome;
}

}  // namespace tarvo::platform
