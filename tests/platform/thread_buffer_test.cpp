// A thread's own buffers: one per kind and thread, kept from call to call.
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

}  // namespace
}  // namespace tarvo::platform
