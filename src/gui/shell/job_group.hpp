// The job threads of one window. Every job thread is counted from its start until its body and everything
// the body holds are gone, together with the cancel flag of its progress record when it has one. Closing the
// window closes the group: every cancel flag is set, so the jobs that have a cancel point stop at the next
// one, and children that jobs wait for are ended. The close waits until every job that writes (the user's
// files or the program's own) has ended; a job that only reads or asks the system (an eject, a volume
// listing, a litter review) is given a short grace and then left behind. While any is left, the process
// must end without running its static destructors (`left_job_threads`), so nothing a left job reads (the
// drive table, the log file) is destroyed under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"

namespace tarvo {

// The cancel flag of a job's progress record, shared with the record itself.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The cancel flag of `progress` (any record with an atomic `cancel`), keeping the record alive; none for
// none.
template <class Progress>
CancelFlag cancel_flag_of(const std::shared_ptr<Progress>& progress) {
  if (!progress) return nullptr;
  return CancelFlag(progress, &progress->cancel);
}

// Whether the close of the window may leave a job running after a grace. Only a job that writes nothing
// (no file of the user's, none of the program's) may be left: the process ends under it.
enum class JobEnd : uint8_t { WaitToEnd, MayBeLeft };

// How long the close waits for jobs that may be left before it leaves them.
inline constexpr std::chrono::milliseconds kCloseGrace{3000};

// The job threads that a closed group left running and that have not ended yet, in the whole process.
size_t left_job_threads();

namespace detail {
struct RunningJob {
  CancelFlag cancel;  // may be empty
  JobEnd end = JobEnd::WaitToEnd;
  bool left = false;  // the close gave up waiting for it
};
struct JobGroupCore {
  std::mutex lock;
  std::condition_variable ended;
  std::map<uint64_t, RunningJob> running;  // by start number
  std::chrono::milliseconds grace = kCloseGrace;
  uint64_t next = 0;
  bool closed = false;
};
}  // namespace detail

// Starts jobs into a group from where the state is out of reach (a screenshot answered in a later frame).
// Cheap to copy; starting fails once the group is closed.
class JobStarter {
 public:
  JobStarter() = default;
  explicit JobStarter(std::shared_ptr<detail::JobGroupCore> core) : core_(std::move(core)) {}

  // Starts `body` on a detached job thread counted in the group; `cancel`, when given, is set when the group
  // closes. Fails when the system refuses a thread or the group is closed (or there is none); `body` is then
  // not run.
  platform::SysStatus start(std::function<void()> body, CancelFlag cancel = nullptr,
                            JobEnd end = JobEnd::WaitToEnd) const;

 private:
  std::shared_ptr<detail::JobGroupCore> core_;
};

class JobGroup {
 public:
  JobGroup() : core_(std::make_shared<detail::JobGroupCore>()) {}
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;
  // The jobs move with the state that holds them; the group moved from is left empty.
  JobGroup(JobGroup&& other) noexcept
      : core_(std::exchange(other.core_, std::make_shared<detail::JobGroupCore>())) {}
  JobGroup& operator=(JobGroup&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::exchange(other.core_, std::make_shared<detail::JobGroupCore>());
    }
    return *this;
  }
  // Closes the group (see close).
  ~JobGroup() { close(); }

  platform::SysStatus start(std::function<void()> body, CancelFlag cancel = nullptr,
                            JobEnd end = JobEnd::WaitToEnd) const {
    return starter().start(std::move(body), std::move(cancel), end);
  }
  JobStarter starter() const { return JobStarter(core_); }

  // Refuses later starts, sets the cancel flag of every running job and ends the children jobs wait for,
  // then waits until every job that must end has ended, and for the others at most the grace more. Gives
  // how many were left running.
  size_t close();
  // The grace the close gives jobs that may be left (tests shorten it).
  void set_close_grace(std::chrono::milliseconds grace) {
    std::lock_guard guard(core_->lock);
    core_->grace = grace;
  }
  // The number of job threads not yet ended.
  size_t running() const;

 private:
  std::shared_ptr<detail::JobGroupCore> core_;
};

}  // namespace tarvo
