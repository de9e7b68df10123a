// Content-defined chunking and MinHash sketches. Chunk ids are stored in scan checkpoints and must match
// newly computed ones bit for bit, so the gear table, the cut rule and the id derivation are fixed forever.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo {

// One chunk of a byte buffer with its place in the buffer.
struct ChunkSpan {
  uint64_t id = 0;      // first 8 bytes of the chunk's BLAKE3 digest, little-endian
  uint64_t offset = 0;  // index of the chunk's first byte
  uint32_t len = 0;     // at most CDC_MAX_CHUNK

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// The chunk ids of a buffer in buffer order (repeats kept) and the parallel chunk lengths.
struct ChunkList {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> lens;

  friend bool operator==(const ChunkList&, const ChunkList&) = default;
};

inline constexpr size_t CDC_MIN_CHUNK = 2048;
inline constexpr size_t CDC_MAX_CHUNK = 32768;
inline constexpr size_t MINHASH_SIZE = 128;

using Sketch = std::array<uint64_t, MINHASH_SIZE>;

// The output function of SplitMix64 applied to `x`.
constexpr uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The 256 rolling-hash values, one per byte value: each entry is splitmix64 of the previous one.
constexpr std::array<uint64_t, 256> init_gear_table() {
  std::array<uint64_t, 256> t{};
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& e : t) e = x = splitmix64(x);
  return t;
}

// The 128 sketch seeds: the chain continues from the value before its low bit is forced on.
constexpr std::array<uint64_t, MINHASH_SIZE> init_minhash_seeds() {
  std::array<uint64_t, MINHASH_SIZE> t{};
  uint64_t x = 0x0da51e5f0dd10001ull;
  for (auto& e : t) {
    x = splitmix64(x);
    e = x | 1;
  }
  return t;
}

// Built by the compiler, so there is no first-use race to guard and every thread reads them freely.
inline constexpr std::array<uint64_t, 256> GEAR_TABLE = init_gear_table();
inline constexpr std::array<uint64_t, MINHASH_SIZE> MINHASH_SEEDS = init_minhash_seeds();

// The first 8 bytes of the BLAKE3 digest of `bytes`, read as a little-endian number.
uint64_t content_id(std::span<const uint8_t> bytes);

// Cuts `data` into content-defined chunks (2,048 to 32,768 bytes, the last one possibly shorter). Never
// fails.
ChunkList chunk_content(std::span<const uint8_t> data);
// Chunks a buffer that arrives in pieces: appends to `out` the chunks at the front of `data` that can be cut
// without seeing the bytes after it (all of them when `at_end`) and returns how many bytes they cover. Fed
// the rest followed by the next bytes each time, it gives exactly chunk_content's cuts and ids of the
// whole. Never fails.
size_t chunk_prefix(std::span<const uint8_t> data, bool at_end, ChunkList& out);
// The same cuts and ids as chunk_content, with each chunk's offset. Never fails.
std::vector<ChunkSpan> chunk_with_offsets(std::span<const uint8_t> data);

inline ChunkList chunk_content(std::string_view data) {
  return chunk_content(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
inline std::vector<ChunkSpan> chunk_with_offsets(std::string_view data) {
  return chunk_with_offsets(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The ids in ascending order with repeats removed.
std::vector<uint64_t> sorted_chunk_set(std::span<const uint64_t> ids);

// The 128-value MinHash sketch of a list of ids; repeats do not change it, an empty list gives all-ones.
Sketch minhash_sketch(std::span<const uint64_t> ids);

// How many sketch values this processor mixes at once (8, 4 or 1).
size_t sketch_vector_width();
// Lowers `sketch` by the ids as minhash_sketch does, mixing at most `width` values at once (never more than
// sketch_vector_width()); every width gives the same values.
void minhash_sketch_with(std::span<const uint64_t> ids, size_t width, Sketch& sketch);

}  // namespace tarvo
