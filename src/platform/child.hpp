// Child processes whose output the program reads: started from an argument vector (never through a shell,
// so no argument can change what runs), with no standard input, standard output and standard error read
// together so that neither pipe can fill up and stall the child, and a time-out after which the child and
// everything it started are killed. The fault-injection operation name is "run".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

struct ChildOutcome {
  std::string out;         // standard output, as bytes
  std::string err;         // standard error, as bytes
  int exit_code = 0;       // the exit status; 128 plus the signal number for a child ended by a signal
  bool timed_out = false;  // the child was killed because it ran past the time-out
  bool stopped = false;    // the child was killed by stop_running_children
};

// Kills the children of every run_captured call running now, as a time-out would; their calls return with
// `stopped` set. The window calls it when it closes, so no job waits out a child's time-out.
void stop_running_children();

// One run_captured call's entry among the running ones (used by run_captured).
class ChildStop {
 public:
  ChildStop();
  ~ChildStop();
  ChildStop(const ChildStop&) = delete;
  ChildStop& operator=(const ChildStop&) = delete;
  bool requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs `program` (searched on PATH when it holds no "/") with `args` and waits until it ends or `timeout`
// has passed. Fails only when the child cannot be started (ENOENT when the program is not found).
SysResult<ChildOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);

}  // namespace tarvo::platform
