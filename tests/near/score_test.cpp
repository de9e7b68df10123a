/*
 * Checks how one pair of file records is scored as near duplicates, and how the LSH search
 * proposes pairs to score. Helpers build records straight from lists of chunk ids, each chunk
 * taken as 100 bytes, so every expected similarity and byte count can be worked out by hand from
 * id ranges. score_near_pair runs through tables of cases under chunk rules and line rules. The
 * LSH tests compare find_lsh_candidate_pairs and find_lsh_pairs_touching against each other and
 * against a plain map of buckets built one band at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "near/near.hpp"
#include "near_fixture.hpp"

namespace tarvo {
namespace {

// Ids in [lo, hi) come first, then the extras, each passed through splitmix64 so they are spread
// like chunk hashes. Order and repeats in `extra` are kept, and equal inputs give equal ids, so
// overlapping ranges share exactly their common members.
std::vector<uint64_t> ids(uint64_t lo, uint64_t hi, std::vector<uint64_t> extra = {}) {
  std::vector<uint64_t> out;
  for (uint64_t i = lo; i < hi; ++i) out.push_back(splitmix64(i));
  for (uint64_t e : extra) out.push_back(splitmix64(e));
  return out;
}

// A record as the chunking stage leaves it: every chunk 100 bytes long.
FileRec rec(std::vector<uint64_t> chunks, uint64_t size, std::optional<char32_t> volume = U'C') {
  FileRec f;
  f.size = size;
  f.volume = volume;
  // The set and the lengths are built before the last step moves `chunks` away, because after the
  // move the vector is left in a moved-from state.
  f.chunk_set = sorted_chunk_set(chunks);
  f.chunk_lens = std::vector<uint32_t>(chunks.size(), 100);
  f.chunks = std::move(chunks);
  return f;
}

// Builds an expected finding with a single other record. Every field not set here must equal its
// Finding default in the scored result, so each case also checks those fields.
Finding near(FindingKind kind, uint64_t keep, uint64_t other, float sim, uint64_t keep_only, uint64_t gain) {
  Finding f;
  f.kind = kind;
  f.keep = keep;
  f.others = {other};
  f.similarity = sim;
  f.keep_only_bytes = keep_only;
  f.gain_bytes = gain;
  return f;
}

TEST(NearScore, KindsKeepAndBytes) {
  const PairRules chunks{};
  // These line rules differ from the default chunk rules in the ways the cases show: 5 ids are
  // enough where chunks need more, 1 line is still too few, and records with equal digests are
  // compared rather than skipped.
  const PairRules lines{NEAR_MIN_LINE_IDS, false, 0.55f};
  Digest same{};
  same.fill(7);
  // Twins share one digest: chunk rules give no finding for them, while line rules score them
  // Similar.
  FileRec twin_a = rec(ids(0, 10), 1000), twin_b = rec(ids(0, 10), 1000);
  twin_a.hash = twin_b.hash = same;
  using K = FindingKind;
  struct Case {
    const char* name;
    FileRec a, b;
    PairRules rules;
    std::optional<Finding> want;
  };
  // Worked numbers for ids(0, 15) against ids(4, 20): 11 shared ids (4..14) over a union of 20
  // gives 0.55, which is still accepted. The first has 4 ids of its own (400 bytes) and the second
  // has 5 (500 bytes). In the 999 and 1000 cases the smaller side has one id of its own: at 999
  // ids the pair is Diverged, at 1000 it counts as contained. The repeated-chunk case shares 10 of
  // 11 distinct ids, yet its three extra copies add 300 bytes.
  const Case cases[] = {
      {"equal sets, equal sizes", rec(ids(0, 10), 1000), rec(ids(0, 10), 1000), chunks,
       near(K::Similar, 0, 1, 1.0f, 0, 0)},
      {"first inside larger second", rec(ids(0, 10), 1000), rec(ids(0, 12), 1200), chunks,
       near(K::Contains, 1, 0, 10.0f / 12.0f, 200, 0)},
      {"second inside larger first", rec(ids(0, 12), 1200), rec(ids(0, 10), 1000), chunks,
       near(K::Extends, 0, 1, 10.0f / 12.0f, 200, 0)},
      {"nested but same size", rec(ids(0, 10), 1000), rec(ids(0, 12), 1000), chunks,
       near(K::Similar, 0, 1, 10.0f / 12.0f, 0, 200)},
      {"each side has its own", rec(ids(0, 12), 1200), rec(ids(2, 14), 1200), chunks,
       near(K::Diverged, 0, 1, 10.0f / 14.0f, 200, 200)},
      {"similarity exactly at threshold", rec(ids(0, 15), 1500), rec(ids(4, 20), 1600), chunks,
       near(K::Diverged, 0, 1, 11.0f / 20.0f, 400, 500)},
      {"below threshold", rec(ids(0, 10), 1000), rec(ids(5, 20), 1500), chunks, std::nullopt},
      {"999 ids, one missing: not contained", rec(ids(0, 999), 99900), rec(ids(1, 1010), 200000), chunks,
       near(K::Diverged, 0, 1, 998.0f / 1010.0f, 100, 1100)},
      {"1000 ids, one missing: contained", rec(ids(0, 1000), 100000), rec(ids(1, 1011), 200000), chunks,
       near(K::Contains, 1, 0, 999.0f / 1011.0f, 1100, 100)},
      {"fewer than 8 chunk ids", rec(ids(0, 5), 500), rec(ids(0, 20), 2000), chunks, std::nullopt},
      {"5 lines inside 20", rec(ids(0, 5), 500), rec(ids(0, 20), 2000), lines,
       near(K::Contains, 1, 0, 5.0f / 20.0f, 1500, 0)},
      {"one line is too few", rec(ids(0, 1), 100), rec(ids(0, 3), 300), lines, std::nullopt},
      {"equal digests skipped on chunks", twin_a, twin_b, chunks, std::nullopt},
      {"equal digests compared on lines", twin_a, twin_b, lines, near(K::Similar, 0, 1, 1.0f, 0, 0)},
      {"repeated chunks count each time", rec(ids(0, 10), 1000), rec(ids(0, 10, {99, 99, 99}), 1300), chunks,
       near(K::Contains, 1, 0, 10.0f / 11.0f, 300, 0)},
  };
  // Each pair is scored by index 0 and 1 in a two-element vector, and the whole optional finding
  // must match `want`.
  for (const auto& c : cases) {
    const std::vector<FileRec> files = {c.a, c.b};
    EXPECT_EQ(score_near_pair(files, 0, 1, c.rules), c.want) << c.name;
  }
  // A default FileRec beside a chunked one gives no finding rather than a score against an empty
  // set.
  std::vector<FileRec> unchunked = {rec(ids(0, 10), 1000), FileRec{}};
  EXPECT_EQ(score_near_pair(unchunked, 0, 1, chunks), std::nullopt);
}

TEST(NearScore, CrossVolumeNeedsTwoDifferentLetters) {
  struct Case {
    std::optional<char32_t> a, b;
    bool want;
  };
  // Letters compare without case ('d' against 'E' counts, 'c' against 'C' does not). A digit, a
  // missing volume or a code point outside ASCII never makes a pair cross-volume.
  const Case cases[] = {
      {'C', 'D', true},
      {'d', 'E', true},
      {'c', 'C', false},
      {'C', std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {'1', 'C', false},
      // Letters outside ASCII never count, even where their low byte spells one.
      {U'\u0141', 'C', false},
      {'C', U'\u0144', false},
  };
  for (const auto& c : cases) {
    // 10 ids inside 12 always score as Contains, so a finding exists in every case and only its
    // cross_volume flag varies.
    const std::vector<FileRec> files = {rec(ids(0, 10), 1000, c.a), rec(ids(0, 12), 1200, c.b)};
    auto f = score_near_pair(files, 0, 1, PairRules{});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cross_volume, c.want) << uint32_t(c.a.value_or(U'-')) << " " << uint32_t(c.b.value_or(U'-'));
  }
}

TEST(NearLsh, BucketsAndPairs) {
  const Sketch x = minhash_sketch(ids(0, 50));
  const Sketch y = minhash_sketch(ids(1000, 1050));
  const Sketch z = minhash_sketch(ids(5000, 5050));
  auto pairs_of = [](std::vector<Sketch> s) { return find_lsh_candidate_pairs(s); };
  using P = std::vector<CandidatePair>;
  EXPECT_EQ(pairs_of({}), P{});
  EXPECT_EQ(pairs_of({x, y, z}), P{});
  // Identical sketches share all 32 bands but make one pair.
  EXPECT_EQ(pairs_of({x, x}), (P{{0, 1}}));
  // y sits at 0 and 3 and x at 1 and 4; each pair comes back with the lower index first, and the
  // pairs come in ascending order.
  EXPECT_EQ(pairs_of({y, x, z, y, x}), (P{{0, 3}, {1, 4}}));
  // A bucket of 64 gives every pair; one of 65 or more gives none.
  EXPECT_EQ(pairs_of(std::vector<Sketch>(64, x)).size(), 2016u);
  EXPECT_EQ(pairs_of(std::vector<Sketch>(70, x)), P{});
  // Agreement in one band is enough; agreement spread over different bands is not.
  Sketch one_band = y;
  // Copies offsets 8 to 11 of x, all of band 2, so the two sketches agree in that band alone.
  std::copy(x.begin() + 8, x.begin() + 12, one_band.begin() + 8);
  EXPECT_EQ(pairs_of({x, one_band}), (P{{0, 1}}));
  Sketch scattered = y;
  // Band b takes one value from x, at offset 4b + b % 4, so every band still differs from x
  // somewhere and no band matches whole.
  for (size_t b = 0; b < 32; ++b) scattered[4 * b + b % 4] = x[4 * b + b % 4];
  EXPECT_EQ(pairs_of({x, scattered}), P{});
}

TEST(NearLsh, SimilarSetsAreProposed) {
  // Jaccard 0.9 sets are proposed with near certainty; disjoint ones never.
  std::vector<Sketch> s = {minhash_sketch(ids(0, 100)), minhash_sketch(ids(5000, 5100)),
                           minhash_sketch(ids(5, 105)), minhash_sketch(ids(0, 95, {7000, 7001}))};
  auto pairs = find_lsh_candidate_pairs(s);
  // ids(5, 105) shares 95 of 105 ids with ids(0, 100), about 0.90; ids(0, 95) plus two extras
  // shares 95 of 102, about 0.93.
  EXPECT_TRUE(std::ranges::find(pairs, CandidatePair{0, 2}) != pairs.end());
  EXPECT_TRUE(std::ranges::find(pairs, CandidatePair{0, 3}) != pairs.end());
  for (auto [i, j] : pairs) EXPECT_TRUE(i != 1 && j != 1);
}

// The search around marked sketches gives the full search's pairs that touch a marked one, the size cap
// included (unmarked members still fill a bucket).
TEST(NearLsh, SearchAroundMarkedSketchesKeepsTheFullSearchsPairs) {
  const Sketch x = minhash_sketch(ids(0, 50));
  const Sketch y = minhash_sketch(ids(1000, 1050));
  const Sketch near_x = minhash_sketch(ids(0, 48, {9000, 9001}));
  struct Case {
    std::vector<Sketch> sketches;
    std::vector<uint8_t> marked;
  };
  std::vector<Case> cases = {
      {{x, y, x, y, near_x}, {1, 0, 0, 0, 0}},
      {{x, y, x, y, near_x}, {0, 0, 0, 0, 0}},
      {{y, x, near_x, x, y}, {0, 0, 1, 0, 1}},
      {std::vector<Sketch>(64, x), std::vector<uint8_t>(64, 0)},
      {std::vector<Sketch>(70, x), std::vector<uint8_t>(70, 0)},
  };
  // Marks one member of the full 64-bucket and one of the overfull 70-bucket. The second must
  // still give no pair, since unmarked members count toward the cap.
  cases[3].marked[10] = 1;
  cases[4].marked[0] = 1;
  for (const Case& c : cases) {
    std::vector<CandidatePair> expected;
    for (auto p : find_lsh_candidate_pairs(c.sketches))
      if (c.marked[p.first] || c.marked[p.second]) expected.push_back(p);
    std::vector<BandKeys> keys;
    for (const Sketch& s : c.sketches) keys.push_back(sketch_band_keys(s));
    EXPECT_EQ(find_lsh_pairs_touching(keys, c.marked), expected);

    // Leaving out every unmarked sketch that has none of the marked ones' keys in any band changes no pair.
    std::vector<BandKeys> kept_keys;
    std::vector<uint8_t> kept_marked;
    std::vector<uint64_t> position;
    // Keeps each marked sketch and each unmarked one that matches some marked sketch's key in at
    // least one band, recording its original index in `position`.
    for (size_t s = 0; s < keys.size(); ++s) {
      bool shares = c.marked[s] != 0;
      for (size_t m = 0; m < keys.size() && !shares; ++m)
        for (size_t b = 0; b < LSH_BANDS && c.marked[m]; ++b) shares = shares || keys[m][b] == keys[s][b];
      if (!shares) continue;
      kept_keys.push_back(keys[s]);
      kept_marked.push_back(c.marked[s]);
      position.push_back(s);
    }
    std::vector<CandidatePair> from_kept;
    for (auto [i, j] : find_lsh_pairs_touching(kept_keys, kept_marked))
      from_kept.emplace_back(position[i], position[j]);
    EXPECT_EQ(from_kept, expected);
  }
}

// The search by band keys gives the pairs of buckets gathered one band at a time in a map, the plain form
// of the rule: every pair of a bucket of 2 to 64 members, each pair once, in ascending order.
TEST(NearLsh, PairsEqualThoseOfBucketsGatheredInAMap) {
  std::vector<Sketch> sketches;
  // 300 sketches over 40 windows of 30 ids whose starts lie 7 apart, so each window repeats 7 or 8
  // times and neighbouring windows overlap.
  for (uint64_t i = 0; i < 300; ++i) sketches.push_back(minhash_sketch(ids(i % 40 * 7, i % 40 * 7 + 30)));
  for (int i = 0; i < 70; ++i) sketches.push_back(minhash_sketch(ids(90000, 90040)));  // one bucket too full
  for (int i = 0; i < 64; ++i) sketches.push_back(minhash_sketch(ids(80000, 80040)));  // one just full
  std::vector<BandKeys> keys;
  for (const Sketch& s : sketches) keys.push_back(sketch_band_keys(s));
  std::set<CandidatePair> want;
  // Reference result: per band, each key collects member indices in ascending order; buckets of 1
  // or of more than 64 are skipped, and the set drops pairs found in several bands and sorts the
  // rest.
  for (size_t b = 0; b < LSH_BANDS; ++b) {
    std::map<uint64_t, std::vector<uint64_t>> buckets;
    for (uint64_t s = 0; s < keys.size(); ++s) buckets[keys[s][b]].push_back(s);
    for (const auto& [key, members] : buckets) {
      if (members.size() < 2 || members.size() > 64) continue;
      for (size_t x = 0; x < members.size(); ++x)
        for (size_t y = x + 1; y < members.size(); ++y) want.insert({members[x], members[y]});
    }
  }
  const std::vector<CandidatePair> got = find_lsh_candidate_pairs(keys);
  EXPECT_EQ(got, std::vector<CandidatePair>(want.begin(), want.end()));
  EXPECT_EQ(find_lsh_candidate_pairs(sketches), got);
  // More than 2016 pairs shows that pairs come from buckets other than the single full one.
  EXPECT_GT(got.size(), 2016u);
}

}  // namespace
}  // namespace tarvo
