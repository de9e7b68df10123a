#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "index/index.hpp"
#include "platform/memory.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr size_t kPoolMinFolders = 8;
constexpr size_t kDefaultWalkThreads = 4;
constexpr size_t kMaxWalkThreads = 16;
// Records joined into a root's list between two releases of the memory their folders' lists held.
constexpr size_t kReleaseEvery = 4096;
// Entries of the per-thread listing kept from one folder to the next.
constexpr size_t kScratchKeep = 4096;

// What the record rules need to know of one file.
struct FileMeta {
  bool hidden = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t mtime = 0;
  platform::FileId id;
};

bool hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

FileMeta meta_of(std::string_view name, const platform::FileStat& st) {
  FileTime t = file_time_from_unix(st.mtime_sec, st.mtime_nsec);
  return FileMeta{hidden_name(name), st.size, t.mtime_ns, t.mtime, {st.device, st.inode}};
}

// Folders besides the own folders that no walk enters: the desktop trash under the data folder, the trash
// folders at the top of a mounted file system, and the quarantine under the application-data folder. A copy
// in one of them is not one the user keeps: offered as the kept copy, it would send the user's own file away.
struct SkipFolders {
  std::vector<std::pair<uint64_t, uint64_t>> ids;  // the data folder's "Trash", our "quarantine"
  std::unordered_set<fs::path::string_type> mount_points;
};

SkipFolders skip_folders() {
  SkipFolders out;
  std::vector<fs::path> candidates;
  if (auto local = platform::local_app_data_dir()) {
    candidates.push_back(*local / "Trash");
    candidates.push_back(*local / "Tarvo" / "quarantine");
  }
  if (auto xdg = platform::env_nonempty("XDG_DATA_HOME"))
    candidates.push_back(path_from_utf8(*xdg) / "Trash");
  if (auto home = platform::env_nonempty("HOME"))
    candidates.push_back(path_from_utf8(*home) / ".local" / "share" / "Trash");
  if (auto data = platform::env_nonempty("TARVO_DATA_DIR"))
    candidates.push_back(path_from_utf8(*data) / "quarantine");
  candidates.push_back(platform::temp_dir() / "Tarvo" / "quarantine");
  for (const fs::path& c : candidates) {
    auto st = platform::stat_path(c, true);
    if (st && st->kind == platform::FileKind::Directory) out.ids.emplace_back(st->device, st->inode);
  }
#ifdef _WIN32
  for (const std::string& m : platform::mount_points()) out.mount_points.insert(path_from_utf8(m).native());
#else
  for (std::string& m : platform::mount_points()) out.mount_points.insert(std::move(m));
#endif
  return out;
}

// The name of a trash folder at the top of a mount: ".Trash" (holding one folder per user) or ".Trash-<uid>".
bool mount_trash_name(std::string_view name) {
  if (name == ".Trash") return true;
  if (!name.starts_with(".Trash-") || name.size() == 7) return false;
  return std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the folder `name` in `dir` is one of the folders the walk keeps out of. Only a few names are
// looked at closer, so ordinary folders cost a comparison.
bool skipped_folder(const fs::path& dir, std::string_view name, const SkipFolders& skip) {
  if (name == "Trash" || name == "quarantine") {
    auto st = platform::stat_path(dir / path_from_utf8(name), false);
    if (!st) return false;
    return std::find(skip.ids.begin(), skip.ids.end(), std::pair{st->device, st->inode}) != skip.ids.end();
  }
  if (!mount_trash_name(name)) return false;
  if (skip.mount_points.contains(normal_form(dir).native())) return true;
  // A mount the table does not show: the folder's device differs from its parent's (or it is "/").
  auto here = platform::stat_path(dir, true);
  auto up = platform::stat_path(dir / "..", true);
  return here && up && (here->device != up->device || here->inode == up->inode);
}

// The nested roots of a walk and whether another root's walk really listed them.
class ListedWatch {
 public:
  explicit ListedWatch(const std::vector<fs::path>& folders) : seen_(new std::atomic<bool>[folders.size()]) {
    for (size_t i = 0; i < folders.size(); ++i) {
      index_.emplace(folders[i].native(), i);
      seen_[i] = false;
    }
  }
  // Notes that `dir` was listed whole.
  void listed(const fs::path& dir) {
    if (index_.empty()) return;
    auto it = index_.find(spelling_key(normal_form(dir)).native());
    if (it != index_.end()) seen_[it->second].store(true, std::memory_order_relaxed);
  }
  bool seen(const fs::path& normal) const {
    auto it = index_.find(normal.native());
    return it != index_.end() && seen_[it->second].load(std::memory_order_relaxed);
  }

 private:
  std::unordered_map<fs::path::string_type, size_t> index_;
  std::unique_ptr<std::atomic<bool>[]> seen_;
};

struct WalkRules {
  uint64_t min_size;
  bool include_hidden;
  std::optional<char> volume;
  ScanProgress& progress;
  const SkipFolders* skip = nullptr;
  ListedWatch* watch = nullptr;

  bool enters(const fs::path& dir, std::string_view name) const {
    return !is_own_folder(name) && !(skip && skipped_folder(dir, name, *skip));
  }
  void listed(const fs::path& dir) const {
    if (watch) watch->listed(dir);
  }
};

// The text of `dir / name` built directly, without the component list of an fs::path.
PathText child_path(const fs::path& dir, const std::string& name) {
#ifdef _WIN32
  return PathText(dir / path_from_utf8(name));
#else
  const std::string& d = dir.native();
  const bool separator = !d.empty() && d.back() != '/';
  return PathText::concat(d, separator ? "/" : "", name);
#endif
}

// A file as the parallel walk first records it: what its FileRec will hold, in 48 bytes instead of 136, so
// a tree walked folder by folder does not hold every record twice while the folders' lists are joined.
struct WalkedFile {
  PathText path;
  uint64_t size;
  int64_t mtime;
  int64_t mtime_ns;
  platform::FileId id;
};

// The files of one folder of the parallel walk (or of its whole tree when the fallback walked it).
struct NodeWalk {
  std::vector<WalkedFile> files;
  uint64_t skipped = 0;
  std::vector<fs::path> unlisted;
};

void add_record(FolderWalk& out, PathText&& path, const FileMeta& meta, std::optional<char> volume) {
  FileRec rec;
  rec.path = std::move(path);
  rec.size = meta.size;
  rec.mtime = meta.mtime;
  rec.mtime_ns = meta.mtime_ns;
  rec.volume = volume;
  out.files.push_back(std::move(rec));
  out.ids.push_back(meta.id);
}

void add_record(NodeWalk& out, PathText&& path, const FileMeta& meta, std::optional<char>) {
  out.files.push_back(WalkedFile{std::move(path), meta.size, meta.mtime, meta.mtime_ns, meta.id});
}

// Room for `more` records beyond those held: exactly what a folder needs, since a list grown by doubling
// leaves slack in every folder.
void reserve_more(FolderWalk& out, size_t more) {
  const size_t need = out.files.size() + more;
  if (need <= out.files.capacity()) return;
  out.files.reserve(std::max(need, 2 * out.files.capacity()));
  out.ids.reserve(out.files.capacity());
}

void reserve_more(NodeWalk& out, size_t more) {
  const size_t need = out.files.size() + more;
  if (need > out.files.capacity()) out.files.reserve(std::max(need, 2 * out.files.capacity()));
}

template <class Out>
void record_file_entry(PathText path, const FileMeta& meta, const WalkRules& rules, Out& out) {
  if (meta.hidden && !rules.include_hidden) {
    ++out.skipped;
    return;
  }
  if (meta.size < rules.min_size) {
    ++out.skipped;
    return;
  }
  add_record(out, std::move(path), meta, rules.volume);
  count_listed_file(rules.progress);
}

void append(FolderWalk& into, FolderWalk&& from) {
  into.files.insert(into.files.end(), std::make_move_iterator(from.files.begin()),
                    std::make_move_iterator(from.files.end()));
  into.ids.insert(into.ids.end(), from.ids.begin(), from.ids.end());
  into.skipped += from.skipped;
  into.unlisted.insert(into.unlisted.end(), std::make_move_iterator(from.unlisted.begin()),
                       std::make_move_iterator(from.unlisted.end()));
}

// The files of a walk as FileRec records, `volume` the root's letter.
void append(FolderWalk& into, NodeWalk&& from, std::optional<char> volume) {
  for (WalkedFile& w : from.files) {
    FileRec rec;
    rec.path = std::move(w.path);
    rec.size = w.size;
    rec.mtime = w.mtime;
    rec.mtime_ns = w.mtime_ns;
    rec.volume = volume;
    into.files.push_back(std::move(rec));
    into.ids.push_back(w.id);
  }
  into.skipped += from.skipped;
  into.unlisted.insert(into.unlisted.end(), std::make_move_iterator(from.unlisted.begin()),
                       std::make_move_iterator(from.unlisted.end()));
}

void append(NodeWalk& into, FolderWalk&& from) {
  into.files.reserve(into.files.size() + from.files.size());
  for (size_t i = 0; i < from.files.size(); ++i) {
    FileRec& r = from.files[i];
    into.files.push_back(WalkedFile{std::move(r.path), r.size, r.mtime, r.mtime_ns, from.ids[i]});
  }
  into.skipped += from.skipped;
  into.unlisted.insert(into.unlisted.end(), std::make_move_iterator(from.unlisted.begin()),
                       std::make_move_iterator(from.unlisted.end()));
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
  if (int e = platform::injected_fault("list_dir", dir)) return fail(errno_text(e));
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
    out.unlisted.push_back(folder);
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
      out.unlisted.push_back(dir);
      return;
    }
    if (broken) {
      ++out.skipped;
      out.unlisted.push_back(dir);
    } else {
      rules.listed(dir);
    }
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
      out.unlisted.push_back(std::move(path));
    } else if (e.st.kind == platform::FileKind::Symlink) {
      // never followed, never counted
    } else if (e.st.kind == platform::FileKind::Directory) {
      // A folder on another device is a mount point: the walk stays on one file system.
      if (e.st.device == f.dev && rules.enters(f.dir, e.name)) enter(path, e.st.device);
    } else if (e.st.kind == platform::FileKind::Regular) {
      record_file_entry(path, meta_of(e.name, e.st), rules, out);
    } else {
      ++out.skipped;  // FIFO, socket, device
    }
  }
  return out;
}

// One folder of a fast walk: its files go to `out`, its subfolders to `subdirs` in listing order. A folder
// that the fast listing cannot read is walked whole by the standard walker instead (entries read before the
// failure are dropped, so nothing is recorded twice), and leaves `subdirs` empty.
template <class Out>
void walk_one_folder(const fs::path& dir, const WalkRules& rules, Out& out, std::vector<fs::path>& subdirs) {
  // The platform's listing is read as it is, entry by entry as list_directory_fast would give it: a second
  // list of every folder's entries was a visible share of a rescan.
  // One list per thread for all its folders: the entries' names keep their storage from folder to folder.
  // A folder's listing is used up before any of its subfolders is listed, so one list suffices.
#ifdef _WIN32
  // MinGW runs the destructors of thread-local objects after their storage is gone when a thread ends, so
  // on Windows each folder has a list of its own.
  std::vector<platform::DirEntry> scratch;
#else
  static thread_local std::vector<platform::DirEntry> scratch;
#endif
  auto used = platform::list_dir_reusing(dir, scratch);
  if (!used) {
    append(out, walk_legacy(dir, rules));
    return;
  }
  const std::span<const platform::DirEntry> listing(scratch.data(), *used);
  rules.listed(dir);
  size_t file_entries = 0;
  for (const platform::DirEntry& e : listing) file_entries += e.stat.kind == platform::FileKind::Regular;
  reserve_more(out, file_entries);
  for (const platform::DirEntry& e : listing) {
    if (rules.progress.cancelled()) break;
    const platform::FileKind kind = e.stat.kind;
    if (kind == platform::FileKind::Directory && !e.mount_point) {
      if (rules.enters(dir, e.name)) subdirs.push_back(dir / path_from_utf8(e.name));
    } else if (kind != platform::FileKind::Regular) {
      ++out.skipped;  // a link, a mount point, a FIFO, socket or device
    } else {
      FileMeta meta = meta_of(e.name, e.stat);
      meta.mtime = meta.mtime_ns / 1000000000;  // as the listing's entries give it: from the nanoseconds
      record_file_entry(child_path(dir, e.name), meta, rules, out);
    }
  }
  // A pool thread keeps its list for the life of the process: the list of a very large folder is let go.
  if (scratch.size() > kScratchKeep) scratch = std::vector<platform::DirEntry>();
}

// Depth first with an explicit stack: a folder's files, then its subfolders' trees, the one listed last
// first.
FolderWalk walk_fast(const fs::path& folder, const WalkRules& rules) {
  if (platform::env_present("TARVO_WALK_LEGACY")) return walk_legacy(folder, rules);
  FolderWalk out;
  std::vector<fs::path> stack{folder};
  std::vector<fs::path> subdirs;
  while (!stack.empty()) {
    if (rules.progress.cancelled()) break;
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    subdirs.clear();
    walk_one_folder(dir, rules, out, subdirs);
    for (fs::path& d : subdirs) stack.push_back(std::move(d));
  }
  return out;
}

// The same walk split at every folder: each folder is a task of its own on the pool, and the results are
// joined in the order the one-thread walk visits them, so the file list does not depend on the threads.
struct FolderNode {
  NodeWalk own;                      // the folder's own files (or its whole tree, walked by the fallback)
  std::vector<FolderNode> children;  // its subfolders in listing order; sized once, before any is walked
};

void walk_node(const fs::path& dir, FolderNode& node, const WalkRules& rules,
               const platform::SpawnTask& spawn) {
  if (rules.progress.cancelled()) return;
  std::vector<fs::path> subdirs;
  walk_one_folder(dir, rules, node.own, subdirs);
  if (subdirs.empty()) return;
  node.children.resize(subdirs.size());
  // The last subfolder is walked on this thread: most folders have one or none, and a task costs more
  // than a listing of a small folder.
  for (size_t i = 0; i + 1 < subdirs.size(); ++i)
    spawn([&rules, &spawn, &child = node.children[i], d = std::move(subdirs[i])] {
      walk_node(d, child, rules, spawn);
    });
  walk_node(subdirs.back(), node.children.back(), rules, spawn);
}

// The number of records of a walked tree.
size_t tree_files(FolderNode& top) {
  size_t total = 0;
  std::vector<FolderNode*> stack{&top};
  while (!stack.empty()) {
    FolderNode* n = stack.back();
    stack.pop_back();
    total += n->own.files.size();
    for (FolderNode& c : n->children) stack.push_back(&c);
  }
  return total;
}

// Appends a walked tree to `out` in the one-thread walk's order: a folder's files, then its subfolders'
// trees from the last listed to the first.
void flatten_into(FolderNode& top, FolderWalk& out, std::optional<char> volume) {
  std::vector<FolderNode*> stack{&top};
  size_t since_release = 0;
  while (!stack.empty()) {
    FolderNode* n = stack.back();
    stack.pop_back();
    since_release += n->own.files.size();
    append(out, std::move(n->own), volume);
    n->own.files = std::vector<WalkedFile>();
    // The folders' lists freed so far go back to the system while the joined list fills: otherwise both
    // stay resident, and the end of the walk is the scan's peak.
    if (since_release >= kReleaseEvery) {
      platform::release_free_memory();
      since_release = 0;
    }
    for (FolderNode& c : n->children) stack.push_back(&c);
  }
}

FolderWalk flatten(FolderNode& top, std::optional<char> volume) {
  FolderWalk out;
  out.files.reserve(tree_files(top));
  out.ids.reserve(out.files.capacity());
  flatten_into(top, out, volume);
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
    out.unlisted.push_back(root);
    return;
  }
  if (broken) {
    ++out.skipped;
    out.unlisted.push_back(root);
  } else {
    rules.listed(root);
  }
  for (const StdEntry& e : *listing) {
    if (rules.progress.cancelled()) return;
    if (e.err) {
      ++out.skipped;
      out.unlisted.push_back(root / path_from_utf8(e.name));
    } else if (e.st.kind == platform::FileKind::Symlink) {
      // ignored at the root, not counted
    } else if (e.st.kind == platform::FileKind::Directory) {
      if (e.st.device == root_dev && rules.enters(root, e.name))
        top_level.push_back(root / path_from_utf8(e.name));
    } else if (e.st.kind == platform::FileKind::Regular) {
      record_file_entry(root / path_from_utf8(e.name), meta_of(e.name, e.st), rules, out);
    } else {
      ++out.skipped;
    }
  }
}

}  // namespace

fs::path normal_form(const fs::path& p) {
  if (p.empty()) return p;
    // Records are their root joined with plain names, so most paths are normal already; checking the text
    // first spares the component-by-component rebuild.
#ifndef _WIN32
  const std::string& t = p.native();
  if (t.size() > 1 && t.front() == '/' && t.back() != '/' && t.find("//") == std::string::npos &&
      t.find("/./") == std::string::npos && t.find("/../") == std::string::npos && !t.ends_with("/.") &&
      !t.ends_with("/.."))
    return p;
#endif
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  fs::path n = (ec ? p : abs).lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

fs::path spelling_key(const fs::path& normal) {
#ifdef _WIN32
  return path_from_utf8(to_lower_unicode(native_utf8(normal)));
#else
  return normal;
#endif
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  if (outer.empty()) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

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
  return std::min(configured_walk_threads(), top_level_folders);
}

size_t configured_walk_threads() {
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
  return w;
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
    e.id = meta.id;
    entries.push_back(std::move(e));
  }
  return entries;
}

FolderWalk walk_folder(const fs::path& folder, uint64_t min_size, bool include_hidden,
                       std::optional<char> volume, ScanProgress& progress) {
  SkipFolders skip = skip_folders();
  return walk_fast(folder, WalkRules{min_size, include_hidden, volume, progress, &skip});
}

FolderWalk walk_folder_legacy(const fs::path& folder, uint64_t min_size, bool include_hidden,
                              std::optional<char> volume, ScanProgress& progress) {
  SkipFolders skip = skip_folders();
  return walk_legacy(folder, WalkRules{min_size, include_hidden, volume, progress, &skip});
}

namespace {

// The trees of `folders` walked on the pool; false (nothing walked) when the pool cannot be built.
bool walk_trees(const std::vector<fs::path>& folders, size_t threads, const WalkRules& rules,
                std::vector<FolderNode>& tops) {
  tops.assign(folders.size(), FolderNode{});
  auto ran = platform::run_task_tree(threads, [&](const platform::SpawnTask& spawn) {
    for (size_t i = 0; i < folders.size(); ++i)
      spawn([&, i] { walk_node(folders[i], tops[i], rules, spawn); });
  });
  return static_cast<bool>(ran);
}

std::vector<FolderWalk> walk_pooled(const std::vector<fs::path>& folders, size_t threads,
                                    const WalkRules& rules) {
  // Listing waits on the disk (or the network), so the walk may use more threads than there are cores.
  std::vector<FolderWalk> out(folders.size());
  if (platform::env_present("TARVO_WALK_LEGACY")) {
    auto ran = platform::parallel_for_threads(folders.size(), threads,
                                              [&](size_t i) { out[i] = walk_legacy(folders[i], rules); });
    if (!ran) return walk_each(folders, rules);  // no pool: only slower
    return out;
  }
  std::vector<FolderNode> tops;
  if (!walk_trees(folders, threads, rules, tops)) return walk_each(folders, rules);  // no pool: only slower
  for (size_t i = 0; i < folders.size(); ++i) out[i] = flatten(tops[i], rules.volume);
  return out;
}

// One root: a single file, or a folder's direct files followed by its top-level folders' trees.
FolderWalk walk_one_root(const fs::path& root, const WalkRules& base, std::vector<std::string>& warnings) {
  FolderWalk walked;
  auto got = platform::stat_path(root, true);
  if (!got) {
    warnings.push_back("skipped missing root: " + path_text(root));
    walked.unlisted.push_back(root);
    return walked;
  }
  const platform::FileStat& st = *got;
  WalkRules rules = base;
  rules.volume = platform::volume_root_of(root);
  if (st.kind == platform::FileKind::Regular) {
    FileMeta meta = meta_of(native_utf8(root.filename()), st);
    // A root that is a link to a file is read through the link, as the user chose it: its identity is left
    // unknown, so it is opened by its path and never taken for another name of the file it leads to.
    if (auto own = platform::stat_path(root, false); !own || own->kind == platform::FileKind::Symlink)
      meta.id = platform::FileId{};
    record_file_entry(root, meta, rules, walked);
  } else if (st.kind != platform::FileKind::Directory) {
    walked.skipped = 1;  // FIFO, socket or device given as a root
  } else {
    std::vector<fs::path> top_level;
    list_root(root, st.device, rules, walked, top_level);
    // Every folder below the top is a task of its own, so a root with a few big folders is walked on all
    // threads too.
    size_t threads = configured_walk_threads();
    // The trees' records go straight into the root's list: moving every record once more through a list
    // per tree was a visible share of a rescan.
    std::vector<FolderNode> tops;
    if (threads >= 2 && !top_level.empty() && !platform::env_present("TARVO_WALK_LEGACY") &&
        walk_trees(top_level, threads, rules, tops)) {
      size_t total = walked.files.size();
      for (FolderNode& top : tops) total += tree_files(top);
      walked.files.reserve(total);
      walked.ids.reserve(total);
      for (FolderNode& top : tops) flatten_into(top, walked, rules.volume);
      return walked;
    }
    std::vector<FolderWalk> parts = threads >= 2 && !top_level.empty()
                                        ? walk_pooled(top_level, threads, rules)
                                        : walk_each(top_level, rules);
    // Each record is moved once into a list of the right size: growing lists of whole records one
    // append at a time was a large share of the walk's time and of the scan's peak memory.
    size_t total = walked.files.size();
    for (const FolderWalk& part : parts) total += part.files.size();
    walked.files.reserve(total);
    walked.ids.reserve(total);
    for (FolderWalk& part : parts) {
      append(walked, std::move(part));
      part.files = std::vector<FileRec>();
      part.ids = std::vector<platform::FileId>();
    }
  }
  return walked;
}

// True unless `a` and `b` are both folders (or files) that can be looked up and are not the same one: two
// spellings of a path that differ only in letter case name one folder where the file system ignores case,
// but two in a folder made to tell case apart.
bool same_unless_told_apart(const fs::path& a, const fs::path& b) {
  auto x = platform::stat_path(a, true);
  auto y = platform::stat_path(b, true);
  return !x || !y || (x->device == y->device && x->inode == y->inode);
}

// The first `count` components of `p`.
fs::path leading_components(const fs::path& p, size_t count) {
  fs::path out;
  for (auto it = p.begin(); it != p.end() && count > 0; ++it, --count) out /= *it;
  return out;
}

size_t component_count(const fs::path& p) {
  return static_cast<size_t>(std::distance(p.begin(), p.end()));
}

WalkResult walk_roots_planned(const ScanOptions& options, ScanProgress& progress, bool distinct) {
  WalkResult result;
  const std::vector<fs::path>& roots = options.roots;
  // Roots are told apart by their keys: their normal form, in lower case where the file system ignores
  // letter case, so one folder spelled in two cases is one root there, as one spelled with "./" is anywhere.
  std::vector<fs::path> normal, key;
  normal.reserve(roots.size());
  key.reserve(roots.size());
  for (const fs::path& r : roots) {
    normal.push_back(normal_form(r));
    key.push_back(spelling_key(normal.back()));
  }
  // Two roots whose keys match but whose spellings differ are taken for one folder only when they are.
  auto same_root = [&](size_t i, size_t j) {
    return key[i] == key[j] && (normal[i] == normal[j] || same_unless_told_apart(normal[i], normal[j]));
  };
  auto inside_root = [&](size_t i, size_t j) {
    if (!path_within(key[i], key[j])) return false;
    if (path_within(normal[i], normal[j])) return true;
    return same_unless_told_apart(leading_components(normal[i], component_count(normal[j])), normal[j]);
  };

  // A root equal to an earlier one is walked once. A root inside another is put off until the others are
  // walked, then walked only when no other walk really listed its folder (for a file root: the folder
  // holding it). A link, a mount point, an own or trash folder, or a folder that could not be listed on the
  // way down hides it from the outer walk.
  enum class Plan { Walk, Repeat, Nested };
  std::vector<Plan> plan(roots.size(), Plan::Walk);
  std::vector<fs::path> watched;
  for (size_t i = 0; i < roots.size() && distinct; ++i) {
    for (size_t j = 0; j < roots.size(); ++j) {
      if (i == j) continue;
      if (same_root(i, j)) {
        if (j < i) plan[i] = Plan::Repeat;
      } else if (plan[i] == Plan::Walk && inside_root(i, j)) {
        plan[i] = Plan::Nested;
      }
    }
    if (plan[i] == Plan::Nested) {
      watched.push_back(key[i]);
      if (key[i].has_parent_path()) watched.push_back(key[i].parent_path());
    }
  }

  SkipFolders skip = skip_folders();
  ListedWatch watch(watched);
  WalkRules rules{options.min_size,
                  options.include_hidden,
                  std::nullopt,
                  progress,
                  &skip,
                  watched.empty() ? nullptr : &watch};
  std::vector<FolderWalk> parts(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    if (progress.cancelled()) break;
    if (plan[i] == Plan::Walk) parts[i] = walk_one_root(roots[i], rules, result.warnings);
  }
  // Nested roots, outermost first, so that a root inside a nested root that had to be walked is covered by
  // that walk.
  std::vector<size_t> nested;
  for (size_t i = 0; i < roots.size(); ++i)
    if (plan[i] == Plan::Nested) nested.push_back(i);
  std::stable_sort(nested.begin(), nested.end(),
                   [&](size_t a, size_t b) { return normal[a].native().size() < normal[b].native().size(); });
  bool walked_nested = false;
  for (size_t i : nested) {
    if (progress.cancelled()) break;
    bool covered = watch.seen(key[i]);
    if (!covered) {
      auto st = platform::stat_path(normal[i], false);
      if (st && st->kind == platform::FileKind::Regular) covered = watch.seen(key[i].parent_path());
    }
    if (covered) continue;
    parts[i] = walk_one_root(roots[i], rules, result.warnings);
    walked_nested = walked_nested || !parts[i].files.empty();
  }

  // The first root's list is taken over whole rather than copied: with one root, as most scans have, the
  // records are never moved again.
  for (FolderWalk& part : parts) {
    result.skipped += part.skipped;
    result.unlisted.insert(result.unlisted.end(), std::make_move_iterator(part.unlisted.begin()),
                           std::make_move_iterator(part.unlisted.end()));
    if (result.files.empty()) {
      result.files = std::move(part.files);
      result.ids = std::move(part.ids);
    } else {
      result.files.insert(result.files.end(), std::make_move_iterator(part.files.begin()),
                          std::make_move_iterator(part.files.end()));
      result.ids.insert(result.ids.end(), part.ids.begin(), part.ids.end());
    }
    part.files = std::vector<FileRec>();
    part.ids = std::vector<platform::FileId>();
  }
  // A folder whose listing broke part way is not counted as listed, so a nested root inside it is walked
  // again and may meet a file the outer walk recorded before the break: each file is kept once.
  if (walked_nested) {
    // Where letter case is ignored one file may have been reached under two spellings; two names that differ
    // only in case are one file only when their identities agree.
    auto record_key = [&](size_t i) {
      fs::path::string_type k = spelling_key(normal_form(result.files[i].path)).native();
#ifdef _WIN32
      const platform::FileId& id = result.ids[i];
      k += L'\0';
      k += std::to_wstring(id.device);
      k += L':';
      k += std::to_wstring(id.inode);
#endif
      return k;
    };
    std::unordered_set<fs::path::string_type> seen;
    size_t kept = 0;
    for (size_t i = 0; i < result.files.size(); ++i) {
      if (!seen.insert(record_key(i)).second) continue;
      if (kept != i) {
        result.files[kept] = std::move(result.files[i]);
        result.ids[kept] = result.ids[i];
      }
      ++kept;
    }
    result.files.resize(kept);
    result.ids.resize(kept);
  }
  return result;
}

}  // namespace

std::vector<FolderWalk> walk_folders_parallel(const std::vector<fs::path>& folders, size_t threads,
                                              uint64_t min_size, bool include_hidden,
                                              std::optional<char> volume, ScanProgress& progress) {
  SkipFolders skip = skip_folders();
  return walk_pooled(folders, threads, WalkRules{min_size, include_hidden, volume, progress, &skip});
}

WalkResult walk_roots(const ScanOptions& options, ScanProgress& progress) {
  return walk_roots_planned(options, progress, false);
}

WalkResult walk_distinct_roots(const ScanOptions& options, ScanProgress& progress) {
  return walk_roots_planned(options, progress, true);
}

}  // namespace tarvo
