#include "gui/shell/job_group.hpp"

#include <cerrno>
#include <utility>

namespace tarvo {

namespace {

// Ends a job's count when its thread leaves the body, also by an exception or a thread being torn down.
struct EndOfJob {
  std::shared_ptr<detail::JobGroupCore> core;
  uint64_t id;
  ~EndOfJob() {
    std::lock_guard guard(core->lock);
    core->running.erase(id);
    core->ended.notify_all();
  }
};

}  // namespace

platform::SysStatus JobStarter::start(std::function<void()> body, CancelFlag cancel) const {
  if (!core_) return std::unexpected(platform::SysError{EINVAL, "spawn"});
  uint64_t id = 0;
  {
    std::lock_guard guard(core_->lock);
    // The window is closing: a job started now would outlive what it reads.
    if (core_->closed) return std::unexpected(platform::SysError{ECANCELED, "spawn"});
    id = core_->next++;
    core_->running.emplace(id, std::move(cancel));
  }
  platform::SysStatus started =
      platform::spawn_detached([core = core_, id, body = std::move(body)]() mutable {
        EndOfJob end{core, id};
        // The body's captures (results, channels, progress records) go before the job counts as ended.
        std::function<void()> run = std::exchange(body, nullptr);
        run();
      });
  if (!started) {
    std::lock_guard guard(core_->lock);
    core_->running.erase(id);
    core_->ended.notify_all();
  }
  return started;
}

void JobGroup::close() {
  std::unique_lock guard(core_->lock);
  core_->closed = true;
  for (auto& [id, cancel] : core_->running)
    if (cancel) cancel->store(true);
  core_->ended.wait(guard, [&] { return core_->running.empty(); });
}

size_t JobGroup::running() const {
  std::lock_guard guard(core_->lock);
  return core_->running.size();
}

}  // namespace tarvo
