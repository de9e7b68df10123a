#include "cdc/cdc.hpp"

#include <algorithm>

extern "C" {
#include "blake3.h"
}

namespace tarvo {

namespace {

// A cut needs the 13 highest bits of the rolling hash clear.
constexpr uint64_t CUT_BELOW = uint64_t{1} << 51;

// Length of the chunk that starts at `p`; the rolling hash restarts with every chunk.
size_t next_cut(const uint8_t* data, size_t remaining) {
  const size_t m = std::min(remaining, CDC_MAX_CHUNK);
  uint64_t h = 0;
  for (size_t k = 0; k < m; ++k) {
    h = (h << 1) + GEAR_TABLE[data[k]];
    if (k + 1 >= CDC_MIN_CHUNK && h < CUT_BELOW) return k + 1;
  }
  return m;
}

template <class Emit>
void for_each_chunk(std::span<const uint8_t> data, Emit emit) {
  size_t p = 0;
  while (p < data.size()) {
    const size_t len = next_cut(data.data() + p, data.size() - p);
    emit(content_id(data.subspan(p, len)), p, static_cast<uint32_t>(len));
    p += len;
  }
}

size_t expected_chunks(size_t n) {
  return n / 8192 + 1;
}

}  // namespace

uint64_t content_id(std::span<const uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  uint8_t out[8];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | out[i];
  return id;
}

ChunkList chunk_content(std::span<const uint8_t> data) {
  ChunkList out;
  out.ids.reserve(expected_chunks(data.size()));
  out.lens.reserve(expected_chunks(data.size()));
  for_each_chunk(data, [&](uint64_t id, size_t, uint32_t len) {
    out.ids.push_back(id);
    out.lens.push_back(len);
  });
  return out;
}

size_t chunk_prefix(std::span<const uint8_t> data, bool at_end, ChunkList& out) {
  // A cut looks at no more than CDC_MAX_CHUNK bytes from the chunk's start, so with that many in hand the
  // chunk is the one the whole buffer would give.
  size_t p = 0;
  while (p < data.size() && (at_end || data.size() - p >= CDC_MAX_CHUNK)) {
    const size_t len = next_cut(data.data() + p, data.size() - p);
    out.ids.push_back(content_id(data.subspan(p, len)));
    out.lens.push_back(static_cast<uint32_t>(len));
    p += len;
  }
  return p;
}

std::vector<ChunkSpan> chunk_with_offsets(std::span<const uint8_t> data) {
  std::vector<ChunkSpan> out;
  out.reserve(expected_chunks(data.size()));
  for_each_chunk(data, [&](uint64_t id, size_t offset, uint32_t len) {
    out.push_back(ChunkSpan{id, offset, len});
  });
  return out;
}

std::vector<uint64_t> sorted_chunk_set(std::span<const uint64_t> ids) {
  std::vector<uint64_t> set(ids.begin(), ids.end());
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

Sketch minhash_sketch(std::span<const uint64_t> ids) {
  Sketch s;
  s.fill(UINT64_MAX);
  for (uint64_t id : ids) {
    for (size_t i = 0; i < MINHASH_SIZE; ++i) {
      const uint64_t v = splitmix64(id ^ MINHASH_SEEDS[i]);
      if (v < s[i]) s[i] = v;
    }
  }
  return s;
}

}  // namespace tarvo
