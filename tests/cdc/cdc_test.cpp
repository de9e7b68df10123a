#include "cdc/cdc.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tarvo {
namespace {

// Deterministic bytes without structure, so cuts fall where the content decides.
std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x = splitmix64(x);
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  return out;
}

TEST(CdcTables, FixedValues) {
  static_assert(splitmix64(0) == 0xe220a8397b1dcdafull);  // first output of the published generator
  EXPECT_EQ(GEAR_TABLE[0], 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(GEAR_TABLE[1], 0x46b73e79f0c37c00ull);
  EXPECT_EQ(GEAR_TABLE[255], 0xf4ddef92469de2fcull);
  EXPECT_EQ(MINHASH_SEEDS[0], 0x9811b8350e8f2febull);
  EXPECT_EQ(MINHASH_SEEDS[1], 0x81c3ac691d3ac273ull);
  for (uint64_t s : MINHASH_SEEDS) EXPECT_EQ(s & 1, 1u);
}

TEST(CdcIds, FirstEightDigestBytesLittleEndian) {
  // BLAKE3("abc") = 6437b3ac38465133...; BLAKE3("") = af1349b9f5f9a1a6...
  EXPECT_EQ(content_id(std::span(reinterpret_cast<const uint8_t*>("abc"), 3)), 0x33514638acb33764ull);
  EXPECT_EQ(content_id({}), 0xa6a1f9f5b94913afull);
  EXPECT_EQ(chunk_content(std::string_view("abc")).ids, std::vector<uint64_t>{0x33514638acb33764ull});
}

TEST(CdcChunking, LengthsOfSmallAndUniformBuffers) {
  struct Case {
    size_t size;
    uint8_t fill;
    std::vector<uint32_t> lens;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1, 7, {1}},
      {2047, 0, {2047}},
      {32768, 0, {32768}},
      {32769, 0, {32768, 1}},
      {100000, 0, {32768, 32768, 32768, 1696}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.size, c.fill);
    ChunkList got = chunk_content(buf);
    EXPECT_EQ(got.lens, c.lens) << c.size;
    EXPECT_EQ(got.ids.size(), got.lens.size());
  }
}

TEST(CdcChunking, RunsOfAnyByteValueCutOnlyAtMaximum) {
  const std::vector<uint32_t> want = {32768, 32768, 32768, 1696};
  for (int v = 0; v < 256; ++v) {
    std::vector<uint8_t> buf(100000, static_cast<uint8_t>(v));
    ChunkList got = chunk_content(buf);
    ASSERT_EQ(got.lens, want) << "byte value " << v;
    // Equal content gives equal ids.
    EXPECT_EQ(got.ids[0], got.ids[1]);
  }
}

TEST(CdcChunking, BoundsAndOffsetsOnNoise) {
  auto buf = noise(3 << 20, 42);
  ChunkList list = chunk_content(buf);
  auto spans = chunk_with_offsets(buf);
  ASSERT_EQ(spans.size(), list.ids.size());
  ASSERT_GT(spans.size(), 100u);  // about 10 KiB per chunk on average
  uint64_t offset = 0;
  bool saw_short_of_max = false;
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].id, list.ids[i]);
    EXPECT_EQ(spans[i].len, list.lens[i]);
    EXPECT_EQ(spans[i].offset, offset);
    if (i + 1 < spans.size()) {
      EXPECT_GE(spans[i].len, CDC_MIN_CHUNK);
      EXPECT_LE(spans[i].len, CDC_MAX_CHUNK);
    }
    saw_short_of_max |= spans[i].len < CDC_MAX_CHUNK;
    EXPECT_EQ(spans[i].id, content_id(std::span(buf).subspan(spans[i].offset, spans[i].len)));
    offset += spans[i].len;
  }
  EXPECT_EQ(offset, buf.size());
  EXPECT_TRUE(saw_short_of_max);
}

TEST(CdcChunking, InsertionChangesOnlyNearbyChunks) {
  auto a = noise(1 << 20, 7);
  auto b = a;
  const auto extra = noise(100, 99);
  b.insert(b.begin() + 50000, extra.begin(), extra.end());
  auto ca = sorted_chunk_set(chunk_content(a).ids);
  auto cb = chunk_content(b).ids;
  size_t shared = 0;
  for (uint64_t id : cb) shared += std::binary_search(ca.begin(), ca.end(), id);
  // Only the chunk holding the insertion (and at most its neighbour) may differ.
  EXPECT_GE(shared + 2, cb.size());
  EXPECT_LT(shared, cb.size());
}

// Fed in pieces of any size, with what was not cut carried over, the stream gives the whole buffer's chunks;
// a run of one byte value (cut only at the maximum) and a short tail are in the buffer too.
TEST(CdcChunking, PiecewiseEqualsWhole) {
  std::vector<uint8_t> data = noise(300000, 9);
  data.insert(data.begin() + 100000, 70000, uint8_t{7});
  const ChunkList whole = chunk_content(data);
  for (size_t piece : {size_t{1000}, CDC_MAX_CHUNK - 1, CDC_MAX_CHUNK, size_t{65536}, data.size()}) {
    ChunkList got;
    std::vector<uint8_t> held;
    size_t next = 0;
    for (;;) {
      const size_t take = std::min(piece, data.size() - next);
      held.insert(held.end(), data.begin() + next, data.begin() + next + take);
      next += take;
      const bool at_end = next == data.size();
      const size_t used = chunk_prefix(held, at_end, got);
      held.erase(held.begin(), held.begin() + used);
      if (at_end) break;
    }
    EXPECT_TRUE(held.empty()) << piece;
    EXPECT_EQ(got, whole) << piece;
  }
  ChunkList empty;
  EXPECT_EQ(chunk_prefix({}, true, empty), 0u);
  EXPECT_TRUE(empty.ids.empty());
}

// The rolling hash is started just before the first place a cut may fall; the cuts must be those of rolling
// it from each chunk's very first byte.
TEST(CdcChunking, CutsEqualRollingFromTheChunkStart) {
  auto plain_lengths = [](std::span<const uint8_t> data) {
    std::vector<uint32_t> lens;
    for (size_t p = 0; p < data.size();) {
      const size_t m = std::min(data.size() - p, CDC_MAX_CHUNK);
      size_t len = m;
      uint64_t h = 0;
      for (size_t k = 0; k < m; ++k) {
        h = 2 * h + GEAR_TABLE[data[p + k]];
        if (k >= CDC_MIN_CHUNK - 1 && h < (uint64_t{1} << 51)) {
          len = k + 1;
          break;
        }
      }
      lens.push_back(static_cast<uint32_t>(len));
      p += len;
    }
    return lens;
  };
  // Bytes from a small alphabet (text-like) cut in other places than noise.
  std::vector<uint8_t> letters = noise(400000, 3);
  for (uint8_t& b : letters) b = static_cast<uint8_t>('a' + b % 5);
  std::vector<uint8_t> mixed = noise(250000, 21);
  mixed.insert(mixed.begin() + 50000, 40000, uint8_t{0});
  const std::vector<std::vector<uint8_t>> buffers = {{},
                                                     noise(1, 1),
                                                     noise(2047, 2),
                                                     noise(2048, 2),
                                                     noise(2049, 2),
                                                     noise(CDC_MAX_CHUNK, 4),
                                                     noise(CDC_MAX_CHUNK + 1, 4),
                                                     noise(500000, 5),
                                                     letters,
                                                     mixed};
  size_t cuts_below_max = 0;
  for (const std::vector<uint8_t>& data : buffers) {
    const ChunkList got = chunk_content(data);
    const std::vector<uint32_t> want = plain_lengths(data);
    ASSERT_EQ(got.lens, want) << data.size();
    for (uint32_t len : want) cuts_below_max += len < CDC_MAX_CHUNK;
  }
  EXPECT_GT(cuts_below_max, 50u);  // the buffers exercise content-defined cuts, not only maximum lengths
}

TEST(CdcSets, SortedDistinct) {
  EXPECT_EQ(sorted_chunk_set(std::vector<uint64_t>{}), std::vector<uint64_t>{});
  EXPECT_EQ(sorted_chunk_set(std::vector<uint64_t>{5, UINT64_MAX, 1, 5, 1, 0}),
            (std::vector<uint64_t>{0, 1, 5, UINT64_MAX}));
}

TEST(CdcSketch, RepeatsAndEmpty) {
  Sketch empty = minhash_sketch({});
  for (uint64_t v : empty) EXPECT_EQ(v, UINT64_MAX);
  const std::vector<uint64_t> with_repeats = {3, 9, 3, 1, 9, 9};
  const std::vector<uint64_t> distinct = {1, 3, 9};
  EXPECT_EQ(minhash_sketch(with_repeats), minhash_sketch(distinct));
  Sketch one = minhash_sketch(std::vector<uint64_t>{1});
  for (size_t i = 0; i < MINHASH_SIZE; ++i) EXPECT_EQ(one[i], splitmix64(1 ^ MINHASH_SEEDS[i]));
}

TEST(CdcSketch, AgreementTracksJaccard) {
  // Two sets of 400 ids sharing 300: Jaccard 300 / 500 = 0.6; the fixed seeds make this exact every run.
  std::vector<uint64_t> a, b;
  for (uint64_t i = 0; i < 400; ++i) a.push_back(splitmix64(i));
  for (uint64_t i = 100; i < 500; ++i) b.push_back(splitmix64(i));
  Sketch sa = minhash_sketch(a), sb = minhash_sketch(b);
  int agree = 0;
  for (size_t i = 0; i < MINHASH_SIZE; ++i) agree += sa[i] == sb[i];
  EXPECT_NEAR(agree / 128.0, 0.6, 0.15);
}

// Every vector width the processor has mixes exactly the published sketch, the unsigned minimum included.
TEST(CdcSketch, EveryVectorWidthGivesThePlainSketch) {
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 1000; ++i) many.push_back(splitmix64(i * 7 + 1));
  const std::vector<std::vector<uint64_t>> lists = {
      {}, {0}, {UINT64_MAX}, {1, 2, 3, 4, 5, 6, 7}, {0x8000000000000000ull, 0x7fffffffffffffffull}, many};
  for (const std::vector<uint64_t>& ids : lists) {
    Sketch want;
    want.fill(UINT64_MAX);
    for (uint64_t id : ids)
      for (size_t i = 0; i < MINHASH_SIZE; ++i)
        want[i] = std::min(want[i], splitmix64(id ^ MINHASH_SEEDS[i]));
    EXPECT_EQ(minhash_sketch(ids), want) << ids.size();
    for (size_t width : {size_t{1}, size_t{4}, size_t{8}}) {
      if (width > sketch_vector_width()) continue;
      Sketch got;
      got.fill(UINT64_MAX);
      minhash_sketch_with(ids, width, got);
      EXPECT_EQ(got, want) << "width " << width << ", " << ids.size() << " ids";
    }
  }
}

}  // namespace
}  // namespace tarvo
