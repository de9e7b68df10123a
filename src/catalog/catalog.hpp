// The library catalogue: documents remembered across drives by content digest. The catalogue file, the
// path rules the library compares paths by, the reconciliation of what a pass found with what the catalogue
// remembers, and the pass itself (a check, which only reports, or an accept, which records).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"

namespace tarvo {

// ---- records ----

// The whole catalogue file in memory.
struct Catalog {
  uint32_t version = 1;  // this build writes 1 and reads only 1
  CanonicalPolicy policy = CanonicalPolicy::Layout;
  CatalogEntries entries;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// One learned folder layout: where the oldest copy of duplicated content lives.
struct FolderConvention {
  std::string key;     // a layout key, e.g. "photos/year/mm"
  uint64_t count = 0;  // hash groups of two or more copies whose oldest copy has this key
  fs::path example;    // the oldest copy of the first such content in digest order

  friend bool operator==(const FolderConvention&, const FolderConvention&) = default;
};

struct ChangedDocument {
  std::string key;
  std::vector<fs::path> added;    // found now under the roots, not catalogued
  std::vector<fs::path> removed;  // catalogued under the roots, not found

  friend bool operator==(const ChangedDocument&, const ChangedDocument&) = default;
};

struct MovedDocument {
  std::string key;
  fs::path from;  // the catalogued canonical copy
  fs::path to;    // the canonical copy chosen now

  friend bool operator==(const MovedDocument&, const MovedDocument&) = default;
};

struct MissingDocument {
  std::string key;
  fs::path canonical;

  friend bool operator==(const MissingDocument&, const MissingDocument&) = default;
};

// What a reconciliation of the library roots with the catalogue found. Every content found is in exactly one
// of new, stable, changed and unresolved (a known one may also be moved); every catalogued content not found
// is in exactly one of lost and absent.
struct LibraryReport {
  std::vector<std::string> new_;  // `new` is a keyword
  std::vector<std::string> stable;
  std::vector<ChangedDocument> changed;
  std::vector<MovedDocument> moved;
  std::vector<std::string> unresolved;
  std::vector<MissingDocument> lost;
  std::vector<MissingDocument> absent;
  std::vector<FolderConvention> conventions;
  uint64_t aliases = 0;

  friend bool operator==(const LibraryReport&, const LibraryReport&) = default;
};

// The result of one library pass.
struct LibraryOutcome {
  fs::path path;  // the catalogue file of the pass
  LibraryReport report;
  uint64_t documents = 0;  // entries after the reconciliation, saved or not
  uint64_t paths = 0;      // paths summed over those entries
  uint64_t reused = 0;     // records whose digest came from the catalogue
  uint64_t hashed = 0;     // records handed to hashing, unreadable ones included
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t elapsed_ms = 0;
  bool accepted = false;  // an accept that recorded the catalogue
  CanonicalPolicy policy = CanonicalPolicy::Layout;
  // Files that could not be read and folders that could not be listed (or roots not found). They take no
  // part in the report, and an accept with any of them records nothing.
  uint64_t unread = 0;
  std::vector<fs::path> unread_paths;  // the first of them, at most kUnreadPathsShown
  // The user cancelled: the pass stopped, reports nothing and recorded nothing.
  bool cancelled = false;
  bool accept_refused = false;  // an accept was asked for and nothing was recorded
};

// How many unread paths an outcome names.
inline constexpr size_t kUnreadPathsShown = 20;

// ---- the catalogue file ----

// The catalogue file "tarvo-catalog.json" in the first usable of: the executable's folder, "tarvo" in the
// local application-data folder, the current folder; else in the temporary folder. Never fails; may create
// a folder, and writes and deletes a uniquely named probe file in each candidate it tries.
fs::path choose_catalog_path();
// The candidate folders in the order they are tried (those that cannot be named are left out).
std::vector<fs::path> catalog_folder_candidates();
// The first candidate that can be created and written (probed with a new, uniquely named file that is
// deleted again), joined with "tarvo-catalog.json"; the temporary folder's when none can.
fs::path choose_catalog_path_among(const std::vector<fs::path>& candidates);

// Reads and checks the catalogue at `path`. Fails with "reading catalogue {}", "{} is not a valid catalogue"
// (over the reader's message) or "catalogue {} is version {}, this build writes version {} — ...".
Result<Catalog> load_catalog(const fs::path& path);
// The text a catalogue is saved as (pretty JSON, entries in key order, no final newline). Fails with "path
// contains invalid UTF-8 characters" when a stored path has no exact text.
Result<std::string> catalog_text(const Catalog& catalog);
// Writes the catalogue through a temporary file of its own beside `path`, flushed to disk with its folder,
// then renamed over `path`; a failure leaves the previous file as it was and no temporary file.
Status save_catalog(const Catalog& catalog, const fs::path& path);

// ---- path rules ----

// How a path's text splits into components. Posix splits at "/" only; Windows splits at "\" and "/" and
// knows drive ("E:") and network ("\\server\share") prefixes, whose drive letter compares without case.
enum class PathStyle : uint8_t { Posix, Windows };
#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

struct PathComponent {
  enum class Kind : uint8_t { Prefix = 0, Root = 1, CurDir = 2, ParentDir = 3, Name = 4 };
  Kind kind = Kind::Name;
  std::string text;  // a prefix with its drive letter upper-cased; a name as its bytes

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
  friend std::strong_ordering operator<=>(const PathComponent& a, const PathComponent& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return a.text.compare(b.text) <=> 0;
  }
};

// A path as its components: equal paths have equal parts, and the order of parts is the path order
// (component by component, the shorter path first when it is the leading part of the other).
struct PathParts {
  std::vector<PathComponent> parts;

  friend bool operator==(const PathParts&, const PathParts&) = default;
  friend std::strong_ordering operator<=>(const PathParts& a, const PathParts& b) {
    return std::lexicographical_compare_three_way(a.parts.begin(), a.parts.end(), b.parts.begin(),
                                                  b.parts.end());
  }
};

// Repeated and trailing separators add nothing; a "." after the first component is dropped.
PathParts path_text_parts(std::string_view text, PathStyle style);
PathParts path_parts(const fs::path& path, PathStyle style = kNativePathStyle);
bool same_path(const fs::path& a, const fs::path& b, PathStyle style = kNativePathStyle);
std::strong_ordering compare_paths(const fs::path& a, const fs::path& b, PathStyle style = kNativePathStyle);
// True when `path`'s components begin with all of `root`'s.
bool lies_under(const PathParts& path, const PathParts& root);
// Every component counts, a prefix and the root included.
size_t component_count(const fs::path& path, PathStyle style = kNativePathStyle);

// ---- reconciliation ----

// One digest with its copies in scan order.
struct HashGroup {
  Digest digest{};
  std::vector<const FileRec*> copies;
};

// The records with a full digest grouped by digest; groups in digest byte order, copies in scan order.
std::vector<HashGroup> group_by_full_hash(const std::vector<FileRec>& files);

// The folder layout of `path`: relative to the first root holding it, without the file name and drive
// parts, letters A-Z lower-cased, four-digit names as "year", one- or two-digit names as "mm", names ending
// in ":" dropped; the last three names joined by "/", or "." when none remain.
std::string layout_key(const fs::path& path, const std::vector<fs::path>& roots,
                       PathStyle style = kNativePathStyle);

// True when copy `a` comes before copy `b` as the canonical copy under `policy`.
bool compare_copies_for_policy(const FileRec& a, const FileRec& b, CanonicalPolicy policy,
                               const std::optional<std::string>& preferred_key,
                               const std::vector<fs::path>& roots, PathStyle style = kNativePathStyle);
// The copy that comes first (stable: among copies equal in every key, the earlier one).
const FileRec& pick_canonical(const std::vector<const FileRec*>& copies, CanonicalPolicy policy,
                              const std::optional<std::string>& preferred_key,
                              const std::vector<fs::path>& roots, PathStyle style = kNativePathStyle);

// Sorts what `scan` found into the report against `catalog` (changed in place: new contents added, the paths
// and canonical copies of known ones refreshed), with the policy held by the catalogue. A catalogued content
// that was not found is reported lost or absent and its entry stays as it is: the catalogue remembers what a
// drive lost. Cannot fail.
LibraryReport reconcile_library(Catalog& catalog, const ScanResult& scan, const std::vector<fs::path>& roots,
                                int64_t now, PathStyle style = kNativePathStyle);

// ---- the pass ----

// One check (`accept` false) or accept over `roots`: loads the catalogue (or starts an empty one), lists the
// roots without reading them, reuses the catalogued digest of every canonical copy whose size and mtime are
// unchanged, hashes the rest, reconciles, and on an accept stamps every entry (lost and absent ones too)
// and saves the catalogue. An accept with a file it could not read or a folder it could not list saves
// nothing and says so in the outcome; a cancelled pass (listing or reading) reports and saves nothing. Fails
// with the catalogue's, the scan's or the save's error.
Result<LibraryOutcome> run_library_pass(const std::vector<fs::path>& roots, const fs::path& catalog_path,
                                        CanonicalPolicy policy, bool accept, ScanProgress& progress);

}  // namespace tarvo
