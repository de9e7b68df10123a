#include "gui/runner/repaint.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::runner {

RepaintSchedule::RepaintSchedule(std::function<Clock::time_point()> now, std::function<void()> wake)
    : now_(std::move(now)), wake_(std::move(wake)), window_thread_(std::this_thread::get_id()) {}

void RepaintSchedule::request_after(std::chrono::milliseconds delay) {
  const Clock::time_point at = now_() + std::max(delay, std::chrono::milliseconds(0));
  std::lock_guard lock(m_);
  if (!alive_) return;
  if (due_ && *due_ <= at) return;  // an earlier frame is already asked for
  due_ = at;
  // Under the lock, so shut_down cannot slip in between and let a wake reach a terminated toolkit.
  if (std::this_thread::get_id() != window_thread_) wake_();
}

std::optional<RepaintSchedule::Clock::time_point> RepaintSchedule::due() const {
  std::lock_guard lock(m_);
  return due_;
}

bool RepaintSchedule::take_due() {
  const Clock::time_point now = now_();
  std::lock_guard lock(m_);
  if (!due_ || *due_ > now) return false;
  due_.reset();
  return true;
}

void RepaintSchedule::shut_down() {
  std::lock_guard lock(m_);
  alive_ = false;
}

}  // namespace tarvo::runner
