// The unfinished unions of merges that were stopped while they wrote (a kill, a crash, the session's end):
// each one's name and file are on record before it is written, and a later run removes it by that record
// alone.

#include <map>

#include "merge/merge.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

bool merge_part_name(const fs::path& path) {
  const std::string name = path_text(path.filename());
  return name.size() > kMergePartEnd.size() && name.ends_with(kMergePartEnd);
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The latest standing record of each unfinished union that names the file its merge made.
std::map<fs::path, UndoRecord::Write> recorded_parts(const std::vector<UndoRecord>& standing) {
  std::map<fs::path, UndoRecord::Write> parts;
  for (const UndoRecord& record : standing) {
    const auto* w = std::get_if<UndoRecord::Write>(&record.change);
    if (w && w->hash == kTemporaryHash && w->pid != 0 && w->file && merge_part_name(w->path))
      parts.insert_or_assign(w->path, *w);
  }
  return parts;
}

// How one recorded unfinished union fared.
enum class PartFate : uint8_t { Stays, Waits, Removed };

PartFate clear_part(const UndoRecord::Write& record) {
  auto dir = platform::open_dir_below(folder_of(record.path), {});
  if (!dir) return PartFate::Stays;
  const fs::path leaf = record.path.filename();
  auto st = platform::stat_at(*dir, leaf);
  // Its content and times changed as it was written; which file it is did not. Any other file that has the
  // name now is not the merge's.
  if (!st || st->kind != platform::FileKind::Regular || st->device != record.file->device ||
      st->inode != record.file->inode || platform::process_running(record.pid))
    return PartFate::Stays;
  if (!platform::temp_left_behind(record.pid, *st, kStoppedTempQuiet)) return PartFate::Waits;
  // A second name (a merge stopped between its link and the removal of the temporary name) holds the
  // finished union: that file is not the merge's alone any more.
  if (st->links != 1 || !platform::owned_by_user_at(*dir, leaf)) return PartFate::Stays;
  return platform::remove_at(*dir, leaf) ? PartFate::Removed : PartFate::Stays;
}

}  // namespace

StoppedMergeParts clear_stopped_merge_parts(const UndoJournal& journal) {
  StoppedMergeParts out;
  const std::string needle =
      std::string(kMergePartEnd) + "\",\"hash\":\"" + std::string(kTemporaryHash) + "\"";
  auto each = [&](const fs::path& path, const std::string& text,
                  const std::shared_ptr<const platform::DirHandle>& folder, const platform::FileId& file) {
    std::vector<std::string> damaged;
    const std::vector<UndoRecord> standing = standing_undo_records(text, &damaged);
    // Only a journal that is plainly ours is written to, and only the very file read, while it still has no
    // other name; any other still says what our merges made.
    auto close_record = [&](const fs::path& part) {
      if (!damaged.empty()) return;
      const auto line = undo_record_json(UndoRecord{UndoRecord::Cancel{"write", part, {}}});
      if (line) (void)platform::append_lines_to_at(*folder, path.filename(), *line + "\n", true, file);
    };
    for (const auto& [part, record] : recorded_parts(standing)) {
      switch (clear_part(record)) {
        case PartFate::Removed:
          out.removed.push_back(part);
          close_record(part);
          break;
        case PartFate::Waits:
          out.waiting.push_back(part);
          break;
        case PartFate::Stays:
          break;
      }
    }
  };
  // A merge records its first unfinished file before anything else: a journal that does not start so is no
  // merge's.
  for_each_own_journal(folder_of(journal.path), needle, each, nullptr, NeedleIn::FirstLine);
  if (!out.removed.empty())
    out.notes.push_back(
        "removed " + std::to_string(out.removed.size()) +
        " unfinished union file(s) (*.tarvo-part) that an interrupted merge had left, each named "
        "in that merge's undo journal; the first was " +
        path_text(out.removed.front()));
  if (!out.waiting.empty())
    out.notes.push_back(
        "left " + std::to_string(out.waiting.size()) +
        " unfinished union file(s) (*.tarvo-part) of an interrupted merge where they are, each "
        "named in that merge's undo journal: something wrote them less than a day ago, so that "
        "merge may still be running; a later merge or removal removes them once a day has "
        "passed; the first is " +
        path_text(out.waiting.front()));
  return out;
}

}  // namespace tarvo
