// The folder walk: the first stage of every scan. It turns the roots of a scan into one `FileRec` per regular
// file plus a count of the entries it passed over, reading directory listings and metadata only. It never
// follows a symbolic link, never crosses into another file system (a mount point is treated like a link),
// never enters the system's own work folders, and never fails: what it cannot read becomes a warning or a
// skipped count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// ---- records ----

// One entry of a fast directory listing.
struct ListedEntry {
  std::string name;      // the entry's name as the file system holds it (bytes)
  uint64_t size = 0;     // 0 for anything but a regular file's non-negative length
  int64_t mtime_ns = 0;  // last write, nanoseconds since 1970; 0 at or before 1970
  bool is_dir = false;
  bool is_reparse = false;  // a symbolic link, or a folder on another device than the listed one
  bool is_hidden = false;   // the name starts with "."
  bool is_special = false;  // a FIFO, socket or device node: never a file record
  platform::FileId id;      // which file the entry was when listed

  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// What walking one folder tree gives: its records in visiting order and the entries passed over.
struct FolderWalk {
  std::vector<FileRec> files;
  // Which file each record was when listed, one per record: later stages open a file only when it is
  // still that one, and take two records of one file for one file. All zero for a root given as a link to
  // a file: read through the link, and never taken for another name of its file.
  std::vector<platform::FileId> ids;
  uint64_t skipped = 0;
  // Folders whose listing failed or broke off, and entries whose metadata could not be read (also counted
  // in `skipped`): what lies there is unknown, not absent.
  std::vector<fs::path> unlisted;
};

// What walking all roots gives: the file list in root order, the skipped count and the warnings.
struct WalkResult {
  std::vector<FileRec> files;
  std::vector<platform::FileId> ids;  // as in FolderWalk
  uint64_t skipped = 0;
  std::vector<std::string> warnings;
  std::vector<fs::path> unlisted;  // as in FolderWalk, and every root that could not be looked up
};

// ---- the walk ----

// Every root in order (a single file, or a folder whose direct files come first, then its top-level folders
// in name order), a root given twice walked twice. A missing root gives the warning "skipped missing root:
// {}". No walk enters the desktop trash under the data folder, a trash folder at the top of a mount, or the
// application-data quarantine. Stops early, with what it has, when `progress.cancel` is set.
WalkResult walk_roots(const ScanOptions& options, ScanProgress& progress);
// The listing stage of a scan: walk_roots, but a root given twice is walked once, and a root inside another
// is walked only when the other's walk did not really list it (a link, mount point, own or trash folder, or
// a folder that could not be listed lies on the way); a file reached twice is kept once.
WalkResult walk_distinct_roots(const ScanOptions& options, ScanProgress& progress);

// One folder tree through the fast listing, depth first; a folder whose listing fails is walked again whole
// by walk_folder_legacy. With TARVO_WALK_LEGACY in the environment (any value, an empty one too) the whole
// tree goes to walk_folder_legacy.
FolderWalk walk_folder(const fs::path& folder, uint64_t min_size, bool include_hidden,
                       std::optional<char> volume, ScanProgress& progress);
// One folder tree through the standard directory listing, depth first in name order.
FolderWalk walk_folder_legacy(const fs::path& folder, uint64_t min_size, bool include_hidden,
                              std::optional<char> volume, ScanProgress& progress);
// walk_folder over each folder on a dedicated pool of `threads` threads, every subfolder a task of its own;
// results in the order of `folders`, each exactly as walk_folder gives it.
// Falls back to one folder after the other when the pool cannot be built.
std::vector<FolderWalk> walk_folders_parallel(const std::vector<fs::path>& folders, size_t threads,
                                              uint64_t min_size, bool include_hidden,
                                              std::optional<char> volume, ScanProgress& progress);

// The number of walk threads for a root with `top_level_folders` folders, from TARVO_WALK_THREADS (an
// optional "+" and decimal digits; anything else means 4; 0 means 1; at most 16 and at most the folders).
// Below 2 the folders are walked one after the other; with 7 or fewer folders the answer is always 1.
size_t walk_thread_count(size_t top_level_folders);
// The number of threads a walk uses below the top level, from TARVO_WALK_THREADS alone (read the same way;
// 4 when unset). Below 2 every folder is walked on the calling thread.
size_t configured_walk_threads();

// The entries of one folder sorted by name bytes, without "." and ".."; fails with the system error of the
// open, a read of the listing, or the metadata of an entry.
Result<std::vector<ListedEntry>> list_directory_fast(const fs::path& folder);

// An absolute path without "." parts, ".." folded and no trailing separator, so "/a/b/", "/a/./b" and a
// relative "b" run from "/a" compare equal. Lexical only: links are not resolved. An empty path stays empty.
fs::path normal_form(const fs::path& p);
// True when `inner` equals `outer` or lies below it, compared by whole components. An empty path holds
// nothing.
bool path_within(const fs::path& inner, const fs::path& outer);
// The form in which two normal paths are compared as names of one folder: the path itself where letter case
// tells names apart (Linux), its Unicode lower case where the file system ignores it (Windows), so that
// "Z:\tmp\Tree" and "z:\TMP\tree" compare equal there.
fs::path spelling_key(const fs::path& normal);

// True for the names of the system's own folders, which no walk enters (exact, case-sensitive).
bool is_own_folder(std::string_view name);

// Whole seconds and nanoseconds since 1970 of a file time; both 0 at or before 1970, nanoseconds capped at
// the largest i64.
struct FileTime {
  int64_t mtime = 0;
  int64_t mtime_ns = 0;
};
FileTime file_time_from_unix(int64_t seconds, int64_t nanoseconds);

}  // namespace tarvo
