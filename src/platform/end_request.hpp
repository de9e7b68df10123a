// The system's request that the program end, taken as the window's close so that jobs stop between two
// steps instead of wherever the process happens to be: SIGTERM, SIGINT and SIGHUP on Linux; on Windows
// Ctrl+C, Ctrl+Break, the close of the console, log-off and shut-down (console events), and the end of the
// session (the window's WM_ENDSESSION).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tarvo::platform {

// Where a request comes from: the system (a shut-down, the session's end, `kill`, the terminal gone, the
// console closed) or the user at the keyboard (Ctrl+C, Ctrl+Break).
enum class EndRequestFrom { System, User };

// What one request does.
enum class EndRequestTaken {
  Close,      // the first request: the close begins
  SameClose,  // part of the close already under way; nothing more happens
  EndNow,     // the user insists: the program ends at once, the system's default way
};

// A session's end is one request, however many signals carry it (a session manager sends SIGTERM and
// SIGHUP at once; a terminal that goes away may add SIGINT): the first request of any kind begins the
// close, and every later one is part of it, except a request of the user's made once the close has gone
// on for `kUserEndsAtOnceAfter`, which ends the program at once. The system's requests never end it at
// once: a second one is only the same end arriving by another way. Only lock-free atomics, so a signal
// handler may take requests; any thread.
class EndRequestRule {
 public:
  // Long enough that signals sent together are never taken for the user's second request, short enough
  // that a second Ctrl+C of a user who sees the close hang is heard.
  static constexpr std::chrono::milliseconds kUserEndsAtOnceAfter{1000};

  EndRequestTaken take(EndRequestFrom from, std::chrono::steady_clock::time_point now);
  // Whether the close has begun.
  bool begun() const { return begun_.load(); }
  // Forgets every request (a new watch).
  void reset();

 private:
  std::atomic<bool> begun_{false};
  // When the close began, in nanoseconds of the monotonic clock; valid once `stamped_`. Two requests on two
  // threads at one moment: the one that finds the close begun but not yet stamped is part of it.
  std::atomic<int64_t> began_ns_{0};
  std::atomic<bool> stamped_{false};
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
                "a signal handler may only touch lock-free atomics");
};

// While it lives, the first end request runs `on_request` once, on a thread of the watch's own (a signal
// handler may only set a flag and wake that thread), with what the request was ("SIGTERM", "console
// close", ...). Later requests follow `EndRequestRule`, timed by the process clock (`mono_now`): the
// system's are part of the close, and only the user's Ctrl+C (SIGINT) made a moment into the close ends
// the process the system's default way, so a close that hangs can still be ended. A signal that was
// ignored when the watch began (a program started under nohup) stays ignored. One watch at a time in a
// process.
class EndRequestWatch {
 public:
  explicit EndRequestWatch(std::function<void(const char* what)> on_request);
  // Puts back the handlers that were there before and stops the thread.
  ~EndRequestWatch();
  EndRequestWatch(const EndRequestWatch&) = delete;
  EndRequestWatch& operator=(const EndRequestWatch&) = delete;

  // Whether a request has arrived since the watch began. Any thread.
  bool requested() const;
  // What the first request was; empty before one arrived.
  const char* what() const;

 private:
  std::function<void(const char* what)> on_request_;
  std::thread thread_;
};

// The end of the user's session as the window hears it (Windows: WM_ENDSESSION to `native_window`, an HWND).
// The system may end the process as soon as that message has been answered, so `end_now` runs on the
// window's thread before the answer and must leave nothing undone that the close would do. On Linux the
// session's end reaches the program as SIGHUP or SIGTERM (EndRequestWatch), and this does nothing.
class SessionEndHook {
 public:
  SessionEndHook(void* native_window, std::function<void()> end_now);
  // Gives the window its own message handling back; call it before the window is destroyed.
  ~SessionEndHook();
  SessionEndHook(const SessionEndHook&) = delete;
  SessionEndHook& operator=(const SessionEndHook&) = delete;

 private:
  void* window_ = nullptr;
};

}  // namespace tarvo::platform
