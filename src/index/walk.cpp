#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "index/index.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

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

FileMeta meta_of(std::string_view name, const platform::FileStat& st) {
  FileTime t = file_time_from_unix(st.mtime_sec, st.mtime_nsec);
  return FileMeta{hidden_name(name), st.size, t.mtime_ns, t.mtime};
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
  platform::FileStat st;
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
    entries.push_back(StdEntry{native_utf8(it->path().filename())});
  }
  if (ec) broken = true;
  std::sort(entries.begin(), entries.end(),
            [](const StdEntry& a, const StdEntry& b) { return a.name < b.name; });
  for (StdEntry& e : entries) {
    if (auto st = platform::stat_path(dir / path_from_utf8(e.name), false))
      e.st = *st;
    else
      e.err = st.error().code;
  }
  return entries;
}

FolderWalk walk_legacy(const fs::path& folder, const WalkRules& rules) {
  FolderWalk out;
  struct Frame {
    fs::path dir;
    uint64_t dev;
    std::vector<StdEntry> entries;
    size_t next = 0;
  };
  auto top = platform::stat_path(folder, false);
  if (!top) {
    ++out.skipped;
    return out;
  }
  // A folder swapped for a link after its parent was listed is passed over like any link: the fast listing
  // refuses it, and this fallback must not follow it either.
  if (top->kind == platform::FileKind::Symlink) return out;
  std::vector<Frame> frames;
  auto enter = [&](const fs::path& dir, uint64_t dev) {
    bool broken = false;
    auto listing = list_standard(dir, broken);
    if (!listing) {
      ++out.skipped;
      return;
    }
    if (broken) ++out.skipped;
    frames.push_back(Frame{dir, dev, std::move(*listing)});
  };
  enter(folder, top->device);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.entries.size()) {
      frames.pop_back();
      continue;
    }
    if (rules.progress.cancelled()) break;
    const StdEntry& e = f.entries[f.next++];
    fs::path path = f.dir / path_from_utf8(e.name);
    if (e.err) {
      ++out.skipped;
    } else if (e.st.kind == platform::FileKind::Symlink) {
      // never followed, never counted
    } else if (e.st.kind == platform::FileKind::Directory) {
      // A folder on another device is a mount point: the walk stays on one file system.
      if (e.st.device == f.dev && !is_own_folder(e.name)) enter(path, e.st.device);
    } else if (e.st.kind == platform::FileKind::Regular) {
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
        if (!is_own_folder(e.name)) stack.push_back(dir / path_from_utf8(e.name));
      } else {
        FileMeta meta{e.is_hidden, e.size, e.mtime_ns, 0};
        meta.mtime = e.mtime_ns / 1000000000;  // never negative, so truncation rounds down
        record_file_entry(dir / path_from_utf8(e.name), meta, rules, out);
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
void list_root(const fs::path& root, uint64_t root_dev, const WalkRules& rules, FolderWalk& out,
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
    } else if (e.st.kind == platform::FileKind::Symlink) {
      // ignored at the root, not counted
    } else if (e.st.kind == platform::FileKind::Directory) {
      if (e.st.device == root_dev && !is_own_folder(e.name))
        top_level.push_back(root / path_from_utf8(e.name));
    } else if (e.st.kind == platform::FileKind::Regular) {
      record_file_entry(root / path_from_utf8(e.name), meta_of(e.name, e.st), rules, out);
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
  auto listed = platform::list_dir(folder);
  if (!listed) return fail(errno_text(listed.error().code));
  std::vector<ListedEntry> entries;
  entries.reserve(listed->size());
  for (platform::DirEntry& d : *listed) {
    ListedEntry e;
    e.name = std::move(d.name);
    e.is_hidden = hidden_name(e.name);
    if (d.stat.kind == platform::FileKind::Directory) {
      e.is_dir = true;
      e.is_reparse = d.mount_point;
    } else if (d.stat.kind == platform::FileKind::Symlink) {
      e.is_reparse = true;
    } else if (d.stat.kind != platform::FileKind::Regular) {
      e.is_special = true;
    }
    FileMeta meta = meta_of(e.name, d.stat);
    e.size = d.stat.kind == platform::FileKind::Regular ? meta.size : 0;
    e.mtime_ns = meta.mtime_ns;
    entries.push_back(std::move(e));
  }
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
  // Listing waits on the disk (or the network), so the walk may use more threads than there are cores.
  std::vector<FolderWalk> out(folders.size());
  auto ran = platform::parallel_for_threads(folders.size(), threads,
                                            [&](size_t i) { out[i] = walk_fast(folders[i], rules); });
  if (!ran) return walk_each(folders, rules);  // no pool: only slower
  return out;
}

WalkResult walk_roots(const ScanOptions& options, ScanProgress& progress) {
  WalkResult result;
  for (const fs::path& root : options.roots) {
    if (progress.cancelled()) break;
    auto got = platform::stat_path(root, true);
    if (!got) {
      result.warnings.push_back("skipped missing root: " + path_text(root));
      continue;
    }
    const platform::FileStat& st = *got;
    WalkRules rules{options.min_size, options.include_hidden, platform::volume_root_of(root), progress};
    FolderWalk walked;
    if (st.kind == platform::FileKind::Regular) {
      record_file_entry(root, meta_of(native_utf8(root.filename()), st), rules, walked);
    } else if (st.kind != platform::FileKind::Directory) {
      walked.skipped = 1;  // FIFO, socket or device given as a root
    } else {
      std::vector<fs::path> top_level;
      list_root(root, st.device, rules, walked, top_level);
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
