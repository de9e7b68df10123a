// What two folders hold relative to each other (folder A on the left, folder B on the right), and the one-row
// summaries of the copy plans built from such a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"

namespace tarvo {

// The input of one comparison.
struct CompareRequest {
  fs::path left;   // folder A, exactly as passed
  fs::path right;  // folder B, exactly as passed
  bool include_hidden = false;
};

enum class CompareRowKind : uint8_t { Missing = 0, Duplicate = 1, Unverified = 2 };

// A path present on one side only.
struct CompareRow {
  fs::path relative;
  fs::path path;
  std::optional<fs::path> other_path;      // a duplicate's file on the other side
  std::optional<fs::path> other_relative;  // that file relative to the other side's root
  uint64_t size = 0;
  CompareRowKind kind = CompareRowKind::Missing;
  // Last-write time from the listing, in nanoseconds since 1970; a mirror removes the file only while its
  // size and this time are unchanged.
  int64_t mtime_ns = 0;
  // Where names are matched without regard to letter case: another file of the same side has a name that
  // differs from this one's only in letter case. Of such names only one that the other side holds letter for
  // letter is paired; the others stay one-sided with this flag.
  bool case_clash = false;
  // Where names are matched without regard to letter case, and this row's name could not be paired because
  // one side holds several names that differ only in it: the other side's path (relative to its root) that
  // already takes this name there. A copy cannot place this row's file beside it.
  std::optional<fs::path> case_twin;
};

// A relative path present on both sides with the same bytes.
// Its paths are compact texts (one block each): a report can hold a pair for every file of a large tree.
struct SyncedPair {
  PathText relative;
  PathText left_path;
  PathText right_path;
  uint64_t size = 0;
};

// A relative path present on both sides with different bytes.
struct ChangedPair {
  PathText relative;
  PathText left_path;
  PathText right_path;
  uint64_t left_size = 0;
  uint64_t right_size = 0;
};

// A relative path present on both sides with equal lengths whose equality could not be proven because a
// read failed: neither in sync nor changed.
struct UnverifiedPair {
  fs::path relative;  // A's relative path
  fs::path left_path;
  fs::path right_path;
  uint64_t size = 0;
  std::string reason;  // which side could not be read, and the system's error
};

// An empty file at a name that a stopped copy reserved without recording which file it made there: that copy
// may have made it, or the user may have put an empty file there since. Neither compared nor copied.
struct PossibleReservation {
  fs::path relative;                   // relative to the root of the side that holds it
  fs::path path;                       // the empty file
  FileSide side = FileSide::Left;      // the side that holds it
  std::optional<fs::path> other_path;  // the file at the same relative path on the other side, if any
  uint64_t other_size = 0;
};

// "{path}: an empty file that a stopped copy may have made to reserve this name; ..." as the comparison
// names it.
std::string possible_reservation_text(const fs::path& path);

// The result of comparing folder A (left) with folder B (right); the roots are kept as passed.
struct CompareReport {
  fs::path left_root;
  fs::path right_root;
  std::vector<SyncedPair> in_sync;
  std::vector<ChangedPair> changed;
  std::vector<CompareRow> only_left;
  std::vector<CompareRow> only_right;
  std::vector<std::string> notes;
  uint64_t left_files = 0;
  uint64_t left_bytes = 0;
  uint64_t right_files = 0;
  uint64_t right_bytes = 0;
  uint64_t aligned_files = 0;
  uint64_t aligned_bytes = 0;
  uint64_t changed_files = 0;
  uint64_t only_left_paths = 0;
  uint64_t only_left_missing = 0;
  uint64_t only_left_missing_bytes = 0;
  uint64_t only_left_duplicates = 0;
  uint64_t only_left_unverified = 0;
  uint64_t only_right_paths = 0;
  uint64_t only_right_missing = 0;
  uint64_t only_right_missing_bytes = 0;
  uint64_t only_right_duplicates = 0;
  uint64_t only_right_unverified = 0;
  uint64_t bytes_read = 0;
  uint64_t cache_hits = 0;
  uint64_t elapsed_ms = 0;
  bool same_volume = false;
  // Paths of each side the listing could not see: items the walk failed to read, files without metadata or
  // outside the root, and links and mount points passed over. Hidden files left out by the switch are not
  // gaps, since the other side leaves out its own alike. A file of the other side may have a counterpart
  // among them.
  uint64_t left_listing_gaps = 0;
  uint64_t right_listing_gaps = 0;
  // Paths each side's listing could not read (not the hidden files), and the first of them as
  // "{path} ({cause})"; empty when there are none.
  uint64_t left_unlisted = 0;
  uint64_t right_unlisted = 0;
  std::string first_unlisted;
  // Hidden files each side's listing left out because the switch was off: the report says nothing of them.
  uint64_t left_hidden = 0;
  uint64_t right_hidden = 0;
  // Files of each side left out for their name alone, in report order: it has the form of a verified copy's
  // temporary file (`copy_temp_pid`), which a copy could take for a leftover of its own. Never compared,
  // never copied.
  std::vector<CompareRow> left_name_skipped;
  std::vector<CompareRow> right_name_skipped;
  // Files of that name form that a standing record of a copy names as the temporary file it made, still
  // that file (device and inode): a stopped (or still running) copy's, never the user's. Not in the lists
  // above, never compared or copied; a later copy into their folder removes them by that record.
  std::vector<CompareRow> left_stopped_temps;
  std::vector<CompareRow> right_stopped_temps;
  // Empty files that a stopped copy may have made to reserve their name, sorted by relative path: in no
  // list and no counter above (a same-path pair with one is neither changed nor in sync).
  std::vector<PossibleReservation> possible_reservations;
  // Same-path pairs of equal length that a failed read left unproven, sorted by relative path, and their
  // number. While it is not 0 the two folders cannot be called the same.
  std::vector<UnverifiedPair> unverified;
  uint64_t unverified_pairs = 0;
  // One-sided rows flagged `case_clash` (only where names are matched without regard to letter case).
  uint64_t case_clash_paths = 0;
};

// One listed file while a comparison runs; never part of a report.
// Paths are held as their native bytes, once: a tree of many files is listed into these, and a path object
// (or a second copy of the text) per field would cost several small allocations each.
struct CompareEntry {
  std::optional<uint64_t> partial_hash;
  std::string path;    // the root as passed joined with the relative path
  std::string folded;  // the matching key where it differs from the relative path (names matched by case)
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<Digest> hash;
  bool unreadable = false;   // a sample or digest read failed or was cut short by a cancel
  uint32_t relative_at = 0;  // where the relative path begins in `path`

  // Relative to the root as passed.
  std::string_view relative() const { return std::string_view(path).substr(relative_at); }
  // The matching key: the relative path itself, or "/" separators and Unicode lower case where names are
  // matched without regard to letter case.
  std::string_view key() const { return folded.empty() ? relative() : std::string_view(folded); }
};

// The files of one side in walk order, and the number of paths left out (unreadable, no metadata, not a
// file), with the hidden files the switch left out counted apart: nothing failed for those.
struct CompareListing {
  std::vector<CompareEntry> entries;
  uint64_t unlisted = 0;
  uint64_t hidden = 0;
  // Files left out for their name alone (the form of a verified copy's temporary file), in walk order.
  std::vector<CompareEntry> name_skipped;
  std::string first_unlisted;        // the first path left out, as display text (empty when none)
  std::string first_unlisted_cause;  // why it could not be listed
  // Paths whose content the listing could not see: the unlisted ones, plus the links and mount points passed
  // over.
  uint64_t gaps = 0;
};

// One file to sample or hash: the side (Left = A) and the index into that side's entries.
struct CompareCandidate {
  FileSide side = FileSide::Left;
  size_t index = 0;
};

// Compares folder A with folder B without changing either; reads and updates the hash cache. Fails only when
// a root is refused (missing, a file, the same folder twice, one inside the other), before anything is read.
Result<CompareReport> compare_folders(const CompareRequest& request, ScanProgress& progress);

// Nothing when `root` exists and is a folder (links followed); otherwise the refusal naming `label`
// ("A"/"B").
Status check_compare_root(const fs::path& root, std::string_view label);
// The canonical form of `root`, or an error carrying the file system's error.
Result<fs::path> resolve_compare_root(const fs::path& root, std::string_view label);
// Refuses two roots that are the same folder or one inside the other, judged by device and inode along their
// resolved paths (bind mounts and other aliases included); nothing when either cannot be resolved.
Status check_roots_apart(const fs::path& left, const fs::path& right);
// Lists the files under `root` (links below it passed over, program and trash folders not entered); never
// fails: what cannot be listed is counted in `unlisted`.
CompareListing list_compare_side(const fs::path& root, bool include_hidden, ScanProgress& progress);

// Sample hashes of the candidates on the process-wide pool, in candidate order; nothing for a failed or
// cancelled read. A value already on an entry (from the hash cache) is reused and counted as a cache hit.
std::vector<std::optional<uint64_t>> hash_compare_candidates_sample(
    const std::vector<CompareCandidate>& candidates, const std::vector<CompareEntry>& left,
    const std::vector<CompareEntry>& right, ScanProgress& progress);
// Whole-file digests of the candidates, likewise.
std::vector<std::optional<Digest>> hash_compare_candidates_full(
    const std::vector<CompareCandidate>& candidates, const std::vector<CompareEntry>& left,
    const std::vector<CompareEntry>& right, ScanProgress& progress);

// One file a copy writes: from the side that has it to the side that lacks it.
struct CopyItem {
  fs::path relative;
  fs::path source;
  fs::path destination;  // the lacking side's root joined with `relative`
  uint64_t size = 0;
  FileSide side = FileSide::Right;  // the side the copy lands on
};

// A same-path difference that a copy never touches.
struct CopyConflict {
  fs::path relative;
  std::string reason;  // always "same relative path, different bytes"
  uint64_t left_size = 0;
  uint64_t right_size = 0;
};

// A one-sided file a copy leaves out because the destination ignores letter case and another name that
// differs from this one's only in it takes its place there.
struct CaseSkip {
  fs::path relative;
  fs::path source;
  fs::path destination;  // where the file would have gone
  // What takes its place: a file the destination already holds (`already_there`), or another source file of
  // the same side that this copy places at the same name.
  fs::path other;
  bool already_there = false;
  FileSide side = FileSide::Right;  // the side the copy would have landed on
};

// Why `skip` is not copied, naming both paths and the fix.
std::string case_skip_text(const CaseSkip& skip);

// A file a copy leaves out because an empty file that a stopped copy may have made to reserve a name is in
// the way: the same path's file of the other side (`source`), which would have replaced nothing, or that
// empty file itself, which is no file of the user's to copy.
struct ReservedSkip {
  fs::path relative;
  fs::path empty_file;
  std::optional<fs::path> source;   // the file that was not copied over it, when the other side has one
  fs::path destination;             // where the file not copied would have gone
  FileSide side = FileSide::Right;  // the side the copy would have landed on
};

// Why `skip` is not copied, naming the empty file and the fix.
std::string reserved_skip_text(const ReservedSkip& skip);

// What a copy in one direction would write, built from a report alone.
// The process id in the name of a verified copy's temporary file, ".tarvo-copy-{pid}-{nanos}-{n}.tmp"
// (decimal numbers); nothing for any other name. Such files are the program's own, never the user's.
std::optional<uint32_t> copy_temp_pid(std::string_view name);

struct CopyPlan {
  fs::path left_root;
  fs::path right_root;
  std::vector<CopyItem> items;
  std::vector<CopyConflict> conflicts;
  uint64_t duplicates = 0;  // one-sided duplicate rows skipped
  uint64_t unverified = 0;  // one-sided unverified rows skipped
  uint64_t bytes = 0;
  CopyDirection direction = CopyDirection::ToRight;
  // Files of the sending side(s) the comparison left out for their name (the form of this copy's own
  // temporary files): never copied, and each reported as not copied.
  std::vector<CopyItem> name_skipped;
  // Missing files left out because the destination ignores letter case (only where names are matched so):
  // of names of one side that differ only in it, the first is copied and the rest are left out, and a name
  // the destination already holds in another letter case is never copied over.
  std::vector<CaseSkip> case_skips;
  // The comparison's stopped copies' temporary files on both sides (full paths): never copied; the run
  // removes those its record lets it remove in the folders it writes to, and names the others.
  std::vector<fs::path> stopped_temps;
  // Files left out because an empty file a stopped copy may have made holds the name; each reported.
  std::vector<ReservedSkip> reserved_skips;
};

// What it takes to make the target an exact mirror of the source.
struct MirrorPlan {
  fs::path source_root;
  fs::path target_root;
  std::vector<CopyItem> items;      // source paths to copy into the target
  std::vector<CompareRow> extras;   // target paths to remove
  std::vector<fs::path> conflicts;  // relative paths of changed same-path pairs
  std::vector<fs::path> blockers;   // full paths of unverified rows, source side first
  uint64_t copy_bytes = 0;
  uint64_t extra_bytes = 0;
  uint8_t direction = 0;  // 0: A is the source, 1: B is the source
  bool include_hidden = false;
  // The report's listing gaps on the source side: while there are any, a target file may look like an extra
  // only because its source counterpart was not seen, so the mirror refuses.
  uint64_t source_listing_gaps = 0;
  // Full paths of rows of either side whose name differs from another's of the same side only in letter
  // case: neither copied nor removed, and the mirror refuses while there are any.
  std::vector<fs::path> case_clashes;
  // Source files the comparison left out for their name (the form of the copy's own temporary files): never
  // copied, and each reported as not copied.
  std::vector<CopyItem> name_skipped;
};

// The copy plan of `direction` for `report`; never fails.
CopyPlan build_copy_plan(const CompareReport& report, CopyDirection direction);

// Compares `left` (A) with `right` (B) and returns the copy plan of `direction`, or the comparison's error.
Result<CopyPlan> compare_and_plan_copy(const fs::path& left, const fs::path& right, CopyDirection direction,
                                       bool include_hidden, ScanProgress& progress);

// The mirror plan of `direction` (0 or 1) for `report`; never fails.
MirrorPlan build_mirror_plan(const CompareReport& report, uint8_t direction, bool include_hidden);

// The marker of a copy plan summary that has not been built (or of no running copy).
inline constexpr uint8_t kNoCopyDirection = 255;

// One row of the copy plan table: what a copy in `direction` (a CopyDirection value, or kNoCopyDirection)
// does.
struct CopyPlanSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t conflicts = 0;
  uint64_t duplicates = 0;
  uint64_t unverified = 0;
  uint8_t direction = 0;
  uint64_t case_skips = 0;  // missing files left out because the destination ignores letter case
};

// The result of mirroring one folder onto the other.
struct MirrorResult {
  fs::path source;
  fs::path target;
  std::optional<fs::path> journal;
  uint64_t copied = 0;
  uint64_t copy_failed = 0;
  uint64_t bytes = 0;
  uint64_t removed = 0;
  uint64_t remove_failed = 0;
  uint64_t unverified = 0;
  uint64_t only_source = 0;
  uint64_t only_target = 0;
  uint64_t changed = 0;
  CopyDirection direction = CopyDirection::ToRight;
  bool exact = false;  // nothing differs between source and target any more
  // Same-path pairs the check after the mirror could not read; `exact` is false while there are any.
  uint64_t unverified_pairs = 0;
  // Folders of the target that the mirror's removals left without a file below them. The mirror removes
  // files only, so these stay; they do not make the target inexact but are reported as leftovers.
  std::vector<fs::path> empty_folders;
  // The copy step's notes (a journal kept in the source, a last step that could not be atomic).
  std::vector<std::string> notes;
  // Each copy or removal that failed, naming the path and the cause: the copies first, in plan order.
  std::vector<std::string> failures;
  // Files the check after the mirror left out for their name alone (the form of the copy's own temporary
  // files), full paths, the source's first: neither copied, removed nor compared, so the target is not
  // exact while there are any.
  std::vector<fs::path> name_skipped;
  // Hidden files the check left out because the hidden-files switch was off, in the source and in the
  // target: `exact` says nothing about them.
  uint64_t hidden_source = 0;
  uint64_t hidden_target = 0;
};

}  // namespace tarvo
