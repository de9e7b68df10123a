// The rule for end requests that both systems' handlers share (see end_request.hpp).
#include <chrono>

#include "platform/end_request.hpp"

namespace tarvo::platform {

EndRequestTaken EndRequestRule::take(EndRequestFrom from, std::chrono::steady_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const int64_t at = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // exchange lets exactly one caller, thread or signal, take the first request.
  if (!begun_.exchange(true)) {
    began_ns_.store(at);
    stamped_.store(true);
    return EndRequestTaken::Close;
  }
  // System requests, and any arriving before the start is stamped, join the close.
  if (from != EndRequestFrom::User || !stamped_.load()) return EndRequestTaken::SameClose;
  // Began at 0 ns: a user request at 1.2 s gives EndNow, at 0.5 s SameClose.
  return at - began_ns_.load() >= duration_cast<nanoseconds>(kUserEndsAtOnceAfter).count()
             ? EndRequestTaken::EndNow
             : EndRequestTaken::SameClose;
}

void EndRequestRule::reset() {
  // Clearing stamped_ first means a request that still sees begun_ is never timed against a zeroed
  // start.
  stamped_.store(false);
  began_ns_.store(0);
  begun_.store(false);
}

}  // namespace tarvo::platform
