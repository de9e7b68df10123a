// Banded search over MinHash sketches: two sketches meet when all four values of one band agree.
#include <algorithm>
#include <unordered_map>

#include "near/near.hpp"
#include "platform/parallel.hpp"

namespace tarvo {

namespace {

constexpr size_t BANDS = 32;
constexpr size_t ROWS = 4;
// A bucket this large is mostly boilerplate shared by many files; pairing all of it would swamp scoring.
constexpr size_t MAX_BUCKET = 64;

uint64_t band_key(const Sketch& sketch, size_t b) {
  uint64_t h = 0x9e3779b9ull;
  for (size_t r = 0; r < ROWS; ++r) h = splitmix64(h ^ sketch[b * ROWS + r]);
  return h;
}

// Sorts the pairs of all bands together and drops repeats.
std::vector<CandidatePair> merge_bands(std::vector<std::vector<CandidatePair>>& per_band) {
  size_t total = 0;
  for (const auto& band : per_band) total += band.size();
  std::vector<CandidatePair> pairs;
  pairs.reserve(total);
  for (auto& band : per_band) {
    pairs.insert(pairs.end(), band.begin(), band.end());
    band = std::vector<CandidatePair>();
  }
  platform::parallel_sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

BandKeys sketch_band_keys(const Sketch& sketch) {
  static_assert(BANDS * ROWS == MINHASH_SIZE && BANDS == LSH_BANDS);
  BandKeys keys;
  for (size_t b = 0; b < BANDS; ++b) keys[b] = band_key(sketch, b);
  return keys;
}

std::vector<CandidatePair> find_lsh_pairs_touching(std::span<const BandKeys> keys,
                                                   std::span<const uint8_t> wanted) {
  std::vector<std::vector<CandidatePair>> per_band(BANDS);
  platform::parallel_for(BANDS, 1, [&](size_t first_band, size_t end_band) {
    for (size_t b = first_band; b != end_band; ++b) {
      // Only buckets that hold a wanted sketch can give a wanted pair, but every sketch that falls into such
      // a bucket counts towards its size, so the cap drops the same buckets as the full search.
      std::unordered_map<uint64_t, std::vector<uint64_t>> buckets;
      for (uint64_t s = 0; s < keys.size(); ++s)
        if (wanted[s]) buckets[keys[s][b]].push_back(s);
      for (uint64_t s = 0; s < keys.size(); ++s) {
        if (wanted[s]) continue;
        auto it = buckets.find(keys[s][b]);
        if (it != buckets.end()) it->second.push_back(s);
      }
      std::vector<CandidatePair>& pairs = per_band[b];
      for (auto& [key, members] : buckets) {
        if (members.size() < 2 || members.size() > MAX_BUCKET) continue;
        std::sort(members.begin(), members.end());
        for (size_t x = 0; x < members.size(); ++x)
          for (size_t y = x + 1; y < members.size(); ++y)
            if (wanted[members[x]] || wanted[members[y]]) pairs.emplace_back(members[x], members[y]);
      }
      std::sort(pairs.begin(), pairs.end());
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
  });
  return merge_bands(per_band);
}

std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const Sketch> sketches) {
  static_assert(BANDS * ROWS == MINHASH_SIZE);
  // Bands never share a bucket, so each band is searched on its own thread; the pairs are sorted and made
  // unique at the end, so the answer does not depend on the threads.
  std::vector<std::vector<CandidatePair>> per_band(BANDS);
  platform::parallel_for(BANDS, 1, [&](size_t first_band, size_t end_band) {
    for (size_t b = first_band; b != end_band; ++b) {
      std::unordered_map<uint64_t, std::vector<uint64_t>> buckets;
      buckets.reserve(sketches.size());
      for (uint64_t s = 0; s < sketches.size(); ++s) buckets[band_key(sketches[s], b)].push_back(s);
      std::vector<CandidatePair>& pairs = per_band[b];
      for (const auto& [key, members] : buckets) {
        if (members.size() < 2 || members.size() > MAX_BUCKET) continue;
        for (size_t x = 0; x < members.size(); ++x)
          for (size_t y = x + 1; y < members.size(); ++y) pairs.emplace_back(members[x], members[y]);
      }
      std::sort(pairs.begin(), pairs.end());
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
  });
  return merge_bands(per_band);
}

}  // namespace tarvo
