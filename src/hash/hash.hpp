// Content fingerprints of files: the cheap sample hash that splits files of equal length, the full BLAKE3
// digest that decides byte identity everywhere, their text forms, the data-parallel stages of the exact scan,
// and the persistent hash cache ("hash-cache.bin") that lets a later scan reuse them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// ---- records ----

// One cached fingerprint: valid while the file keeps this size and modification time.
struct CachedProfile {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<uint64_t> partial_hash;
  std::optional<Digest> hash;

  friend bool operator==(const CachedProfile&, const CachedProfile&) = default;
};

// The hash cache of one job: loaded once, consulted and updated by that job alone, saved once.
// Hashes a key given as any text, so a lookup needs no copy of the path.
struct CacheKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The keys are views: of the loaded file, which the cache holds whole (parsed once, with no copy of each
// key), or of the keys stored since, which it keeps too. Moving a cache keeps them valid; copying is refused.
struct HashCache {
  HashCache() = default;
  HashCache(HashCache&&) = default;
  HashCache& operator=(HashCache&&) = default;
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  std::optional<fs::path> path;  // none: no location, or a scan without the cache
  std::unordered_map<std::string_view, CachedProfile, CacheKeyHash, std::equal_to<>> entries;
  bool changed = false;  // set by a store that altered the map, cleared by a successful save

  // Where the keys live.
  std::unique_ptr<std::string> loaded;
  std::deque<std::string> stored_keys;
};

enum class ClearOutcome : uint8_t { Removed, NothingToRemove };

// Limits of the cache file and map.
inline constexpr uint64_t kHashCacheMaxFileBytes = 268435456;
inline constexpr uint64_t kHashCacheMaxEntries = 2000000;
inline constexpr uint32_t kHashCacheMaxKeyBytes = 32768;

// ---- single files ----

// The 64-bit sample hash of a file's current length and at most 128 KiB of its content; fails with the OS
// error of the open, length query or read (a file that shrank mid-read fails with "unexpected end of file").
Result<uint64_t> hash_file_sample(const fs::path& path);
// The sample hash, and the full digest of the same bytes when the whole file lay within the sample (at most
// 128 KiB): one read serves both. Fails as hash_file_sample.
struct SampleWithDigest {
  uint64_t sample = 0;
  std::optional<Digest> whole;
};
Result<SampleWithDigest> hash_file_sample_with_digest(const fs::path& path);
// The BLAKE3 digest of the whole file; fails with the OS error of the open or a read.
Result<Digest> hash_file_full(const fs::path& path);
// The same for a file already open for reading (from its start), so the bytes hashed are those of that very
// file whatever its path leads to meanwhile.
Result<Digest> hash_open_file_full(platform::File& file);
// hash_file_sample and hash_file_sample_with_digest of a file already open for reading, its length taken as
// at its opening.
Result<uint64_t> hash_open_file_sample(platform::File& file);
Result<SampleWithDigest> hash_open_file_sample_with_digest(platform::File& file);

// ---- text forms ----

// Two lower-case hex digits per byte.
std::string hash_to_hex(std::span<const uint8_t> bytes);
// The first 8 bytes (all when shorter) as lower-case hex.
std::string short_hash_hex(std::span<const uint8_t> bytes);
// Exactly 64 hex digits of either case, Unicode white space around them ignored; anything else gives nothing.
std::optional<Digest> parse_hash_hex(std::string_view text);

// ---- data-parallel stages (process-wide pool) ----
// Each gives one result per index, in the order of `indexes`; a cancelled or failed file gives nothing.

// With `listed` (one identity per record of `files`, as a walk gives them) each file is opened by name
// relative to its folder, which is opened once for a run of its files, never through a link at the name,
// and read only while it is still the regular file the walk listed: a file swapped for another or for a
// link since gives no value. A record whose identity is all zero (a root given as a link to a file) is
// opened by its path. Without `listed` files are opened by their paths.

// Sample hashes; reuses `partial_hash` already on a record (a cache hit) instead of reading the file.
std::vector<std::optional<uint64_t>> hash_candidates_sample(const std::vector<FileRec>& files,
                                                            const std::vector<size_t>& indexes,
                                                            ScanProgress& progress,
                                                            std::span<const platform::FileId> listed = {});
// Full digests; reuses `hash` already on a record.
std::vector<std::optional<Digest>> hash_candidates_full(const std::vector<FileRec>& files,
                                                        const std::vector<size_t>& indexes,
                                                        ScanProgress& progress,
                                                        std::span<const platform::FileId> listed = {});
// Full digests of records that have none; never counts `done`.
std::vector<std::optional<Digest>> hash_missing_files_parallel(const std::vector<FileRec>& files,
                                                               const std::vector<size_t>& indexes,
                                                               ScanProgress& progress);

// ---- hash cache ----

// Where "hash-cache.bin" lives: TARVO_DATA_DIR, else the local application-data folder joined with "Tarvo",
// else the executable's folder; nothing when none of them can be named.
std::optional<fs::path> hash_cache_path();
// The key of a path: its exact text on a case-sensitive file system (letter case folded on Windows); nothing
// for a path that is not valid UTF-8, which the cache then never holds.
std::optional<std::string> hash_cache_key(const fs::path& path);
// The cache at hash_cache_path(); never fails: a missing, damaged or oversized file gives an empty cache.
HashCache load_hash_cache();
// The same for a given file location.
HashCache load_hash_cache_at(const fs::path& file);
// The entry of `path` when it was cached with this very size and modification time.
std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const fs::path& path,
                                                   uint64_t size, int64_t mtime_ns);
// Inserts or updates the entry of `path`; a value not given is kept from an entry of the same size and time.
void store_cached_profile(HashCache& cache, const fs::path& path, uint64_t size, int64_t mtime_ns,
                          std::optional<uint64_t> partial_hash, std::optional<Digest> hash);
// The same two for a path given as its UTF-8 text (on Linux, its native bytes), as a listing that keeps plain
// strings holds it; no path object is built.
std::optional<CachedProfile> lookup_cached_profile_native(const HashCache& cache, std::string_view path,
                                                          uint64_t size, int64_t mtime_ns);
void store_cached_profile_native(HashCache& cache, std::string_view path, uint64_t size, int64_t mtime_ns,
                                 std::optional<uint64_t> partial_hash, std::optional<Digest> hash);
// The same two for a record's compact path.
std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const PathText& path,
                                                   uint64_t size, int64_t mtime_ns);
void store_cached_profile(HashCache& cache, const PathText& path, uint64_t size, int64_t mtime_ns,
                          std::optional<uint64_t> partial_hash, std::optional<Digest> hash);
// A literal path, which would otherwise fit both forms above.
inline std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const char* path,
                                                          uint64_t size, int64_t mtime_ns) {
  return lookup_cached_profile(cache, path_from_utf8(path), size, mtime_ns);
}
inline void store_cached_profile(HashCache& cache, const char* path, uint64_t size, int64_t mtime_ns,
                                 std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
  store_cached_profile(cache, path_from_utf8(path), size, mtime_ns, partial_hash, hash);
}
// Writes the cache when it changed (a temporary file of the save's own renamed over the target, removed
// when a step fails); fails with the I/O error of the step that failed. Saves of all jobs in the process
// are serialised.
Status save_hash_cache(HashCache& cache);
// Stores each record's sample hash and digest as store_cached_profile would, in record order, and saves the
// cache as save_hash_cache does; the rows are written straight from the records, so no path is copied into
// the map (which is left as loaded). A record is passed over when it holds neither value, or when
// `from_cache` (empty, or one entry per record) says every value it holds came from the cache.
Status save_hash_cache_with(HashCache& cache, const std::vector<FileRec>& files,
                            std::span<const uint8_t> from_cache);

// ---- the cache file as rows ----
// For a job that looks up every file it lists and stores back few (the folder compare): the file is read
// once into one block and its rows are used where they lie, found through a table of their offsets; nothing
// is copied into a map. What the job stores is merged into the file when it is saved, which writes the same
// file as storing each value into a HashCache and saving it.
// One value to store: as store_cached_profile_native takes it.
struct CacheStore {
  std::string_view path;  // native text
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<uint64_t> partial_hash;
  std::optional<Digest> hash;
};

class HashCacheRows {
 public:
  HashCacheRows() = default;
  HashCacheRows(HashCacheRows&&) = default;
  HashCacheRows& operator=(HashCacheRows&&) = default;
  HashCacheRows(const HashCacheRows&) = delete;
  HashCacheRows& operator=(const HashCacheRows&) = delete;

  // The entry of a path given as its native text when it was cached with this very size and time.
  std::optional<CachedProfile> lookup(std::string_view path, uint64_t size, int64_t mtime_ns) const;
  size_t size() const { return order_.size(); }

 private:
  std::optional<fs::path> path_;
  std::unique_ptr<char[]> data_;  // the file's bytes
  std::vector<uint32_t> order_;   // the offset of each row, in key order, one per key (the last written)
  std::vector<uint64_t> slots_;   // open addressing over the keys: a row's offset and 32 bits of its hash

  std::optional<uint32_t> find(std::string_view key) const;
  friend HashCacheRows load_hash_cache_rows_at(const fs::path& file);
  friend Status save_hash_cache_rows(const HashCacheRows& cache, std::span<const CacheStore> stores);
};

// The cache at hash_cache_path() as rows; never fails, like load_hash_cache.
HashCacheRows load_hash_cache_rows();
HashCacheRows load_hash_cache_rows_at(const fs::path& file);
// Stores `stores` in their order, as store_cached_profile_native would into the loaded cache, and writes the
// file when that changed it (as save_hash_cache does); fails with the I/O error of the step that failed.
Status save_hash_cache_rows(const HashCacheRows& cache, std::span<const CacheStore> stores);

// Deletes the cache file: Removed, NothingToRemove (no location or no file), or the deletion's error.
Result<ClearOutcome> clear_hash_cache();

}  // namespace tarvo
