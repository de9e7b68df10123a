// Banded search over MinHash sketches: two sketches meet when all four values of one band agree.
#include <algorithm>
#include <unordered_map>

#include "near/near.hpp"

namespace tarvo {

namespace {

constexpr size_t BANDS = 32;
constexpr size_t ROWS = 4;
// A bucket this large is mostly boilerplate shared by many files; pairing all of it would swamp scoring.
constexpr size_t MAX_BUCKET = 64;

struct BandKey {
  uint64_t band;
  uint64_t hash;
  friend bool operator==(const BandKey&, const BandKey&) = default;
};

struct BandKeyHash {
  size_t operator()(const BandKey& k) const { return static_cast<size_t>(splitmix64(k.hash ^ k.band)); }
};

}  // namespace

std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const Sketch> sketches) {
  static_assert(BANDS * ROWS == MINHASH_SIZE);
  std::unordered_map<BandKey, std::vector<uint64_t>, BandKeyHash> buckets;
  for (uint64_t s = 0; s < sketches.size(); ++s) {
    for (size_t b = 0; b < BANDS; ++b) {
      uint64_t h = 0x9e3779b9ull;
      for (size_t r = 0; r < ROWS; ++r) h = splitmix64(h ^ sketches[s][b * ROWS + r]);
      buckets[BandKey{b, h}].push_back(s);
    }
  }
  std::vector<CandidatePair> pairs;
  for (const auto& [key, members] : buckets) {
    if (members.size() < 2 || members.size() > MAX_BUCKET) continue;
    for (size_t x = 0; x < members.size(); ++x)
      for (size_t y = x + 1; y < members.size(); ++y) pairs.emplace_back(members[x], members[y]);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace tarvo
