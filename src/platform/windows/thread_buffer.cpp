// A thread's buffers hang from a fiber-local slot, whose clean-up Windows runs when the thread ends. They are
// not C++ thread-local objects: MinGW's emulated thread-local storage is freed when a thread ends before the
// destructors of the objects in it run, so such a destructor reads freed memory and frees whatever pointer
// another thread has since written there. The buffers come from the process heap, which lives as long as
// the process, so a clean-up run late in the process's end still frees into a live heap.
#include "platform/thread_buffer.hpp"

#include <windows.h>

#include <atomic>
#include <new>

namespace tarvo::platform {

namespace {

std::atomic<size_t> g_held{0};

struct Buffers {
  void* held[kThreadBufferKinds];
};

void WINAPI free_buffers(void* data) {
  auto* buffers = static_cast<Buffers*>(data);
  if (!buffers) return;
  const HANDLE heap = ::GetProcessHeap();
  for (void* buffer : buffers->held) {
    if (!buffer) continue;
    ::HeapFree(heap, 0, buffer);
    g_held.fetch_sub(1, std::memory_order_relaxed);
  }
  ::HeapFree(heap, 0, buffers);
}

DWORD slot() {
  static const DWORD index = ::FlsAlloc(free_buffers);
  return index;
}

}  // namespace

char* thread_buffer(ThreadBuffer which, size_t size) {
  const DWORD index = slot();
  if (index == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
  const HANDLE heap = ::GetProcessHeap();
  auto* buffers = static_cast<Buffers*>(::FlsGetValue(index));
  if (!buffers) {
    buffers = static_cast<Buffers*>(::HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(Buffers)));
    if (!buffers) throw std::bad_alloc();
    if (!::FlsSetValue(index, buffers)) {
      ::HeapFree(heap, 0, buffers);
      throw std::bad_alloc();
    }
  }
  void*& buffer = buffers->held[static_cast<size_t>(which)];
  if (!buffer) {
    buffer = ::HeapAlloc(heap, 0, size);
    if (!buffer) throw std::bad_alloc();
    g_held.fetch_add(1, std::memory_order_relaxed);
  }
  return static_cast<char*>(buffer);
}

size_t thread_buffers_held() {
  return g_held.load(std::memory_order_relaxed);
}

}  // namespace tarvo::platform
