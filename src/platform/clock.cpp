/*
 * Gives the process a clock and a retry pause that can each be replaced for a scope. clock() reads
 * an atomic pointer that ClockOverride sets, and falls back to the system and steady clocks when
 * it is null. pause_before_retry calls a replacement function kept in a mutex-guarded slot that
 * RetryPauseOverride sets, and otherwise sleeps. Each override puts back what it replaced when
 * destroyed, so overrides nest when destroyed in reverse order.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

const Clock& real_clock() {
  // Never destroyed: a detached job thread may still read the clock while the process exits.
  static const RealClock& c = *new RealClock;
  return c;
}

std::atomic<const Clock*> g_clock{nullptr};

struct RetryPause {
  std::mutex lock;
  std::function<void(std::chrono::milliseconds)> replaced;
};

RetryPause& retry_pause() {
  // Never destroyed, for the same reason as the clock.
  static RetryPause& p = *new RetryPause;
  return p;
}

}  // namespace

SystemTime RealClock::system_now() const {
  return std::chrono::system_clock::now();
}
MonoTime RealClock::mono_now() const {
  return std::chrono::steady_clock::now();
}

const Clock& clock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}
SystemTime system_now() {
  return clock().system_now();
}
MonoTime mono_now() {
  return clock().mono_now();
}

uint64_t unix_seconds(SystemTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before the epoch clamps to 0, so -5 s gives 0 rather than a huge unsigned value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// exchange hands back the clock in force, which the destructor restores.
ClockOverride::ClockOverride(const Clock& c) : previous_(g_clock.exchange(&c)) {}
ClockOverride::~ClockOverride() {
  g_clock.store(previous_);
}

void pause_before_retry(std::chrono::milliseconds wait) {
  // The function is copied under the lock and called outside it, so a long pause never holds the
  // lock while an override changes.
  std::function<void(std::chrono::milliseconds)> pause;
  {
    std::lock_guard guard(retry_pause().lock);
    pause = retry_pause().replaced;
  }
  if (pause) {
    pause(wait);
    return;
  }
  std::this_thread::sleep_for(wait);
}

RetryPauseOverride::RetryPauseOverride(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard guard(retry_pause().lock);
  previous_ = std::exchange(retry_pause().replaced, std::move(pause));
}

RetryPauseOverride::~RetryPauseOverride() {
  std::lock_guard guard(retry_pause().lock);
  retry_pause().replaced = std::move(previous_);
}

}  // namespace tarvo::platform
