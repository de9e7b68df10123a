#include "hash/hash.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "blake3.h"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr uint64_t kSampleWholeLimit = 131072;
constexpr size_t kSamplePiece = 16384;
constexpr size_t kFullBuffer = 4194304;

// Fills `buf` from `offset`, repeating short reads; the file ending first is an error.
Status read_exact_at(platform::File& file, char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    auto n = file.read_at(offset + got, std::span<char>(buf + got, len - got));
    if (!n) return fail(n.error().to_error());
    if (*n == 0) return fail("unexpected end of file");
    got += *n;
  }
  return {};
}

// One buffer per thread, large enough for a whole small file behind the 8-byte length of a sample: allocating
// one per file cost a map and its page faults for every candidate.
char* sample_buffer() {
  static thread_local std::unique_ptr<char[]> buffer(new char[8 + kSampleWholeLimit]);
  return buffer.get();
}

template <class T, class Compute, class Reuse>
std::vector<std::optional<T>> run_stage(const std::vector<FileRec>& files, const std::vector<size_t>& indexes,
                                        ScanProgress& progress, Reuse reuse, Compute compute,
                                        bool credit_full, bool count_done) {
  std::vector<std::optional<T>> out(indexes.size());
  platform::parallel_for(indexes.size(), 1, [&](size_t r_begin, size_t r_end) {
    for (size_t i = r_begin; i != r_end; ++i) {
      if (progress.cancelled()) continue;
      const FileRec& rec = files[indexes[i]];
      if (std::optional<T> held = reuse(rec)) {
        out[i] = held;
        progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
      } else if (Result<T> v = compute(rec.path)) {
        out[i] = *v;
        progress.opened.fetch_add(1, std::memory_order_relaxed);
        uint64_t credit = credit_full ? rec.size : std::min(rec.size, kSampleWholeLimit);
        progress.bytes_read.fetch_add(credit, std::memory_order_relaxed);
      }
      if (count_done) progress.done.fetch_add(1, std::memory_order_relaxed);
    }
  });
  return out;
}

}  // namespace

namespace {

// The sample hash of `path`; when the whole file fits in the sample read and `whole` is given, also the
// full digest of those same bytes.
Result<uint64_t> sample_file(const fs::path& path, std::optional<Digest>* whole) {
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return fail(file.error().to_error());
  const uint64_t len = file->size_at_open();

  // The length and the sampled bytes lie side by side in the buffer and go to the hasher in one piece: fed
  // from the start of a chunk, BLAKE3 hashes whole subtrees in parallel lanes, where a short first piece
  // would leave every chunk after it to be compressed one block at a time.
  char* buf = sample_buffer();
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(len >> (8 * i));
  char* body = buf + 8;
  size_t body_len = 0;
  if (len <= kSampleWholeLimit) {
    if (Status s = read_exact_at(*file, body, len, 0); !s) return fail(s.error());
    body_len = len;
    if (whole) {
      blake3_hasher full;
      blake3_hasher_init(&full);
      blake3_hasher_update(&full, body, len);
      Digest d;
      blake3_hasher_finalize(&full, d.data(), d.size());
      *whole = d;
    }
  } else {
    const uint64_t span = len - kSamplePiece;
    for (uint64_t k = 0; k < 8; ++k) {
      // Exact for any 64-bit length: the product is taken in 128 bits.
      uint64_t offset = static_cast<uint64_t>((static_cast<unsigned __int128>(k) * span) / 7);
      if (Status s = read_exact_at(*file, body + body_len, kSamplePiece, offset); !s) return fail(s.error());
      body_len += kSamplePiece;
    }
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, buf, 8 + body_len);
  uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

}  // namespace

Result<uint64_t> hash_file_sample(const fs::path& path) {
  return sample_file(path, nullptr);
}

Result<SampleWithDigest> hash_file_sample_with_digest(const fs::path& path) {
  SampleWithDigest out;
  auto sample = sample_file(path, &out.whole);
  if (!sample) return fail(sample.error());
  out.sample = *sample;
  return out;
}

namespace {

// The digest of an open file read from its start to its end; `len` is its length when opened.
Result<Digest> hash_whole(platform::File* file, uint64_t len) {
  // The sequential-scan hint: read-ahead grows and pages already hashed can go first. A file read in one
  // piece gains nothing from it.
  if (len >= kFullBuffer) platform::advise_sequential(*file);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // Small files, most of a scan's, share the thread's sample buffer; the big buffer is only taken for files
  // that need it, so idle pool threads hold no more than 128 KiB each.
  std::unique_ptr<char[]> big;
  char* buf = sample_buffer();
  size_t size = kSampleWholeLimit;
  if (len >= kSampleWholeLimit) {
    big.reset(new char[kFullBuffer]);
    buf = big.get();
    size = kFullBuffer;
  }
  uint64_t offset = 0;
  for (;;) {
    auto n = file->read_at(offset, std::span<char>(buf, size));
    if (!n) return fail(n.error().to_error());
    if (*n == 0) break;
    blake3_hasher_update(&hasher, buf, *n);
    offset += *n;
    // A short read that reaches the length the file had when it was opened is its end, so a small file
    // is read with one call instead of two.
    if (*n < size && offset >= len) break;
  }
  Digest d;
  blake3_hasher_finalize(&hasher, d.data(), d.size());
  return d;
}

}  // namespace

Result<Digest> hash_file_full(const fs::path& path) {
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return fail(file.error().to_error());
  return hash_whole(&*file, file->size_at_open());
}

Result<Digest> hash_open_file_full(platform::File& file) {
  auto st = platform::stat_file(file);
  if (!st) return fail(st.error().to_error());
  return hash_whole(&file, st->size);
}

std::string hash_to_hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string short_hash_hex(std::span<const uint8_t> bytes) {
  return hash_to_hex(bytes.first(std::min<size_t>(bytes.size(), 8)));
}

std::optional<Digest> parse_hash_hex(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::vector<std::optional<uint64_t>> hash_candidates_sample(const std::vector<FileRec>& files,
                                                            const std::vector<size_t>& indexes,
                                                            ScanProgress& progress) {
  return run_stage<uint64_t>(
      files, indexes, progress, [](const FileRec& r) { return r.partial_hash; }, hash_file_sample,
      /*credit_full=*/false, /*count_done=*/true);
}

std::vector<std::optional<Digest>> hash_candidates_full(const std::vector<FileRec>& files,
                                                        const std::vector<size_t>& indexes,
                                                        ScanProgress& progress) {
  return run_stage<Digest>(
      files, indexes, progress, [](const FileRec& r) { return r.hash; }, hash_file_full,
      /*credit_full=*/true, /*count_done=*/true);
}

std::vector<std::optional<Digest>> hash_missing_files_parallel(const std::vector<FileRec>& files,
                                                               const std::vector<size_t>& indexes,
                                                               ScanProgress& progress) {
  return run_stage<Digest>(
      files, indexes, progress, [](const FileRec&) { return std::optional<Digest>(); }, hash_file_full,
      /*credit_full=*/true, /*count_done=*/false);
}

}  // namespace tarvo
