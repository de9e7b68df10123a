// End requests on Windows. A console the program is attached to sends its control events to a handler that
// the system runs on a thread of its own: Ctrl+C and Ctrl+Break (the user's), and the console's close,
// log-off and shut-down (the system's), after which the system ends the process as soon as the handler
// returns (or after its own time-out), so the handler waits there for the close. The window hears the end
// of the session as WM_ENDSESSION, after which the process may be ended at any moment: the close runs
// inside that message. Which request begins the close and which one ends the program at once is the rule's
// (EndRequestRule), as on Linux.
#include "platform/end_request.hpp"

#include <atomic>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {
namespace {

EndRequestRule g_rule;
std::atomic<const char*> g_what{nullptr};  // what the first request was
std::atomic<bool> g_stopping{false};

// Made once and kept: a console handler may still be running on its own thread while a watch ends.
struct Events {
  HANDLE wake = nullptr;    // auto-reset: a request or the watch's end
  HANDLE closed = nullptr;  // manual-reset: the watch has ended, and with it the close
};
const Events& events() {
  static const Events e{CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  return e;
}

const char* event_name(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shut-down";
    default:
      return "";
  }
}

// Takes one request under the rule; the close it begins wakes the watch's thread.
EndRequestTaken take_request(EndRequestFrom from, const char* name) {
  const char* none = nullptr;
  g_what.compare_exchange_strong(none, name);
  const EndRequestTaken taken = g_rule.take(from, mono_now());
  if (taken == EndRequestTaken::Close) SetEvent(events().wake);
  return taken;
}

BOOL WINAPI on_console_event(DWORD type) {
  const char* name = event_name(type);
  if (!*name) return FALSE;
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    // Handled, or passed on to the system's default handler, which ends the process.
    return take_request(EndRequestFrom::User, name) == EndRequestTaken::EndNow ? FALSE : TRUE;
  }
  (void)take_request(EndRequestFrom::System, name);
  // The process ends when this returns: hold it until the close is done (the system's own time-out still
  // ends it if the close takes too long).
  WaitForSingleObject(events().closed, INFINITE);
  return TRUE;
}

// The window procedure that the hook stands in front of, and what it runs at the session's end.
struct Hooked {
  std::mutex lock;
  HWND window = nullptr;
  WNDPROC before = nullptr;
  std::function<void()> end_now;
};
Hooked& hooked() {
  static Hooked* h = new Hooked;
  return *h;
}

LRESULT CALLBACK session_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Hooked& h = hooked();
  WNDPROC before;
  std::function<void()> end_now;
  {
    std::lock_guard guard(h.lock);
    before = h.before;
    if (msg == WM_ENDSESSION && wparam) end_now = h.end_now;
  }
  if (end_now) {
    (void)take_request(EndRequestFrom::System, "session end");
    end_now();
    return 0;
  }
  // WM_QUERYENDSESSION goes to the default handling, which lets the session end: nothing is lost by it,
  // since the close at WM_ENDSESSION stops every job between two steps.
  return before ? CallWindowProcW(before, hwnd, msg, wparam, lparam)
                : DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

EndRequestWatch::EndRequestWatch(std::function<void(const char* what)> on_request)
    : on_request_(std::move(on_request)) {
  const Events& e = events();
  ResetEvent(e.wake);
  ResetEvent(e.closed);
  g_rule.reset();
  g_what.store(nullptr);
  g_stopping.store(false);
  thread_ = std::thread([this] {
    bool told = false;
    while (events().wake) {
      if (WaitForSingleObject(events().wake, INFINITE) != WAIT_OBJECT_0) return;
      if (g_stopping.load()) return;
      if (!told && g_rule.begun()) {
        told = true;
        if (on_request_) on_request_(what());
      }
    }
  });
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

EndRequestWatch::~EndRequestWatch() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_stopping.store(true);
  SetEvent(events().wake);
  if (thread_.joinable()) thread_.join();
  SetEvent(events().closed);  // a console handler still waiting lets the system end the process now
}

bool EndRequestWatch::requested() const {
  return g_rule.begun();
}

const char* EndRequestWatch::what() const {
  const char* what = g_rule.begun() ? g_what.load() : nullptr;
  return what ? what : "";
}

SessionEndHook::SessionEndHook(void* native_window, std::function<void()> end_now) {
  if (!native_window) return;
  Hooked& h = hooked();
  std::lock_guard guard(h.lock);
  if (h.window) return;  // one window at a time
  const HWND hwnd = static_cast<HWND>(native_window);
  h.end_now = std::move(end_now);
  h.before = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&session_proc)));
  if (!h.before) {
    h.end_now = nullptr;
    return;
  }
  h.window = hwnd;
  window_ = native_window;
}

SessionEndHook::~SessionEndHook() {
  if (!window_) return;
  Hooked& h = hooked();
  std::lock_guard guard(h.lock);
  const HWND hwnd = static_cast<HWND>(window_);
  // Only while the hook is still the window's procedure: whatever was put in front of it since stays.
  // Otherwise the hook keeps passing messages on to the procedure it stood in front of.
  if (GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&session_proc)) {
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(h.before));
    h.before = nullptr;
  }
  h.window = nullptr;
  h.end_now = nullptr;
}

}  // namespace tarvo::platform
