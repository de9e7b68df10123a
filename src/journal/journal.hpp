// The undo journal: a JSON-lines file created before a run's first change, to which one record is appended
// and flushed just before each change, so a person can put things back even after a crash. Journals are only
// ever created and appended to; nothing here reads, rewrites, truncates or deletes one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/base.hpp"

namespace tarvo::platform {
class DirHandle;
}

namespace tarvo {

// The journal file of one run. `folder` holds the folder the journal was created in, opened and checked
// then: every record goes there, even when the folder's path is later made to lead somewhere else.
struct UndoJournal {
  fs::path path;
  std::shared_ptr<const platform::DirHandle> folder;
};

// One change. Every field is written as a JSON string; `hash` is 16 or 64 lower-case hex digits depending on
// the writer.
struct UndoRecord {
  // The extra copy at `path` was replaced by a hard link to the kept file `target`.
  struct Relink {
    fs::path path;
    fs::path target;
    std::string hash;
  };
  // The extra copy that was at `from` now lies at `to` inside a quarantine folder.
  struct Quarantine {
    fs::path from;
    fs::path to;
    std::string hash;
  };
  // A new file was written at `path`.
  struct Write {
    fs::path path;
    std::string hash;
  };

  // The change recorded just before (`of` "quarantine" or "relink", with its `from`/`path` as `path` and its
  // `to`/`target` as `to`) did not happen after all: the move or link failed once its record was written.
  // Whoever puts things back skips the cancelled record.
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

// The records of one journal line, exact paths restored from their "_bytes" keys. Fails on a line that is
// not a record.
Result<UndoRecord> parse_undo_record(std::string_view line);
// The records of a journal that still stand, in file order: each cancel record takes away the latest earlier
// record it names, and is itself left out. A line that is not a record (a writer cut off by a crash) is
// skipped, and "line {n} is not a record ({why})" is added to `damaged` when given; every other record
// still counts. Fails only when the file cannot be read.
Result<std::vector<UndoRecord>> read_undo_journal(const fs::path& journal,
                                                  std::vector<std::string>* damaged = nullptr);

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

// Appends the record as one line and flushes it to the device, creating the file again if it was deleted.
// The line goes into the journal's held folder and starts on a fresh line; an append that fails leaves
// nothing of itself behind. Fails when the file cannot be opened, written or flushed.
Status append_undo_record(const UndoJournal& journal, const UndoRecord& record);
// The same for several records with one write and one flush: either all of them are recorded or none.
Status append_undo_records(const UndoJournal& journal, std::span<const UndoRecord> records);

}  // namespace tarvo
