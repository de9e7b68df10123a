#include "platform/thread_buffer.hpp"

#include <atomic>
#include <memory>

namespace tarvo::platform {

namespace {

std::atomic<size_t> g_held{0};

// glibc runs the destructors of thread-local objects while their storage is still the thread's.
struct Buffers {
  std::unique_ptr<char[]> held[kThreadBufferKinds];
  ~Buffers() {
    for (const auto& buffer : held)
      if (buffer) g_held.fetch_sub(1, std::memory_order_relaxed);
  }
};

}  // namespace

char* thread_buffer(ThreadBuffer which, size_t size) {
  static thread_local Buffers buffers;
  std::unique_ptr<char[]>& buffer = buffers.held[static_cast<size_t>(which)];
  if (!buffer) {
    buffer.reset(new char[size]);
    g_held.fetch_add(1, std::memory_order_relaxed);
  }
  return buffer.get();
}

size_t thread_buffers_held() {
  return g_held.load(std::memory_order_relaxed);
}

}  // namespace tarvo::platform
