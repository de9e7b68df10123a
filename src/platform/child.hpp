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
  bool stopped = false;    // the child was killed by stop_on_close
};

// Asks all work that registered a `StopOnClose` and is still running to stop now: run_captured kills its
// child, as a time-out would, and returns with `stopped` set; a verified copy stops between two reads. The
// window calls it when it closes, so nothing waits out a child's time-out or the rest of a big file.
void stop_on_close();

// One running piece of work's entry among those `stop_on_close` reaches.
class StopOnClose {
 public:
  StopOnClose();
  ~StopOnClose();
  StopOnClose(const StopOnClose&) = delete;
  StopOnClose& operator=(const StopOnClose&) = delete;
  bool requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs `program` (searched on PATH when it holds no "/") with `args` and waits until it ends or `timeout`
// has passed. Fails only when the child cannot be started (ENOENT when the program is not found).
SysResult<ChildOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);

}  // namespace tarvo::platform
