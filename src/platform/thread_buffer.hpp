// Buffers a thread keeps for itself from call to call, so that work done file by file or folder by folder
// does not allocate a large buffer each time.
#pragma once

#include <cstddef>

namespace tarvo::platform {

// The buffers a thread may keep. Each is used by one piece of code at a time, which is done with it before
// it calls anything that takes the same buffer: the hashing of a file, and the two folder listings (kept
// apart, since the fault hooks a listing calls may list folders themselves).
enum class ThreadBuffer { Hash, DirListing, FolderListing };
constexpr size_t kThreadBufferKinds = 3;

// The calling thread's buffer `which`, `size` bytes long (the same size on every call for one buffer): made
// on the thread's first call and freed when the thread ends. Throws std::bad_alloc when it cannot be made.
char* thread_buffer(ThreadBuffer which, size_t size);

// How many such buffers the process's threads hold now: a thread's end gives back all it held.
size_t thread_buffers_held();

}  // namespace tarvo::platform
