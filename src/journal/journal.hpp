// The undo journal: a JSON-lines file created before a run's first change, to which one record is appended
// and flushed just before each change, so a person can put things back even after a crash. Journals are only
// ever created and appended to; nothing here reads, rewrites, truncates or deletes one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/base.hpp"

namespace tarvo {

// The journal file of one run.
struct UndoJournal {
  fs::path path;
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

  std::variant<Relink, Quarantine, Write> change;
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

// The one-line compact JSON form of a record, without the line feed. Fails with "path contains invalid UTF-8
// characters" when a path is not valid UTF-8.
Result<std::string> undo_record_json(const UndoRecord& record);

// Creates the journal of a removal or merge run in the first of the two folders that works. Fails with
// "could not create an undo journal in {} ({}) or {} ({}). ..." naming both folders and both errors.
Result<UndoJournal> open_undo_journal();
Result<UndoJournal> open_undo_journal(const UndoJournalFolders& folders);

// Creates `folder` (with missing parents) and a new empty "undo-{secs}.jsonl" (then "undo-{secs}-{n}.jsonl",
// n = 2..1000) in it, never replacing a file; the seconds come from the platform clock. Fails when the folder
// or file cannot be created, or when all 1000 names are taken.
Result<UndoJournal> create_undo_journal_file(const fs::path& folder);

// Appends the record as one line and flushes it to the device, creating the file again if it was deleted.
// Fails on a path that is not valid UTF-8 (nothing is written) or when the file cannot be opened or written.
Status append_undo_record(const UndoJournal& journal, const UndoRecord& record);

}  // namespace tarvo
