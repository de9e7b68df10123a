#include "hash/hash.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blake3.h"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"
#include "platform/thread_buffer.hpp"

namespace tarvo {
namespace {

constexpr uint64_t kSampleWholeLimit = 131072;
constexpr size_t kSamplePiece = 16384;
// Whole files are read in pieces of this size into the thread's one buffer. A fresh 4 MiB block per file
// was most of a scan's peak memory (one per pool thread, each mapped, faulted in and unmapped again) and
// bought no speed: reads from the page cache cost the same per byte at this size, and BLAKE3 keeps all its
// vector lanes busy on pieces far smaller.
constexpr size_t kFullPiece = 131072;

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

// One buffer per thread, large enough for a whole small file behind the 8-byte length of a sample and for
// one piece of a whole-file read: allocating one per file cost a map and its page faults for every file.
constexpr size_t kThreadBuffer = 8 + std::max<size_t>(kSampleWholeLimit, kFullPiece);
char* thread_buffer() {
  return platform::thread_buffer(platform::ThreadBuffer::Hash, kThreadBuffer);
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

// The sample hash of an open file; when the whole file fits in the sample read and `whole` is given, also
// the full digest of those same bytes.
Result<uint64_t> sample_open(platform::File& file, std::optional<Digest>* whole) {
  const uint64_t len = file.size_at_open();

  // The length and the sampled bytes lie side by side in the buffer and go to the hasher in one piece: fed
  // from the start of a chunk, BLAKE3 hashes whole subtrees in parallel lanes, where a short first piece
  // would leave every chunk after it to be compressed one block at a time.
  char* buf = thread_buffer();
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(len >> (8 * i));
  char* body = buf + 8;
  size_t body_len = 0;
  if (len <= kSampleWholeLimit) {
    if (Status s = read_exact_at(file, body, len, 0); !s) return fail(s.error());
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
      if (Status s = read_exact_at(file, body + body_len, kSamplePiece, offset); !s) return fail(s.error());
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

Result<uint64_t> sample_file(const fs::path& path, std::optional<Digest>* whole) {
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return fail(file.error().to_error());
  return sample_open(*file, whole);
}

}  // namespace

Result<uint64_t> hash_file_sample(const fs::path& path) {
  return sample_file(path, nullptr);
}

Result<uint64_t> hash_open_file_sample(platform::File& file) {
  return sample_open(file, nullptr);
}

Result<SampleWithDigest> hash_open_file_sample_with_digest(platform::File& file) {
  SampleWithDigest out;
  auto sample = sample_open(file, &out.whole);
  if (!sample) return fail(sample.error());
  out.sample = *sample;
  return out;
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
  if (len >= kFullPiece) platform::advise_sequential(*file);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  char* buf = thread_buffer();
  const size_t size = kFullPiece;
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

#ifndef _WIN32  // on Windows listed files are opened by path, as before
namespace {

// A run of files of one folder is hashed through one handle on the folder; runs end at this many files or
// bytes so that a big folder still spreads over the pool.
constexpr size_t kRunFiles = 64;
constexpr uint64_t kRunBytes = 16 << 20;

// Where a record lies: the text of its folder and its name (a suffix of the path's text, so it ends with a
// zero). Nothing for a path without a name.
struct FolderAndName {
  std::string_view folder;
  const char* name = nullptr;
};

std::optional<FolderAndName> split_path(const PathText& path) {
  std::string_view text = path.native();
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return FolderAndName{".", path.c_str()};
  if (slash + 1 == text.size()) return std::nullopt;
  return FolderAndName{slash == 0 ? std::string_view("/") : text.substr(0, slash), path.c_str() + slash + 1};
}

// The file a listing found, opened for reading: by name relative to `dir` when the folder could be opened,
// otherwise by its path; either way only while it is still the regular file listed as `listed`. A record
// whose identity is unknown (all zero) is opened by its path.
Result<platform::File> open_listed(const FileRec& rec, const std::optional<platform::DirHandle>& dir,
                                   const char* name, const platform::FileId& listed) {
  if (listed == platform::FileId{}) {
    // No identity: a root given as a link to a file, which is read through the link as the user chose it.
    auto file = platform::open_file(rec.path, platform::OpenMode::Read);
    if (!file) return fail(file.error().to_error());
    auto st = platform::stat_file(*file);
    if (!st) return fail(st.error().to_error());
    if (st->kind != platform::FileKind::Regular) return fail(errno_text(EINVAL));
    return std::move(*file);
  }
  if (dir && name) {
    auto file = platform::open_listed_at(*dir, name, listed);
    if (!file) return fail(file.error().to_error());
    return std::move(*file);
  }
  // By path (rare: the folder could not be opened), a link at the name is refused as openat refuses it;
  // a link swapped in between this look and the open is caught by the identity of the open file.
  const fs::path path = rec.path;
  auto named = platform::stat_path(path, false);
  if (!named) return fail(named.error().to_error());
  if (named->kind == platform::FileKind::Symlink) return fail(errno_text(ELOOP));
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return fail(file.error().to_error());
  auto st = platform::stat_file(*file);
  if (!st) return fail(st.error().to_error());
  if (st->kind != platform::FileKind::Regular) return fail(errno_text(EINVAL));
  if (st->device != listed.device || st->inode != listed.inode) return fail(errno_text(ESTALE));
  return std::move(*file);
}

// run_stage for records a walk listed: the files are taken in record order, where a folder's files lie
// together, and each run of them opens its folder once; every file is opened relative to it. The results,
// counters and cancel rule are those of run_stage.
template <class T, class Reuse, class Compute>
std::vector<std::optional<T>> run_listed_stage(const std::vector<FileRec>& files,
                                               const std::vector<size_t>& indexes,
                                               std::span<const platform::FileId> ids, ScanProgress& progress,
                                               Reuse reuse, Compute compute, bool credit_full) {
  std::vector<std::optional<T>> out(indexes.size());
  std::vector<size_t> order(indexes.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (!std::is_sorted(indexes.begin(), indexes.end()))
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indexes[a] < indexes[b]; });

  // Values the records already hold (cache hits) are taken here, on this thread, with the counters raised
  // once: tens of thousands of increments of one shared counter from every pool thread cost more than
  // taking the values. The files left to read are kept in `order`.
  uint64_t hits = 0;
  size_t to_read = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (progress.cancelled()) continue;
    const size_t i = order[k];
    if (std::optional<T> held = reuse(files[indexes[i]])) {
      out[i] = held;
      ++hits;
    } else {
      order[to_read++] = i;
    }
  }
  order.resize(to_read);
  progress.cache_hits.fetch_add(hits, std::memory_order_relaxed);
  progress.done.fetch_add(hits, std::memory_order_relaxed);

  // Runs of `order`: [runs[r], runs[r + 1]).
  std::vector<size_t> runs;
  std::string_view folder;
  size_t in_run = 0;
  uint64_t run_bytes = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const FileRec& rec = files[indexes[order[k]]];
    auto where = split_path(rec.path);
    const std::string_view here = where ? where->folder : std::string_view();
    if (k == 0 || here != folder || in_run >= kRunFiles || run_bytes >= kRunBytes) {
      runs.push_back(k);
      folder = here;
      in_run = 0;
      run_bytes = 0;
    }
    ++in_run;
    run_bytes += credit_full ? rec.size : std::min(rec.size, kSampleWholeLimit);
  }
  runs.push_back(order.size());

  platform::parallel_for(runs.size() - 1, 1, [&](size_t r_begin, size_t r_end) {
    for (size_t r = r_begin; r != r_end; ++r) {
      std::optional<platform::DirHandle> dir;
      bool dir_tried = false;
      for (size_t k = runs[r]; k != runs[r + 1]; ++k) {
        if (progress.cancelled()) continue;
        const size_t i = order[k];
        const FileRec& rec = files[indexes[i]];
        auto where = split_path(rec.path);
        if (!dir_tried && where) {
          dir_tried = true;
          // A folder that cannot be opened (a fault, or no right to search it) leaves its files to be
          // opened by path.
          if (auto d = platform::open_dir_below(path_from_utf8(where->folder), {})) dir = std::move(*d);
        }
        std::optional<T> v;
        if (auto file = open_listed(rec, dir, where ? where->name : nullptr, ids[indexes[i]]))
          if (Result<T> c = compute(*file)) v = *c;
        if (v) {
          out[i] = *v;
          progress.opened.fetch_add(1, std::memory_order_relaxed);
          uint64_t credit = credit_full ? rec.size : std::min(rec.size, kSampleWholeLimit);
          progress.bytes_read.fetch_add(credit, std::memory_order_relaxed);
        }
        progress.done.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  return out;
}

Result<uint64_t> sample_of_open(platform::File& file) {
  return sample_open(file, nullptr);
}

Result<Digest> digest_of_open(platform::File& file) {
  return hash_whole(&file, file.size_at_open());
}

}  // namespace
#endif

std::vector<std::optional<uint64_t>> hash_candidates_sample(const std::vector<FileRec>& files,
                                                            const std::vector<size_t>& indexes,
                                                            ScanProgress& progress,
                                                            std::span<const platform::FileId> listed) {
#ifndef _WIN32
  if (!listed.empty() && listed.size() == files.size())
    return run_listed_stage<uint64_t>(
        files, indexes, listed, progress, [](const FileRec& r) { return r.partial_hash; }, sample_of_open,
        /*credit_full=*/false);
#else
  (void)listed;  // files are opened by path here, as before
#endif
  return run_stage<uint64_t>(
      files, indexes, progress, [](const FileRec& r) { return r.partial_hash; }, hash_file_sample,
      /*credit_full=*/false, /*count_done=*/true);
}

std::vector<std::optional<Digest>> hash_candidates_full(const std::vector<FileRec>& files,
                                                        const std::vector<size_t>& indexes,
                                                        ScanProgress& progress,
                                                        std::span<const platform::FileId> listed) {
#ifndef _WIN32
  if (!listed.empty() && listed.size() == files.size())
    return run_listed_stage<Digest>(
        files, indexes, listed, progress, [](const FileRec& r) { return r.hash; }, digest_of_open,
        /*credit_full=*/true);
#else
  (void)listed;
#endif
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
