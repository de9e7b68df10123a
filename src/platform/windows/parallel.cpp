// The parallel loops on plain threads: each loop starts its workers, which take ranges from one shared
// counter until none is left. Starting a few threads per loop costs microseconds, far below the file reads
// the loops spread, and nested loops cannot deadlock because no worker waits on a shared queue.
#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo::platform {

namespace {

size_t cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs `work` on `threads` threads (the caller's own among them) and rethrows the first exception.
bool run_on_threads(size_t threads, const std::function<void()>& work) {
  std::exception_ptr first;
  std::mutex m;
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(m);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  bool started_all = true;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(guarded);
    } catch (...) {
      started_all = false;
      break;
    }
  }
  guarded();
  for (std::thread& t : pool) t.join();
  if (first) std::rethrow_exception(first);
  return started_all;
}

}  // namespace

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  const size_t chunks = (n + grain - 1) / grain;
  std::atomic<size_t> next{0};
  run_on_threads(std::min(chunks, cores()), [&] {
    for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1))
      body(c * grain, std::min(n, (c + 1) * grain));
  });
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
  std::atomic<int> next{0};
  run_on_threads(2, [&] {
    for (int k = next.fetch_add(1); k < 2; k = next.fetch_add(1)) (k == 0 ? a : b)();
  });
}

SysStatus parallel_for_threads(size_t n, size_t threads, const std::function<void(size_t)>& body) {
  if (n == 0) return {};
  std::atomic<size_t> next{0};
  run_on_threads(std::max<size_t>(1, std::min(threads, n)), [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
  });
  return {};
}

SysStatus run_task_tree(size_t threads, const std::function<void(const SpawnTask&)>& start) {
  // One queue for the whole tree: a worker takes the oldest task, and the tree is done when the queue is
  // empty and no task is running (a running task may still hand on more).
  std::mutex m;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t running = 0;
  const SpawnTask spawn = [&](std::function<void()> task) {
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(task));
    }
    wake.notify_one();
  };
  std::exception_ptr first;
  try {
    start(spawn);
  } catch (...) {
    first = std::current_exception();
  }
  run_on_threads(std::max<size_t>(1, threads), [&] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        wake.wait(lock, [&] { return !queue.empty() || running == 0; });
        if (queue.empty()) return;  // nothing queued and nothing running that could queue more
        task = std::move(queue.front());
        queue.pop_front();
        ++running;
      }
      // A failed task does not stop the others; the first failure is rethrown once all are done.
      std::exception_ptr failed;
      try {
        task();
      } catch (...) {
        failed = std::current_exception();
      }
      {
        std::lock_guard lock(m);
        --running;
        if (failed && !first) first = failed;
      }
      wake.notify_all();
    }
  });
  if (first) std::rethrow_exception(first);
  return {};
}

}  // namespace tarvo::platform
