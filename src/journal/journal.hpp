// The undo journal: a JSON-lines file created before a run's first change, to which one record is appended
// and flushed just before each change, so a person can put things back even after a crash (a record that
// only lets a later run clean up after a killed one waits for the next flush). Journals are
// created and appended to, and read back record by record; an append that fails part-way is cut back to the
// length the journal had before it, so a torn line never stays behind. Nothing here rewrites a journal, and
// the only one ever deleted is a run's own that is still the empty file it created.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.hpp"

namespace tarvo::platform {
class DirHandle;
class File;
struct FileId;
}  // namespace tarvo::platform

namespace tarvo {

// Which file a name of a run held when it was recorded: device, inode, size and modification time (a
// rename or a new link moves only the change time, so that is left out).
struct UndoFileMark {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  friend bool operator==(const UndoFileMark&, const UndoFileMark&) = default;
};

// The journal file of one run. `folder` holds the folder the journal was created in, opened and checked
// then: every record goes there, even when the folder's path is later made to lead somewhere else.
struct UndoJournal {
  fs::path path;
  std::shared_ptr<const platform::DirHandle> folder;
  // The file as it was created (empty), when that could be read: a run that recorded nothing removes this
  // very file and no other.
  std::optional<UndoFileMark> made;
};

// One change. Every field is written as a JSON string; `hash` is 16 or 64 lower-case hex digits depending on
// the writer.
struct UndoRecord {
  using FileMark = UndoFileMark;
  // Which folder a name was in: its device and inode ("{device}:{inode}"; on Windows the volume serial number
  // and the folder's file index).
  struct FolderMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FolderMark&, const FolderMark&) = default;
  };
  // The extra copy at `path` was replaced by a hard link to the kept file `target`. A hard-link run also
  // names, before it makes any of them, the names it uses beside the copy: `link`, its new link of the kept
  // file (`kept_file`), and `aside`, where the copy (`copy_file`) waits while its name changes hands where
  // the volume cannot swap two names in one step; both are file names in the copy's folder, written after
  // the record's own keys ("pid", "link", "aside", "kept_file", "copy_file") with the process that made
  // them. A run that dies in between leaves them for the next run to settle by that record alone. `volume`
  // ("volume", after those; absent in records written before it was kept) tells which volume the copy's
  // folder was on (`platform::volume_id`): another volume mounted at that path later holds none of the names.
  // `folder` ("folder", after that; absent in records written before it was kept) is that folder itself, so
  // another folder moved to its path on the same volume is told apart from it.
  struct Relink {
    fs::path path;
    fs::path target;
    std::string hash;
    uint32_t pid = 0;  // 0: no names of the run recorded
    std::string link;
    std::string aside;
    FileMark kept_file;
    FileMark copy_file;
    std::string volume;  // empty: not recorded
    std::optional<FolderMark> folder;
  };
  // The extra copy that was at `from` now lies at `to` inside a quarantine folder.
  struct Quarantine {
    fs::path from;
    fs::path to;
    std::string hash;
  };
  // A file a copy made (the empty file that reserves a final name, or a temporary file), as it was just
  // after it was made.
  struct MadeFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    friend bool operator==(const MadeFile&, const MadeFile&) = default;
  };
  // A moment by the system's own wall clock (never a test's): whole Unix seconds and nanoseconds.
  struct Moment {
    int64_t sec = 0;
    uint32_t nsec = 0;
    friend auto operator<=>(const Moment&, const Moment&) = default;
  };
  // A new file was written at `path`. A reservation (hash "reserved") and a copy's temporary file (hash
  // "temporary") also name the process that made the file and, in the record written once the file exists,
  // that file, so a later run removes only that very file and only once its maker is gone; both are written
  // after the record's own keys ("pid", "file"). A temporary file's records always name the process. A
  // merge's unfinished file is named with `named` ("named", after those), the moment its name was put on
  // record, before the file was made: a file made at that name before that moment is not the merge's.
  struct Write {
    fs::path path;
    std::string hash;
    uint32_t pid = 0;              // 0: not told
    std::optional<MadeFile> file;  // only with a pid
    std::optional<Moment> named;   // only with a pid
  };

  // The change recorded just before (`of` "quarantine" or "relink", with its `from`/`path` as `path` and its
  // `to`/`target` as `to`; or "write", with its `path` and an empty `to`) did not happen after all: the
  // move, link or placement failed once its record was written. Whoever puts things back skips the
  // cancelled record. A cancel of a temporary file's write also says its name is gone again (adopted,
  // removed, or never made): it takes back every record of that temporary file. A cancel `of` "run-names"
  // takes back only the names of the run that its relink records (the relink itself stands): those names
  // are gone again; with an empty `path` and `to` it does so for every relink recorded before it.
  struct Cancel {
    std::string of;
    fs::path path;
    fs::path to;
  };

  std::variant<Relink, Quarantine, Write, Cancel> change;
};

// The two places `open_undo_journal` tries: ".tarvo" in `current` first, then "tarvo" in `base`.
struct UndoJournalFolders {
  fs::path current;  // the process's current folder, "." when it cannot be read
  // LOCALAPPDATA when set (even empty), else XDG_STATE_HOME when set, else the local application-data folder,
  // else (when not even that can be named) the temporary folder
  fs::path base;
};

// The folders of the running process, read from its current folder and environment.
UndoJournalFolders undo_journal_folders();

// The one-line compact JSON form of a record, without the line feed. A path whose name is not valid text
// (bytes that are no UTF-8 on Linux, an unpaired surrogate on Windows) is written as its lossy text and,
// after the record's own keys, under "{key}_bytes" as the lower-case hex of its exact native bytes (UTF-16
// little-endian on Windows), so the exact name is never lost.
Result<std::string> undo_record_json(const UndoRecord& record);

// The markers a write record holds instead of a digest: a final name reserved by an empty file, a
// reservation that no longer stands, and a verified copy's temporary file (named before it is made, then
// named with its identity once made; it is gone again when its file's steps end, unless the run is killed).
inline constexpr std::string_view kReservedHash = "reserved";
inline constexpr std::string_view kReleasedHash = "released";
inline constexpr std::string_view kTemporaryHash = "temporary";
// The `of` of a cancel that says a relink's names of the run are gone again.
inline constexpr std::string_view kRunNamesOf = "run-names";

// The records of one journal line, exact paths restored from their "_bytes" keys. Fails, naming the key, on
// a line that is not a record as our writers write it: a value that is not a string, a key no record of its
// op has, a path holding a NUL, a "_bytes" key without its text, not the exact form of that text or beside a
// text that is exact, a hash that is neither the digest form of its record's kind nor one of the markers
// above, a cancel of a write that names a second path.
Result<UndoRecord> parse_undo_record(std::string_view line);
// The records of a journal that still stand, in file order: each cancel record takes away the latest earlier
// record it names (all of them, for a temporary file's), and is itself left out. A line that is not a record
// (a writer cut off by a crash) is skipped, and "line {n} is not a record ({why})" is added to `damaged` when
// given; every other record still counts. Fails only when the file cannot be read.
Result<std::vector<UndoRecord>> read_undo_journal(const fs::path& journal,
                                                  std::vector<std::string>* damaged = nullptr);
// The same for a journal's text already read.
std::vector<UndoRecord> standing_undo_records(std::string_view text,
                                              std::vector<std::string>* damaged = nullptr);
// Whether a journal's text is as our writers leave it: every line a record, but for one line whose text ends
// inside a record, cut where a writer was killed mid-append: the last line, without its line feed, or one a
// later run's lines follow on a fresh line. Only such a journal is written to by a later run.
bool journal_text_as_written(std::string_view text);

// Creates the journal of a removal or merge run in the first of the two folders that works. Fails with
// "could not create an undo journal in {} ({}) or {} ({}). ..." naming both folders and both errors.
Result<UndoJournal> open_undo_journal();
Result<UndoJournal> open_undo_journal(const UndoJournalFolders& folders);

// Nothing when `folder` is a real folder; an error naming it when it is a link (or a junction) or not a
// folder at all. The program's record folders (".tarvo") are used only when real: a link there would send
// journals and receipts wherever it points.
Status check_real_record_folder(const fs::path& folder);

// Creates `folder` (with missing parents) and a new empty "undo-{secs}.jsonl" (then "undo-{secs}-{n}.jsonl",
// n = 2..1000) in it, never replacing a file; the seconds come from the platform clock. Fails when the folder
// or file cannot be created, when the folder is a link or not a real folder, or when all 1000 names are
// taken.
Result<UndoJournal> create_undo_journal_file(const fs::path& folder);

// How long a recorded temporary file (a verified copy's, a merge's unfinished union) must have gone
// unwritten before it is taken for a stopped run's. A live copy stops writing its temporary while it reads
// it back to verify it, which for a file of several TB on a slow drive takes hours; a day is beyond that,
// and a leftover meanwhile only takes space. The process id a record gives cannot decide alone: a run in
// another PID namespace looks gone from here while it still writes.
inline constexpr std::chrono::seconds kStoppedTempQuiet = std::chrono::hours(24);

// Whether the run that wrote the journal `journal_name` ("undo-{seconds}.jsonl" or
// "undo-{seconds}-{n}.jsonl") may still be going as process `pid` (this process included). A process that
// started after the journal was created is another one that got the id since (a restart, or an id another PID
// namespace handed out); where either time cannot be told, a running process is taken for the run.
bool stopped_run_may_be_going(uint32_t pid, std::string_view journal_name);

// What `for_each_own_journal` hands over: the journal's path, its whole text, its held folder and the file
// that was judged ours and read (a line for it goes to that file alone, `platform::append_lines_to_at`).
using JournalVisit = std::function<void(const fs::path& journal, const std::string& text,
                                        const std::shared_ptr<const platform::DirHandle>& folder,
                                        const platform::FileId& file)>;

// Where `for_each_own_journal` looks for its needle: anywhere in a journal's text, or in its first line only
// (for records that a run of their kind always writes first, so that every other journal costs one short
// read).
enum class NeedleIn : uint8_t { Text, FirstLine };

// Calls `each` with every undo journal in the folder `records` (a real folder, held while it is listed)
// whose text contains `needle` where `where` says, in listing order. Only journals of this user's are read:
// one that is a link, has other names or is another user's file directs nothing, and `not_own` (when given)
// is called with its path instead.
void for_each_own_journal(const fs::path& records, std::string_view needle, const JournalVisit& each,
                          const std::function<void(const fs::path& journal)>& not_own,
                          NeedleIn where = NeedleIn::Text);

// Whether an append waits until its records are on the device. `WithNext` is for records that only let a
// later run clean up after a killed one (a temporary file's): a killed process loses nothing it wrote, the
// next flushed append carries them to the device, and one lost with the power leaves its file in place,
// never removed.
enum class JournalFlush : uint8_t { Now, WithNext };

// Appends the record as one line and flushes it to the device (unless told `WithNext`), creating the file
// again if it was deleted. The line goes into the journal's held folder and starts on a fresh line; an
// append that fails leaves nothing of itself behind. Fails when the file cannot be opened, written or
// flushed.
Status append_undo_record(const UndoJournal& journal, const UndoRecord& record,
                          JournalFlush flush = JournalFlush::Now);
// The same for several records with one write and one flush: either all of them are recorded or none.
Status append_undo_records(const UndoJournal& journal, std::span<const UndoRecord> records,
                           JournalFlush flush = JournalFlush::Now);

// Removes the journal of a run that recorded nothing, as that run ends, so no empty file is left standing
// for a record. Only the file the run created goes: `held` is the run's own open hold on it, and the file
// must still be that file, still empty, and still under its name; anything else is left as it is. True
// when it was removed.
bool remove_empty_undo_journal(const UndoJournal& journal, const platform::File& held);

}  // namespace tarvo
