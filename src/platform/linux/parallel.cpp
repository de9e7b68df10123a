/*
 * Runs loops and task trees on oneTBB. parallel_for and parallel_invoke use TBB's default arena.
 * parallel_for_threads and run_task_tree each build a private arena of the asked size, and raise
 * the process-wide parallelism limit until they return when that size exceeds it. A failure while
 * setting these up comes back as EAGAIN with "spawn", and the work is then not run.
 */
#include "platform/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <cerrno>
#include <optional>

namespace tarvo::platform {

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  // blocked_range needs a positive grain, so 0 becomes 1.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
  tbb::parallel_invoke(a, b);
}

SysStatus parallel_for_threads(size_t n, size_t threads, const std::function<void(size_t)>& body) {
  // Work that waits on disks may use more threads than there are cores; the process-wide limit is raised
  // for as long as the loop runs.
  std::optional<tbb::global_control> allow;
  tbb::task_arena arena;
  try {
    size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (threads > limit) allow.emplace(tbb::global_control::max_allowed_parallelism, threads);
    arena.initialize(static_cast<int>(threads));
  } catch (...) {
    return std::unexpected(SysError{EAGAIN, "spawn"});
  }
  arena.execute([&] {
    // The simple partitioner with grain 1 splits down to single indices, so each item is its own
    // task and one slow item holds no others behind it.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) body(i);
        },
        tbb::simple_partitioner());
  });
  return {};
}

SysStatus run_task_tree(size_t threads, const std::function<void(const SpawnTask&)>& start) {
  std::optional<tbb::global_control> allow;
  tbb::task_arena arena;
  try {
    size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (threads > limit) allow.emplace(tbb::global_control::max_allowed_parallelism, threads);
    arena.initialize(static_cast<int>(threads));
  } catch (...) {
    return std::unexpected(SysError{EAGAIN, "spawn"});
  }
  arena.execute([&] {
    tbb::task_group tasks;
    // spawn refers to this local group, so it is usable only until wait returns; tasks spawned by
    // tasks join the same group, and wait covers them all.
    const SpawnTask spawn = [&tasks](std::function<void()> task) { tasks.run(std::move(task)); };
    start(spawn);
    tasks.wait();
  });
  return {};
}

}  // namespace tarvo::platform
