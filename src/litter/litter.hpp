// The litter review: abandoned downloads, partial copies, old installers and other leftovers, reported from
// metadata alone. The review lists folders and reads the metadata each listing gives; it never opens a file,
// and never changes, moves or deletes anything. It walks each root depth first, passes over the places that
// must never be listed (version control, the system's own folders, secrets and keys), never follows a link
// below a root, and turns what it met into incidents that group files belonging together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

// ---- records ----

struct LitterOptions {
  uint64_t age_days =
      180;  // installers, temporary files and the smaller truncation namesake must be this old
  bool include_hidden = true;  // false: hidden and system files are passed over, such folders never empty
  // Set by someone else to stop the walk at its next entry (the window closing); the report then holds what
  // was seen so far.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// What an incident is; `litter_kind_label` gives the text the Litter view shows.
enum class LitterKind : uint8_t {
  AbandonedDownload = 0,
  OrphanedPartial = 1,
  ThumbnailStore = 2,
  FinderMetadata = 3,
  CrashDump = 4,
  OldInstaller = 5,
  OldTemporaryFile = 6,
  BrowserProfileData = 7,
  PossibleTruncatedCopy = 8,
  EmptyFolder = 9,
};

// How sure the review is; `litter_confidence_label` gives the text the Litter view shows.
enum class LitterConfidence : uint8_t { High = 0, Medium = 1, Low = 2, ReportOnly = 3 };

// "abandoned download", "orphaned partial", ... "empty folder".
std::string_view litter_kind_label(LitterKind kind);
// "high", "medium", "low", "report only".
std::string_view litter_confidence_label(LitterConfidence confidence);

// One file of an incident.
struct LitterFile {
  std::optional<uint64_t> mtime;  // whole Unix seconds; absent when the last write lies before 1970
  fs::path path;                  // as the walk met it
  std::vector<std::string> notes;
  uint64_t size = 0;
  bool hidden = false;
  bool system = false;
};

// One finding of the review.
struct LitterIncident {
  std::string title;
  std::vector<LitterFile> files;  // empty for browser profile data
  std::vector<std::string> evidence;
  uint64_t bytes = 0;
  bool report_only = false;  // browser profile data only
  LitterConfidence confidence = LitterConfidence::Low;
  LitterKind kind = LitterKind::EmptyFolder;
};

// The result of one review.
struct LitterReport {
  std::vector<fs::path> roots;            // as received, missing ones included
  std::vector<LitterIncident> incidents;  // bytes descending, then title
  std::vector<std::string> notes;         // "{} does not exist; skipped", in root order
  uint64_t files_inspected = 0;
  uint64_t unreadable = 0;
  uint64_t identified_bytes = 0;
  uint64_t high_confidence_bytes = 0;
  uint64_t report_only_bytes = 0;
};

// ---- what the walk hands to the rules ----

struct InspectedFile {
  std::optional<uint64_t> mtime;
  fs::path path;
  uint64_t size = 0;
  bool hidden = false;
  bool system = false;
};

struct BrowserProfile {
  std::string browser;  // a name of kBrowserNames
  fs::path root;        // the profile root as first met
  uint64_t bytes = 0;
  uint64_t newest = 0;  // largest modification time of its files; 0 for a file without one
};

struct LitterWalk {
  std::vector<InspectedFile> files;                // not browser profile data, in walk order
  std::map<std::string, BrowserProfile> profiles;  // keyed by the lower-cased text of the profile root
  std::vector<fs::path> empty_folders;
  std::vector<std::string> notes;
  uint64_t files_inspected = 0;
  uint64_t unreadable = 0;
};

// ---- constants ----

inline constexpr std::string_view kProtectedFolderNames[] = {".git",
                                                             ".svn",
                                                             ".tarvo",
                                                             "windows",
                                                             "system32",
                                                             "recovery",
                                                             "programdata",
                                                             "$recycle.bin",
                                                             ".tarvo-trash",
                                                             "program files",
                                                             ".tarvo-quarantine",
                                                             "program files (x86)",
                                                             "system volume information"};
inline constexpr std::string_view kBrowserNames[] = {"chrome", "edge",    "brave-browser", "firefox",
                                                     "opera",  "vivaldi", "chromium"};
inline constexpr std::string_view kProfileFolderNames[] = {"user data", "profiles", "default", "profile 1"};
inline constexpr uint64_t kMaxWalkDepth = 64;

inline constexpr std::string_view kPartialDownloadExtensions[] = {"part",     "partial",    "download",
                                                                  "filepart", "crdownload", "opdownload"};
inline constexpr uint64_t kRecentPartialSecs = 604800;
inline constexpr uint64_t kSmallTargetBytes = 4096;
inline constexpr uint64_t kTruncationRatio = 10;
inline constexpr std::string_view kInstallerExtensions[] = {"exe", "msi", "dmg", "pkg", "msix"};
inline constexpr std::string_view kCrashExtensions[] = {"dmp", "wer"};

// ---- the review ----

// Reviews `roots` with `options` against the clock of this moment (platform::system_now). Always returns a
// report: a root whose metadata cannot be read becomes a note, anything else it cannot read is passed over.
LitterReport review_litter(const std::vector<fs::path>& roots, const LitterOptions& options);

// The walk alone, with ages measured nowhere (the rules take the clock).
LitterWalk walk_litter(const std::vector<fs::path>& roots, const LitterOptions& options);

// The rules over a walk: the incidents in report order with the totals; `now` in whole Unix seconds.
LitterReport litter_report_from_walk(std::vector<fs::path> roots, LitterWalk walk,
                                     const LitterOptions& options, uint64_t now);

// ---- text helpers ----

// The path's display text with ASCII A-Z lower-cased; every other character (and U+FFFD for bytes that are
// not UTF-8) unchanged.
std::string lowercase_text(const fs::path& path);
// The text after the last "." of the last component, lower-cased as lowercase_text; empty without a ".",
// when the only "." is the first character (".env"), for ".." and without a last component.
std::string lowercase_extension(const fs::path& path);
// The last component as display text; empty when there is none (or it is "..").
std::string last_component_text(const fs::path& path);
// True when the path's extension is one of kPartialDownloadExtensions.
bool is_partial_download(const fs::path& path);
// The name a file pairs with its namesakes under: partial extensions and copy marks removed, case kept.
std::string pairing_name(const fs::path& path);
// `stem` without the marks copying adds (" - Copy", " copy", " (2)"), each removed at most once, in that
// order, after trimming white space; the case is kept.
std::string normalize_copy_name(std::string_view stem);
// True when the walk passes over an entry of this path at `depth` below its root: a protected folder name
// anywhere in the path, a secret-looking last component, or the depth limit.
bool is_protected_litter_path(const fs::path& path, uint64_t depth);

}  // namespace tarvo
