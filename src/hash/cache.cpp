
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "hash/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'C', '2', 0, 0, 0};

// Both the scan and the folder compare save the one cache file; in one process their saves take turns.
std::mutex g_save_lock;

// Reads the little-endian fields of one cache file; every read past the end fails.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 8;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 4;
    return true;
  }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

bool parse_entries(std::string_view data, decltype(HashCache::entries)& entries) {
  if (data.size() < 8 || std::memcmp(data.data(), kMagic, 8) != 0) return false;
  Reader r(data.substr(8));
  uint64_t count = 0;
  if (!r.u64(count) || count > kHashCacheMaxEntries) return false;
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t key_len = 0;
    std::string_view key;
    uint64_t size = 0, mtime = 0, partial = 0;
    uint8_t flag = 0;
    if (!r.u32(key_len) || key_len > kHashCacheMaxKeyBytes || !r.bytes(key_len, key)) return false;
    if (!r.u64(size) || !r.u64(mtime) || !r.u64(partial) || !r.u8(flag)) return false;
    CachedProfile p;
    p.size = size;
    p.mtime_ns = static_cast<int64_t>(mtime);
    if (partial != 0) p.partial_hash = partial;
    if (flag & 1) {
      std::string_view digest;
      if (!r.bytes(32, digest)) return false;
      Digest d;
      std::memcpy(d.data(), digest.data(), 32);
      p.hash = d;
    }
    if (!is_valid_utf8(key)) return false;
    auto [at, added] = entries.try_emplace(key, p);
    if (!added) at->second = p;  // a key written twice: the later entry holds
  }
  return true;
}

// Collects the file in chunks so a large cache is written in a few big writes, not one per field.
class Writer {
 public:
  explicit Writer(platform::File& file) : file_(file) { buf_.reserve(kChunk); }
  void put(const void* p, size_t n) {
    // Flushed before the buffer would grow past its room, so it is never reallocated.
    if (buf_.size() + n > kChunk) flush();
    buf_.append(static_cast<const char*>(p), n);
  }
  void u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    put(b, 8);
  }
  void u32(uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    put(b, 4);
  }
  platform::SysStatus flush() {
    if (status_ && !buf_.empty()) status_ = file_.write_all(buf_);
    buf_.clear();
    return status_;
  }

 private:
  static constexpr size_t kChunk = 1 << 18;
  platform::File& file_;
  platform::SysStatus status_;
  std::string buf_;
};

using Row = decltype(HashCache::entries)::value_type;

// A row in key order, for sorting on the pool (keys are unique, so the order is total).
struct KeyedRow {
  const Row* row;
  bool operator<(const KeyedRow& o) const { return row->first < o.row->first; }
};

// The cache's rows that fit in a file, in key order.
std::vector<KeyedRow> rows_in_key_order(const HashCache& cache) {
  std::vector<KeyedRow> rows;
  rows.reserve(cache.entries.size());
  for (const Row& row : cache.entries)
    if (row.first.size() <= kHashCacheMaxKeyBytes) rows.push_back({&row});
  platform::parallel_sort(rows.begin(), rows.end());
  return rows;
}

// Makes the folder a new cache file goes into.
Status make_cache_folder(const fs::path& target) {
  if (target.has_parent_path())
    if (auto s = platform::create_dirs(target.parent_path()); !s) return fail(s.error().to_error());
  return {};
}

// One entry of the file.
void put_row(Writer& w, std::string_view key, const CachedProfile& p) {
  w.u32(static_cast<uint32_t>(key.size()));
  w.put(key.data(), key.size());
  w.u64(p.size);
  w.u64(static_cast<uint64_t>(p.mtime_ns));
  w.u64(p.partial_hash.value_or(0));
  uint8_t flag = p.hash ? 1 : 0;
  w.put(&flag, 1);
  if (p.hash) w.put(p.hash->data(), 32);
}

// Writes the file `target` whole: the header, then every row `each_row` hands to its visitor, in that
// order. `each_row(visit)` calls `visit(key, profile)` for each row, the same rows each time it is called.
template <class EachRow>
platform::SysStatus write_cache_file(const fs::path& target, const EachRow& each_row) {
  uint64_t total = 0;
  each_row([&](std::string_view, const CachedProfile&) { ++total; });
  auto file = platform::WholeFileWrite::begin(target);
  if (!file) return std::unexpected(file.error());
  Writer w(file->file());
  w.put(kMagic, 8);
  w.u64(total);
  each_row([&](std::string_view key, const CachedProfile& p) { put_row(w, key, p); });
  if (auto s = w.flush(); !s) return s;
  return file->commit(/*flush=*/false);
}

platform::SysStatus write_cache_file(const fs::path& target, const std::vector<KeyedRow>& rows) {
  return write_cache_file(target, [&](const auto& visit) {
    for (const KeyedRow& keyed : rows) visit(keyed.row->first, keyed.row->second);
  });
}

}  // namespace

std::optional<fs::path> hash_cache_path() {
  if (auto dir = platform::env_nonempty("TARVO_DATA_DIR")) return path_from_utf8(*dir) / "hash-cache.bin";
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo" / "hash-cache.bin";
  if (auto exe = platform::executable_dir()) return *exe / "hash-cache.bin";
  return std::nullopt;
}

std::optional<std::string> hash_cache_key(const fs::path& path) {
  std::optional<std::string> text = path_utf8(path);
  if (!text) return std::nullopt;
#ifdef _WIN32
  return to_lower_unicode(*text);
#else
  return text;
#endif
}

HashCache load_hash_cache() {
  std::optional<fs::path> where = hash_cache_path();
  if (!where) return HashCache{};
  return load_hash_cache_at(*where);
}

HashCache load_hash_cache_at(const fs::path& file) {
  HashCache cache;
  cache.path = file;
  auto size = platform::file_size_of(file);
  if (!size || *size > kHashCacheMaxFileBytes) return cache;
  auto data = platform::read_file(file);
  // A file that grew past the limit after the size check is refused too.
  if (!data || data->size() > kHashCacheMaxFileBytes) return cache;
  // The keys stay views of the file's bytes, which the cache keeps.
  auto loaded = std::make_unique<std::string>(std::move(*data));
  decltype(HashCache::entries) entries;
  if (parse_entries(*loaded, entries)) {
    cache.entries = std::move(entries);
    cache.loaded = std::move(loaded);
  }
  return cache;
}

namespace {

std::optional<CachedProfile> lookup_key(const HashCache& cache, std::string_view key, uint64_t size,
                                        int64_t mtime_ns) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end() || it->second.size != size || it->second.mtime_ns != mtime_ns)
    return std::nullopt;
  return it->second;
}

void store_key(HashCache& cache, std::string_view key, uint64_t size, int64_t mtime_ns,
               std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    if (cache.entries.size() >= kHashCacheMaxEntries) return;
    cache.entries.emplace(cache.stored_keys.emplace_back(key),
                          CachedProfile{size, mtime_ns, partial_hash, hash});
    cache.changed = true;
    return;
  }
  CachedProfile next{size, mtime_ns, partial_hash, hash};
  const CachedProfile& old = it->second;
  bool same_file = old.size == size && old.mtime_ns == mtime_ns;
  if (!next.partial_hash && same_file) next.partial_hash = old.partial_hash;
  if (!next.hash && same_file) next.hash = old.hash;
  if (old == next) return;
  it->second = next;
  cache.changed = true;
}

#ifdef _WIN32
// The key of a path given as UTF-8 text, as hash_cache_key makes it from the path.
std::optional<std::string> text_key(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return to_lower_unicode(text);
}
#endif

}  // namespace

// On Linux the key is the path's own text, so it is looked up without a copy.
std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const fs::path& path,
                                                   uint64_t size, int64_t mtime_ns) {
#ifdef _WIN32
  std::optional<std::string> key = hash_cache_key(path);
  return key ? lookup_key(cache, *key, size, mtime_ns) : std::nullopt;
#else
  return lookup_cached_profile_native(cache, path.native(), size, mtime_ns);
#endif
}

void store_cached_profile(HashCache& cache, const fs::path& path, uint64_t size, int64_t mtime_ns,
                          std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
#ifdef _WIN32
  if (std::optional<std::string> key = hash_cache_key(path))
    store_key(cache, *key, size, mtime_ns, partial_hash, hash);
#else
  store_cached_profile_native(cache, path.native(), size, mtime_ns, partial_hash, hash);
#endif
}

std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const PathText& path,
                                                   uint64_t size, int64_t mtime_ns) {
#ifdef _WIN32
  return lookup_cached_profile(cache, path.fs(), size, mtime_ns);
#else
  return lookup_cached_profile_native(cache, path.native(), size, mtime_ns);
#endif
}

void store_cached_profile(HashCache& cache, const PathText& path, uint64_t size, int64_t mtime_ns,
                          std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
#ifdef _WIN32
  store_cached_profile(cache, path.fs(), size, mtime_ns, partial_hash, hash);
#else
  store_cached_profile_native(cache, path.native(), size, mtime_ns, partial_hash, hash);
#endif
}

std::optional<CachedProfile> lookup_cached_profile_native(const HashCache& cache, std::string_view path,
                                                          uint64_t size, int64_t mtime_ns) {
#ifdef _WIN32
  std::optional<std::string> key = text_key(path);
  return key ? lookup_key(cache, *key, size, mtime_ns) : std::nullopt;
#else
  if (!is_valid_utf8(path)) return std::nullopt;
  return lookup_key(cache, path, size, mtime_ns);
#endif
}

void store_cached_profile_native(HashCache& cache, std::string_view path, uint64_t size, int64_t mtime_ns,
                                 std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
#ifdef _WIN32
  if (std::optional<std::string> key = text_key(path))
    store_key(cache, *key, size, mtime_ns, partial_hash, hash);
#else
  if (is_valid_utf8(path)) store_key(cache, path, size, mtime_ns, partial_hash, hash);
#endif
}

Status save_hash_cache(HashCache& cache) {
  if (!cache.changed || !cache.path) return {};
  std::lock_guard lock(g_save_lock);
  const fs::path& target = *cache.path;
  if (auto made = make_cache_folder(target); !made) return made;

  // Written in key order so that equal caches give equal files.
  const std::vector<KeyedRow> rows = rows_in_key_order(cache);

  if (auto s = write_cache_file(target, rows); !s) return fail(s.error().to_error());
  cache.changed = false;
  return {};
}

namespace {

// One record's key and its place among the records, in 16 bytes: the save sorts one per stored record.
struct RecordRow {
  const char* key_data;
  uint32_t key_size;
  uint32_t index;
  std::string_view key() const { return {key_data, key_size}; }
  bool operator<(const RecordRow& o) const {
    const int c = key().compare(o.key());
    return c != 0 ? c < 0 : index < o.index;
  }
};

// What store_key makes of `old` (none: no entry yet) when given one record's values.
[[maybe_unused]] CachedProfile stored_profile(const std::optional<CachedProfile>& old, const FileRec& f) {
  CachedProfile next{f.size, f.mtime_ns, f.partial_hash, f.hash};
  if (old && old->size == f.size && old->mtime_ns == f.mtime_ns) {
    if (!next.partial_hash) next.partial_hash = old->partial_hash;
    if (!next.hash) next.hash = old->hash;
  }
  return next;
}

}  // namespace

Status save_hash_cache_with(HashCache& cache, const std::vector<FileRec>& files,
                            std::span<const uint8_t> from_cache) {
  auto wanted = [&](size_t i) {
    const FileRec& f = files[i];
    const uint8_t held = (f.partial_hash ? 1 : 0) | (f.hash ? 2 : 0);
    const uint8_t cached = from_cache.empty() ? 0 : from_cache[i];
    return (held & ~cached) != 0;
  };
  auto store_each = [&] {
    for (size_t i = 0; i < files.size(); ++i)
      if (wanted(i))
        store_cached_profile(cache, files[i].path, files[i].size, files[i].mtime_ns, files[i].partial_hash,
                             files[i].hash);
    return save_hash_cache(cache);
  };
#ifdef _WIN32
  // Keys are folded texts here, not the records' own: the map holds them.
  return store_each();
#else
  if (!cache.path) return {};
  // Records past what a row can name (more than 2^32 of them, or a key of 4 GiB) go the way of single stores.
  if (files.size() > UINT32_MAX) return store_each();
  std::vector<RecordRow> recs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!wanted(i)) continue;
    std::string_view key = files[i].path.native();
    if (is_valid_utf8(key))
      recs.push_back({key.data(), static_cast<uint32_t>(key.size()), static_cast<uint32_t>(i)});
  }
  platform::parallel_sort(recs.begin(), recs.end());

  // Each key's final value is folded over its records in record order, as successive stores would, from
  // the loaded entry it replaces (if any). It is folded again where it is written rather than kept: a copy
  // of every row was the largest block of a first scan's peak memory.
  auto fold = [&](size_t a, const CachedProfile* loaded, size_t& b) {
    std::optional<CachedProfile> value;
    if (loaded) value = *loaded;
    for (b = a; b < recs.size() && recs[b].key() == recs[a].key(); ++b)
      value = stored_profile(value, files[recs[b].index]);
    return *value;
  };
  // The map's limit counts new keys in record order, so a cache at its limit goes the way of single stores.
  bool changed = cache.changed;
  size_t new_keys = 0;
  for (size_t a = 0, b = 0; a < recs.size(); a = b) {
    auto it = cache.entries.find(recs[a].key());
    const CachedProfile value = fold(a, it == cache.entries.end() ? nullptr : &it->second, b);
    if (it == cache.entries.end()) {
      ++new_keys;
      changed = true;
    } else if (it->second != value) {
      changed = true;
    }
  }
  if (cache.entries.size() + new_keys > kHashCacheMaxEntries) {
    recs = std::vector<RecordRow>();
    return store_each();
  }
  if (!changed) return {};

  std::lock_guard lock(g_save_lock);
  const fs::path& target = *cache.path;
  if (auto made = make_cache_folder(target); !made) return made;

  // The loaded rows the records leave alone, and the records' rows, merged in key order.
  const std::vector<KeyedRow> kept = rows_in_key_order(cache);
  // Calls `visit(key, profile)` for every row of the new file, in key order.
  auto each_row = [&](auto&& visit) {
    for (size_t i = 0, a = 0; i < kept.size() || a < recs.size();) {
      if (a == recs.size() || (i < kept.size() && kept[i].row->first < recs[a].key())) {
        visit(std::string_view(kept[i].row->first), kept[i].row->second);
        ++i;
        continue;
      }
      const CachedProfile* loaded = nullptr;
      if (i < kept.size() && kept[i].row->first == recs[a].key()) loaded = &kept[i++].row->second;
      const std::string_view key = recs[a].key();
      size_t b = a;
      const CachedProfile value = fold(a, loaded, b);
      if (key.size() <= kHashCacheMaxKeyBytes) visit(key, value);
      a = b;
    }
  };
  if (auto s = write_cache_file(target, each_row); !s) return fail(s.error().to_error());
  cache.changed = false;
  return {};
#endif
}

namespace {

uint32_t u32_at(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint64_t u64_at(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The key and the values of the row at `at` of a file checked when it was loaded.
std::string_view row_key_at(const char* data, uint32_t at) {
  return std::string_view(data + at + 4, u32_at(data + at));
}

CachedProfile row_profile_at(const char* data, uint32_t at) {
  const char* p = data + at + 4 + u32_at(data + at);
  CachedProfile out;
  out.size = u64_at(p);
  out.mtime_ns = static_cast<int64_t>(u64_at(p + 8));
  if (uint64_t partial = u64_at(p + 16); partial != 0) out.partial_hash = partial;
  if (p[24] & 1) {
    Digest d;
    std::memcpy(d.data(), p + 25, 32);
    out.hash = d;
  }
  return out;
}

// The key of a path given as native text, as hash_cache_key makes it; nothing when it is not valid UTF-8.
// On Windows the folded key is made in `buffer`.
std::optional<std::string_view> native_key(std::string_view path, [[maybe_unused]] std::string& buffer) {
  if (!is_valid_utf8(path)) return std::nullopt;
#ifdef _WIN32
  buffer = to_lower_unicode(path);
  return std::string_view(buffer);
#else
  return path;
#endif
}

// The whole file, read into one block of its own size; nothing when it cannot be read or is over the limit.
std::optional<std::pair<std::unique_ptr<char[]>, size_t>> read_whole(const fs::path& file) {
  auto f = platform::open_file(file, platform::OpenMode::Read);
  if (!f || f->size_at_open() > kHashCacheMaxFileBytes) return std::nullopt;
  // One byte more than the length at the open, so the read that finds the end needs no second block; a file
  // that grew meanwhile is read on into a larger one.
  size_t cap = static_cast<size_t>(f->size_at_open()) + 1, len = 0;
  std::unique_ptr<char[]> data(new char[cap]);
  for (;;) {
    if (len == cap) {
      if (len > kHashCacheMaxFileBytes) return std::nullopt;
      std::unique_ptr<char[]> bigger(new char[2 * cap]);
      std::memcpy(bigger.get(), data.get(), len);
      data = std::move(bigger);
      cap *= 2;
    }
    auto n = f->read_at(len, std::span<char>(data.get() + len, cap - len));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    len += *n;
  }
  if (len > kHashCacheMaxFileBytes) return std::nullopt;
  return std::make_pair(std::move(data), len);
}

}  // namespace

std::optional<uint32_t> HashCacheRows::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = std::hash<std::string_view>{}(key);
  const size_t mask = slots_.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    const uint32_t row = static_cast<uint32_t>(slot >> 32);
    if (static_cast<uint32_t>(slot) == static_cast<uint32_t>(h >> 32) && row_key_at(data_.get(), row) == key)
      return row;
  }
}

std::optional<CachedProfile> HashCacheRows::lookup(std::string_view path, uint64_t size,
                                                   int64_t mtime_ns) const {
  std::string buffer;
  std::optional<std::string_view> key = native_key(path, buffer);
  if (!key) return std::nullopt;
  std::optional<uint32_t> row = find(*key);
  if (!row) return std::nullopt;
  CachedProfile p = row_profile_at(data_.get(), *row);
  if (p.size != size || p.mtime_ns != mtime_ns) return std::nullopt;
  return p;
}

HashCacheRows load_hash_cache_rows() {
  std::optional<fs::path> where = hash_cache_path();
  if (!where) return HashCacheRows{};
  return load_hash_cache_rows_at(*where);
}

HashCacheRows load_hash_cache_rows_at(const fs::path& file) {
  HashCacheRows cache;
  cache.path_ = file;
  auto whole = read_whole(file);
  if (!whole) return cache;
  const char* data = whole->first.get();
  const std::string_view bytes(data, whole->second);
  // The same checks as the map's loader: anything malformed gives an empty cache.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) return cache;
  Reader r(bytes.substr(8));
  uint64_t count = 0;
  if (!r.u64(count) || count > kHashCacheMaxEntries) return cache;
  std::vector<uint32_t> rows;
  rows.reserve(count);
  bool ordered = true;  // keys strictly rising, as every save writes them
  std::string_view previous;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t at = static_cast<uint32_t>(bytes.size() - r.left());
    uint32_t key_len = 0;
    std::string_view key, digest;
    uint64_t size = 0, mtime = 0, partial = 0;
    uint8_t flag = 0;
    if (!r.u32(key_len) || key_len > kHashCacheMaxKeyBytes || !r.bytes(key_len, key)) return cache;
    if (!r.u64(size) || !r.u64(mtime) || !r.u64(partial) || !r.u8(flag)) return cache;
    if ((flag & 1) && !r.bytes(32, digest)) return cache;
    if (!is_valid_utf8(key)) return cache;
    if (i != 0 && !(previous < key)) ordered = false;
    previous = key;
    rows.push_back(at);
  }
  if (!ordered) {
    // Key order, and of a key written twice only the later row: it is the one that holds.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](uint32_t a, uint32_t b) { return row_key_at(data, a) < row_key_at(data, b); });
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (i + 1 == rows.size() || row_key_at(data, rows[i + 1]) != row_key_at(data, rows[i]))
        rows[kept++] = rows[i];
    rows.resize(kept);
  }
  size_t capacity = 16;
  while (capacity < 2 * rows.size()) capacity *= 2;
  std::vector<uint64_t> slots(capacity, 0);
  for (uint32_t row : rows) {
    const uint64_t h = std::hash<std::string_view>{}(row_key_at(data, row));
    size_t at = h & (capacity - 1);
    while (slots[at] != 0) at = (at + 1) & (capacity - 1);
    slots[at] = (static_cast<uint64_t>(row) << 32) | static_cast<uint32_t>(h >> 32);
  }
  cache.data_ = std::move(whole->first);
  cache.order_ = std::move(rows);
  cache.slots_ = std::move(slots);
  return cache;
}

Status save_hash_cache_rows(const HashCacheRows& cache, std::span<const CacheStore> stores) {
  if (!cache.path_) return {};
  const char* data = cache.data_.get();
  // The stores by key, each key's in store order.
  struct Keyed {
    std::string_view key;
    size_t index;
    bool operator<(const Keyed& o) const { return key != o.key ? key < o.key : index < o.index; }
  };
  std::vector<std::string> folded;  // Windows: the keys are folded copies, kept here
#ifdef _WIN32
  folded.resize(stores.size());
#endif
  std::vector<Keyed> keyed;
  keyed.reserve(stores.size());
  for (size_t i = 0; i < stores.size(); ++i) {
    std::string scratch;
    if (std::optional<std::string_view> key =
            native_key(stores[i].path, folded.empty() ? scratch : folded[i]))
      keyed.push_back({*key, i});
  }
  platform::parallel_sort(keyed.begin(), keyed.end());

  // Each key's final value, folded over its stores as successive stores would make it from the loaded row.
  struct Merged {
    std::string_view key;
    CachedProfile profile;
    size_t first;          // the key's first store
    bool dropped = false;  // a new key past the limit
  };
  std::vector<Merged> merged;
  bool changed = false;
  std::vector<size_t> added;  // positions in `merged` of new keys
  for (size_t a = 0; a < keyed.size();) {
    const std::optional<uint32_t> row = cache.find(keyed[a].key);
    std::optional<CachedProfile> value;
    if (row) value = row_profile_at(data, *row);
    size_t b = a;
    for (; b < keyed.size() && keyed[b].key == keyed[a].key; ++b) {
      const CacheStore& s = stores[keyed[b].index];
      CachedProfile next{s.size, s.mtime_ns, s.partial_hash, s.hash};
      if (value && value->size == s.size && value->mtime_ns == s.mtime_ns) {
        if (!next.partial_hash) next.partial_hash = value->partial_hash;
        if (!next.hash) next.hash = value->hash;
      }
      value = next;
    }
    if (!row) {
      added.push_back(merged.size());
    } else if (*value != row_profile_at(data, *row)) {
      changed = true;
    }
    merged.push_back({keyed[a].key, *value, keyed[a].index});
    a = b;
  }
  // New keys stop at the limit, in the order they were stored.
  const uint64_t room =
      kHashCacheMaxEntries > cache.order_.size() ? kHashCacheMaxEntries - cache.order_.size() : 0;
  if (added.size() > room) {
    std::sort(added.begin(), added.end(),
              [&](size_t x, size_t y) { return merged[x].first < merged[y].first; });
    for (size_t k = room; k < added.size(); ++k) merged[added[k]].dropped = true;
    std::erase_if(merged, [](const Merged& m) { return m.dropped; });
    added.resize(room);
  }
  if (!added.empty()) changed = true;
  if (!changed) return {};

  std::lock_guard lock(g_save_lock);
  const fs::path& target = *cache.path_;
  if (auto made = make_cache_folder(target); !made) return made;
  // The loaded rows the stores leave alone and the stored rows, merged in key order.
  auto each_row = [&](auto&& visit) {
    const std::vector<uint32_t>& kept = cache.order_;
    for (size_t i = 0, j = 0; i < kept.size() || j < merged.size();) {
      const std::string_view kept_key = i < kept.size() ? row_key_at(data, kept[i]) : std::string_view();
      if (j == merged.size() || (i < kept.size() && kept_key < merged[j].key)) {
        visit(kept_key, row_profile_at(data, kept[i]));
        ++i;
      } else {
        if (i < kept.size() && kept_key == merged[j].key) ++i;
        if (merged[j].key.size() <= kHashCacheMaxKeyBytes) visit(merged[j].key, merged[j].profile);
        ++j;
      }
    }
  };
  if (auto s = write_cache_file(target, each_row); !s) return fail(s.error().to_error());
  return {};
}

Result<ClearOutcome> clear_hash_cache() {
  std::optional<fs::path> where = hash_cache_path();
  if (!where) return ClearOutcome::NothingToRemove;
  auto removed = platform::remove_file(*where);
  if (removed) return ClearOutcome::Removed;
  if (removed.error().code == ENOENT) return ClearOutcome::NothingToRemove;
  return fail(removed.error().to_error());
}

}  // namespace tarvo
