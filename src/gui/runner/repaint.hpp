// When the window draws its next frame without input. Repaint requests come from the window thread itself (an
// animation, a blinking cursor, the pace of a running scan, a status that is about to expire) and from job
// threads (a result is ready). The event loop sleeps until the earliest requested time; only a request from
// another thread has to wake a sleep already in progress. A request made on the window thread happens while
// a frame is being drawn, before the loop computes its next sleep, so it only moves that sleep's end: waking
// the loop for it would turn every delayed repaint into an immediate one and the window would redraw
// continuously.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvo::runner {

class RepaintSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` reads the clock; `wake` interrupts the event loop's wait (posts an empty event). The thread that
  // constructs the schedule is the window thread.
  RepaintSchedule(std::function<Clock::time_point()> now, std::function<void()> wake);

  // Asks for a frame `delay` from now (at once for zero or less); an earlier request already waiting wins.
  // Any thread.
  void request_after(std::chrono::milliseconds delay);
  // The time the loop should wake up for the earliest request, or none when only input should wake it.
  std::optional<Clock::time_point> due() const;
  // True when a requested frame is due now; the request is then served and forgotten.
  bool take_due();
  // Later requests are ignored and wake nothing (the window is going away).
  void shut_down();

 private:
  std::function<Clock::time_point()> now_;
  std::function<void()> wake_;
  std::thread::id window_thread_;
  mutable std::mutex m_;
  bool alive_ = true;
  std::optional<Clock::time_point> due_;
};

}  // namespace tarvo::runner
