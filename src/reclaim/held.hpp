// The removal's work on extra copies reached through their held parent folders: the re-hash that binds a
// copy to the entry acted on, and the batches in which quarantine moves and relinks are first recorded
// (one journal write and one flush for the whole batch) and then made, each after a last identity check.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "reclaim/reclaim.hpp"

namespace tarvo::reclaim_detail {

// "{path} is no longer a regular file (it is now {kind})".
std::string not_regular_text(const fs::path& path, platform::EntryKind kind);
// "{path} was replaced by another entry while it was being checked".
std::string swapped_text(const fs::path& path);
// The re-hash guard on the entry itself (a link is refused, never followed); `checked` receives the identity
// of the file that was hashed.
Status check_unchanged_entry(const fs::path& path, const Digest& expected, platform::EntryIdentity& checked);
// True while `path` is still the regular file `id`.
bool still_same_file(const fs::path& path, const platform::EntryIdentity& id);

// One extra copy reached through its held parent folder, re-hashed.
struct HeldCopy {
  fs::path path;               // as passed in
  platform::DirHandle dir;     // its folder, held from before the re-hash
  fs::path name;               // its entry in `dir`
  platform::EntryIdentity id;  // the file that was hashed
  uint64_t size = 0;
  // Its size and modification time from before the re-hash, when taken: a file written in place (same
  // entry, new bytes) since then no longer has the hashed content.
  std::optional<platform::FileStat> stamp;
};

// Holds the folder of `copy`, then re-hashes the copy and checks that the entry in the held folder is the
// file that was hashed. Fails with the guard's error ("reading {}", "content changed since the scan; ...")
// or a swap's.
Result<HeldCopy> hold_unchanged_copy(const fs::path& copy, const Digest& hash);
// Nothing while the entry in the held folder is still the checked file (with its size and modification time
// from before the re-hash, where taken) and the copy's folder path still leads to the held folder; the error
// says which changed.
Status way_unchanged(const HeldCopy& held);

// The kept file of a group as re-hashed for it.
struct KeptFile {
  fs::path path;
  platform::EntryIdentity id;
};

// A batch ends after this many copies or once this many bytes were re-hashed, so no copy waits long between
// its re-hash and its change.
inline constexpr size_t kBatchCopies = 256;
inline constexpr uint64_t kBatchBytes = uint64_t{64} << 20;

// The outcome of one copy of a batch; `moved_to` is where a quarantined copy now lies.
struct BatchItem {
  ExtraCopyOutcome outcome;
  fs::path moved_to;
};

// One extra copy handed to a batch, with what its group gives it.
struct CopyJob {
  fs::path copy;
  fs::path keep;                   // the group's kept file
  Digest hash{};                   // the group's digest
  const KeptFile* kept = nullptr;  // the kept file as re-hashed for the group, when it was
  fs::path folder;                 // the quarantine folder (quarantine only)
  // The copy's outcome when it was decided before the batch (its group refused whole): it is reported in
  // its turn and nothing is done to it.
  std::optional<std::string> decided;
};

// Quarantines the leading copies of `jobs`, one batch at most, each into its folder: one item per copy
// taken, in order, each also handed to `on_item` as soon as it is final. `stop` is asked before each copy;
// the batch ends there when it says so. A copy that is its group's kept file under another path is refused
// untouched.
std::vector<BatchItem> quarantine_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                        const std::function<bool()>& stop,
                                        const std::function<void(const BatchItem&)>& on_item = {});

// Replaces the leading copies of `jobs`, one batch at most, by hard links to their kept files: each link is
// made under a name of this run beside the copy and swapped with the copy in one step. Where a job's
// `kept` is given, only that very file is linked to, and a copy that is that file under another path is
// refused untouched.
std::vector<BatchItem> relink_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                    const std::function<bool()>& stop,
                                    const std::function<void(const BatchItem&)>& on_item = {});

// The refusal of a copy that is the kept file under another path.
std::string kept_elsewhere_text(const fs::path& keep);

// The name of a relink's temporary link beside a copy named `name`: "{name}.{pid}-{n}.tarvo-tmp", n new
// for every call, the name shortened at a character boundary so the whole stays within one file name
// (255 bytes on Linux, 255 UTF-16 units on Windows).
fs::path relink_temp_name(const std::string& name);
// The process id in a name of that form, with the copy's name it was made from in `base`; nothing for any
// other name.
std::optional<uint32_t> relink_temp_pid(std::string_view name, std::string& base);
// Removes from the folder held by `dir` (`folder` is its path) the links that relinks of runs now gone left
// behind: entries of exactly the form above whose process is no longer running, each another name of the
// regular file that "{name}" beside it still is. Anything else stays. Gives how many went.
size_t remove_stale_relink_links(const platform::DirHandle& dir, const fs::path& folder);

}  // namespace tarvo::reclaim_detail
