// The compare's own listing of one side: depth first in name order, links and mount points below the root
// passed over, the program's own folders and every trash folder never entered, and a count of what could
// not be listed so the report can say that nothing is claimed about it.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"
#include "index/index.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"

namespace tarvo {
namespace {

// Paths and relative paths are joined with the system's own separator, so plans and the window show one
// form ("\\" on Windows).
constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

std::string joined(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += kSeparator;
  out += name;
  return out;
}

// One entry of a folder: what the listing says of it, or that it could not be examined.
struct SideEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool failed = false;  // the entry's metadata could not be read
  bool is_dir = false;
  bool pass_over = false;  // a link, or a folder on another device (a mount point)
  bool special = false;    // FIFO, socket or device node
  // The entry's own identity as the listing saw it (links not followed).
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The entries of `dir` sorted by name bytes through readdir (the standard listing on Windows) and one lstat
// each, so that a single entry that cannot be examined is counted on its own. Used when the fast listing
// fails as a whole.
Result<std::vector<SideEntry>> list_slow(const std::string& dir, uint64_t dev, bool& broken) {
  broken = false;
  if (int e = platform::injected_fault("open", dir)) return fail(errno_text(e));
  std::vector<SideEntry> out;
  // Not followed, as in the fast listing: a folder swapped for a link after its parent was listed would
  // otherwise be listed from wherever the link points, and its files treated as lying below the root.
#ifdef _WIN32
  if (auto self = platform::stat_path(path_from_utf8(dir), false);
      self && self->kind == platform::FileKind::Symlink)
    return fail(errno_text(ELOOP));
  std::error_code ec;
  fs::directory_iterator it(path_from_utf8(dir), fs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    SideEntry e;
    e.name = native_utf8(it->path().filename());
    out.push_back(std::move(e));
  }
  if (ec) broken = true;
#else
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) broken = true;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    SideEntry e;
    e.name = de->d_name;
    out.push_back(std::move(e));
  }
  ::closedir(d);
#endif
  std::sort(out.begin(), out.end(), [](const SideEntry& a, const SideEntry& b) { return a.name < b.name; });
  for (SideEntry& e : out) {
    std::string full = joined(dir, e.name);
    auto st = platform::injected_fault("stat", full) != 0
                  ? platform::SysResult<platform::FileStat>(std::unexpected(platform::SysError{EIO, "stat"}))
                  : platform::stat_path(path_from_utf8(full), false);
    if (!st) {
      e.failed = true;
      continue;
    }
    e.device = st->device;
    e.inode = st->inode;
    if (st->kind == platform::FileKind::Directory) {
      e.is_dir = true;
      e.pass_over = st->device != dev;
    } else if (st->kind == platform::FileKind::Symlink) {
      e.pass_over = true;
    } else if (st->kind != platform::FileKind::Regular) {
      e.special = true;
    } else {
      e.size = st->size;
      e.mtime_ns = file_time_from_unix(st->mtime_sec, st->mtime_nsec).mtime_ns;
    }
  }
  return out;
}

// The fast listing (one getdents buffer, fstatat per entry), or the slow one when that fails.
Result<std::vector<SideEntry>> list_folder(const std::string& dir, uint64_t dev, bool& broken) {
  broken = false;
  auto fast = platform::list_dir(path_from_utf8(dir));
  if (!fast) return list_slow(dir, dev, broken);
  std::vector<SideEntry> out(fast->size());
  for (size_t i = 0; i < fast->size(); ++i) {
    platform::DirEntry& l = (*fast)[i];
    SideEntry& e = out[i];
    e.name = std::move(l.name);
    e.device = l.stat.device;
    e.inode = l.stat.inode;
    if (l.stat.kind == platform::FileKind::Directory) {
      e.is_dir = true;
      e.pass_over = l.mount_point;
    } else if (l.stat.kind == platform::FileKind::Symlink) {
      e.pass_over = true;
    } else if (l.stat.kind != platform::FileKind::Regular) {
      e.special = true;
    } else {
      e.size = l.stat.size;
    }
    e.mtime_ns = file_time_from_unix(l.stat.mtime_sec, l.stat.mtime_nsec).mtime_ns;
  }
  return out;
}

struct FileId {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const std::string& path, bool follow) {
  auto st = platform::stat_path(path_from_utf8(path), follow);
  if (!st) return std::nullopt;
  return FileId{st->device, st->inode};
}

bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TrashFolders TrashFolders::current() {
  TrashFolders t;
  if (auto v = platform::env_nonempty("XDG_DATA_HOME"); v && path_from_utf8(*v).is_absolute())
    t.named.push_back(path_from_utf8(*v) / "Trash");
  else if (auto home = platform::env_nonempty("HOME"))
    t.named.push_back(path_from_utf8(*home) / ".local" / "share" / "Trash");
  t.named.push_back(app_data_quarantine_folder());
  return t;
}

bool TrashFolders::skips(const std::string& parent, std::string_view name) const {
  if (is_own_folder(name)) return true;
  // The desktop trash of a mount: ".Trash-<uid>", or the shared ".Trash" holding one folder per user, both
  // only at the mount's top.
  if (name == ".Trash" || (name.starts_with(".Trash-") && digits_only(name.substr(7)))) {
    auto here = id_of(parent, true);
    auto up = id_of(joined(parent, ".."), true);
    if (here && up && (here->dev != up->dev || here->ino == up->ino)) return true;
    for (const fs::path& top : mount_tops)
      if (auto id = id_of(native_utf8(top), true); id && here && *id == *here) return true;
  }
  // The home trash and our own quarantine, recognised as the same folder whatever path leads to them.
  for (const fs::path& folder : named) {
    if (native_utf8(folder.filename()) != name) continue;
    auto wanted = id_of(native_utf8(folder), true);
    auto seen = id_of(joined(parent, name), false);
    if (wanted && seen && *wanted == *seen) return true;
  }
  return false;
}

CompareListing list_compare_side(const fs::path& root, bool include_hidden, ScanProgress& progress) {
  return list_compare_side_with(root, include_hidden, progress, TrashFolders::current());
}

namespace {

// What one walker gathers: entries in walk order and the paths it left out.
struct Gathered {
  std::vector<CompareEntry> entries;
  uint64_t unlisted = 0;
  uint64_t hidden = 0;                     // hidden files left out by the switch
  uint64_t gaps = 0;                       // unlisted ones, and links and mount points passed over
  std::vector<CompareEntry> name_skipped;  // files left out for their name
  std::string first_unlisted;              // the first unlisted path as display text
  std::string first_unlisted_cause;        // and why it could not be listed

  // One path left out and unseen: counted, and named when it is the first.
  void unlist(const std::string& path, std::string cause) {
    ++unlisted;
    ++gaps;
    if (!first_unlisted.empty()) return;
    first_unlisted = path_text(path_from_utf8(path));
    first_unlisted_cause = std::move(cause);
  }
};

constexpr const char* kNoDetails = "its details could not be read";
constexpr const char* kBrokeOff = "the listing broke off";

struct SideWalk {
  std::string root;  // as passed
  uint64_t dev;
  bool include_hidden;
  ScanProgress& progress;
  const TrashFolders& trash;
  NameCase names;
  RootWatch* watch = nullptr;

  // Notes when a folder about to be walked is the other side's root (a bind mount or alias of it), by the
  // identity its parent's listing gave.
  void look_for_other_root(const SideEntry& folder, const std::string& open_path) const {
    if (!watch) return;
    if (folder.inode != 0) watch->note_folder(FolderIdentity{folder.device, folder.inode}, open_path);
    if (watch->met.load(std::memory_order_relaxed)) return;
    if (folder.device == watch->other.device && folder.inode == watch->other.inode) watch->met.store(true);
  }

  // Adds the file `e` of the folder at `parent` (relative to the root; empty for the root itself).
  void add_file(const SideEntry& e, std::string_view parent, Gathered& out) const {
    if (e.special) {
      // Never read: a FIFO would block, a device is no file's content.
      out.unlist(joined(parent.empty() ? root : joined(root, parent), e.name), "not a regular file");
      return;
    }
    // A file named like a verified copy's temporary file is never compared or copied: its copy would carry a
    // name that a later copy could take for a leftover of its own. The user may have made it, so it is
    // counted and named rather than passed over; the name decides, whatever the hidden switch says.
    const bool own_form = copy_temp_pid(e.name).has_value();
    if (!own_form && !include_hidden && e.name.front() == '.') {
      ++out.hidden;
      return;
    }
    CompareEntry& entry = own_form ? out.name_skipped.emplace_back() : out.entries.emplace_back();
    // One text holds both the full path and, at its end, the relative path.
    const bool root_ends = root.ends_with('/') || root.ends_with(kSeparator);
    entry.path.reserve(root.size() + 1 + parent.size() + 1 + e.name.size());
    entry.path = root;
    if (!root_ends) entry.path += kSeparator;
    entry.relative_at = static_cast<uint32_t>(entry.path.size());
    if (!parent.empty()) {
      entry.path += parent;
      entry.path += kSeparator;
    }
    entry.path += e.name;
    if (names == NameCase::Folded)
      if (std::string key = compare_key(entry.relative(), names); key != entry.relative())
        entry.folded = std::move(key);
    entry.size = e.size;
    entry.mtime_ns = e.mtime_ns;
    if (own_form) return;
    count_listed_file(progress);
  }

  // An own or trash folder: not entered, and neither listed nor counted.
  bool skipped(const std::string& parent, const SideEntry& e) const {
    return e.is_dir && !e.pass_over && !e.failed && trash.skips(parent, e.name);
  }

  // The folder `open_path` and everything below it, depth first, each folder's entries in name order.
  void walk(const SideEntry& folder, std::string open_path, std::string relative, Gathered& out) const {
    struct Frame {
      std::string open_path;
      std::string relative;
      std::vector<SideEntry> entries;
      size_t next = 0;
    };
    std::vector<Frame> frames;
    auto enter = [&](const SideEntry& entry, std::string path, std::string rel) {
      look_for_other_root(entry, path);
      bool broken = false;
      auto listing = list_folder(path, dev, broken);
      if (!listing) {
        out.unlist(path, listing.error().chain());
        return;
      }
      if (broken) out.unlist(path, kBrokeOff);
      // Room for the folder's files at once, in steps that keep growth amortised.
      size_t files = 0;
      for (const SideEntry& e : *listing) files += !e.is_dir && !e.pass_over && !e.special && !e.failed;
      if (const size_t need = out.entries.size() + files; need > out.entries.capacity())
        out.entries.reserve(std::max(need, 2 * out.entries.capacity()));
      frames.push_back(Frame{std::move(path), std::move(rel), std::move(*listing)});
    };
    enter(folder, std::move(open_path), std::move(relative));
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.entries.size()) {
        frames.pop_back();
        continue;
      }
      const SideEntry& e = f.entries[f.next++];
      if (skipped(f.open_path, e)) continue;
      if (progress.cancelled()) break;
      if (e.failed) {
        out.unlist(joined(f.open_path, e.name), kNoDetails);
        continue;
      }
      if (e.pass_over) {
        ++out.gaps;
        continue;
      }
      if (e.is_dir) {
        std::string rel = f.relative.empty() ? e.name : joined(f.relative, e.name);
        enter(e, joined(f.open_path, e.name), std::move(rel));  // invalidates `f` and `e`
        continue;
      }
      add_file(e, f.relative, out);
    }
  }

  // The folder `open_path` (`folder` as its parent listed it; none for the root) and everything below it, as
  // pieces in depth-first order appended to `pieces`: the runs of its files between its subfolders, and the
  // pieces of each subfolder. The subfolders of the upper levels are walked in parallel, so that one big
  // folder does not hold up a whole side; deeper ones each by one walker, which keeps the recursion shallow.
  void walk_levels(const SideEntry* folder, const std::string& open_path, const std::string& relative,
                   int depth, std::vector<Gathered>& pieces) const {
    constexpr int kParallelLevels = 4;
    if (folder) look_for_other_root(*folder, open_path);
    bool broken = false;
    auto listing = list_folder(open_path, dev, broken);
    if (!listing || broken) {
      pieces.emplace_back().unlist(open_path, listing ? std::string(kBrokeOff) : listing.error().chain());
      if (!listing) return;
    }
    // The folder's own runs, with an empty piece standing for each subfolder's.
    std::vector<Gathered> runs(1);
    std::vector<std::pair<size_t, size_t>> subfolders;  // (entry, the run it stands in)
    for (size_t i = 0; i < listing->size(); ++i) {
      const SideEntry& e = (*listing)[i];
      if (skipped(open_path, e)) continue;
      if (progress.cancelled()) break;
      if (e.failed) {
        runs.back().unlist(joined(open_path, e.name), kNoDetails);
      } else if (e.pass_over) {
        ++runs.back().gaps;  // not counted as unlisted, but nothing is known of what lies behind it
      } else if (e.is_dir) {
        subfolders.emplace_back(i, runs.size());
        runs.emplace_back();
        runs.emplace_back();
      } else {
        add_file(e, relative, runs.back());
      }
    }
    std::vector<std::vector<Gathered>> below(subfolders.size());
    platform::parallel_for(subfolders.size(), 1, [&](size_t r_begin, size_t r_end) {
      for (size_t k = r_begin; k != r_end; ++k) {
        const SideEntry& e = (*listing)[subfolders[k].first];
        std::string path = joined(open_path, e.name);
        std::string rel = relative.empty() ? e.name : joined(relative, e.name);
        if (depth + 1 < kParallelLevels)
          walk_levels(&e, path, rel, depth + 1, below[k]);
        else
          walk(e, std::move(path), std::move(rel), below[k].emplace_back());
      }
    });
    for (size_t i = 0, k = 0; i < runs.size(); ++i) {
      if (k < subfolders.size() && subfolders[k].second == i) {
        for (Gathered& g : below[k]) pieces.push_back(std::move(g));
        ++k;
      } else if (!runs[i].entries.empty() || runs[i].unlisted != 0 || runs[i].hidden != 0 ||
                 runs[i].gaps != 0 || !runs[i].name_skipped.empty()) {
        pieces.push_back(std::move(runs[i]));
      }
    }
  }
};

}  // namespace

std::optional<std::pair<std::string, std::string>> shared_folder(RootWatch& left, RootWatch& right) {
  auto by_id = [](const auto& a, const auto& b) {
    return std::pair(a.first.device, a.first.inode) < std::pair(b.first.device, b.first.inode);
  };
  std::sort(left.folders.begin(), left.folders.end(), by_id);
  std::sort(right.folders.begin(), right.folders.end(), by_id);
  for (auto l = left.folders.begin(), r = right.folders.begin();
       l != left.folders.end() && r != right.folders.end();) {
    if (by_id(*l, *r)) {
      ++l;
    } else if (by_id(*r, *l)) {
      ++r;
    } else {
      return std::pair(l->second, r->second);
    }
  }
  return std::nullopt;
}

CompareListing list_compare_side_with(const fs::path& root, bool include_hidden, ScanProgress& progress,
                                      const TrashFolders& trash, RootWatch* watch) {
  CompareListing out;
  auto root_st = platform::stat_path(root, true);
  if (!root_st || root_st->kind != platform::FileKind::Directory) {
    ++out.unlisted;
    ++out.gaps;
    out.first_unlisted = path_text(root);
    out.first_unlisted_cause = root_st ? "not a folder" : errno_text(root_st.error().code);
    return out;
  }
  // The root is followed when it is a link: listing "root/." opens the folder it leads to, while the names
  // below keep the root as passed.
  std::string root_open = native_utf8(root);
  auto root_l = platform::stat_path(root, false);
  if (root_l && root_l->kind == platform::FileKind::Symlink) root_open = joined(root_open, ".");
  const SideWalk side{
      native_utf8(root), root_st->device, include_hidden, progress, trash, compare_name_case(), watch};

  std::vector<Gathered> pieces;
  side.walk_levels(nullptr, root_open, {}, 0, pieces);
  size_t total = 0;
  for (const Gathered& g : pieces) total += g.entries.size();
  out.entries.reserve(total);
  for (Gathered& g : pieces) {
    if (out.first_unlisted.empty() && !g.first_unlisted.empty()) {
      out.first_unlisted = std::move(g.first_unlisted);
      out.first_unlisted_cause = std::move(g.first_unlisted_cause);
    }
    out.unlisted += g.unlisted;
    out.hidden += g.hidden;
    out.gaps += g.gaps;
    std::move(g.entries.begin(), g.entries.end(), std::back_inserter(out.entries));
    std::move(g.name_skipped.begin(), g.name_skipped.end(), std::back_inserter(out.name_skipped));
    g = Gathered{};
  }
  return out;
}

namespace {

// -1 while no override is set, else a NameCase value.
std::atomic<int> name_case_override{-1};

}  // namespace

NameCase compare_name_case() {
  const int forced = name_case_override.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<NameCase>(forced);
#ifdef _WIN32
  return NameCase::Folded;
#else
  // Report.txt and report.txt are two files here; folding them would call different names the same path.
  return NameCase::Exact;
#endif
}

NameCaseOverride::NameCaseOverride(NameCase rule)
    : previous_(name_case_override.exchange(static_cast<int>(rule), std::memory_order_relaxed)) {}

NameCaseOverride::~NameCaseOverride() {
  name_case_override.store(previous_, std::memory_order_relaxed);
}

std::string compare_key(std::string_view relative, NameCase rule) {
  // The path's own bytes: names that are not valid text stay apart too, which a lossy form would merge.
  if (rule == NameCase::Exact) return std::string(relative);
  bool ascii = std::all_of(relative.begin(), relative.end(), [](char c) { return (c & 0x80) == 0; });
  std::string key = ascii ? std::string(relative) : to_lower_unicode(relative);
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (ascii && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key;
}

}  // namespace tarvo
