// Data-parallel loops. On Linux they run on oneTBB's process-wide pool; the Windows build has no oneTBB
// package to link, so there they run on a plain pool of threads. A loop returns when every part is done;
// the first exception a part throws is rethrown by the loop once the other parts have finished.
#pragma once

#include <cstddef>
#include <functional>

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

}  // namespace tarvo::platform
