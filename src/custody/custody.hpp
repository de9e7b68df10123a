// Verified copies: each file copied under a temporary name, re-hashed, then adopted under its final name
// without ever replacing anything, with an undo journal and a receipt of what was copied; the receipt's
// document and its check; and the mirror that makes one compared folder an exact copy of the other.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "compare/compare.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// ---- records ----

// One file copied, verified and adopted.
struct CopiedFile {
  fs::path relative;     // relative to the receiving root
  fs::path destination;  // where the verified copy now lives
  std::string blake3;    // 64 lower-case hex digits
  uint64_t size = 0;     // the source's size when it was hashed
  FileSide side = FileSide::Right;
};

// One planned file that was not copied, or whose adoption could not be journaled.
struct CopyFailure {
  fs::path relative;
  fs::path destination;
  std::string message;  // names the file, the cause and the fix
  FileSide side = FileSide::Right;
  bool cancelled = false;  // never tried: the run was cancelled before this file; nothing failed
  // never tried: its name has the form of the copy's own temporary files, so it is never copied
  bool name_skipped = false;
  // never tried: an empty file that a stopped copy may have made to reserve the name is in the way
  bool reserved_name = false;
};

// The result of one verified copy run.
struct CopyRunResult {
  std::vector<CopiedFile> copied;     // plan order
  std::vector<CopyFailure> failures;  // plan order
  std::optional<fs::path> journal;    // none when the plan had no items or nothing was recorded in it
  std::optional<fs::path> receipt;    // none when no receipt was asked for
  uint64_t bytes = 0;                 // sum of the copied sizes
  // The temporary files of killed copies that this run removed from the folders it wrote to, each recorded
  // as made by that copy in its undo journal (the notes name the first).
  std::vector<fs::path> temps_removed;
  // What the user should know although nothing failed: the journal kept in the sending root because the
  // receiving root's record folder could not be used, copies whose last step could not be made atomic,
  // leftovers of killed copies removed or left for now, files named like the copy's temporary files left in
  // place, and files whose reserved name was freed but that this run had no plan to copy.
  std::vector<std::string> notes;
};

// One receipt row that no longer matches the disk.
struct ReceiptIssue {
  fs::path relative;
  FileSide side = FileSide::Left;
  std::string reason;  // "path", "missing", "unreadable", "type", "size" or "hash"
};

// The outcome of checking a receipt against the disk.
struct ReceiptCheck {
  fs::path receipt;
  std::vector<ReceiptIssue> issues;  // in row order, at most one per row
  uint64_t checked = 0;
  uint64_t ok = 0;
  uint64_t missing = 0;
  uint64_t changed = 0;
};

// ---- verified copy ----

// What a receipt write does when a file already sits at the receipt path: a fixed name (the runbook's) is
// replaced whole by the new document; a name chosen as free (the Compare view's timestamped one) is never
// replaced, so a file another program created there in the meantime stays and the write fails.
enum class ReceiptWrite : uint8_t { ReplaceExisting, NeverReplace };

// Copies every item of `plan` (in order, one at a time) through a verified temporary file, journaling each
// adopted file, and writes the receipt at `receipt` when one is given. Per-file problems and a cancel (read
// before each file) become failures of the result. Fails only when no undo journal can be created in either
// root (nothing written, progress untouched) or when the receipt cannot be written (the copies stay).
// `mode` says whether the receipt may replace a file already at its path.
Result<CopyRunResult> run_verified_copy(const CopyPlan& plan, const std::optional<fs::path>& receipt,
                                        ScanProgress& progress,
                                        ReceiptWrite mode = ReceiptWrite::ReplaceExisting);

// What freeing the names that killed copies reserved did.
struct ReservationRelease {
  std::vector<fs::path> removed;   // the empty files removed, as their runs named them
  std::vector<std::string> notes;  // what the user should know: files removed, journals not read or damaged
};

// Removes the empty files that copies into `root` made to reserve a final name (on volumes with neither hard
// links nor a no-replace rename) and left when they were killed: each is named by a reservation in an undo
// journal of `root`'s own record folder (a regular file of this user's, not a link), with no later record
// of the name, from a process that is gone, and goes only while it is still that very empty file (same
// identity, one name, this user's) reached without a link below `root`. Anything in doubt stays. A
// reservation found settled (its file gone or another file at the name; for one that never recorded its
// file, no empty file at the name) is marked released in its journal.
// Call it only for a root the run writes to, never for a source.
ReservationRelease release_abandoned_reservations(const fs::path& root);

// Puts the verified temporary file `temp` at `destination` by a hard link that cannot replace anything;
// where links cannot be made, by a rename that cannot replace anything; where neither is offered, by an
// exclusive copy checked against `digest` and `size`. Returns the failure message; nothing is left at
// `destination` after a failure.
std::expected<void, std::string> adopt_verified_copy(const fs::path& temp, const fs::path& destination,
                                                     const Digest& digest, uint64_t size);

// The message of a temporary copy that could not be read back for its check.
std::string format_temp_reread_error(const fs::path& destination, const Error& error);

// Test seam: callbacks the copy run makes at the two moments another program could interfere, with the
// index of the item in the plan. Set for the lifetime of the guard; not for production use.
struct CopyHooks {
  std::function<void(size_t)> after_source_hashed;  // before the temporary file is made
  std::function<void(size_t)> between_reads;        // after each piece of content written, before the next
  std::function<void(size_t)> before_adopt;         // after the temporary copy was verified
  // after the final name was reserved by an empty file (volumes with neither hard links nor a no-replace
  // rename), before the verified copy replaces it
  std::function<void(size_t)> after_reserve;
};
class CopyHooksGuard {
 public:
  explicit CopyHooksGuard(CopyHooks hooks);
  ~CopyHooksGuard();
  CopyHooksGuard(const CopyHooksGuard&) = delete;
  CopyHooksGuard& operator=(const CopyHooksGuard&) = delete;
};

// ---- receipts ----

// The receipt document: pretty JSON, keys in their fixed order, no newline at the end. A root or relative
// path without exact text is written as its lossy text, its exact native form as hex under the key's
// "_bytes" twin after the record's own keys; `read_receipt` gives the exact path back.
Result<std::string> receipt_json(const Receipt& receipt);
// Reads a receipt document: all seven keys (and the four of each row) exactly once, other keys skipped,
// nothing but white space after it. Fails with the reader's error.
Result<Receipt> read_receipt(std::string_view text);

// Writes the receipt atomically (a flushed temporary file beside it renamed to `path`), creating its folder.
// With `NeverReplace` the temporary file takes the name only while nothing is there (a no-replace rename,
// else a hard link, else an exclusive create) and an existing entry fails the write, naming the path.
Status write_receipt(const fs::path& path, const Receipt& receipt,
                     ReceiptWrite mode = ReceiptWrite::ReplaceExisting);
// Reads the receipt and checks every listed file on disk; changes nothing. Fails only when the file cannot
// be read or is not a receipt.
Result<ReceiptCheck> verify_receipt(const fs::path& path);

// The root whose ".tarvo" folder holds the receipt of a copy from the Compare view: B when the plan has no
// items or any item lands on B, otherwise A.
const fs::path& receipt_root_of(const CopyPlan& plan);
// "receipt-{yyyymmdd}-{hhmmss}.json" (UTC) in `folder`, or the first free "receipt-{stamp}-{n}.json" from n =
// 2 while that name is taken; never the name of an existing entry.
fs::path timestamped_receipt_path(const fs::path& folder, platform::SystemTime now);
// "runbook-receipt.json" in the ".tarvo" folder of A for a copy to the left, of B otherwise.
fs::path runbook_receipt_path(const CopyPlan& plan);

// ---- mirror ----

// Makes the plan's target an exact mirror of its source: copies the items through the verified copy (no
// receipt), sends each target extra to the Recycle Bin (cancel read before each), then compares both folders
// again. Refuses before writing anything when same-path files differ or when the comparison could not see
// part of the source. An extra is removed only while it is still the regular file the comparison saw (same
// size and modification time); otherwise it stays and counts in `remove_failed`. `trash_switch` is accepted
// for the shell's call and ignored: extras always go to the Recycle Bin.
Result<MirrorResult> mirror_folders(const MirrorPlan& plan, bool trash_switch, ScanProgress& progress);

}  // namespace tarvo
