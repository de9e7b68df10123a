#include "platform/thread_buffer.hpp"

#include <memory>

namespace tarvo::platform {

char* thread_buffer(ThreadBuffer which, size_t size) {
  // glibc runs the destructors of thread-local objects while their storage is still the thread's.
  static thread_local std::unique_ptr<char[]> buffers[kThreadBufferKinds];
  std::unique_ptr<char[]>& buffer = buffers[static_cast<size_t>(which)];
  if (!buffer) buffer.reset(new char[size]);
  return buffer.get();
}

}  // namespace tarvo::platform
