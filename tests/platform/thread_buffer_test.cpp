// A thread's own buffers: one per kind and thread, kept from call to call and given back when the thread
// ends (on Windows not by thread-local destructors: MinGW frees their storage before they run).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/thread_buffer.hpp"

namespace tarvo::platform {
namespace {

constexpr size_t kSize = 64 * 1024;

TEST(ThreadBuffer, EachThreadKeepsOneBufferOfEachKind) {
  char* hash = thread_buffer(ThreadBuffer::Hash, kSize);
  char* listing = thread_buffer(ThreadBuffer::DirListing, kSize);
  ASSERT_NE(hash, nullptr);
  ASSERT_NE(listing, nullptr);
  EXPECT_NE(hash, listing);
  std::memset(hash, 'h', kSize);
  std::memset(listing, 'l', kSize);
  EXPECT_EQ(thread_buffer(ThreadBuffer::Hash, kSize), hash);
  EXPECT_EQ(thread_buffer(ThreadBuffer::DirListing, kSize), listing);

  // Another thread writes the whole of its own buffers, and leaves this thread's as they were.
  char* other_hash = nullptr;
  std::thread other([&] {
    other_hash = thread_buffer(ThreadBuffer::Hash, kSize);
    std::memset(other_hash, 'x', kSize);
    std::memset(thread_buffer(ThreadBuffer::DirListing, kSize), 'y', kSize);
  });
  other.join();
  EXPECT_NE(other_hash, hash);
  EXPECT_EQ(hash[0], 'h');
  EXPECT_EQ(hash[kSize - 1], 'h');
  EXPECT_EQ(listing[0], 'l');
  EXPECT_EQ(listing[kSize - 1], 'l');
}

// Each thread's end gives back the buffers it took, however many threads come and go (a scan starts and
// ends its workers for every step).
TEST(ThreadBuffer, AThreadsEndGivesBackItsBuffers) {
  const size_t before = thread_buffers_held();
  for (int i = 0; i < 40; ++i) {
    std::thread([] {
      std::memset(thread_buffer(ThreadBuffer::Hash, kSize), 'h', kSize);
      std::memset(thread_buffer(ThreadBuffer::DirListing, kSize), 'd', kSize);
      std::memset(thread_buffer(ThreadBuffer::FolderListing, kSize), 'f', kSize);
      EXPECT_GE(thread_buffers_held(), 3u);
    }).join();
  }
  EXPECT_EQ(thread_buffers_held(), before);
}

}  // namespace
}  // namespace tarvo::platform
