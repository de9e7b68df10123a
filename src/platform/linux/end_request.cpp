// End requests on Linux: SIGTERM (kill, a shut-down, systemd), SIGINT (Ctrl+C in a terminal) and SIGHUP (the
// terminal or the session went away). The handler does only what is safe in a signal handler: it takes the
// request under the rule's lock-free atomics, reads the monotonic clock (clock_gettime) and writes one byte
// into a pipe that the watch's thread waits on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/end_request.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

EndRequestRule g_rule;
std::atomic<int> g_signal{0};
std::atomic<bool> g_stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// The wake-up pipe: made once and kept for the life of the process, so a handler still running on another
// thread while a watch ends never writes into a descriptor that was closed and given to another file.
struct WakePipe {
  int read = -1;
  int write = -1;
};
std::atomic<int> g_wake_write{-1};

const WakePipe& wake_pipe() {
  static const WakePipe pipe = [] {
    WakePipe p;
    int fds[2];
    // Non-blocking both ways: the handler never waits on a full pipe (one byte already there wakes the
    // thread just as well), and the thread drains it without blocking.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      p.read = fds[0];
      p.write = fds[1];
    }
    return p;
  }();
  return pipe;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void wake(int fd) {
  if (fd < 0) return;
  const char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void on_end_signal(int sig) {
  const int saved = errno;
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  // Ctrl+C is the user's; SIGTERM and SIGHUP are what a shut-down and a session's end send, together.
  switch (g_rule.take(sig == SIGINT ? EndRequestFrom::User : EndRequestFrom::System, mono_now())) {
    case EndRequestTaken::Close:
      wake(g_wake_write.load());
      break;
    case EndRequestTaken::SameClose:
      break;
    case EndRequestTaken::EndNow: {
      // The default action, raised again: the signal is blocked while its handler runs, so it ends the
      // process as soon as this returns. sigaction and raise are safe in a handler.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      (void)::sigaction(sig, &dfl, nullptr);
      (void)::raise(sig);
      break;
    }
  }
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "";
  }
}

struct Installed {
  std::mutex lock;
  std::array<struct sigaction, kSignals.size()> before{};
  std::array<bool, kSignals.size()> ours{};
};
Installed& installed() {
  static Installed* i = new Installed;  // never destroyed: a handler may run while the process exits
  return *i;
}

}  // namespace

EndRequestWatch::EndRequestWatch(std::function<void(const char* what)> on_request)
    : on_request_(std::move(on_request)) {
  const WakePipe& pipe = wake_pipe();
  if (pipe.read >= 0) drain(pipe.read);
  g_rule.reset();
  g_signal.store(0);
  g_stopping.store(false);
  g_wake_write.store(pipe.write);

  thread_ = std::thread([this, fd = pipe.read] {
    bool told = false;
    while (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      drain(fd);
      if (g_stopping.load()) return;
      if (!told && g_rule.begun()) {
        told = true;
        if (on_request_) on_request_(signal_name(g_signal.load()));
      }
    }
  });

  Installed& in = installed();
  std::lock_guard guard(in.lock);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    in.ours[i] = false;
    struct sigaction before {};
    if (::sigaction(kSignals[i], nullptr, &before) != 0) continue;
    if (before.sa_handler == SIG_IGN) continue;  // started under nohup or the like: the starter's choice
    struct sigaction act {};
    act.sa_handler = on_end_signal;
    sigemptyset(&act.sa_mask);
    for (int s : kSignals) sigaddset(&act.sa_mask, s);
    // Kept for every request: the rule tells a second signal of the same end from the user's insisting
    // Ctrl+C. Interrupted system calls of the jobs carry on.
    act.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &act, &in.before[i]) == 0) in.ours[i] = true;
  }
}

EndRequestWatch::~EndRequestWatch() {
  {
    Installed& in = installed();
    std::lock_guard guard(in.lock);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (!in.ours[i]) continue;
      struct sigaction now {};
      // Where the handler is still ours, or the default that an insisting request put in its place;
      // whatever another part of the program installed since stays.
      if (::sigaction(kSignals[i], nullptr, &now) == 0 &&
          (now.sa_handler == on_end_signal || now.sa_handler == SIG_DFL))
        (void)::sigaction(kSignals[i], &in.before[i], nullptr);
      in.ours[i] = false;
    }
  }
  g_stopping.store(true);
  wake(wake_pipe().write);
  if (thread_.joinable()) thread_.join();
  g_wake_write.store(-1);
}

bool EndRequestWatch::requested() const {
  return g_rule.begun();
}

const char* EndRequestWatch::what() const {
  return g_rule.begun() ? signal_name(g_signal.load()) : "";
}

SessionEndHook::SessionEndHook(void* native_window, std::function<void()>) : window_(native_window) {}

SessionEndHook::~SessionEndHook() = default;

}  // namespace tarvo::platform
