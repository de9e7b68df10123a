// Leftovers of killed copies: the empty files that reserved a final name and the temporary files, each
// removed only where an undo journal of this user's shows that a copy made that very file.

#include "custody/leftovers.hpp"

#include <algorithm>
#include <cerrno>

#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

std::string marker_needle(std::string_view marker) {
  return "\"hash\":\"" + std::string(marker) + "\"";
}

std::string damaged_note(const fs::path& journal, const std::string& why) {
  return "skipped a line of the undo journal " + path_text(journal) + ": " + why;
}

// The latest reservation of each name that no later write record of a journal took or released.
std::vector<UndoRecord::Write> standing_reservations(const std::vector<UndoRecord>& standing) {
  std::vector<UndoRecord::Write> reserved;
  for (const UndoRecord& record : standing) {
    const auto* w = std::get_if<UndoRecord::Write>(&record.change);
    if (!w) continue;
    std::erase_if(reserved, [&](const UndoRecord::Write& r) { return r.path == w->path; });
    if (w->hash == kReservedHash) reserved.push_back(*w);
  }
  return reserved;
}

}  // namespace

ReservationRelease release_abandoned_reservations(const fs::path& root) {
  ReservationRelease out;
  auto not_own = [&](const fs::path& journal) {
    out.notes.push_back("did not read " + path_text(journal) +
                        ": it is not an undo journal of this user's (a link, a file with other names, or "
                        "another user's file), so no reservation it names was released");
  };
  auto each = [&](const fs::path& journal, const std::string& text,
                  const std::shared_ptr<const platform::DirHandle>& folder, const platform::FileId&) {
    std::vector<std::string> damaged;
    const std::vector<UndoRecord> standing = standing_undo_records(text, &damaged);
    for (const std::string& d : damaged) out.notes.push_back(damaged_note(journal, d));
    const std::vector<UndoRecord::Write> reserved = standing_reservations(standing);
    const UndoJournal appendable{journal, folder};
    for (const UndoRecord::Write& w : reserved) {
      // While the process that reserved the name may still use it, the name stays as it is.
      if (w.pid == 0 || platform::process_running(w.pid)) continue;
      const fs::path rel = w.path.lexically_relative(root);
      if (rel.empty() || *rel.begin() == ".." || !rel.has_filename()) continue;
      auto dir = platform::open_dir_below(root, rel.parent_path());
      if (!dir) continue;
      auto st = platform::stat_at(*dir, rel.filename());
      bool settled = !st && st.error().code == ENOENT;
      if (st && !w.file) {
        // The record cannot tell which file it made: an empty file there stays, since it may be the user's,
        // and the record goes on saying what it may be. Anything else at the name tells it is not that file.
        settled = st->kind != platform::FileKind::Regular || st->size != 0;
      } else if (st) {
        const UndoRecord::MadeFile now{st->device, st->inode, st->mtime_sec, st->mtime_nsec};
        const bool that_file = st->kind == platform::FileKind::Regular && now == *w.file;
        if (that_file && st->size == 0 && st->links == 1 &&
            platform::owned_by_user_at(*dir, rel.filename())) {
          if (platform::remove_at(*dir, rel.filename())) {
            out.removed.push_back(w.path);
            settled = true;
          }
        } else if (!that_file || st->size != 0) {
          settled = true;  // another file has the name now: it is not ours to remove, now or later
        }
      }
      if (settled)
        (void)append_undo_record(appendable,
                                 UndoRecord{UndoRecord::Write{w.path, std::string(kReleasedHash)}});
    }
  };
  for_each_own_journal(root / ".tarvo", marker_needle(kReservedHash), each, not_own);
  if (!out.removed.empty())
    out.notes.push_back("removed " + std::to_string(out.removed.size()) +
                        " empty file(s) that an interrupted copy had made to reserve a final name and never "
                        "filled");
  return out;
}

RecordedTemps::RecordedTemps(std::vector<fs::path> roots, const std::vector<fs::path>& folders)
    : roots_(std::move(roots)) {
  for (const fs::path& f : folders) folders_.insert(f.lexically_normal());
}

void RecordedTemps::load() {
  loaded_ = true;
  std::set<fs::path> read;
  for (const fs::path& root : roots_) {
    if (!read.insert(root.lexically_normal()).second) continue;
    for_each_own_journal(
        root / ".tarvo", marker_needle(kTemporaryHash),
        [&](const fs::path& journal, const std::string& text,
            const std::shared_ptr<const platform::DirHandle>&, const platform::FileId&) {
          std::vector<std::string> damaged;
          for (const UndoRecord& record : standing_undo_records(text, &damaged)) {
            const auto* w = std::get_if<UndoRecord::Write>(&record.change);
            if (!w || w->hash != kTemporaryHash || !w->file) continue;
            const fs::path at = w->path.lexically_normal();
            // What the copy writes: a file of its temporary name form that carries the recording process.
            const std::optional<std::string> name = path_utf8(at.filename());
            if (!name || copy_temp_pid(*name) != w->pid || !folders_.contains(at.parent_path())) continue;
            made_.insert_or_assign(at, std::pair{w->pid, *w->file});
          }
          for (const std::string& d : damaged) notes_.push_back(damaged_note(journal, d));
        },
        nullptr);
  }
}

std::optional<UndoRecord::MadeFile> RecordedTemps::made(const fs::path& path, uint32_t pid) {
  if (!loaded_) load();
  auto it = made_.find(path.lexically_normal());
  if (it == made_.end() || it->second.first != pid) return std::nullopt;
  return it->second.second;
}

void sweep_copy_temps(const platform::DirHandle& dir, const fs::path& folder, RecordedTemps& records,
                      TempSweep& out) {
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  auto held = platform::stat_dir(dir);
  auto listed_dir = platform::stat_path(folder, false);
  // The listing must be of the held folder itself, not of whatever now answers to its path.
  if (!held || !listed_dir || !listed_dir->same_file(*held)) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.stat.kind != platform::FileKind::Regular) continue;
    const std::optional<uint32_t> pid = copy_temp_pid(e.name);
    if (!pid || !platform::temp_left_behind(*pid, e.stat, kStoppedTempQuiet)) continue;
    const fs::path leaf = path_from_utf8(e.name);
    const fs::path at = folder / leaf;
    auto now = platform::stat_at(dir, leaf);
    if (!now || now->kind != platform::FileKind::Regular || !now->same_file(e.stat)) continue;
    if (!platform::temp_left_behind(*pid, *now, kStoppedTempQuiet)) continue;  // written since it was listed
    // The name and the time only say what the file looks like; the journal says whether a copy made it.
    const std::optional<UndoRecord::MadeFile> made = records.made(at, *pid);
    // Its content and time changed as it was written; which file it is did not.
    const bool that_file = made && made->device == now->device && made->inode == now->inode;
    if (!that_file) {
      out.kept.push_back(at);
      continue;
    }
    // The file the copy made, but with another name or owner since (a copy killed between its link and the
    // removal of the temporary name leaves it beside the adopted file): it stays, and is named.
    if (now->links != 1 || !platform::owned_by_user_at(dir, leaf)) {
      out.kept.push_back(at);
      continue;
    }
    if (platform::remove_at(dir, leaf)) out.removed.push_back(at);
  }
}

std::set<fs::path> unidentified_reservations(const std::vector<fs::path>& roots) {
  std::set<fs::path> out, read;
  for (const fs::path& root : roots) {
    if (!read.insert(root.lexically_normal()).second) continue;
    for_each_own_journal(
        root / ".tarvo", marker_needle(kReservedHash),
        [&](const fs::path&, const std::string& text, const std::shared_ptr<const platform::DirHandle>&,
            const platform::FileId&) {
          for (const UndoRecord::Write& w : standing_reservations(standing_undo_records(text)))
            // A live copy may still record the file; a record without a process tells nothing of a stop.
            if (!w.file && w.pid != 0 && !platform::process_running(w.pid))
              out.insert(w.path.lexically_normal());
        },
        nullptr);
  }
  return out;
}

}  // namespace tarvo
