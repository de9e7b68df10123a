// A thread's end frees the buffers it kept, and nothing else: MinGW frees a thread's emulated thread-local
// storage before the destructors of the objects in it run, so the buffers hang elsewhere. Under Wine's heap
// checks (scripts/test-windows.sh) a free of anything but what the thread made fails the run.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/thread_buffer.hpp"

namespace tarvo::platform {
namespace {

// The bytes in use in every heap of the process (the C runtime's and the process heap).
size_t heaps_in_use() {
  HANDLE heaps[64];
  const DWORD count = ::GetProcessHeaps(64, heaps);
  size_t used = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!::HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
    ::HeapUnlock(heaps[i]);
  }
  return used;
}

TEST(ThreadBufferWindows, AThreadsEndFreesItsBuffers) {
  constexpr size_t kSize = 256 * 1024;
  constexpr int kThreads = 40;
  // One thread first, so that whatever the first use makes once for the process is made before counting.
  std::thread([] { thread_buffer(ThreadBuffer::Hash, kSize); }).join();
  const size_t before = heaps_in_use();
  for (int i = 0; i < kThreads; ++i) {
    std::thread([] {
      std::memset(thread_buffer(ThreadBuffer::Hash, kSize), 'h', kSize);
      std::memset(thread_buffer(ThreadBuffer::DirListing, kSize), 'l', kSize);
    }).join();
  }
  const size_t after = heaps_in_use();
  // Kept past their threads, the buffers would add 20 MiB; a thread's end leaves far less than one buffer.
  EXPECT_LT(after, before + kSize) << "before " << before << " bytes in use, after " << after;
}

}  // namespace
}  // namespace tarvo::platform
