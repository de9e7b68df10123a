// The removal's work on extra copies reached through their held parent folders: the re-hash that binds a
// copy to the entry acted on, and the batches in which quarantine moves and relinks are first recorded
// (one journal write and one flush for the whole batch) and then made, each after a last identity check.
#pragma once

#include <functional>
#include <optional>
#include <set>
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

// How the re-hash of an entry in a held folder ended. `stamp` is the state the file was in when it was
// read whole (device, inode, size, modification and change time, from the open file itself), so a write in
// place after the read shows as a new change time even where its writer put size and times back.
struct Rehashed {
  enum class Fault : uint8_t { None, Unreadable, NotRegular, Swapped, WrittenWhileRead, Different };
  Fault fault = Fault::None;
  Error error;                                            // Unreadable: the system's error
  platform::EntryKind kind = platform::EntryKind::Other;  // NotRegular: what the entry is now
  // WrittenWhileRead: only the change time moved (bytes written with the size and times put back, or a name
  // or attribute changed), so the message cannot say which.
  bool only_change_time = false;
  platform::FileState stamp;
};
// Reads the entry `name` of `dir` whole and compares its digest with `expected`. A link there is refused,
// never followed; the bytes read are those of the file that the entry still names afterwards, and a file
// whose state moved while it was read (a write in place) is refused.
Rehashed rehash_at(const platform::DirHandle& dir, const fs::path& name, const Digest& expected);
// The guard's error for a failed re-hash of `path`: "reading {path}" with the system's error as its cause,
// the texts of not_regular_text and swapped_text, "{path} was written to while it was being re-read; rescan
// before applying" (or "was changed" when only its change time moved) or "content changed since the scan;
// rescan before applying".
Error rehash_error(const Rehashed& r, const fs::path& path);
// The re-hash guard on the entry itself through its folder, held from before the read into `dir`;
// `stamp` receives the state of the file that was hashed.
Status check_unchanged_entry(const fs::path& path, const Digest& expected, platform::DirHandle& dir,
                             platform::FileState& stamp);

// One extra copy reached through its held parent folder, re-hashed.
struct HeldCopy {
  fs::path path;               // as passed in
  platform::DirHandle dir;     // its folder, held from before the re-hash
  fs::path name;               // its entry in `dir`
  platform::EntryIdentity id;  // the file that was hashed
  uint64_t size = 0;
  // Its state when it was read whole: a file written in place (same entry, new bytes) since then no longer
  // has the hashed content, whatever its writer did to its size and times.
  platform::FileState stamp;
};

// Holds the folder of `copy`, then re-hashes the copy and checks that the entry in the held folder is the
// file that was hashed. Fails with the guard's error ("reading {}", "content changed since the scan; ...")
// or a swap's.
Result<HeldCopy> hold_unchanged_copy(const fs::path& copy, const Digest& hash);
// Nothing while the entry in the held folder is still the checked file in the state it was hashed in and
// the copy's folder path still leads to the held folder; the error says which changed.
Status way_unchanged(const HeldCopy& held);

// The kept file of a group as re-hashed for it, checked again before each change to one of its copies.
struct KeptFile {
  fs::path path;
  platform::DirHandle dir;    // its folder, held from the re-hash until its group is done
  platform::FileState stamp;  // its state as hashed, brought forward past each link the run itself added
  // Once it no longer matched: why every later copy of its group is refused.
  std::optional<std::string> changed;
};
// Nothing while the kept file is still the file `stamp` holds, in that state. Otherwise why its copies are
// refused ("kept file {} was replaced by another entry ...", "kept file {}: content changed since the
// scan; ..."), which is also kept in `changed`.
std::optional<std::string> kept_moved_on(KeptFile& kept);
// After the run added or removed a link of the kept file (its change time moves with that): the state
// brought forward while the file still holds what was hashed, else false with `changed` set.
bool kept_after_own_change(KeptFile& kept);

// A batch ends after this many copies or once this many bytes were re-hashed, so no copy waits long between
// its re-hash and its change.
inline constexpr size_t kBatchCopies = 256;
inline constexpr uint64_t kBatchBytes = uint64_t{64} << 20;

// The outcome of one copy of a batch; `moved_to` is where a quarantined copy now lies.
struct BatchItem {
  ExtraCopyOutcome outcome;
  fs::path moved_to;
  // A relink that stands on record while a name of the run beside the copy may still hold a file: the
  // record keeps those names for a later run to settle.
  bool names_stand = false;
  // The copy's name was found empty just after the link took it: it is looked at again once the batch's
  // other copies are done, before the copy's outcome is handed on.
  bool look_again = false;
};

// One extra copy handed to a batch, with what its group gives it.
struct CopyJob {
  fs::path copy;
  fs::path keep;             // the group's kept file
  Digest hash{};             // the group's digest
  KeptFile* kept = nullptr;  // the kept file as re-hashed for the group, when it was
  fs::path folder;           // the quarantine folder (quarantine only)
  // The copy's outcome when it was decided before the batch (its group refused whole): it is reported in
  // its turn and nothing is done to it.
  std::optional<std::string> decided;
  // The quarantine folder is one of the program's own (not beside the user's files): the parts of it that
  // are made are private to the user.
  bool private_folder = false;
};

// Quarantines the leading copies of `jobs`, one batch at most, each into its folder: one item per copy
// taken, in order, each also handed to `on_item` as soon as it is final. `stop` is asked before each copy;
// the batch ends there when it says so. A copy that is its group's kept file under another path is refused
// untouched. After each move, what landed must be the copy and the group's kept file (where given) must
// still be as it was hashed; otherwise the copy goes back to its name (never replacing anything there) and
// its record is cancelled.
std::vector<BatchItem> quarantine_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                        const std::function<bool()>& stop,
                                        const std::function<void(const BatchItem&)>& on_item = {});

// Replaces the leading copies of `jobs`, one batch at most, by hard links to their kept files: each link is
// made under a name of this run beside the copy and swapped with the copy in one step. Where a volume has
// no such swap, the checked copy is moved aside to a name of the run and the link then takes the copy's
// name, each by a move that fails where the name is taken: a file another program saves at the copy's
// name meanwhile keeps it, and the copy goes back or stays under the run's name, refused, its relink
// cancelled. The copy's own file goes only once the kept file, which its name now leads to, is seen still
// as it was hashed; otherwise the names are put back. Where a job's `kept` is given, only that very file
// is linked to, and a copy that is that file under another path is refused untouched.
std::vector<BatchItem> relink_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                    const std::function<bool()>& stop,
                                    const std::function<void(const BatchItem&)>& on_item = {});

// What became of the names that one relink record of a run left beside its copy.
struct RunNamesSettled {
  enum class Kind : uint8_t {
    Unknown,    // nothing could be told for sure: the record stands and nothing was touched
    NotLinked,  // the copy's name holds the copy: the relink never happened (its record is to be cancelled)
    PutBack,    // the copy's name stood empty: the copy went back to it (the relink is to be cancelled)
    Linked,     // the copy's name holds the kept file: the relink stands, and the run's names are gone
    Taken,      // another file holds the copy's name now; the copy stays under the run's name
    NamesGone,  // another file holds the copy's name, and no file of the run's is left beside it
    // The copy's folder is on another volume than the one the record names (another disk mounted at the
    // same path), and no name there shows it to be the same folder mounted again: none of the record's names
    // can be there, and nothing was touched. The record stands.
    OtherVolume,
    // The folder at the copy's folder's path is not the one the run used (another folder moved or mounted
    // there on the same volume, or one holding hard links of its files), or nothing in it shows that it is:
    // nothing was touched. The record stands.
    OtherFolder,
    // Nothing is at the copy's folder's path (or no folder): the folder was moved away or deleted. The
    // record stands until it is back.
    FolderGone,
    // The copy's name stands empty and none of the run's names holds the copy (moved, renamed or deleted
    // by hand since, or the folder restored from a backup with new files): nothing of it was moved; the
    // run's link of the kept file went as anywhere.
    CopyElsewhere,
  };
  Kind kind = Kind::Unknown;
  // OtherFolder: the folder is told apart by its identity on record, not only by its names.
  bool other_folder_on_record = false;
  fs::path copy_left_at;  // PutBack: where the copy came from; Linked: the copy's own file removed (if
                          // any); Taken: where the copy stays; Unknown with `error`: where the copy stays
  // Unknown: the system's error where names of the record may stand and could not be settled: the copy's
  // own file at `copy_left_at` could not be given back its empty name, or (`copy_left_at` empty) the copy's
  // folder could not be read. Empty where nothing of the record could stand.
  std::string error;
  // The run's link, still another name of the kept file, that stays: the file's only name now, or one that
  // could not be removed (`link_error` says why). The record stands while it does.
  fs::path link_left_at;
  std::string link_error;
  // Each file that stood under one of the names as that name was being removed, moved off it to a name of
  // this run (`to`) and then not given its name (`from`) back (`error` says why). The record stands.
  struct MovedOff {
    fs::path from, to;
    std::string error;
    // The file has `from` again (by a new link, on a volume without a rename that refuses a taken name),
    // and `to` could not be removed; `error` says why.
    bool named_back = false;
  };
  std::vector<MovedOff> moved_off;
  // A name of the run that still holds the copy and could not be removed (`copy_name_error` says why): a
  // second name of the copy while the copy has its own name again (NotLinked, PutBack), or the copy's own
  // file while the copy's name leads to the kept file's equal bytes (Linked). The record stands.
  fs::path copy_name_left_at;
  std::string copy_name_error;
  // Each name of the record that went from the file it was checked to hold (not a name the copy was put
  // back from), for the count of what the run cleared.
  std::vector<fs::path> removed;
  // The run's names (its link and its aside) that stand in the folder once the look is done, whatever they
  // hold, each with what stood under it then (a link not followed), seen through the folder that was looked
  // at; none where that folder was not the run's one. Where any stands, what stood under the copy's name at
  // that look too.
  struct NameNow {
    fs::path path;
    platform::FileStat state;
  };
  std::vector<NameNow> names_now;
  std::optional<platform::FileStat> copy_name_now;
};
// Settles the names of the run that `record` (a relink with names of its run) left beside its copy, acting
// only on what the record names with the identity it records: the run's link of the kept file goes while
// it is still another name of that file (its device and inode, with a second name left); the copy's own
// file goes back to the copy's name where that stands empty (never replacing anything), or goes once the
// name holds the kept file with the copy's equal bytes; anything else stays. A name goes by a move to a
// name of this run first: a file that took it at that moment, or one written to since the last look, is
// seen there and given its name back. That name is on record in `journal`, the settling run's own, before
// the move (a relink record of this process naming it as its link, where a name of the kept file moves, or
// as its aside, where the copy's file does), and the record is taken back once the name is gone again: a
// settling stopped in between leaves the next run a record to settle it by, as any stopped run does. A
// record is settled only in the folder the run used: the folder at the path is that folder where it is on
// the volume the record names, told by an id of the volume's own (not by its device number alone), and
// has the folder's recorded identity; anywhere else (another volume id now, a volume told by its device
// number, a record without the folder's identity) only where a name the record gives holds a file the
// record names, as recorded, on the folder's device, and the folder has the inode on record, where one is.
// There the devices of its files are taken to be the folder's device now (a disk plugged in again may have
// another one).
RunNamesSettled settle_run_names(const UndoRecord::Relink& record, const UndoJournal& journal);

// Moves the entry `name` of `dir` to `to`, a name of this run, failing with EEXIST where `to` is taken. On a
// volume without a rename that refuses a taken name, an ordinary rename is used once `to` was seen free:
// names of that form with this process's id are made by this process alone, so nothing else can be there.
platform::SysStatus move_to_run_name(const platform::DirHandle& dir, const fs::path& name,
                                     const fs::path& to);

// Gives the file under the run's name `from` the name `to`, failing with EEXIST where `to` is taken: a
// rename that refuses a taken name or, on a volume without one, a new link at `to` (a link never replaces)
// and then the removal of the run's name once it is seen still to be `file`. Where that removal fails,
// `from_stays` (when given) receives its error: the file then has both names.
platform::SysStatus give_name(const platform::DirHandle& dir, const fs::path& from, const fs::path& to,
                              const platform::FileState& file,
                              std::optional<platform::SysError>* from_stays = nullptr);

// `why` without a closing "; nothing was changed", for a refusal that comes after a change taken back.
std::string without_nothing_changed(std::string why);

// The refusal of a copy that is the kept file under another path.
std::string kept_elsewhere_text(const fs::path& keep);

// The name of a relink's temporary link beside a copy named `name`: "{name}.{pid}-{n}.tarvo-tmp", n new
// for every call, the name shortened at a character boundary so the whole stays within one file name
// (255 bytes on Linux, 255 UTF-16 units on Windows).
fs::path relink_temp_name(const std::string& name);
// The process id in a name of that form, with the copy's name it was made from in `base`; nothing for any
// other name.
std::optional<uint32_t> relink_temp_pid(std::string_view name, std::string& base);
// The names a leftover sweep removed: how many, and the first of them.
struct SweptLinks {
  size_t count = 0;
  fs::path first;
};
// Removes from the folder held by `dir` (`folder` is its path) the links that relinks of runs now gone left
// behind: entries of exactly the form above whose process is no longer running, each another name of the
// regular file that "{name}" beside it still is. An entry whose file name is in `spared` stays wherever it
// lies: a run passes every name it acts on or records, so no name its journal holds is taken from under
// it. Anything else stays too.
SweptLinks remove_stale_relink_links(const platform::DirHandle& dir, const fs::path& folder,
                                     const std::set<fs::path>& spared);

}  // namespace tarvo::reclaim_detail
