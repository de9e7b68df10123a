#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "index/index.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr size_t kListingBuffer = 262144;
constexpr size_t kPoolMinFolders = 8;
constexpr size_t kDefaultWalkThreads = 4;
constexpr size_t kMaxWalkThreads = 16;

// What the record rules need to know of one file.
struct FileMeta {
  bool hidden = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t mtime = 0;
};

bool hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

FileMeta meta_of(std::string_view name, const struct stat& st) {
  FileTime t = file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return FileMeta{hidden_name(name), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, t.mtime_ns,
                  t.mtime};
}

// Raises `listed` and names every 512th file; each walker tests the value its own addition produced, so
// parallel walkers never report one multiple twice.
void count_listed(ScanProgress& progress) {
  uint64_t now = progress.listed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now % 512 == 0)
    set_job_phase(progress, strprintf("listed %llu files", static_cast<unsigned long long>(now)));
}

struct WalkRules {
  uint64_t min_size;
  bool include_hidden;
  std::optional<char> volume;
  ScanProgress& progress;
};

void record_file_entry(const fs::path& path, const FileMeta& meta, const WalkRules& rules, FolderWalk& out) {
  if (meta.hidden && !rules.include_hidden) {
    ++out.skipped;
    return;
  }
  if (meta.size < rules.min_size) {
    ++out.skipped;
    return;
  }
  FileRec rec;
  rec.path = path;  // a copy holds its parts in a list of exactly their number, which keeps records small
  rec.size = meta.size;
  rec.mtime = meta.mtime;
  rec.mtime_ns = meta.mtime_ns;
  rec.volume = rules.volume;
  out.files.push_back(std::move(rec));
  count_listed(rules.progress);
}

void append(FolderWalk& into, FolderWalk&& from) {
  into.files.insert(into.files.end(), std::make_move_iterator(from.files.begin()),
                    std::make_move_iterator(from.files.end()));
  into.skipped += from.skipped;
}

// One entry of the standard listing with its own metadata (links not followed).
struct StdEntry {
  std::string name;
  int err = 0;  // the metadata could not be read
  struct stat st {};
};

// A folder through the standard directory listing, sorted by name bytes. `broken` is set when the listing
// stopped on an error part way through (what was read before is kept).
Result<std::vector<StdEntry>> list_standard(const fs::path& dir, bool& broken) {
  broken = false;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  std::vector<StdEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(StdEntry{it->path().filename().native()});
  }
  if (ec) broken = true;
  std::sort(entries.begin(), entries.end(),
            [](const StdEntry& a, const StdEntry& b) { return a.name < b.name; });
  for (StdEntry& e : entries)
    if (::lstat((dir / e.name).c_str(), &e.st) != 0) e.err = errno;
  return entries;
}

FolderWalk walk_legacy(const fs::path& folder, const WalkRules& rules) {
  FolderWalk out;
  struct Frame {
    fs::path dir;
    dev_t dev;
    std::vector<StdEntry> entries;
    size_t next = 0;
  };
  struct stat top;
  if (::lstat(folder.c_str(), &top) != 0) {
    ++out.skipped;
    return out;
  }
  // A folder swapped for a link after its parent was listed is passed over like any link: the fast listing
  // refuses it, and this fallback must not follow it either.
  if (S_ISLNK(top.st_mode)) return out;
  std::vector<Frame> frames;
  auto enter = [&](const fs::path& dir, dev_t dev) {
    bool broken = false;
    auto listing = list_standard(dir, broken);
    if (!listing) {
      ++out.skipped;
      return;
    }
    if (broken) ++out.skipped;
    frames.push_back(Frame{dir, dev, std::move(*listing)});
  };
  enter(folder, top.st_dev);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.entries.size()) {
      frames.pop_back();
      continue;
    }
    if (rules.progress.cancelled()) break;
    const StdEntry& e = f.entries[f.next++];
    fs::path path = f.dir / e.name;
    if (e.err) {
      ++out.skipped;
    } else if (S_ISLNK(e.st.st_mode)) {
      // never followed, never counted
    } else if (S_ISDIR(e.st.st_mode)) {
      // A folder on another device is a mount point: the walk stays on one file system.
      if (e.st.st_dev == f.dev && !is_own_folder(e.name)) enter(path, e.st.st_dev);
    } else if (S_ISREG(e.st.st_mode)) {
      record_file_entry(path, meta_of(e.name, e.st), rules, out);
    } else {
      ++out.skipped;  // FIFO, socket, device
    }
  }
  return out;
}

FolderWalk walk_fast(const fs::path& folder, const WalkRules& rules) {
  if (std::getenv("TARVO_WALK_LEGACY")) return walk_legacy(folder, rules);
  FolderWalk out;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    if (rules.progress.cancelled()) break;
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto listing = list_directory_fast(dir);
    if (!listing) {
      // Entries read before the failure are dropped; the standard walker lists the whole subtree again.
      append(out, walk_legacy(dir, rules));
      continue;
    }
    for (const ListedEntry& e : *listing) {
      if (rules.progress.cancelled()) break;
      if (e.is_reparse || e.is_special) {
        ++out.skipped;
      } else if (e.is_dir) {
        if (!is_own_folder(e.name)) stack.push_back(dir / e.name);
      } else {
        FileMeta meta{e.is_hidden, e.size, e.mtime_ns, 0};
        meta.mtime = e.mtime_ns / 1000000000;  // never negative, so truncation rounds down
        record_file_entry(dir / e.name, meta, rules, out);
      }
    }
  }
  return out;
}

std::vector<FolderWalk> walk_each(const std::vector<fs::path>& folders, const WalkRules& rules) {
  std::vector<FolderWalk> out;
  out.reserve(folders.size());
  for (const fs::path& f : folders) out.push_back(walk_fast(f, rules));
  return out;
}

// The root's own entries: direct files are recorded, folders become the top-level folders of the walk.
void list_root(const fs::path& root, dev_t root_dev, const WalkRules& rules, FolderWalk& out,
               std::vector<fs::path>& top_level) {
  bool broken = false;
  auto listing = list_standard(root, broken);
  if (!listing) {
    ++out.skipped;
    return;
  }
  if (broken) ++out.skipped;
  for (const StdEntry& e : *listing) {
    if (rules.progress.cancelled()) return;
    if (e.err) {
      ++out.skipped;
    } else if (S_ISLNK(e.st.st_mode)) {
      // ignored at the root, not counted
    } else if (S_ISDIR(e.st.st_mode)) {
      if (e.st.st_dev == root_dev && !is_own_folder(e.name)) top_level.push_back(root / e.name);
    } else if (S_ISREG(e.st.st_mode)) {
      record_file_entry(root / e.name, meta_of(e.name, e.st), rules, out);
    } else {
      ++out.skipped;
    }
  }
}

}  // namespace

FileTime file_time_from_unix(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || (seconds == 0 && nanoseconds <= 0)) return FileTime{};
  FileTime t;
  t.mtime = seconds;
  int64_t scaled = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &scaled) ||
      __builtin_add_overflow(scaled, nanoseconds, &t.mtime_ns))
    t.mtime_ns = std::numeric_limits<int64_t>::max();
  return t;
}

bool is_own_folder(std::string_view name) {
  static constexpr std::string_view kOwn[] = {".tarvo", ".talverin", ".tarvo-trash", ".tarvo-quarantine",
                                              ".talverin-quarantine"};
  return std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn);
}

size_t walk_thread_count(size_t top_level_folders) {
  if (top_level_folders < kPoolMinFolders) return 1;
  size_t w = kDefaultWalkThreads;
  if (const char* raw = std::getenv("TARVO_WALK_THREADS")) {
    std::string_view v(raw);
    if (v.starts_with('+')) v.remove_prefix(1);
    uint64_t n = 0;
    bool ok = is_valid_utf8(raw) && !v.empty();
    for (char c : v) {
      if (!ok) break;
      ok = c >= '0' && c <= '9' && !__builtin_mul_overflow(n, uint64_t{10}, &n) &&
           !__builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n);
    }
    if (ok) w = n == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(n, kMaxWalkThreads));
  }
  return std::min(w, top_level_folders);
}

Result<std::vector<ListedEntry>> list_directory_fast(const fs::path& folder) {
  if (int e = platform::injected_fault("open", folder)) return fail(errno_text(e));
  // O_NOFOLLOW: a folder swapped for a link after it was listed is refused, not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat dir_st;
  if (::fstat(fd, &dir_st) != 0) return fail(errno_text(errno));

  // One buffer per thread for all its listings: a fresh 256 KiB block per folder costs a map, a fill and
  // its page faults every time, which was most of the walk's time. getdents64 fills what it reports, so the
  // buffer needs no clearing.
  static thread_local std::unique_ptr<char[]> listing_buffer(new char[kListingBuffer]);
  std::span<char> buf(listing_buffer.get(), kListingBuffer);
  std::vector<ListedEntry> entries;
  for (;;) {
    if (int e = platform::injected_fault("read", folder)) return fail(errno_text(e));
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    // linux_dirent64: u64 inode, i64 offset, u16 record length, u8 type, then the NUL-terminated name.
    for (long off = 0; off < n;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf.data() + off + 16, sizeof reclen);
      if (reclen == 0) break;
      const char* name = buf.data() + off + 19;
      off += reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
      ListedEntry e;
      e.name = name;
      e.is_hidden = hidden_name(e.name);
      if (S_ISDIR(st.st_mode)) {
        e.is_dir = true;
        e.is_reparse = st.st_dev != dir_st.st_dev;  // a mount point
      } else if (S_ISLNK(st.st_mode)) {
        e.is_reparse = true;
      } else if (!S_ISREG(st.st_mode)) {
        e.is_special = true;
      }
      FileMeta meta = meta_of(e.name, st);
      e.size = S_ISREG(st.st_mode) ? meta.size : 0;
      e.mtime_ns = meta.mtime_ns;
      entries.push_back(std::move(e));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

FolderWalk walk_folder(const fs::path& folder, uint64_t min_size, bool include_hidden,
                       std::optional<char> volume, ScanProgress& progress) {
  return walk_fast(folder, WalkRules{min_size, include_hidden, volume, progress});
}

FolderWalk walk_folder_legacy(const fs::path& folder, uint64_t min_size, bool include_hidden,
                              std::optional<char> volume, ScanProgress& progress) {
  return walk_legacy(folder, WalkRules{min_size, include_hidden, volume, progress});
}

std::vector<FolderWalk> walk_folders_parallel(const std::vector<fs::path>& folders, size_t threads,
                                              uint64_t min_size, bool include_hidden,
                                              std::optional<char> volume, ScanProgress& progress) {
  WalkRules rules{min_size, include_hidden, volume, progress};
  // Listing waits on the disk (or the network), so the walk may use more threads than there are cores; the
  // process-wide limit is raised for as long as the walk runs.
  std::optional<tbb::global_control> allow;
  tbb::task_arena arena;
  try {
    size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (threads > limit) allow.emplace(tbb::global_control::max_allowed_parallelism, threads);
    arena.initialize(static_cast<int>(threads));
  } catch (...) {
    return walk_each(folders, rules);  // no pool: only slower
  }
  std::vector<FolderWalk> out(folders.size());
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, folders.size(), 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) out[i] = walk_fast(folders[i], rules);
        },
        tbb::simple_partitioner());
  });
  return out;
}

WalkResult walk_roots(const ScanOptions& options, ScanProgress& progress) {
  WalkResult result;
  for (const fs::path& root : options.roots) {
    if (progress.cancelled()) break;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
      result.warnings.push_back("skipped missing root: " + path_text(root));
      continue;
    }
    WalkRules rules{options.min_size, options.include_hidden, platform::volume_root_of(root), progress};
    FolderWalk walked;
    if (S_ISREG(st.st_mode)) {
      record_file_entry(root, meta_of(root.filename().native(), st), rules, walked);
    } else if (!S_ISDIR(st.st_mode)) {
      walked.skipped = 1;  // FIFO, socket or device given as a root
    } else {
      std::vector<fs::path> top_level;
      list_root(root, st.st_dev, rules, walked, top_level);
      size_t threads = walk_thread_count(top_level.size());
      std::vector<FolderWalk> parts =
          threads >= 2 ? walk_folders_parallel(top_level, threads, rules.min_size, rules.include_hidden,
                                               rules.volume, progress)
                       : walk_each(top_level, rules);
      // Each record is moved once into a list of the right size: growing lists of whole records one
      // append at a time was a large share of the walk's time and of the scan's peak memory.
      size_t total = walked.files.size();
      for (const FolderWalk& part : parts) total += part.files.size();
      walked.files.reserve(total);
      for (FolderWalk& part : parts) {
        append(walked, std::move(part));
        part.files = std::vector<FileRec>();
      }
    }
    if (result.files.empty()) {
      result.files = std::move(walked.files);
    } else {
      result.files.insert(result.files.end(), std::make_move_iterator(walked.files.begin()),
                          std::make_move_iterator(walked.files.end()));
    }
    result.skipped += walked.skipped;
  }
  return result;
}

}  // namespace tarvo
