#include "gui/shell/job_group.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/child.hpp"

namespace tarvo {

namespace {

std::atomic<size_t> g_left{0};

// Ends a job's count when its thread leaves the body, also by an exception or a thread being torn down.
struct EndOfJob {
  std::shared_ptr<detail::JobGroupCore> core;
  uint64_t id;
  ~EndOfJob() {
    std::lock_guard guard(core->lock);
    auto it = core->running.find(id);
    if (it != core->running.end()) {
      if (it->second.left) g_left.fetch_sub(1);
      core->running.erase(it);
    }
    core->ended.notify_all();
  }
};

}  // namespace

size_t left_job_threads() {
  return g_left.load();
}

platform::SysStatus JobStarter::start(std::function<void()> body, CancelFlag cancel, JobEnd end) const {
  if (!core_) return std::unexpected(platform::SysError{EINVAL, "spawn"});
  uint64_t id = 0;
  {
    std::lock_guard guard(core_->lock);
    // The window is closing: a job started now would outlive what it reads.
    if (core_->closed) return std::unexpected(platform::SysError{ECANCELED, "spawn"});
    id = core_->next++;
    core_->running.emplace(id, detail::RunningJob{std::move(cancel), end});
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

size_t JobGroup::close() {
  std::unique_lock guard(core_->lock);
  const bool first = !core_->closed;
  core_->closed = true;
  for (auto& [id, job] : core_->running)
    if (job.cancel) job.cancel->store(true);
  // A holder probe's PowerShell would otherwise hold its job until its own time-out.
  if (first && !core_->running.empty()) platform::stop_on_close();
  auto only_leavable = [&] {
    return std::ranges::all_of(core_->running,
                               [](const auto& entry) { return entry.second.end == JobEnd::MayBeLeft; });
  };
  core_->ended.wait(guard, only_leavable);
  // Only the first close gives the grace: the state's end closes the group again.
  if (first) core_->ended.wait_for(guard, core_->grace, [&] { return core_->running.empty(); });
  size_t left = 0;
  for (auto& [id, job] : core_->running) {
    if (!job.left) {
      job.left = true;
      g_left.fetch_add(1);
    }
    ++left;
  }
  return left;
}

size_t JobGroup::running() const {
  std::lock_guard guard(core_->lock);
  return core_->running.size();
}

}  // namespace tarvo
