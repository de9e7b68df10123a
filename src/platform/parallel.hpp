// Data-parallel loops. On Linux they run on oneTBB's process-wide pool; the Windows build has no oneTBB
// package to link, so there they run on a plain pool of threads. A loop returns when every part is done;
// the first exception a part throws is rethrown by the loop once the other parts have finished.
#pragma once

#include <cstddef>
#include <functional>

#ifdef _WIN32
#include <algorithm>
#else
#include <tbb/parallel_sort.h>
#endif

#include "platform/platform.hpp"

namespace tarvo::platform {

// Calls `body(begin, end)` on consecutive ranges that cover [0, n), none longer than `grain` (0 counts as
// 1), spread over the pool's threads.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& body);

// Runs `a` and `b` at the same time.
void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b);

// Calls `body(i)` for every i in [0, n) on a pool of exactly `threads` workers, one index at a time (for
// loops that wait on disks rather than on processors). Fails without calling `body` when such a pool
// cannot be made.
SysStatus parallel_for_threads(size_t n, size_t threads, const std::function<void(size_t i)>& body);

// Hands a task to the pool of the running `run_task_tree`; the task may hand on more tasks the same way.
using SpawnTask = std::function<void(std::function<void()> task)>;

// Calls `start(spawn)` on a pool of exactly `threads` workers and returns when every task handed to `spawn`,
// and every task those handed on, is done (for trees of work found while it runs, such as folders). Fails
// without calling `start` when such a pool cannot be made.
SysStatus run_task_tree(size_t threads, const std::function<void(const SpawnTask& spawn)>& start);

// Sorts [first, last) by operator<, spread over the pool's threads where there is one.
template <class It>
void parallel_sort(It first, It last) {
#ifdef _WIN32
  std::sort(first, last);
#else
  tbb::parallel_sort(first, last);
#endif
}

}  // namespace tarvo::platform
