// The work still running that a closing window stops at once (children of run_captured, verified copies)
// instead of waiting for its time-out or its end.
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/child.hpp"

namespace tarvo::platform {
namespace {

struct Running {
  std::mutex lock;
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
};

Running& running() {
  // Never destroyed: a job thread may still end its child while the process exits.
  static Running& r = *new Running;
  return r;
}

}  // namespace

StopOnClose::StopOnClose() : flag_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard g(running().lock);
  running().stops.push_back(flag_);
}

StopOnClose::~StopOnClose() {
  std::lock_guard g(running().lock);
  std::erase(running().stops, flag_);
}

void stop_on_close() {
  std::lock_guard g(running().lock);
  for (const auto& stop : running().stops) stop->store(true);
}

}  // namespace tarvo::platform
