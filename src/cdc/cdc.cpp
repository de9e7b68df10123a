#include "cdc/cdc.hpp"

#include <algorithm>

// The sketch's 128 mixings per id run eight (or four) at a time where the processor has the vector units;
// the Windows build keeps the plain loop (MinGW does not keep wide vector spills aligned on its stack).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define TARVO_SKETCH_VECTORS 1
#include <immintrin.h>
#endif

extern "C" {
#include "blake3.h"
}

namespace tarvo {

namespace {

// A cut needs the 13 highest bits of the rolling hash clear.
constexpr uint64_t CUT_BELOW = uint64_t{1} << 51;

// Bytes that the rolling hash at a byte depends on: each step doubles it, so a byte's share leaves the 64-bit
// value after 64 more bytes.
constexpr size_t HASH_SPAN = 64;

// Length of the chunk that starts at `p`; the rolling hash restarts with every chunk. No cut may fall before
// CDC_MIN_CHUNK bytes, so the hash is started only HASH_SPAN bytes before the first place a cut may fall: it
// has the same value there as when rolled from the chunk's start.
size_t next_cut(const uint8_t* data, size_t remaining) {
  static_assert(CDC_MIN_CHUNK >= HASH_SPAN);
  const size_t m = std::min(remaining, CDC_MAX_CHUNK);
  if (m < CDC_MIN_CHUNK) return m;
  uint64_t h = 0;
  size_t k = CDC_MIN_CHUNK - HASH_SPAN;
  for (; k + 1 < CDC_MIN_CHUNK; ++k) h = (h << 1) + GEAR_TABLE[data[k]];
  for (; k < m; ++k) {
    h = (h << 1) + GEAR_TABLE[data[k]];
    if (h < CUT_BELOW) return k + 1;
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

namespace {

void sketch_plain(std::span<const uint64_t> ids, Sketch& s) {
  for (uint64_t id : ids) {
    for (size_t i = 0; i < MINHASH_SIZE; ++i) {
      const uint64_t v = splitmix64(id ^ MINHASH_SEEDS[i]);
      if (v < s[i]) s[i] = v;
    }
  }
}

#ifdef TARVO_SKETCH_VECTORS
constexpr uint64_t MIX_ADD = 0x9e3779b97f4a7c15ull;
constexpr uint64_t MIX_MUL1 = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t MIX_MUL2 = 0x94d049bb133111ebull;

// splitmix64 in eight lanes. (GCC 12 warns about the placeholder operand inside its own intrinsics.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512dq"))) void sketch_512(std::span<const uint64_t> ids, Sketch& s) {
  constexpr size_t LANES = 8, VECS = MINHASH_SIZE / LANES;
  __m512i acc[VECS];
  for (size_t j = 0; j < VECS; ++j) acc[j] = _mm512_loadu_si512(s.data() + j * LANES);
  const __m512i add = _mm512_set1_epi64(static_cast<long long>(MIX_ADD));
  const __m512i mul1 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL1));
  const __m512i mul2 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL2));
  for (uint64_t id : ids) {
    const __m512i x = _mm512_set1_epi64(static_cast<long long>(id));
    for (size_t j = 0; j < VECS; ++j) {
      __m512i z =
          _mm512_add_epi64(_mm512_xor_si512(x, _mm512_loadu_si512(MINHASH_SEEDS.data() + j * LANES)), add);
      z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), mul1);
      z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), mul2);
      z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
      acc[j] = _mm512_min_epu64(acc[j], z);
    }
  }
  for (size_t j = 0; j < VECS; ++j) _mm512_storeu_si512(s.data() + j * LANES, acc[j]);
}
#pragma GCC diagnostic pop

// The low 64 bits of a × m in four lanes, from 32-bit products (AVX2 has no 64-bit multiply).
__attribute__((target("avx2"))) inline __m256i mul_lo(__m256i a, __m256i m_lo, __m256i m_hi) {
  const __m256i lo = _mm256_mul_epu32(a, m_lo);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), m_lo), _mm256_mul_epu32(a, m_hi));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

// splitmix64 in four lanes; the minima are kept with the sign bit flipped so that the signed compare orders
// them as unsigned numbers.
__attribute__((target("avx2"))) void sketch_256(std::span<const uint64_t> ids, Sketch& s) {
  constexpr size_t LANES = 4, VECS = MINHASH_SIZE / LANES;
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  __m256i acc[VECS];
  for (size_t j = 0; j < VECS; ++j)
    acc[j] =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + j * LANES)), flip);
  const __m256i add = _mm256_set1_epi64x(static_cast<long long>(MIX_ADD));
  const __m256i mul1_lo = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL1 & 0xffffffffu));
  const __m256i mul1_hi = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL1 >> 32));
  const __m256i mul2_lo = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL2 & 0xffffffffu));
  const __m256i mul2_hi = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL2 >> 32));
  for (uint64_t id : ids) {
    const __m256i x = _mm256_set1_epi64x(static_cast<long long>(id));
    for (size_t j = 0; j < VECS; ++j) {
      const __m256i seed =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(MINHASH_SEEDS.data() + j * LANES));
      __m256i z = _mm256_add_epi64(_mm256_xor_si256(x, seed), add);
      z = mul_lo(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), mul1_lo, mul1_hi);
      z = mul_lo(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), mul2_lo, mul2_hi);
      z = _mm256_xor_si256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 31)), flip);
      acc[j] = _mm256_blendv_epi8(acc[j], z, _mm256_cmpgt_epi64(acc[j], z));
    }
  }
  for (size_t j = 0; j < VECS; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.data() + j * LANES), _mm256_xor_si256(acc[j], flip));
}
#endif

}  // namespace

Sketch minhash_sketch(std::span<const uint64_t> ids) {
  Sketch s;
  s.fill(UINT64_MAX);
  minhash_sketch_with(ids, sketch_vector_width(), s);
  return s;
}

size_t sketch_vector_width() {
#ifdef TARVO_SKETCH_VECTORS
  static const size_t width = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? 8
                              : __builtin_cpu_supports("avx2")                                        ? 4
                                                                                                      : 1;
  return width;
#else
  return 1;
#endif
}

void minhash_sketch_with(std::span<const uint64_t> ids, size_t width, Sketch& sketch) {
#ifdef TARVO_SKETCH_VECTORS
  if (width >= 8 && sketch_vector_width() >= 8) return sketch_512(ids, sketch);
  if (width >= 4 && sketch_vector_width() >= 4) return sketch_256(ids, sketch);
#endif
  (void)width;
  sketch_plain(ids, sketch);
}

}  // namespace tarvo
