#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "cdc/cdc.hpp"
#include "merge/merge.hpp"

namespace tarvo {
namespace {

// Bytes 0x80..0xFF only, so they never meet the ASCII test content by chance.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(0x80 | (rng() & 0x7F));
  return s;
}

// The content-defined chunks of `data`, as byte strings. Every chunk but the last ends where the chunker cuts
// by content, so it is cut the same way wherever it is placed.
std::vector<std::string> chunks_of(const std::string& data) {
  std::vector<std::string> out;
  for (const ChunkSpan& s : chunk_with_offsets(data)) out.push_back(data.substr(s.offset, s.len));
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

TEST(ConsumeMatchedPrefixTest, RemovesTheLongestPrefixFoundInTheBase) {
  const std::string key = "0123456789abcdef";  // 16 bytes
  struct Case {
    const char* what;
    std::string run, base;
    uint64_t removed;
  };
  const Case cases[] = {
      {"run of 16 bytes", key, "xx" + key + "yy", 0},
      {"base of 15 bytes", key + "Z", key.substr(0, 15), 0},
      {"first 16 bytes absent", key + "ZZZ", "0123456789abcdeX" + std::string("ZZZ"), 0},
      {"longest of two places", key + "GHIJK-tail", key + "GH..." + key + "GHIJK+" + key, 21},
      {"match stops at the end of the base", key + "GHIJK", "...." + key + "GH", 18},
      {"whole run held", key + "G", "--" + key + "G--", 17},
  };
  for (const Case& c : cases) {
    std::string run = c.run;
    EXPECT_EQ(consume_matched_prefix(run, c.base), c.removed) << c.what;
    EXPECT_EQ(run, c.run.substr(c.removed)) << c.what;
  }
}

// The plain scan: compare the run's first 16 bytes at every base position, extend each hit, keep the longest.
uint64_t plain_scan(const std::string& run, const std::string& base) {
  if (run.size() < 17 || base.size() < 16) return 0;
  size_t best = 0;
  for (size_t i = 0; i + 16 <= base.size(); ++i) {
    if (base.compare(i, 16, run, 0, 16) != 0) continue;
    size_t len = 16;
    while (len < run.size() && i + len < base.size() && base[i + len] == run[len]) ++len;
    best = std::max(best, len);
  }
  return best;
}

// Repetitive inputs make hits overlap heavily, which is where the search changes method part way; the
// length found must stay the plain scan's.
TEST(ConsumeMatchedPrefixTest, RepetitiveInputsGiveThePlainScansLength) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    auto make = [&](size_t max_len) {
      std::string s(rng() % max_len, 'a');
      const unsigned rare = 2 + rng() % 40;  // one byte in `rare` is a 'b'
      for (char& c : s)
        if (rng() % rare == 0) c = 'b';
      return s;
    };
    const std::string base = make(400), run = make(120);
    std::string consumed = run;
    const uint64_t want = plain_scan(run, base);
    ASSERT_EQ(consume_matched_prefix(consumed, base), want) << run << " / " << base;
    ASSERT_EQ(consumed, run.substr(want));
  }
  std::string zeros_run = std::string(100000, '\0') + "x";
  EXPECT_EQ(consume_matched_prefix(zeros_run, std::string(1 << 20, '\0')), 100000u);
  EXPECT_EQ(zeros_run, "x");
}

// Inputs under 2,048 bytes are one chunk each, so the whole donor is one unmatched run appended at the end of
// the base, after its ends are trimmed against the base.
TEST(ByteSpliceTest, TrimsRunEndsAgainstTheBase) {
  const std::string base = random_bytes(1000, 1);
  const std::string x = "NEW CONTENT, NOT IN THE BASE";
  struct Case {
    const char* what;
    std::string donor, output;
    uint64_t inserted, trimmed;
  };
  const Case cases[] = {
      {"empty donor", "", base, 0, 0},
      {"8 equal bytes before the end are trimmed", x + base.substr(992),
       base.substr(0, 992) + x + base.substr(992), x.size(), 8},
      {"7 equal bytes are kept", x + base.substr(993), base + x + base.substr(993), x.size() + 7, 0},
      {"17-byte run found in the base is dropped", base.substr(100, 17), base, 0, 17},
      {"16-byte run is inserted", base.substr(100, 16), base + base.substr(100, 16), 16, 0},
  };
  for (const Case& c : cases) {
    SpliceOutcome out = byte_splice(base, c.donor);
    EXPECT_EQ(out.bytes, c.output) << c.what;
    EXPECT_EQ(out.inserted_bytes, c.inserted) << c.what;
    EXPECT_EQ(out.trimmed_bytes, c.trimmed) << c.what;
    EXPECT_EQ(out.relocated_chunks, 0u) << c.what;
  }
  SpliceOutcome empty = byte_splice(base, "");
  EXPECT_TRUE(empty.verified);
  EXPECT_TRUE(empty.notes.empty());
  EXPECT_EQ(empty.base_chunks_absent + empty.donor_chunks_absent, 0u);
}

// A donor that lost or overwrote base bytes inside a chunk: the union keeps every byte of both, but the
// donor's chunk around the edit no longer occurs whole in it, so the splice cannot prove it and says so.
// Everything of the run but the new bytes is trimmed: the run's ends repeat the base.
TEST(ByteSpliceTest, DonorChunksAcrossADeletionOrOverwriteAreUnverified) {
  const std::string base = random_bytes(300000, 6);
  const std::vector<std::string> c = chunks_of(base);
  ASSERT_GT(c.size(), 8u);
  const size_t b3 = c[0].size() + c[1].size() + c[2].size();
  const size_t mid = b3 + c[3].size() / 2;
  const std::string fresh(100, 'Z');
  struct Case {
    const char* what;
    std::string donor, output;
    uint64_t inserted;
  };
  const Case cases[] = {
      {"100 bytes deleted", base.substr(0, mid) + base.substr(mid + 100), base, 0},
      {"100 bytes overwritten", base.substr(0, mid) + fresh + base.substr(mid + 100),
       base.substr(0, mid + 100) + fresh + base.substr(mid + 100), 100},
  };
  for (const Case& k : cases) {
    SpliceOutcome out = byte_splice(base, k.donor);
    EXPECT_TRUE(out.bytes == k.output) << k.what;
    EXPECT_EQ(out.inserted_bytes, k.inserted) << k.what;
    // The unmatched donor run is every donor chunk from the edit's chunk to where the chunker is in step
    // again; all of it but the inserted bytes is counted as trimmed.
    uint64_t unmatched = 0;
    std::vector<uint64_t> base_ids;
    for (const ChunkSpan& s : chunk_with_offsets(base)) base_ids.push_back(s.id);
    for (const ChunkSpan& s : chunk_with_offsets(k.donor))
      if (std::find(base_ids.begin(), base_ids.end(), s.id) == base_ids.end()) unmatched += s.len;
    EXPECT_EQ(out.trimmed_bytes + out.inserted_bytes, unmatched) << k.what;
    EXPECT_GE(out.donor_chunks_absent, 1u) << k.what;
    EXPECT_FALSE(out.verified) << k.what;
  }
}

TEST(ByteSpliceTest, PlacesDonorRunsWhereTheInputsAgreeAgain) {
  const std::string base = random_bytes(300000, 2);
  const std::vector<std::string> c = chunks_of(base);
  ASSERT_GT(c.size(), 8u);
  const std::vector<std::string> d = chunks_of(random_bytes(100000, 3));
  ASSERT_GT(d.size(), 3u);
  const std::string fresh = random_bytes(3000, 4);
  const std::string tail = random_bytes(5000, 5);
  const size_t b3 = c[0].size() + c[1].size() + c[2].size();  // where chunk 3 of the base begins
  const size_t b4 = b3 + c[3].size();
  const std::string rest = base.substr(b3);  // chunks 3 onwards

  struct Case {
    const char* what;
    std::string donor, output;
    uint64_t inserted;
    std::optional<uint64_t> trimmed;  // none: depends on where the chunker falls into step again
    uint64_t relocated;
  };
  const Case cases[] = {
      {"donor chunks already in the base, in order", join({c[0], c[1], c[2]}), base, 0, 0, 0},
      // Chunk 3 replaced by new bytes: they go in after the base's chunk 3, before chunk 4 where the two
      // agree again; the part of the run that repeats the base before that point is trimmed.
      {"new content", base.substr(0, b3) + fresh + base.substr(b4),
       base.substr(0, b4) + fresh + base.substr(b4), fresh.size(), std::nullopt, 0},
      {"trailing run", base + tail, base + tail, tail.size(), c.back().size(), 0},
      // Chunk 0 after chunk 1: found only behind the match position, so counted as relocated; the run it
      // makes is held by the base and dropped.
      {"relocated chunk held by the base", join({c[1], c[0], c[2]}), base, 0, c[0].size(), 1},
      // The same chunk behind new content is inserted again with it.
      {"relocated chunk inserted again", join({c[1], d[0], c[0], c[2]}),
       join({c[0], c[1], d[0], c[0], c[2]}) + rest, d[0].size() + c[0].size(), 0, 1},
      // Both runs end up before base offset 0 (the second after its copy of chunk 0 is trimmed): they keep
      // the order in which they were made.
      {"insertions at one offset", join({d[0], c[0], d[1], c[0], c[1]}), join({d[0], d[1]}) + base,
       d[0].size() + d[1].size(), c[0].size(), 1},
  };
  for (const Case& k : cases) {
    SpliceOutcome out = byte_splice(base, k.donor);
    EXPECT_TRUE(out.bytes == k.output) << k.what;
    EXPECT_EQ(out.inserted_bytes, k.inserted) << k.what;
    EXPECT_EQ(out.bytes.size(), base.size() + out.inserted_bytes) << k.what;
    if (k.trimmed) {
      EXPECT_EQ(out.trimmed_bytes, *k.trimmed) << k.what;
    }
    EXPECT_EQ(out.relocated_chunks, k.relocated) << k.what;
    EXPECT_EQ(out.donor_chunks_absent, 0u) << k.what;
    EXPECT_TRUE(out.verified) << k.what;
    const bool relocation_note =
        std::find(out.notes.begin(), out.notes.end(),
                  "1 donor chunk(s) appear earlier in the base; treated as relocated content") !=
        out.notes.end();
    EXPECT_EQ(relocation_note, k.relocated == 1) << k.what;
  }
}

}  // namespace
}  // namespace tarvo
