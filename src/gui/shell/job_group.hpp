// The job threads of one window. Every job thread is counted from its start until its body and everything
// the body holds are gone, together with the cancel flag of its progress record when it has one. Closing the
// window closes the group: every cancel flag is set, so the jobs that have a cancel point stop at the next
// one, and the close waits until every job thread has ended. Nothing a job reads (the process's drive
// table, the thread pool, the log file) is destroyed under it while the program exits.
#pragma once

#include <atomic>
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

namespace detail {
struct JobGroupCore {
  std::mutex lock;
  std::condition_variable ended;
  std::map<uint64_t, CancelFlag> running;  // by start number; the flag may be empty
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
  platform::SysStatus start(std::function<void()> body, CancelFlag cancel = nullptr) const;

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

  platform::SysStatus start(std::function<void()> body, CancelFlag cancel = nullptr) const {
    return starter().start(std::move(body), std::move(cancel));
  }
  JobStarter starter() const { return JobStarter(core_); }

  // Refuses later starts, sets the cancel flag of every running job, then waits until every job thread of
  // the group has ended. A job without a cancel point (an eject, a litter review) is waited for to its end.
  void close();
  // The number of job threads not yet ended.
  size_t running() const;

 private:
  std::shared_ptr<detail::JobGroupCore> core_;
};

}  // namespace tarvo
