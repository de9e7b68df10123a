// What killed copies leave in the folders a copy writes to, and what the program's own undo journals say
// about it. A file is removed only where such a journal shows that a copy made that very file; a file that
// merely has the name form of a copy's own files stays, whoever made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "journal/journal.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// The temporary files that copies recorded making, as the undo journals in the record folders of `roots`
// name them: the process and the identity each file had just after it was made. Only files directly in one
// of `folders` are kept, and the journals are read once, when the first file is asked about.
class RecordedTemps {
 public:
  RecordedTemps(std::vector<fs::path> roots, const std::vector<fs::path>& folders);
  // The identity a copy of process `pid` recorded for the file it made at `path`; nothing when no journal
  // records one (a record of the name alone, written before the file was made, is not enough).
  std::optional<UndoRecord::MadeFile> made(const fs::path& path, uint32_t pid);
  // "skipped a line of the undo journal {}: {}" for each line of the journals read that is not a record.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  void load();
  std::vector<fs::path> roots_;
  std::set<fs::path> folders_;
  bool loaded_ = false;
  std::map<fs::path, std::pair<uint32_t, UndoRecord::MadeFile>> made_;
  std::vector<std::string> notes_;
};

// The final names in `roots` that a stopped copy reserved with an empty file without recording which file
// that is (it stopped between making the file and recording it), as the standing records of the undo
// journals of this user's in the roots' record folders name them, each of a process that is gone: their
// full paths, lexically normal. Such a record never lets anything be removed; it only says what an empty
// file at the name may be.
std::set<fs::path> unidentified_reservations(const std::vector<fs::path>& roots);

// What sweeping the folders of a run did.
struct TempSweep {
  std::vector<fs::path> removed;  // temporary files of killed copies, removed
  // files of the temporary name form that looked left behind (their process gone, unwritten for the quiet
  // time) but that no record shows a copy made, or that have another name or owner since: left as they are,
  // since they may be the user's
  std::vector<fs::path> kept;
};

// Removes from the folder held by `dir` (`folder` is its path) each file a killed copy left there: a regular
// file whose name has the copy's temporary form, whose process is gone and which nothing wrote for
// `kStoppedTempQuiet`, that `records` show that process made (same identity), and that still has one name and
// is this user's. Each is looked at again through the held folder, and only the very file listed goes.
// Every other file that looked left behind (unrecorded, or with another name or owner) is added to `kept`.
void sweep_copy_temps(const platform::DirHandle& dir, const fs::path& folder, RecordedTemps& records,
                      TempSweep& out);

}  // namespace tarvo
