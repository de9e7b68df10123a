#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hash/hash.hpp"

namespace tarvo {
namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'C', '2', 0, 0, 0};

// Both the scan and the folder compare save the one cache file through the same temporary name.
std::mutex g_save_lock;

Error os_error(int err) {
  return Error(errno_text(err));
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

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

bool parse_entries(std::string_view data, std::unordered_map<std::string, CachedProfile>& entries) {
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
    entries.insert_or_assign(std::string(key), p);
  }
  return true;
}

// Buffered writer over a descriptor; remembers the first error.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  void put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    buf_.append(c, n);
    if (buf_.size() >= kChunk) flush();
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
  Status flush() {
    size_t off = 0;
    while (err_ == 0 && off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
      } else {
        off += static_cast<size_t>(n);
      }
    }
    buf_.clear();
    if (err_) return fail(os_error(err_));
    return {};
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  int fd_;
  int err_ = 0;
  std::string buf_;
};

Status write_cache_file(const fs::path& tmp,
                        const std::vector<const std::pair<const std::string, CachedProfile>*>& rows) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  Writer w(fd);
  w.put(kMagic, 8);
  w.u64(rows.size());
  for (const auto* row : rows) {
    const CachedProfile& p = row->second;
    w.u32(static_cast<uint32_t>(row->first.size()));
    w.put(row->first.data(), row->first.size());
    w.u64(p.size);
    w.u64(static_cast<uint64_t>(p.mtime_ns));
    w.u64(p.partial_hash.value_or(0));
    uint8_t flag = p.hash ? 1 : 0;
    w.put(&flag, 1);
    if (p.hash) w.put(p.hash->data(), 32);
  }
  Status written = w.flush();
  int close_rc = ::close(fd);
  int close_err = errno;
  if (!written) return written;
  if (close_rc != 0) return fail(os_error(close_err));
  return {};
}

}  // namespace

std::optional<fs::path> hash_cache_path() {
  if (auto dir = env_nonempty("TARVO_DATA_DIR")) return fs::path(*dir) / "hash-cache.bin";
  if (auto dir = env_nonempty("LOCALAPPDATA")) return fs::path(*dir) / "Tarvo" / "hash-cache.bin";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path() / "hash-cache.bin";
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
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kHashCacheMaxFileBytes)
    return cache;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cache;
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return cache;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kHashCacheMaxFileBytes) {  // grew since the size check
      ::close(fd);
      return cache;
    }
  }
  std::unordered_map<std::string, CachedProfile> entries;
  if (parse_entries(data, entries)) cache.entries = std::move(entries);
  return cache;
}

std::optional<CachedProfile> lookup_cached_profile(const HashCache& cache, const fs::path& path,
                                                   uint64_t size, int64_t mtime_ns) {
  std::optional<std::string> key = hash_cache_key(path);
  if (!key) return std::nullopt;
  auto it = cache.entries.find(*key);
  if (it == cache.entries.end() || it->second.size != size || it->second.mtime_ns != mtime_ns)
    return std::nullopt;
  return it->second;
}

void store_cached_profile(HashCache& cache, const fs::path& path, uint64_t size, int64_t mtime_ns,
                          std::optional<uint64_t> partial_hash, std::optional<Digest> hash) {
  std::optional<std::string> key = hash_cache_key(path);
  if (!key) return;
  auto it = cache.entries.find(*key);
  if (it == cache.entries.end() && cache.entries.size() >= kHashCacheMaxEntries) return;
  CachedProfile next{size, mtime_ns, partial_hash, hash};
  if (it != cache.entries.end()) {
    const CachedProfile& old = it->second;
    bool same_file = old.size == size && old.mtime_ns == mtime_ns;
    if (!next.partial_hash && same_file) next.partial_hash = old.partial_hash;
    if (!next.hash && same_file) next.hash = old.hash;
    if (old == next) return;
    it->second = next;
  } else {
    cache.entries.emplace(std::move(*key), next);
  }
  cache.changed = true;
}

Status save_hash_cache(HashCache& cache) {
  if (!cache.changed || !cache.path) return {};
  std::lock_guard lock(g_save_lock);
  const fs::path& target = *cache.path;
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  fs::path tmp = target;
  tmp.replace_extension("bin.tmp");

  // Written in key order so that equal caches give equal files.
  std::vector<const std::pair<const std::string, CachedProfile>*> rows;
  rows.reserve(cache.entries.size());
  for (const auto& row : cache.entries)
    if (row.first.size() <= kHashCacheMaxKeyBytes) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });

  if (Status s = write_cache_file(tmp, rows); !s) return s;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  cache.changed = false;
  return {};
}

Result<ClearOutcome> clear_hash_cache() {
  std::optional<fs::path> where = hash_cache_path();
  if (!where) return ClearOutcome::NothingToRemove;
  if (::unlink(where->c_str()) == 0) return ClearOutcome::Removed;
  if (errno == ENOENT) return ClearOutcome::NothingToRemove;
  return fail(os_error(errno));
}

}  // namespace tarvo
