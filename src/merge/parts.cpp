// The unfinished unions of merges that were stopped while they wrote (a kill, a crash, the session's end):
// each one's name is on record before it is made, and its file once made, and a later run removes it by that
// record alone, or says why it stays.

#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <set>

#include "merge/merge.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

bool merge_part_name(const fs::path& path) {
  const std::string name = path_text(path.filename());
  return name.size() > kMergePartEnd.size() && name.ends_with(kMergePartEnd);
}

// The same, whatever the letter case of its end: a name another file system may fold to ours.
bool merge_part_name_folded(const fs::path& path) {
  const std::string name = to_lower_ascii(path_text(path.filename()));
  return name.size() > kMergePartEnd.size() && name.ends_with(kMergePartEnd);
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// What a merge's journal starts with: the record of its first unfinished file's name.
std::string part_needle() {
  return std::string(kMergePartEnd) + "\",\"hash\":\"" + std::string(kTemporaryHash) + "\"";
}

// The latest standing record of each unfinished union a merge named, with or without the file it made (a
// merge stopped between making the file and recording it leaves only its name on record).
std::map<fs::path, UndoRecord::Write> recorded_parts(const std::vector<UndoRecord>& standing) {
  std::map<fs::path, UndoRecord::Write> parts;
  for (const UndoRecord& record : standing) {
    const auto* w = std::get_if<UndoRecord::Write>(&record.change);
    if (w && w->hash == kTemporaryHash && w->pid != 0 && merge_part_name(w->path))
      parts.insert_or_assign(w->path, *w);
  }
  return parts;
}

// Whether `part` is a name the merge of `output` gave its unfinished union: "{output}.tarvo-part" or
// "{output}.{n}.tarvo-part", beside it.
bool part_name_of(const fs::path& part, const fs::path& output) {
  if (part.parent_path().lexically_normal() != output.parent_path().lexically_normal()) return false;
  const std::string p = native_utf8(part.filename());
  const std::string o = native_utf8(output.filename());
  if (o.empty() || !p.starts_with(o) || !p.ends_with(kMergePartEnd) ||
      p.size() < o.size() + kMergePartEnd.size())
    return false;
  const std::string_view middle =
      std::string_view(p).substr(o.size(), p.size() - o.size() - kMergePartEnd.size());
  if (middle.empty()) return true;
  if (!middle.starts_with('.')) return false;
  const auto n = plain_decimal(middle.substr(1), 1000);
  return n && *n >= 2;
}

// Whether the file `st` under the unfinished name `part` is the union its merge placed: a standing record
// of that merge's union names the union's name, and that name leads to this very file. A merge placed by a
// link where no rename refuses a taken name, and stopped before it removed the unfinished name, leaves it so.
bool second_name_of_union(const platform::DirHandle& dir, const fs::path& part, const platform::FileStat& st,
                          const std::vector<UndoRecord>& standing) {
  for (const UndoRecord& record : standing) {
    const auto* w = std::get_if<UndoRecord::Write>(&record.change);
    if (!w || w->hash == kTemporaryHash || w->hash == kReservedHash || w->hash == kReleasedHash ||
        !part_name_of(part, w->path))
      continue;
    auto there = platform::stat_at(dir, w->path.filename());
    if (there && there->kind == platform::FileKind::Regular && there->same_file(st)) return true;
  }
  return false;
}

// How one recorded unfinished union fared.
struct PartLook {
  enum class Fate : uint8_t { Stays, Waits, Removed, UnionNameRemoved, Left };
  Fate fate = Fate::Stays;
  std::string line;  // for `Left`: the line that names it, why it stays and the fix
};

PartLook look_at_part(const UndoRecord::Write& record, const std::vector<UndoRecord>& standing,
                      std::string_view journal_name) {
  using Fate = PartLook::Fate;
  // A merge still going places or removes its unfinished file itself.
  if (stopped_run_may_be_going(record.pid, journal_name)) return {};
  const std::string shown = path_text(record.path);
  const std::string folder = path_text(folder_of(record.path));
  auto left = [&](const std::string& why, const std::string& fix) {
    return PartLook{Fate::Left, shown +
                                    ": an interrupted merge left this unfinished union file, named in its "
                                    "undo journal; it stays, as " +
                                    why + ". Fix: " + fix};
  };
  auto dir = platform::open_dir_below(folder_of(record.path), {});
  if (!dir && dir.error().code == ENOENT) return {};
  if (!dir)
    return left("its folder could not be read (" + errno_text(dir.error().code) + ")",
                "make " + folder + " readable for this user, then run a merge or removal again");
  const fs::path leaf = record.path.filename();
  auto st = platform::stat_at(*dir, leaf);
  if (!st && st.error().code == ENOENT) return {};
  if (!st)
    return left("it could not be looked at (" + errno_text(st.error().code) + ")",
                "make " + folder + " readable for this user, then run a merge or removal again");
  // Its content and times changed as it was written; which file it is did not. Any other file that has the
  // name now is not the merge's.
  if (st->kind != platform::FileKind::Regular ||
      (record.file && (st->device != record.file->device || st->inode != record.file->inode)))
    return {};
  // The finished union under its own name and this one: the union keeps its name, this one goes.
  const bool union_name = st->links > 1 && second_name_of_union(*dir, record.path, *st, standing);
  if (!union_name && st->links != 1)
    return left("it has another name now as well",
                "delete " + shown + " yourself once you no longer need it (the file keeps its other name)");
  // A merge stopped before it recorded which file it made wrote nothing to it yet: only an empty file can be
  // the one it made.
  if (!union_name && !record.file && st->size != 0)
    return PartLook{Fate::Left, shown +
                                    ": an interrupted merge named this unfinished union file in its undo "
                                    "journal but did not record which file it made, and the file there is "
                                    "not empty, so it may be a file of yours; it stays. Fix: delete " +
                                    shown + " yourself if it is not yours"};
  if (!platform::owned_by_user_at(*dir, leaf))
    return left("it belongs to another user", "have that user delete it");
  if (!union_name && !record.file) {
    // Nor is a file that held the name before the merge put it on record (a merge stopped, or unable to
    // write, just as it took the name back on finding it taken): only one stamped made after that moment can
    // be the merge's. This is the last look before the removal, and the file it reads is the one checked.
    auto unproven = [&](const std::string& why, const std::string& fix) {
      return PartLook{Fate::Left,
                      shown +
                          ": an interrupted merge named this unfinished union file in its undo "
                          "journal but did not record which file it made, and " +
                          why + ", so the empty file there may be a file of yours; it stays. Fix: " + fix};
    };
    const std::string yours = "delete " + shown + " yourself if it is not yours";
    if (!record.named) return unproven("its record does not say when it named the file", yours);
    auto made = platform::made_stat_at(*dir, leaf);
    if (!made && made.error().code == ENOENT) return {};
    if (!made)
      return unproven(
          "when the file there was made could not be read (" + errno_text(made.error().code) + ")",
          "make " + folder + " readable for this user and run a merge or removal again, or " + yours);
    const platform::FileStat& now = made->stat;
    if (now.kind != platform::FileKind::Regular || !now.same_file(*st) || now.size != 0 || now.links != 1)
      return {};
    if (!made->made) return unproven("the file system there does not say when a file was made", yours);
    const platform::SystemTime named =
        platform::SystemTime{} +
        std::chrono::duration_cast<platform::SystemTime::duration>(
            std::chrono::seconds(record.named->sec) + std::chrono::nanoseconds(record.named->nsec));
    if (*made->made <= named) return {};
    st = now;
  }
  // A merge in another PID namespace looks gone from here while it still writes: only a file nothing has
  // written for a day is taken for a stopped one's.
  if (!platform::unwritten_for(*st, kStoppedTempQuiet)) return {Fate::Waits};
  if (auto removed = platform::remove_at(*dir, leaf); !removed) {
    // Another clean-up (a second window) took it first: nothing of it stays to be said.
    if (removed.error().code == ENOENT) return {};
    return left("it could not be removed (" + errno_text(removed.error().code) + ")",
                "make " + folder + " writable for this user and run a merge or removal again, or delete " +
                    shown + " yourself");
  }
  return {union_name ? Fate::UnionNameRemoved : Fate::Removed};
}

}  // namespace

StoppedMergeParts clear_stopped_merge_parts(const UndoJournal& journal) {
  StoppedMergeParts out;
  // A part several journals name (a journal copied beside itself) is said once, by the first look that
  // could tell.
  std::set<fs::path> told;
  std::vector<std::string> left;
  auto each = [&](const fs::path& path, const std::string& text,
                  const std::shared_ptr<const platform::DirHandle>& folder, const platform::FileId& file) {
    const std::vector<UndoRecord> standing = standing_undo_records(text);
    // Only a journal that is plainly ours is written to, and only the very file read, while it still has no
    // other name; any other still says what our merges made.
    const bool as_written = journal_text_as_written(text);
    auto close_record = [&](const fs::path& part) {
      if (!as_written) return;
      const auto line = undo_record_json(UndoRecord{UndoRecord::Cancel{"write", part, {}}});
      if (line) (void)platform::append_lines_to_at(*folder, path.filename(), *line + "\n", true, file);
    };
    const std::string journal_name = path_text(path.filename());
    for (const auto& [part, record] : recorded_parts(standing)) {
      const fs::path key = part.lexically_normal();
      if (told.contains(key)) continue;
      PartLook look = look_at_part(record, standing, journal_name);
      using Fate = PartLook::Fate;
      if (look.fate != Fate::Stays) told.insert(key);
      switch (look.fate) {
        case Fate::Removed:
          out.removed.push_back(part);
          close_record(part);
          break;
        case Fate::UnionNameRemoved:
          out.union_names.push_back(part);
          close_record(part);
          break;
        case Fate::Waits:
          out.waiting.push_back(part);
          break;
        case Fate::Left:
          left.push_back(std::move(look.line));
          break;
        case Fate::Stays:
          break;
      }
    }
  };
  // A merge records its first unfinished file before anything else: a journal that does not start so is no
  // merge's.
  for_each_own_journal(folder_of(journal.path), part_needle(), each, nullptr, NeedleIn::FirstLine);
  if (!out.removed.empty())
    out.notes.push_back(
        "removed " + std::to_string(out.removed.size()) +
        " unfinished union file(s) (*.tarvo-part) that an interrupted merge had left, each named "
        "in that merge's undo journal; the first was " +
        path_text(out.removed.front()));
  if (!out.union_names.empty())
    out.notes.push_back("removed " + std::to_string(out.union_names.size()) +
                        " second name(s) (*.tarvo-part) of union files that an interrupted merge had already "
                        "placed under their own names, each named in that merge's undo journal (each union "
                        "keeps its own name); the first was " +
                        path_text(out.union_names.front()));
  if (!out.waiting.empty())
    out.notes.push_back(
        "left " + std::to_string(out.waiting.size()) +
        " unfinished union file(s) (*.tarvo-part) of an interrupted merge where they are, each "
        "named in that merge's undo journal: something wrote them less than a day ago, so that "
        "merge may still be running; a later merge or removal removes them once a day has "
        "passed; the first is " +
        path_text(out.waiting.front()));
  out.notes.insert(out.notes.end(), std::make_move_iterator(left.begin()),
                   std::make_move_iterator(left.end()));
  return out;
}

std::optional<fs::path> merge_part_on_record(const fs::path& path, const UndoJournal& journal) {
  // The file may be reached by a name other than the one on record: a second name, its folder's name in
  // other letter case, a linked folder. Only a name of the part form or a file with more than one name can
  // be one; any such file is told by which file it is.
  const auto input = platform::stat_path(path, false);
  const bool by_file = input && input->kind == platform::FileKind::Regular;
  if (!merge_part_name_folded(path) && !(by_file && input->links > 1)) return std::nullopt;
  const fs::path wanted = path.lexically_normal();
  std::optional<fs::path> named;
  auto each = [&](const fs::path& journal_path, const std::string& text,
                  const std::shared_ptr<const platform::DirHandle>&, const platform::FileId&) {
    if (named) return;
    const std::vector<UndoRecord> standing = standing_undo_records(text);
    for (const auto& [part, record] : recorded_parts(standing)) {
      // A file that took the recorded name since is not the merge's.
      auto is_recorded = [&](const platform::FileStat& st) {
        return !record.file || (st.device == record.file->device && st.inode == record.file->inode);
      };
      bool is_part = false;
      if (part.lexically_normal() == wanted) {
        is_part = !input || is_recorded(*input);
      } else if (by_file) {
        auto dir = platform::open_dir_below(folder_of(part), {});
        auto there = dir ? platform::stat_at(*dir, part.filename())
                         : platform::SysResult<platform::FileStat>(std::unexpected(dir.error()));
        // The union its merge placed is a finished file under its own name, though its unfinished name
        // still leads to it.
        is_part = there && there->kind == platform::FileKind::Regular && there->same_file(*input) &&
                  is_recorded(*there) &&
                  !(there->links > 1 && second_name_of_union(*dir, part, *there, standing));
      }
      if (!is_part) continue;
      named = journal_path;
      return;
    }
  };
  for_each_own_journal(folder_of(journal.path), part_needle(), each, nullptr, NeedleIn::FirstLine);
  return named;
}

}  // namespace tarvo
