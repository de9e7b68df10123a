// The system's request that the program end, taken as the window's close so that jobs stop between two
// steps instead of wherever the process happens to be: SIGTERM, SIGINT and SIGHUP on Linux; on Windows
// Ctrl+C, Ctrl+Break, the close of the console, log-off and shut-down (console events), and the end of the
// session (the window's WM_ENDSESSION).
#pragma once

#include <functional>
#include <thread>

namespace tarvo::platform {

// While it lives, the first end request runs `on_request` once, on a thread of the watch's own (a signal
// handler may only set a flag and wake that thread), with what the request was ("SIGTERM", "console
// close", ...). Only the first request is taken: the next one, of any kind, ends the process the system's
// default way, so a close that hangs can still be ended. A signal that was ignored when the watch began (a
// program started under nohup) stays ignored. One watch at a time in a process.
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
