// Banded search over MinHash sketches: two sketches meet when all four values of one band agree.
#include <algorithm>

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

// The buckets of every band, found by sorting (key, sketch number) rather than by a hash map: one block per
// band, no allocation per bucket, and every bucket's members come out in ascending order. `in_search` picks
// the sketches that take part; `emit(members)` is called with each bucket of 2 to MAX_BUCKET of them.
template <class InSearch, class Emit>
std::vector<CandidatePair> search_bands(std::span<const BandKeys> keys, InSearch in_search, Emit emit) {
  std::vector<std::vector<CandidatePair>> per_band(BANDS);
  platform::parallel_for(BANDS, 1, [&](size_t first_band, size_t end_band) {
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // (band key, sketch number)
    for (size_t b = first_band; b != end_band; ++b) {
      entries.clear();
      for (uint64_t s = 0; s < keys.size(); ++s)
        if (in_search(b, s)) entries.emplace_back(keys[s][b], s);
      std::sort(entries.begin(), entries.end());
      std::vector<CandidatePair>& pairs = per_band[b];
      std::vector<uint64_t> members;
      for (size_t x = 0; x < entries.size();) {
        size_t y = x + 1;
        while (y < entries.size() && entries[y].first == entries[x].first) ++y;
        if (y - x >= 2 && y - x <= MAX_BUCKET) {
          members.clear();
          for (size_t k = x; k < y; ++k) members.push_back(entries[k].second);
          emit(members, pairs);
        }
        x = y;
      }
      std::sort(pairs.begin(), pairs.end());
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
  });
  return merge_bands(per_band);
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
  // Only buckets that hold a wanted sketch can give a wanted pair, but every sketch that falls into such a
  // bucket counts towards its size, so the cap drops the same buckets as the full search. A sketch that is
  // not wanted takes part in a band only when some wanted sketch has its key there.
  std::vector<std::vector<uint64_t>> wanted_keys(BANDS);
  platform::parallel_for(BANDS, 1, [&](size_t first_band, size_t end_band) {
    for (size_t b = first_band; b != end_band; ++b) {
      for (uint64_t s = 0; s < keys.size(); ++s)
        if (wanted[s]) wanted_keys[b].push_back(keys[s][b]);
      std::sort(wanted_keys[b].begin(), wanted_keys[b].end());
    }
  });
  return search_bands(
      keys,
      [&](size_t b, uint64_t s) {
        return wanted[s] || std::binary_search(wanted_keys[b].begin(), wanted_keys[b].end(), keys[s][b]);
      },
      [&](const std::vector<uint64_t>& members, std::vector<CandidatePair>& pairs) {
        for (size_t x = 0; x < members.size(); ++x)
          for (size_t y = x + 1; y < members.size(); ++y)
            if (wanted[members[x]] || wanted[members[y]]) pairs.emplace_back(members[x], members[y]);
      });
}

std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const BandKeys> keys) {
  // Bands never share a bucket, so each band is searched on its own thread; the pairs are sorted and made
  // unique at the end, so the answer does not depend on the threads.
  return search_bands(
      keys, [](size_t, uint64_t) { return true; },
      [](const std::vector<uint64_t>& members, std::vector<CandidatePair>& pairs) {
        for (size_t x = 0; x < members.size(); ++x)
          for (size_t y = x + 1; y < members.size(); ++y) pairs.emplace_back(members[x], members[y]);
      });
}

std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const Sketch> sketches) {
  std::vector<BandKeys> keys(sketches.size());
  platform::parallel_for(sketches.size(), 64, [&](size_t begin, size_t end) {
    for (size_t k = begin; k != end; ++k) keys[k] = sketch_band_keys(sketches[k]);
  });
  return find_lsh_candidate_pairs(keys);
}

}  // namespace tarvo
