// The names a hard-link run leaves beside a copy when it ends between two steps (a kill, a crash, the
// session's end): its link of the kept file, and the copy itself under a name of the run while the copy's
// name changes hands. The next removal run settles them from the journals of its journal folder, by the
// records alone: only a name a record gives, holding the file it records, is moved or removed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/held.hpp"

namespace tarvo::reclaim_detail {
namespace {

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool same_file(const platform::FileState& st, const UndoRecord::FileMark& m) {
  return st.kind == platform::FileKind::Regular && st.device == m.device && st.inode == m.inode;
}
bool as_recorded(const platform::FileState& st, const UndoRecord::FileMark& m) {
  return same_file(st, m) && st.size == m.size && st.mtime_sec == m.mtime_sec &&
         st.mtime_nsec == m.mtime_nsec;
}

// The full digest of the file at `name` in `dir`, read through the folder without following a link.
std::optional<Digest> digest_at(const platform::DirHandle& dir, const fs::path& name) {
  auto file = platform::open_read_at(dir, name);
  if (!file) return std::nullopt;
  auto digest = hash_open_file_full(*file);
  if (!digest) return std::nullopt;
  return *digest;
}

// How the removal of one name ended.
struct NameRemoval {
  bool gone = false;      // the name went from the file it was checked to hold
  bool vanished = false;  // nothing stood under the name any more
  // What stood under the name at that moment instead: another file, or the checked one written to since.
  std::optional<platform::FileStat> other;
  std::string error;  // the system's error of a step that failed
  fs::path left_at;   // where the file moved off the name stays, when it could not be given the name back
  bool named_back = false;  // ... or when it has the name again and `left_at` could not be removed
};

// Takes the name `name` of `dir` away from the file under it while `checked` holds for that file. No call
// removes a name only while it leads to a given file, so the name first moves to a new name of this run
// (made from `base`, never replacing one) and what landed there is looked at: the checked file loses that
// name; anything else (a file put under `name` at that very moment, or the file written to since the last
// look) gets `name` back, never replacing a file saved there meanwhile. `record` puts each new name on
// record before the move to it; nothing moves where it fails.
NameRemoval remove_checked_name(const platform::DirHandle& dir, const fs::path& name, const std::string& base,
                                const std::function<bool(const platform::FileStat&)>& checked,
                                const std::function<Status(const fs::path&)>& record) {
  NameRemoval out;
  fs::path off;
  for (int attempt = 1;; ++attempt) {
    off = relink_temp_name(base);
    if (Status recorded = record(off); !recorded) {
      out.error = recorded.error().chain();
      return out;
    }
    auto moved = move_to_run_name(dir, name, off);
    if (moved) break;
    if (moved.error().code == EEXIST && attempt < 100) continue;
    if (moved.error().code == ENOENT)
      out.vanished = true;
    else
      out.error = moved.error().to_error().chain();
    return out;
  }
  auto landed = platform::stat_at(dir, off);
  if (!landed) {
    // Nothing is moved blindly: the name it waits under is said.
    out.error = landed.error().to_error().chain();
    out.left_at = off;
    return out;
  }
  if (checked(*landed)) {
    auto removed = platform::remove_at(dir, off);
    if (removed) {
      out.gone = true;
      return out;
    }
    out.error = removed.error().to_error().chain();
  } else {
    out.other = *landed;
  }
  platform::FileState file;
  file.kind = landed->kind;
  file.device = landed->device;
  file.inode = landed->inode;
  std::optional<platform::SysError> off_stays;
  if (auto back = give_name(dir, off, name, file, &off_stays); !back) {
    out.error = back.error().to_error().chain();
    out.left_at = off;
  } else if (off_stays) {
    out.error = off_stays->to_error().chain();
    out.left_at = off;
    out.named_back = true;
  }
  return out;
}

// The record with the device of its files brought to the one its folder's names show now, for a record
// whose volume the folder is seen to be on: a disk plugged in again may have another device number. Only
// where no name that stands (the copy's, as `at_name` found it, and the run's `names`) shows the recorded
// device, and each shows one and the same other.
UndoRecord::Relink on_device_now(const platform::DirHandle& dir, UndoRecord::Relink record,
                                 const platform::SysResult<platform::FileState>& at_name,
                                 std::initializer_list<fs::path> names) {
  if (record.kept_file.device != record.copy_file.device) return record;
  std::optional<uint64_t> now;
  auto shows = [&](const platform::SysResult<platform::FileState>& st) {
    if (!st || st->kind != platform::FileKind::Regular) return true;
    if (st->device == record.copy_file.device || (now && *now != st->device)) return false;
    now = st->device;
    return true;
  };
  if (!shows(at_name)) return record;
  for (const fs::path& n : names)
    if (!n.empty() && !shows(platform::state_at(dir, n))) return record;
  if (now) record.kept_file.device = record.copy_file.device = *now;
  return record;
}

// Whether a name the record gives (the copy's, as `at_name` found it, and the run's `names`) holds a file
// the record names as it recorded it (inode, size and modification time) on `device`, the device of the
// folder now: no other folder holds such a file under such a name, short of a clone of this one.
bool names_show_folder(const platform::DirHandle& dir, const UndoRecord::Relink& record, uint64_t device,
                       const platform::SysResult<platform::FileState>& at_name,
                       std::initializer_list<fs::path> names) {
  auto shows = [&](const platform::SysResult<platform::FileState>& st) {
    if (!st || st->kind != platform::FileKind::Regular || st->device != device) return false;
    for (const UndoRecord::FileMark* m : {&record.kept_file, &record.copy_file})
      if (st->inode == m->inode && st->size == m->size && st->mtime_sec == m->mtime_sec &&
          st->mtime_nsec == m->mtime_nsec)
        return true;
    return false;
  };
  if (shows(at_name)) return true;
  for (const fs::path& n : names)
    if (!n.empty() && shows(platform::state_at(dir, n))) return true;
  return false;
}

// The kind of a volume id ("uuid", "fsid", "serial", "dev", ...): the text before its colon.
std::string_view id_form(std::string_view id) {
  return id.substr(0, id.find(':'));
}

// Whether the kept file of `record` stands at its own name as recorded (inode, size and modification time)
// on `device`. A hard link is made only within a volume, so that file is on the copy's volume: no other
// volume holds such a file under that name.
bool kept_file_shows_volume(const UndoRecord::Relink& record, uint64_t device) {
  const fs::path name = record.target.filename();
  if (name.empty() || name == "." || name == "..") return false;
  auto dir = platform::open_dir_below(folder_of(record.target), {});
  if (!dir) return false;
  auto st = platform::stat_at(*dir, name);
  const UndoRecord::FileMark& m = record.kept_file;
  return st && st->kind == platform::FileKind::Regular && st->device == device && st->inode == m.inode &&
         st->size == m.size && st->mtime_sec == m.mtime_sec && st->mtime_nsec == m.mtime_nsec;
}

// Whether the folder held now is the one on record although its volume's id has another form now than
// when the run wrote it: on Linux a volume is told by its UUID while udev names it, else by the file
// system's own id, so the same disk can be named either way from one run to the next. The two ids cannot
// be compared, and the device number and the folder's inode on record do not tell the volume: another disk
// may get the freed device number, and a volume's top folder has the same inode on every volume of its
// kind. The folder is that one where it still has them and the kept file (on the same volume, a hard link
// being made only within one) still stands at its name as recorded.
bool same_folder_other_id_form(const UndoRecord::Relink& recorded, const std::string& now,
                               const platform::SysResult<platform::FileStat>& folder_now) {
  auto own_id = [](std::string_view id) {
    const std::string_view form = id_form(id);
    return form.size() < id.size() && form != "dev" && form != "fault";
  };
  const std::optional<UndoRecord::FolderMark>& folder = recorded.folder;
  return own_id(recorded.volume) && own_id(now) && id_form(recorded.volume) != id_form(now) && folder &&
         folder->inode != 0 && folder_now && folder_now->device == folder->device &&
         folder_now->inode == folder->inode && kept_file_shows_volume(recorded, folder_now->device);
}

RunNamesSettled settle_in_folder(const platform::DirHandle& held, const UndoRecord::Relink& recorded,
                                 const UndoJournal& journal);

}  // namespace

RunNamesSettled settle_run_names(const UndoRecord::Relink& recorded, const UndoJournal& journal) {
  using Kind = RunNamesSettled::Kind;
  RunNamesSettled out;
  const fs::path name = recorded.path.filename();
  if (recorded.pid == 0 || name.empty() || name == "." || name == "..") return out;
  auto dir = platform::open_dir_below(folder_of(recorded.path), {});
  if (!dir) {
    // A folder that is not there holds none of the record's names, which wait for it; one that is there
    // but cannot be read may hold them.
    if (dir.error().code == ENOENT || dir.error().code == ENOTDIR)
      out.kind = Kind::FolderGone;
    else
      out.error = dir.error().to_error().chain();
    return out;
  }
  out = settle_in_folder(*dir, recorded, journal);
  if (out.kind == Kind::OtherFolder || out.kind == Kind::OtherVolume) return out;
  // What stands of the run's names once the look is done, seen through the same held folder and never
  // through a link: a line about them says what this last look found.
  std::string base;
  for (const std::string& n : {recorded.link, recorded.aside}) {
    if (n.empty() || relink_temp_pid(n, base) != recorded.pid) continue;
    if (auto st = platform::stat_at(*dir, path_from_utf8(n)))
      out.names_now.push_back({folder_of(recorded.path) / path_from_utf8(n), *st});
  }
  if (!out.names_now.empty())
    if (auto st = platform::stat_at(*dir, name)) out.copy_name_now = *st;
  return out;
}

namespace {

RunNamesSettled settle_in_folder(const platform::DirHandle& held, const UndoRecord::Relink& recorded,
                                 const UndoJournal& journal) {
  using Kind = RunNamesSettled::Kind;
  using Checked = std::function<bool(const platform::FileStat&)>;
  RunNamesSettled out;
  const fs::path name = recorded.path.filename();
  const platform::DirHandle* dir = &held;
  auto volume = platform::volume_id(*dir);
  if (!recorded.volume.empty() && !volume) {
    out.error = volume.error().to_error().chain();
    return out;
  }
  const auto folder_now = platform::stat_dir(*dir);
  // A name counts only when it has the form the run made it in, with the run's own process id.
  std::string base;
  auto of_run = [&](const std::string& n) -> fs::path {
    if (n.empty() || relink_temp_pid(n, base) != recorded.pid) return {};
    return path_from_utf8(n);
  };
  const fs::path link = of_run(recorded.link);
  const fs::path aside = of_run(recorded.aside);
  auto at_name = platform::state_at(*dir, name);
  if (!at_name && at_name.error().code != ENOENT) {
    out.error = at_name.error().to_error().chain();
    return out;
  }
  // The record's names are settled only in the folder the run used; any other folder at that path (moved
  // there, bind-mounted there, or on another volume mounted there) holds none of them, whatever stands under
  // them: nothing there is touched, and the record waits. That folder is the one on record where the volume
  // is the recorded one, told by an id of its own, and the folder has the recorded inode: a folder keeps it
  // while its volume is mounted again, and another folder of that volume never has it. A volume told by its
  // device number alone ("dev:", a FUSE or network file system) may be another one that got the freed
  // number, with folders under the same inode numbers (every FUSE root is 1), so there, as for a volume
  // with another id now (the same one mounted again may get another), a record that names no folder and a
  // folder without an index of its own (0, as some network file systems give), a name of the record
  // holding the file it records is what shows the folder, and a folder on record must still have its inode.
  const bool same_volume =
      volume && (*volume == recorded.volume || same_folder_other_id_form(recorded, *volume, folder_now));
  if (same_volume && recorded.folder && recorded.folder->inode != 0 && !recorded.volume.starts_with("dev:") &&
      folder_now) {
    if (folder_now->inode != recorded.folder->inode) {
      out.kind = Kind::OtherFolder;
      out.other_folder_on_record = true;
      return out;
    }
  } else if (!folder_now || !names_show_folder(*dir, recorded, folder_now->device, at_name, {link, aside})) {
    out.kind = same_volume || recorded.volume.empty() ? Kind::OtherFolder : Kind::OtherVolume;
    return out;
  } else if (recorded.folder && recorded.folder->inode != 0 && folder_now->inode != recorded.folder->inode) {
    // Names that show the files while the folder has another inode than the one on record: hard links of
    // them in another folder (a copy of the folder made with hard links, a snapshot of hard links, the kept
    // file's own folder), since a volume that keeps its files' inodes keeps its folders' too.
    out.kind = Kind::OtherFolder;
    out.other_folder_on_record = true;
    return out;
  }
  const UndoRecord::Relink record =
      recorded.volume.empty() ? recorded : on_device_now(*dir, recorded, at_name, {link, aside});
  std::optional<UndoRecord::FolderMark> folder_mark;
  if (folder_now) folder_mark = UndoRecord::FolderMark{folder_now->device, folder_now->inode};
  auto shown = [&](const fs::path& entry) { return folder_of(record.path) / entry; };
  // Every name goes through `remove_checked_name`, by way of a name of this run made from the copy's. That
  // name is on this run's record first, as the link of a record of its own where a name of a kept file
  // moves (`file` the file it holds), else as its aside; once the name is gone again its record is taken
  // back. A file it had to leave under that name is said, and its record stands.
  const std::string copy_name = path_text(name);
  auto remove_name = [&](const fs::path& n, bool kept_name, const UndoRecord::FileMark& file,
                         const Checked& checked) {
    bool on_record = false;
    auto record_off = [&](const fs::path& off) -> Status {
      UndoRecord::Relink mine{
          record.path, record.target,    record.hash,      platform::process_id(), {},
          {},          record.kept_file, record.copy_file, volume.value_or(""),    folder_mark};
      if (kept_name) {
        mine.link = path_text(off);
        mine.kept_file = file;
      } else {
        // A link of the kept file is never made under this name; the record only has to give one.
        mine.link = path_text(relink_temp_name(copy_name));
        mine.aside = path_text(off);
        mine.copy_file = file;
      }
      // A name found taken (a leftover of an earlier process with this one's id) gives way to the next,
      // whose record takes the place of the first.
      std::vector<UndoRecord> lines;
      if (on_record) lines.push_back({UndoRecord::Cancel{"relink", record.path, record.target}});
      lines.push_back({std::move(mine)});
      if (Status recorded_off = append_undo_records(journal, lines); !recorded_off)
        return fail("the undo journal " + path_text(journal.path) + " could not record the name " +
                    path_text(shown(off)) + " it would be moved to (" + recorded_off.error().chain() + ")");
      on_record = true;
      return {};
    };
    NameRemoval removal = remove_checked_name(*dir, n, copy_name, checked, record_off);
    if (!removal.left_at.empty())
      out.moved_off.push_back({shown(n), shown(removal.left_at), removal.error, removal.named_back});
    else if (on_record)
      (void)append_undo_record(journal, {UndoRecord::Cancel{"relink", record.path, record.target}},
                               JournalFlush::WithNext);
    if (removal.gone) out.removed.push_back(shown(n));
    return removal;
  };
  // A name of the run that holds the copy and was to go: where it stays (not moved off elsewhere), the
  // record stands and the name is said with the step's error.
  auto copy_name_stays = [&](const fs::path& n, const NameRemoval& removal) {
    if (removal.gone || removal.vanished || !removal.left_at.empty()) return;
    if (removal.other &&
        (removal.other->device != record.copy_file.device || removal.other->inode != record.copy_file.inode))
      return;
    out.copy_name_left_at = shown(n);
    out.copy_name_error =
        removal.error.empty() ? std::string("it changed as it was being removed") : removal.error;
  };
  auto is_copy = [&](const platform::FileStat& at) {
    return at.kind == platform::FileKind::Regular && at.device == record.copy_file.device &&
           at.inode == record.copy_file.inode && at.links >= 2;
  };

  // The run's link of the kept file goes while it is another name of that file, told by its device and
  // inode alone (the file may have been saved in place since): removing it takes no byte away while the
  // file has a name besides. It is looked at right before it goes. One that stays keeps the record standing.
  auto drop_link = [&] {
    if (link.empty()) return;
    auto st = platform::stat_at(*dir, link);
    if (!st || st->kind != platform::FileKind::Regular || st->device != record.kept_file.device ||
        st->inode != record.kept_file.inode)
      return;
    out.link_left_at = shown(link);
    // Its only name now (the kept file's own name given to another file since): those bytes are nowhere
    // else.
    if (st->links < 2) return;
    const NameRemoval removal = remove_name(link, true, record.kept_file, [&](const platform::FileStat& at) {
      return at.kind == platform::FileKind::Regular && at.device == record.kept_file.device &&
             at.inode == record.kept_file.inode && at.links >= 2;
    });
    const bool kept_there = !removal.other || (removal.other->device == record.kept_file.device &&
                                               removal.other->inode == record.kept_file.inode);
    // Gone, or said where it waits, or its name holds another file now.
    if (removal.gone || removal.vanished || !removal.left_at.empty() || !kept_there) {
      out.link_left_at.clear();
      return;
    }
    // Still a name of the kept file: its only one by then, or one that could not be removed.
    if (!removal.other) out.link_error = removal.error;
  };

  // Where the copy's own file waits: under the name it was set aside to, or under the link's name, which
  // the one-step exchange gave it.
  fs::path own;
  std::optional<platform::FileState> own_state;
  // A name that could not be looked at may hold the copy.
  std::optional<platform::SysError> unread;
  for (const fs::path& n : {aside, link}) {
    if (n.empty()) continue;
    auto st = platform::state_at(*dir, n);
    if (!st && st.error().code != ENOENT && !unread) unread = st.error();
    if (st && same_file(*st, record.copy_file)) {
      own = n;
      own_state = *st;
      break;
    }
  }

  if (at_name && same_file(*at_name, record.copy_file)) {
    // The relink never took the name. A second name of the copy under the run's name (a move back made as
    // a new link, stopped before the run's name went) goes while the copy keeps its own name.
    drop_link();
    if (!own.empty()) {
      auto st = platform::stat_at(*dir, own);
      if (st && st->links >= 2) {
        copy_name_stays(own, remove_name(own, false, record.copy_file, is_copy));
      } else if (st && st->kind == platform::FileKind::Regular && st->device == record.copy_file.device &&
                 st->inode == record.copy_file.inode) {
        // The copy's name went from the copy since the first look (a file saved over it): the run's name is
        // now the only one of those bytes, and the record stays for it.
        auto now = platform::state_at(*dir, name);
        if (now && !same_file(*now, record.copy_file)) {
          out.kind = Kind::Taken;
          out.copy_left_at = shown(own);
        }
        return out;
      }
    }
    out.kind = Kind::NotLinked;
    return out;
  }
  if (!at_name) {
    // The name stands empty and no name of the run holds the copy: it was moved, renamed or deleted by
    // hand since (or the folder came back from a backup, its files new ones). Nothing there is the run's
    // copy to move; the run's link of the kept file goes as anywhere.
    if (own.empty()) {
      // Not where a name of the run could not be read: the copy may be under it, and the record stays.
      if (unread) {
        out.error = unread->to_error().chain();
        return out;
      }
      drop_link();
      out.kind = Kind::CopyElsewhere;
      return out;
    }
    // The copy goes back to the empty name, never replacing a file saved there meanwhile.
    std::optional<platform::SysError> own_stays;
    if (auto back = give_name(*dir, own, name, *own_state, &own_stays); !back) {
      if (back.error().code != EEXIST) {
        out.copy_left_at = shown(own);
        out.error = back.error().to_error().chain();
        return out;
      }
      at_name = platform::state_at(*dir, name);
      if (!at_name) return out;
    } else {
      // What landed must be the copy the record names: anything else that stood under the run's name a
      // moment ago goes back there, and the record stays.
      auto landed = platform::state_at(*dir, name);
      if (!landed || !same_file(*landed, record.copy_file)) {
        if (!landed) return out;
        // Moved by a new link, that file still has the run's name as well: only the name it was given goes.
        if (auto under_run_name = platform::state_at(*dir, own);
            under_run_name && under_run_name->same_file(*landed))
          (void)remove_name(name, true,
                            UndoRecord::FileMark{landed->device, landed->inode, landed->size,
                                                 landed->mtime_sec, landed->mtime_nsec},
                            [&](const platform::FileStat& at) {
                              return at.kind == platform::FileKind::Regular && at.device == landed->device &&
                                     at.inode == landed->inode && at.links >= 2;
                            });
        else
          (void)give_name(*dir, name, own, *landed);
        return out;
      }
      drop_link();
      out.kind = Kind::PutBack;
      // Given back by a new link whose run's name could not then be removed: that name still holds the
      // copy, and is said instead of where the copy came from.
      if (own_stays) {
        out.copy_name_left_at = shown(own);
        out.copy_name_error = own_stays->to_error().chain();
        return out;
      }
      out.copy_left_at = shown(own);
      return out;
    }
  }
  if (same_file(*at_name, record.kept_file)) {
    // The link took the name: the relink stands. The copy's own file goes only while it holds, unchanged,
    // the bytes the name now leads to, and those are the group's.
    drop_link();
    if (!own.empty()) {
      const std::optional<Digest> kept = digest_at(*dir, name);
      if (!kept) return out;
      // The copy's own file written since it was recorded, or a name that no longer leads to the group's
      // bytes: that file may be the only place of its bytes. It stays, and the note says where it is.
      auto left = [&] {
        out.kind = Kind::Taken;
        out.copy_left_at = shown(own);
        return out;
      };
      if (!as_recorded(*own_state, record.copy_file) || short_hash_hex(*kept) != record.hash) return left();
      const Rehashed r = rehash_at(*dir, own, *kept);
      if (r.fault == Rehashed::Fault::Different) return left();
      if (r.fault != Rehashed::Fault::None || !r.stamp.same_file(*own_state)) return out;
      const NameRemoval removal =
          remove_name(own, false, record.copy_file, [&](const platform::FileStat& at) {
            return at.kind == platform::FileKind::Regular && at.device == r.stamp.device &&
                   at.inode == r.stamp.inode && at.size == r.stamp.size &&
                   at.mtime_sec == r.stamp.mtime_sec && at.mtime_nsec == r.stamp.mtime_nsec;
          });
      if (!removal.gone) {
        // Written to since its re-hash: as any copy written under the run's name, it stays and is named.
        if (removal.other && removal.left_at.empty() && removal.other->device == r.stamp.device &&
            removal.other->inode == r.stamp.inode)
          return left();
        // A step that failed: the relink stands, and so does the copy's own file, which is said.
        if (removal.left_at.empty() && !removal.vanished && !removal.other) {
          out.kind = Kind::Linked;
          out.copy_name_left_at = shown(own);
          out.copy_name_error = removal.error;
        }
        return out;
      }
      out.copy_left_at = shown(own);
    }
    out.kind = Kind::Linked;
    return out;
  }
  // Another file holds the name now: it stays, and so does the copy under the run's name.
  drop_link();
  if (own.empty()) {
    out.kind = Kind::NamesGone;
    return out;
  }
  out.kind = Kind::Taken;
  out.copy_left_at = shown(own);
  return out;
}

}  // namespace

}  // namespace tarvo::reclaim_detail

namespace tarvo {

using namespace reclaim_detail;

namespace {

constexpr std::string_view kJournalStart = "undo-";
constexpr std::string_view kJournalEnd = ".jsonl";

// Whether the file, as long as it was when opened, ends with the line `settled_line`: a line of its own, not
// that text glued onto the end of another line.
bool ends_settled(platform::File& file, std::string_view settled_line) {
  const uint64_t size = file.size_at_open();
  const std::string tail = std::string(settled_line) + "\n";
  if (size < tail.size()) return false;
  const bool whole_file = size == tail.size();
  std::string end(whole_file ? tail.size() : tail.size() + 1, '\0');
  auto got = file.read_at(size - end.size(), end);
  return got && *got == end.size() && (whole_file ? end == tail : end == "\n" + tail);
}

// The folder of `journal`: its held folder, or the folder opened now into `opened`; nothing when it cannot
// be opened.
const platform::DirHandle* journal_folder(const UndoJournal& journal,
                                          std::optional<platform::DirHandle>& opened) {
  if (journal.folder) return journal.folder.get();
  auto held = platform::open_dir_below(folder_of(journal.path), {});
  if (!held) return nullptr;
  opened = std::move(*held);
  return &*opened;
}

// The whole text of an earlier run's journal, or nothing when it cannot be read; a journal whose last line
// says every name of its run is gone is not read further.
std::optional<std::string> journal_text_to_settle(platform::File& file, std::string_view settled_line) {
  if (ends_settled(file, settled_line)) return std::nullopt;
  const uint64_t size = file.size_at_open();
  std::string text(size, '\0');
  for (uint64_t at = 0; at < size;) {
    auto got = file.read_at(at, std::span<char>(text.data() + at, size - at));
    if (!got) return std::nullopt;
    if (*got == 0) {
      text.resize(at);
      break;
    }
    at += *got;
  }
  return text;
}

// The line for the names of a record that may stand and could not be settled.
std::string unsettled_text(const UndoRecord::Relink& record, const RunNamesSettled& settled) {
  const std::string copy = path_text(record.path);
  if (!settled.copy_left_at.empty())
    return copy + ": a stopped run left the copy at " + path_text(settled.copy_left_at) +
           "; it could not be put back (" + settled.error + "). Fix: rename it to " + copy +
           " yourself, or make its folder writable for this user, then run the removal again";
  const std::string folder = path_text(folder_of(record.path));
  return copy + ": a stopped run may have left the copy under a name of its own in " + folder +
         ", which could not be read (" + settled.error + "). Fix: make " + folder +
         " readable and writable for this user, then run the removal again";
}

// The line for the run's link of the kept file that stays.
std::string link_left_text(const UndoRecord::Relink& record, const RunNamesSettled& settled) {
  const std::string head = path_text(record.path) + ": a stopped run left a name of the kept file " +
                           path_text(record.target) + " at " + path_text(settled.link_left_at);
  if (settled.link_error.empty())
    return head +
           "; it is that file's only name now, so it stays. Fix: rename it to keep its bytes, or "
           "delete it, then run the removal again";
  return head + "; it could not be removed (" + settled.link_error +
         "). Fix: delete it (the file keeps its other name), then run the removal again";
}

// Whether the earlier journal `name` of `dir`, open as `file` with `text` read from it, is plainly one that
// a run of this user wrote: a file with no other name, this user's, still the file under its name, and
// every line a record as our writers write them, but for one cut by a writer killed mid-append. Only
// such a journal is written to by a later run; anything else is read and left as it is. Gives the file
// that was judged, so the lines go to that very file alone.
std::optional<platform::FileId> plainly_own_journal(const platform::DirHandle& dir, const fs::path& name,
                                                    const platform::File& file, std::string_view text) {
  auto open = platform::stat_file(file);
  auto now = platform::stat_at(dir, name);
  if (!open || !now || open->kind != platform::FileKind::Regular || open->links != 1 ||
      !now->same_file(*open) || !platform::owned_by_user_at(dir, name))
    return std::nullopt;
  if (!journal_text_as_written(text)) return std::nullopt;
  return platform::FileId{open->device, open->inode};
}

// Appends `records` to the earlier journal `name` of `dir` while it is still the file `judged` with no
// other name: whatever took its name since, or a second name given to it, gets nothing. One write, all of
// the records or none, flushed to the device when `sync` is set.
void append_to_judged(const platform::DirHandle& dir, const fs::path& name, const platform::FileId& judged,
                      std::span<const UndoRecord> records, bool sync) {
  std::string lines;
  for (const UndoRecord& record : records) {
    auto line = undo_record_json(record);
    if (!line) return;
    lines += *line;
    lines.push_back('\n');
  }
  if (!lines.empty()) (void)platform::append_lines_to_at(dir, name, lines, sync, judged);
}

// The line for a file moved off one of a record's names, as that name was being removed, that could not be
// given its name back.
std::string moved_off_text(const UndoRecord::Relink& record, const RunNamesSettled::MovedOff& moved) {
  if (moved.named_back)
    return path_text(record.path) + ": the file under " + path_text(moved.from) +
           ", a name a stopped run used, has that name again, but the name " + path_text(moved.to) +
           " it was moved to as that name was being removed could not be removed (" + moved.error +
           "). Fix: delete " + path_text(moved.to) + " (the file keeps " + path_text(moved.from) +
           "), then run the removal again";
  return path_text(record.path) + ": the file under " + path_text(moved.from) +
         ", a name a stopped run used, was moved to " + path_text(moved.to) +
         " as that name was being removed, and could not be moved back (" + moved.error +
         "). Fix: rename it to " + path_text(moved.from) + " yourself, then run the removal again";
}

// The line for a name of a stopped run that still holds the copy and could not be removed.
std::string copy_name_left_text(const UndoRecord::Relink& record, const RunNamesSettled& settled) {
  const std::string copy = path_text(record.path);
  const std::string left = path_text(settled.copy_name_left_at);
  const std::string why = "could not be removed (" + settled.copy_name_error + "). Fix: delete " + left;
  if (settled.kind == RunNamesSettled::Kind::Linked)
    return copy + ": a stopped run's relink stands; the copy's own content it left at " + left + " " + why +
           " (" + copy + " holds the kept file's equal bytes), then run the removal again";
  if (settled.kind == RunNamesSettled::Kind::PutBack)
    return copy + ": a stopped run had left this name empty; the copy was put back, but the name " + left +
           " the run had given it still holds it and " + why + " (" + copy +
           " keeps the copy), then run the removal again";
  return copy + ": a stopped run left a second name of the copy at " + left + "; it " + why + " (" + copy +
         " keeps the copy), then run the removal again";
}

// How a wait for the folder a stopped run used ends where `what` never comes back: the journal of its run
// moved away, and what that run left there stays as it is.
std::string gone_for_good_text(const fs::path& journal, const char* what) {
  return "; if " + std::string(what) + " is gone for good, move the journal " + path_text(journal) +
         " out of its folder";
}

// The line, and the short one for the window, for the records of one journal whose copies' folder `folder`
// waits: nothing is at its path, it is on another volume now, another folder has taken its place
// (`on_record`: told by the folder's identity on record), or it cannot be told to be the run's one. No
// name of the run is given: the folder that holds them is not the one at hand.
std::string waiting_text(RunNamesSettled::Kind kind, bool on_record, const fs::path& folder,
                         const fs::path& journal) {
  const std::string at = path_text(folder);
  switch (kind) {
    case RunNamesSettled::Kind::FolderGone:
      return at +
             ": not there now; a stopped removal recorded names of its own in it, which wait until it is "
             "back. Fix: put the folder back there, then run the removal again" +
             gone_for_good_text(journal, "it");
    case RunNamesSettled::Kind::OtherVolume:
      return at +
             ": on another volume now than when a stopped removal used it; the names that run recorded "
             "there wait until that volume is back. Fix: mount that volume so that this folder is on it "
             "again, then run the removal again" +
             gone_for_good_text(journal, "that volume");
    default:
      break;
  }
  if (on_record)
    return at +
           ": another folder has taken the place of the one a stopped removal used; the names that run "
           "recorded there wait until that folder is back. Fix: move this folder away and put that one back "
           "here, then run the removal again" +
           gone_for_good_text(journal, "that folder");
  return at +
         ": cannot be told to be the folder a stopped removal used (no name there holds a file that run "
         "recorded, and its volume does not tell its folders apart), so nothing there is touched. Fix: if "
         "another folder took its place, put the one that run used back here, then run the removal again; "
         "if this is that folder, or that one is gone for good, move the journal " +
         path_text(journal) + " out of its folder";
}

std::string waiting_brief(RunNamesSettled::Kind kind, bool on_record, const fs::path& folder) {
  const std::string at = path_text(folder);
  switch (kind) {
    case RunNamesSettled::Kind::FolderGone:
      return "A stopped removal's folder " + at +
             " is not there: put it back, then remove again (details in the log file).";
    case RunNamesSettled::Kind::OtherVolume:
      return at +
             " is on another volume than when a stopped removal used it: mount that one there, then remove "
             "again (details in the log file).";
    default:
      break;
  }
  if (on_record)
    return "Another folder is at " + at +
           ", where a stopped removal worked: put that run's folder back, then remove again (details in the "
           "log file).";
  return at +
         " may not be the folder a stopped removal used, so nothing there was touched (what to do: see the "
         "log file).";
}

// The file names of `names`, as a line gives them: "a", "a and b", "a, b and c".
std::string names_text(const std::vector<fs::path>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += path_text(names[i].filename());
  }
  return text;
}

// The line for a record whose copy's name stands empty with the copy under none of its run's names.
// `names` are the run's names that stand there still, holding files that run did not leave there.
std::string copy_elsewhere_text(const UndoRecord::Relink& record, const std::vector<fs::path>& names) {
  const std::string copy = path_text(record.path);
  if (names.empty())
    return copy +
           ": stands empty; none of the names a stopped run used beside it holds the copy now (it was moved, "
           "renamed or deleted since), so nothing of that run is left there";
  return copy + ": stands empty, and " + names_text(names) + (names.size() == 1 ? ", a name" : ", names") +
         " a stopped run used beside it, now hold" + (names.size() == 1 ? "s a file" : " files") +
         " that run did not leave there; they stay. Fix: give each a name of your own (or delete it), then "
         "run the removal again";
}

// The line for a record that stays open where no other line says why (its names changed while they were
// looked at, or could not be read whole): what stands of its names now.
std::string not_settled_text(const UndoRecord::Relink& record, const std::vector<fs::path>& names) {
  const std::string copy = path_text(record.path);
  const std::string fix =
      ". Fix: run the removal again once nothing else is changing " + path_text(folder_of(record.path));
  if (names.empty()) return copy + ": a stopped run's record for it could not be settled this time" + fix;
  return copy + ": " + names_text(names) + (names.size() == 1 ? ", a name" : ", names") +
         " a stopped run left beside it, could not be settled this time and stay" + fix;
}

// The line for the copy's own file that a stopped run left under one of its names, which stays there
// while another file holds the copy's name.
std::string copy_left_text(const UndoRecord::Relink& record, const fs::path& left_at) {
  const std::string copy = path_text(record.path);
  return copy + ": a stopped run left the copy at " + path_text(left_at) + "; " + copy +
         " holds another file now. Fix: move " + path_text(left_at) +
         " to a name of your own to keep its bytes, or delete it, then run the removal again";
}

}  // namespace

std::string run_names_settled_line() {
  return undo_record_json({UndoRecord::Cancel{std::string(kRunNamesOf), {}, {}}}).value_or(std::string());
}

void close_own_journal(const UndoJournal& journal) {
  std::optional<platform::DirHandle> opened;
  const platform::DirHandle* dir = journal_folder(journal, opened);
  if (!dir) return;
  auto file = platform::open_read_at(*dir, journal.path.filename());
  if (!file) return;
  // A run that wrote nothing leaves its journal empty; one whose last line says so already needs no other.
  if (file->size_at_open() == 0 || ends_settled(*file, run_names_settled_line())) return;
  (void)close_run_names(journal);
}

std::optional<platform::File> hold_own_journal(const UndoJournal& journal) {
  std::optional<platform::DirHandle> opened;
  const platform::DirHandle* dir = journal_folder(journal, opened);
  if (!dir) return std::nullopt;
  auto file = platform::open_read_at(*dir, journal.path.filename());
  if (!file) return std::nullopt;
  // Another window's run may be looking at the new, empty journal this very moment; it lets go at once.
  for (int tries = 0; tries < 20; ++tries) {
    const auto hold = platform::hold_file(*file);
    if (!hold) return std::nullopt;
    if (*hold) return std::move(*file);
    platform::pause_before_retry(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

namespace {

// What one pass says of one copy, however many records (of as many journals) name it: a later look at a
// name replaces what an earlier look said of it, whichever way, so one copy never gets two lines about
// one name, nor a line about a name a later look removed.
struct CopyLines {
  // Emptied: the copy's name stands empty and nothing of its run is left beside it (said, nothing waits);
  // Unsettled: names of the record stay where no other line says why.
  enum class Fate : uint8_t { None, PutBack, Removed, Left, Unsettled, Emptied };
  fs::path copy;
  // What stands of the copy's own file: the line of the latest record that could tell, and the name it
  // names (where the copy came from, was removed from or stays).
  Fate fate = Fate::None;
  std::string line;
  fs::path about;
  // The names of the run that stay (a link of the kept file, a name that still holds the copy), by name,
  // each with its line and, for a name that holds the copy, the error of its removal.
  struct Stay {
    fs::path name;
    std::string line;
    std::string error;
  };
  std::vector<Stay> stays;
  std::vector<std::string> moved_off;
  // Names removed that the run was offered and no line names otherwise.
  std::vector<fs::path> second_names;

  void set(Fate f, std::string text, fs::path at = {}) {
    fate = f;
    line = std::move(text);
    about = std::move(at);
  }
};

fs::path normal(const fs::path& p) {
  return p.lexically_normal();
}

// A name of a run's form that stays holding what the pass cannot show to be that run's.
struct NameLeft {
  fs::path path;
  std::string held;   // what stood under it at the pass's last look, as the line says it
  bool file = false;  // a regular file
};

// Whether a line of the record's own already names the run's name `name` that stands: the run's link of
// the kept file that stays, a name that still holds the copy, or one a file was moved off.
bool said_of(const RunNamesSettled& settled, const fs::path& name) {
  const fs::path at = normal(name);
  if (!settled.link_left_at.empty() && at == normal(settled.link_left_at)) return true;
  if (!settled.copy_name_left_at.empty() && at == normal(settled.copy_name_left_at)) return true;
  if (settled.kind == RunNamesSettled::Kind::Taken && at == normal(settled.copy_left_at)) return true;
  return std::any_of(settled.moved_off.begin(), settled.moved_off.end(),
                     [&](const RunNamesSettled::MovedOff& moved) { return at == normal(moved.from); });
}

// What stood under a name of the run (`st`, a link not followed) as far as a look tells, against the copy
// `record` names and what stood under the copy's name then (`at_copy`).
std::string held_text(const platform::FileStat& st, const UndoRecord::Relink& record,
                      const std::optional<platform::FileStat>& at_copy) {
  const std::string copy = path_text(record.path.filename());
  switch (st.kind) {
    case platform::FileKind::Directory:
      return "a folder";
    case platform::FileKind::Symlink:
      return "a symbolic link";
    case platform::FileKind::Other:
      return "neither a file nor a folder";
    case platform::FileKind::Regular:
      break;
  }
  if (at_copy && at_copy->kind == platform::FileKind::Regular && at_copy->same_file(st))
    return "another name of the file at " + copy;
  const std::string size = "a file of " + format_grouped(st.size) + " B";
  if (st.size == record.copy_file.size) return size + ", the size the copy " + copy + " had";
  return size + "; the copy " + copy + " had " + format_grouped(record.copy_file.size) + " B";
}

// How many of a folder's names a line gives by name; the count says the rest.
constexpr size_t kNamesShown = 3;

// The line for the names of the runs' form that stay in `folder` holding what the pass cannot show to be
// their run's: how many, the first few with what each holds, and what to do.
std::string names_left_text(const fs::path& folder, const std::vector<const NameLeft*>& names) {
  const bool one = names.size() == 1;
  std::string text = path_text(folder) + ": " + format_grouped(names.size()) +
                     (one ? " name a stopped removal used there still stands"
                          : " names a stopped removal used there still stand") +
                     ", holding what this removal cannot show to be that run's, so " +
                     (one ? "it stays: " : "they stay: ");
  const size_t shown = std::min(names.size(), kNamesShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) text += i + 1 == shown && shown == names.size() ? " and " : ", ";
    text += path_text(names[i]->path.filename()) + " (" + names[i]->held + ")";
  }
  if (names.size() > shown) text += " and " + format_grouped(names.size() - shown) + " more";
  const bool files = std::any_of(names.begin(), names.end(), [](const NameLeft* n) { return n->file; });
  const bool others = std::any_of(names.begin(), names.end(), [](const NameLeft* n) { return !n->file; });
  const std::string compare =
      "holds a file the stopped run had set aside; compare it with the copy it is named after and delete "
      "what you do not need";
  text += ". Fix: ";
  if (files && !others)
    text += "each " + compare;
  else if (!files)
    text += "that run made no folder or link there; give each a name of your own";
  else
    text += "each file among them " + compare +
            "; that run made no folder or link there: give each of those a name of your own";
  return text + ", then run the removal again";
}

std::string names_left_brief(const fs::path& folder, const std::vector<const NameLeft*>& names) {
  const std::string at = path_text(folder);
  if (std::all_of(names.begin(), names.end(), [](const NameLeft* n) { return n->file; }))
    return "Names a stopped removal used stay in " + at +
           " with files of their own: compare each with its copy and delete what you do not need (details in "
           "the log file).";
  return "Names a stopped removal used stay in " + at +
         " with what that run did not leave there; the log file says what to do with each.";
}

}  // namespace

StoppedRuns settle_stopped_runs(const UndoJournal& journal, const std::set<fs::path>& offered) {
  StoppedRuns out;
  const fs::path folder = folder_of(journal.path);
  auto entries = platform::list_dir(folder);
  if (!entries) return out;
  std::optional<platform::DirHandle> opened;
  const platform::DirHandle* dir = journal_folder(journal, opened);
  if (!dir) return out;
  std::set<fs::path> offered_here;
  for (const fs::path& p : offered) offered_here.insert(normal(p));
  auto was_offered = [&](const fs::path& p) { return offered_here.contains(normal(p)); };
  // Taking a name from under the run is said once, by the line of its copy.
  auto take = [&](const fs::path& p) {
    if (was_offered(p)) out.taken.insert(normal(p));
  };
  std::vector<CopyLines> copies;
  std::map<fs::path, size_t> copy_index;
  auto add_brief = [&](std::string text, bool waits) {
    if (std::none_of(out.brief.begin(), out.brief.end(), [&](const SettleLine& l) { return l.text == text; }))
      out.brief.push_back({std::move(text), waits});
  };
  auto lines_of = [&](const fs::path& copy) -> CopyLines& {
    auto [it, added] = copy_index.try_emplace(normal(copy), copies.size());
    if (added) copies.push_back(CopyLines{.copy = copy});
    return copies[it->second];
  };
  // The names of the runs' form that stay holding what the pass cannot show to be their run's, by folder
  // and then by name.
  std::map<fs::path, std::map<fs::path, NameLeft>> names_left;
  const std::string settled_line = run_names_settled_line();
  const UndoRecord closing{UndoRecord::Cancel{std::string(kRunNamesOf), {}, {}}};
  for (const platform::DirEntry& e : *entries) {
    if (e.stat.kind != platform::FileKind::Regular || !e.name.starts_with(kJournalStart) ||
        !e.name.ends_with(kJournalEnd))
      continue;
    const fs::path name = path_from_utf8(e.name);
    const fs::path stopped_journal = folder / path_from_utf8(e.name);
    if (name == journal.path.filename()) continue;
    auto file = platform::open_read_at(*dir, name);
    if (!file) continue;
    // A run still going holds its journal, and settles its names itself. Where holds are not to be had
    // (a volume without locks), the records' process ids still tell a live run.
    const auto hold = platform::hold_file(*file);
    if (hold && !*hold) continue;
    const bool held = hold.value_or(false);
    std::optional<std::string> text = journal_text_to_settle(*file, settled_line);
    if (!text || text->empty()) continue;
    // Only a hard-link run names its own names. Any other journal is read this once: the line that says no
    // name of its run stands goes at its end, so later runs read no further. Only while it is held here,
    // since a run still going could name its names in it at any moment, and only into a journal plainly of
    // this user's runs.
    if (text->find("\"link\":\"") == std::string::npos) {
      if (!held) continue;
      if (const auto own = plainly_own_journal(*dir, name, *file, *text))
        append_to_judged(*dir, name, *own, {&closing, 1}, false);
      continue;
    }
    std::vector<UndoRecord> closes;
    bool all_settled = true;
    // The folders whose records wait for their own folder or volume, said once for the journal: the first
    // record of each, and the copies that wait with it.
    struct Waiting {
      UndoRecord::Relink first;
      RunNamesSettled::Kind kind;
      bool on_record = false;
      std::set<fs::path> copies;
    };
    std::vector<Waiting> waiting;
    for (const UndoRecord& record : standing_undo_records(*text)) {
      const auto* relink = std::get_if<UndoRecord::Relink>(&record.change);
      if (!relink || relink->pid == 0) continue;
      // A run still going (this process's own, or another window's) settles its names itself.
      if (stopped_run_may_be_going(relink->pid, e.name)) {
        all_settled = false;
        continue;
      }
      const RunNamesSettled settled = settle_run_names(*relink, journal);
      const std::string copy = path_text(relink->path);
      using Kind = RunNamesSettled::Kind;
      if (settled.kind == Kind::OtherVolume || settled.kind == Kind::OtherFolder ||
          settled.kind == Kind::FolderGone) {
        // Nothing of the folder at the path was looked at: what an earlier look said stands.
        all_settled = false;
        const fs::path at = normal(folder_of(relink->path));
        auto same = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
          return w.kind == settled.kind && normal(folder_of(w.first.path)) == at;
        });
        if (same == waiting.end())
          same = waiting.insert(waiting.end(), {*relink, settled.kind, settled.other_folder_on_record, {}});
        same->copies.insert(normal(relink->path));
        continue;
      }
      CopyLines& lines = lines_of(relink->path);
      using Fate = CopyLines::Fate;
      // A later look that could tell what stands of the copy outdates an earlier one's failure to, and what
      // an earlier one found of a name stood empty.
      if (settled.kind != Kind::Unknown && (lines.fate == Fate::Unsettled || lines.fate == Fate::Emptied))
        lines.set(Fate::None, {});
      // A look that reached the run's names says what stands of them now, over what an earlier look said.
      if (settled.kind != Kind::Unknown)
        for (const std::string& n : {relink->link, relink->aside}) {
          if (n.empty()) continue;
          const fs::path at = normal(folder_of(relink->path) / path_from_utf8(n));
          std::erase_if(lines.stays, [&](const CopyLines::Stay& stay) { return normal(stay.name) == at; });
        }
      std::optional<UndoRecord> close;
      switch (settled.kind) {
        case Kind::Unknown:
          if (!settled.error.empty())
            lines.set(Fate::Unsettled, unsettled_text(*relink, settled), settled.copy_left_at);
          break;
        case Kind::OtherVolume:
        case Kind::OtherFolder:
        case Kind::FolderGone:
          break;
        case Kind::CopyElsewhere: {
          // Names of the run's form that still stand hold files the run did not leave there (the link of
          // the kept file that stays has a line of its own): they are the user's, and the record waits
          // while they have those names.
          std::vector<fs::path> others;
          for (const RunNamesSettled::NameNow& n : settled.names_now)
            if (normal(n.path) != normal(settled.link_left_at)) others.push_back(n.path);
          if (others.empty()) close = {UndoRecord::Cancel{"relink", relink->path, relink->target}};
          if (settled.link_left_at.empty() || !others.empty())
            lines.set(others.empty() ? Fate::Emptied : Fate::Unsettled, copy_elsewhere_text(*relink, others));
          break;
        }
        case Kind::NotLinked:
          close = {UndoRecord::Cancel{"relink", relink->path, relink->target}};
          break;
        case Kind::PutBack: {
          close = {UndoRecord::Cancel{"relink", relink->path, relink->target}};
          // Put back by a new link whose run's name could not then be removed: that name still holds the
          // copy, and stays with the record (said in the line of the put-back while it does).
          const fs::path& from =
              settled.copy_name_left_at.empty() ? settled.copy_left_at : settled.copy_name_left_at;
          lines.set(Fate::PutBack,
                    copy + ": a stopped run had left this name empty; the copy was put back from " +
                        path_text(from),
                    from);
          if (settled.copy_name_left_at.empty()) take(settled.copy_left_at);
          break;
        }
        case Kind::Linked:
        case Kind::NamesGone:
          close = {UndoRecord::Cancel{std::string(kRunNamesOf), relink->path, relink->target}};
          if (!settled.copy_left_at.empty())
            lines.set(Fate::Removed,
                      copy + ": a stopped run's relink stands; the copy's own content it left at " +
                          path_text(settled.copy_left_at) + " was removed (" + copy +
                          " holds the kept file's equal bytes)",
                      settled.copy_left_at);
          break;
        case Kind::Taken:
          lines.set(Fate::Left, copy_left_text(*relink, settled.copy_left_at), settled.copy_left_at);
          break;
      }
      // The run's link of the kept file still stands: the record keeps its name for a later run.
      if (!settled.link_left_at.empty()) {
        close.reset();
        lines.stays.push_back({settled.link_left_at, link_left_text(*relink, settled), {}});
      }
      // A name of the run that still holds the copy stays with its record.
      if (!settled.copy_name_left_at.empty()) {
        close.reset();
        lines.stays.push_back(
            {settled.copy_name_left_at, copy_name_left_text(*relink, settled), settled.copy_name_error});
      }
      for (const RunNamesSettled::MovedOff& moved : settled.moved_off) {
        close.reset();
        lines.moved_off.push_back(moved_off_text(*relink, moved));
        // The name it waits under is one of this run's, on this run's record.
        out.names_stand = true;
        if (!moved.named_back) take(moved.from);
      }
      for (const fs::path& removed : settled.removed) {
        if (out.names_removed++ == 0) out.first_name_removed = removed;
        if (!was_offered(removed)) continue;
        take(removed);
        lines.second_names.push_back(removed);
      }
      // The run's names that still stand and that no line above names hold what this pass neither made nor
      // checked to be the run's: a file of the user's, or one a backup brought back under that name while
      // the copy's name came to match the record by chance (a restored file that got the copy's old inode,
      // with its size and time kept). Such a name is no longer provably the run's, so it is never removed;
      // it is named for its folder, and the record waits while it stands. A look that reached the run's
      // names replaces what an earlier look found under them.
      bool names_stay = false;
      if (settled.kind != Kind::Unknown) {
        auto& here = names_left[normal(folder_of(relink->path))];
        for (const std::string& n : {relink->link, relink->aside})
          if (!n.empty()) here.erase(normal(folder_of(relink->path) / path_from_utf8(n)));
        for (const RunNamesSettled::NameNow& n : settled.names_now) {
          if (settled.kind == Kind::CopyElsewhere || said_of(settled, n.path)) continue;
          here[normal(n.path)] = {n.path, held_text(n.state, *relink, settled.copy_name_now),
                                  n.state.kind == platform::FileKind::Regular};
          names_stay = true;
        }
      }
      if (names_stay) close.reset();
      if (close) {
        closes.push_back(std::move(*close));
        continue;
      }
      all_settled = false;
      // A record that stays with no line of its own to say why still gets one: what stands of its names.
      const bool said = (settled.kind == Kind::Unknown && !settled.error.empty()) ||
                        settled.kind == Kind::Taken || settled.kind == Kind::CopyElsewhere ||
                        !settled.link_left_at.empty() || !settled.copy_name_left_at.empty() ||
                        !settled.moved_off.empty() || names_stay;
      if (!said) {
        std::vector<fs::path> names;
        for (const RunNamesSettled::NameNow& n : settled.names_now) names.push_back(n.path);
        lines.set(Fate::Unsettled, not_settled_text(*relink, names));
      }
    }
    for (const Waiting& w : waiting) {
      const fs::path at = folder_of(w.first.path);
      out.notes.push_back(waiting_text(w.kind, w.on_record, at, stopped_journal));
      add_brief(waiting_brief(w.kind, w.on_record, at), true);
    }
    // What was settled is closed in that run's own journal; once nothing of it stands, one line says so.
    // Only a journal plainly of this user's runs is written to, and the closing line only while it is held.
    if (all_settled && held) closes.push_back(closing);
    if (closes.empty()) continue;
    if (const auto own = plainly_own_journal(*dir, name, *file, *text))
      append_to_judged(*dir, name, *own, closes, true);
  }

  // The folders of the copies whose lines ask the user to act, for the short line.
  std::vector<fs::path> asking;
  for (CopyLines& lines : copies) {
    using Fate = CopyLines::Fate;
    bool asks = lines.fate == Fate::Left || lines.fate == Fate::Unsettled || !lines.stays.empty() ||
                !lines.moved_off.empty();
    // A put-back whose run's name still holds the copy says so in its own line.
    auto stays_at = [&](const fs::path& name) {
      return std::find_if(lines.stays.begin(), lines.stays.end(),
                          [&](const CopyLines::Stay& stay) { return normal(stay.name) == normal(name); });
    };
    switch (lines.fate) {
      case Fate::PutBack:
        out.put_back += 1;
        if (auto stay = stays_at(lines.about); stay != lines.stays.end() && !stay->error.empty()) {
          RunNamesSettled settled;
          settled.kind = RunNamesSettled::Kind::PutBack;
          settled.copy_name_left_at = stay->name;
          settled.copy_name_error = stay->error;
          lines.line = copy_name_left_text(UndoRecord::Relink{lines.copy}, settled);
          lines.stays.erase(stay);
          asks = true;
        } else if (out.taken.contains(normal(lines.about))) {
          lines.line += "; a rescan will offer it again";
        }
        break;
      case Fate::Removed:
        out.removed += 1;
        break;
      case Fate::Left:
        out.left += 1;
        break;
      case Fate::None:
      case Fate::Unsettled:
      case Fate::Emptied:
        break;
    }
    if (asks && std::find(asking.begin(), asking.end(), normal(folder_of(lines.copy))) == asking.end())
      asking.push_back(normal(folder_of(lines.copy)));
    if (!lines.line.empty()) out.notes.push_back(std::move(lines.line));
    for (CopyLines::Stay& stay : lines.stays) out.notes.push_back(std::move(stay.line));
    // The same journal present twice names the same stay twice: it is said once.
    std::set<std::string> stays;
    for (std::string& text : lines.moved_off)
      if (stays.insert(text).second) out.notes.push_back(std::move(text));
    std::set<fs::path> said;
    for (const fs::path& name : lines.second_names) {
      if (normal(name) == normal(lines.about) || !said.insert(normal(name)).second) continue;
      const std::string copy = path_text(lines.copy);
      out.notes.push_back(
          copy + ": a stopped run had left " + path_text(name) +
          ", a second name of a file, beside it; it was removed (the file keeps its other name)");
    }
  }
  if (!asking.empty()) {
    std::string where = path_text(asking.front());
    if (asking.size() == 2) where += " and 1 other folder";
    if (asking.size() > 2) where += " and " + format_grouped(asking.size() - 1) + " other folders";
    add_brief(
        "Names a stopped removal left in " + where + " need you; the log file says what to do with each.",
        true);
  }
  for (const auto& [at, names] : names_left) {
    if (names.empty()) continue;
    std::vector<const NameLeft*> left;
    for (const auto& [key, name] : names) {
      left.push_back(&name);
      out.names_left.insert(key);
      take(name.path);
    }
    const fs::path folder_shown = folder_of(left.front()->path);
    out.notes.push_back(names_left_text(folder_shown, left));
    add_brief(names_left_brief(folder_shown, left), true);
  }
  if (out.put_back != 0 || out.names_removed != 0) {
    std::string done;
    if (out.put_back != 0) done = "put back " + format_grouped(out.put_back) + " copy(ies)";
    if (out.names_removed != 0)
      done += (done.empty() ? "removed " : " and removed ") + format_grouped(out.names_removed) + " name(s)";
    add_brief("Before it: " + done + " that stopped removals had left (details in the log file).", false);
  }
  return out;
}

}  // namespace tarvo
