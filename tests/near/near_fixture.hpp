// Temporary folders and file records for the near-duplicate tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "../support/fs_fixture.hpp"
#include "cdc/cdc.hpp"
#include "model/model.hpp"

extern "C" {
#include "blake3.h"
}

namespace tarvo {

// Readable failure output for findings.
inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{id " << f.id << ", " << finding_kind_name(f.kind) << ", keep " << f.keep << ", others [";
  for (uint64_t o : f.others) *os << o << " ";
  *os << "], sim " << f.similarity << ", reclaim " << f.reclaim_bytes << ", keep_only " << f.keep_only_bytes
      << ", gain " << f.gain_bytes << ", cross " << f.cross_volume << "}";
}

}  // namespace tarvo

namespace tarvo::testing {

inline Digest blake3_of(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

// Deterministic bytes without structure.
inline std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x = splitmix64(x);
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// `bytes` cut after its first `n` content-defined chunks, so the result's chunks are exactly those chunks.
inline std::string first_chunks(const std::string& bytes, size_t n) {
  auto spans = chunk_with_offsets(bytes);
  EXPECT_GT(spans.size(), n);
  return bytes.substr(0, spans[n].offset);
}

// `bytes` without its last `n` content-defined chunks.
inline std::string all_but_last_chunks(const std::string& bytes, size_t n) {
  return first_chunks(bytes, chunk_with_offsets(bytes).size() - n);
}

// Writes `bytes` as `name` in `dir` and gives the record a scan would make of it (with its digest).
inline FileRec write_file(const fs::path& dir, const std::string& name, const std::string& bytes,
                          std::optional<char> volume = std::nullopt) {
  FileRec rec;
  rec.path = dir / name;
  std::ofstream(rec.path.fs(), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  rec.size = bytes.size();
  rec.hash = blake3_of(bytes);
  rec.volume = volume;
  return rec;
}

}  // namespace tarvo::testing
