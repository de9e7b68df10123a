// File services of the removal of extra copies: the Recycle Bin (on Linux the freedesktop.org trash), hard
// links with the Windows error codes their messages are chosen by, and a metadata probe that does not
// follow links. Every call goes through the fault-injection seam of platform.hpp; the operation names added
// here are "trash" (any armed errno makes the path's volume look as if it had no usable trash), "lstat" and
// "made_time".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

// A failed hard link: `code` is the Windows error code the failure corresponds to (1 invalid function, 50
// not supported, 17 not the same device, 1314 privilege not held) or 0 for every other failure; `error` is
// the system's text.
struct LinkFailure {
  uint32_t code = 0;
  Error error;
};

// Where the trash put a file.
struct TrashedFile {
  fs::path trash;  // the trash folder used (holding "files" and "info")
  fs::path file;   // the file's new path under "files"
  fs::path info;   // its ".trashinfo" under "info"
};

// The Windows error code of an errno value of link(2): EXDEV 17, EPERM and ENOSYS 1, EOPNOTSUPP 50,
// EACCES 1314, anything else 0.
uint32_t link_error_code(int err);

// Makes `link` a new hard link to the existing file `target`; never replaces anything at `link`.
std::expected<void, LinkFailure> create_hard_link(const fs::path& target, const fs::path& link);
// The same through held folders: `link` in `link_dir` becomes a new hard link to the file `target` in
// `target_dir`. A link at `target` is never followed (ELOOP on Windows; on Linux the link itself would be
// linked, so callers check what they linked). Fault seam: "link".
std::expected<void, LinkFailure> create_hard_link_at(const DirHandle& target_dir, const fs::path& target,
                                                     const DirHandle& link_dir, const fs::path& link);

// True when something (a file, folder or link, dangling or not) is at `path`.
bool entry_exists(const fs::path& path);

// What a directory entry itself is, links not followed.
enum class EntryKind : uint8_t { Regular, Symlink, Directory, Other };

// The kind and identity (device and inode) of the entry at `path`, from lstat: a link is reported as a link
// and never followed. Fails when nothing can be read at the path.
struct EntryIdentity {
  EntryKind kind = EntryKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool same_file(const EntryIdentity& o) const { return device == o.device && inode == o.inode; }
};
SysResult<EntryIdentity> entry_identity(const fs::path& path);
// "a regular file", "a symbolic link", "a folder", "a device or other special file".
const char* entry_kind_text(EntryKind kind);

// What a file's last check before a change compares: which file it is (device and inode) and what its
// content may have become since (size, modification time and change time; on Windows the LastWriteTime and
// ChangeTime of the file's basic information). A write in place keeps the file and may put its size and
// modification time back, never its change time, which also moves when a link to the file is added or
// removed.
struct FileState {
  FileKind kind = FileKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t ctime_nsec = 0;
  int64_t ctime_sec = 0;
  bool same_file(const FileState& o) const { return device == o.device && inode == o.inode; }
  // Same file, same size and modification time: nothing but the change time may differ.
  bool same_content_times(const FileState& o) const {
    return same_file(o) && size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
  }
  bool unchanged_since(const FileState& o) const {
    return same_content_times(o) && ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
  }
};
// The metadata of an entry and the moment the system stamped it made, read in one call.
struct MadeStat {
  FileStat stat;
  std::optional<SystemTime> made;  // nothing: the file system does not say when a file was made
};
// The same for the entry `name` in `dir`, never following a link: Linux gives the birth time (statx,
// STATX_BTIME), Windows the creation time; nothing where the file system keeps no such time. A stamp is
// never later than the moment the file was made. Fault seam: "made_time".
SysResult<MadeStat> made_stat_at(const DirHandle& dir, const fs::path& name);
// The wall-clock time now, read from the system itself, never from the process clock a test sets: the
// clock that file stamps come from, for a moment a file's stamp is later compared with.
SystemTime wall_now();
// Returns once the clock that stamps new files has moved past `t` (a `wall_now` time), so that a file made
// from then on is stamped made after `t`. That clock moves a tick at a time (a few milliseconds, a tick
// more on Windows); the wait gives up after a hundred short sleeps, when a file made may still be stamped at
// `t` or before (and is then not told apart from one made before: it stays).
void wait_for_stamps_after(SystemTime t);

// The state of the entry `name` in `dir`, a link not followed (it is reported as a link). Fault seam:
// "lstat".
SysResult<FileState> state_at(const DirHandle& dir, const fs::path& name);
// The state of an open file.
SysResult<FileState> state_of(const File& file);

// Why a checked move into the trash did not take the checked file.
struct TrashRefusal {
  enum class Kind : uint8_t {
    // The trash could not take the file; it stays at its name. `error` says why.
    Failed,
    // The entry at the name was no longer the checked file, or no longer in its checked state, before the
    // move; nothing was moved.
    Changed,
    // Another file had been saved at the name at the moment of the move: it went into the trash, was seen
    // there not to be the checked file and was moved back to its name; its trash record was removed.
    PutBack,
    // Another file had been saved at the name at the moment of the move and went into the trash, where it
    // stays: its name was taken again before it could go back (or, on Windows, the Recycle Bin holds it).
    // `left_at` is where it lies (empty where only the Recycle Bin can say); `error` why it stays.
    LeftInTrash,
  };
  Kind kind = Kind::Failed;
  Error error;
  fs::path left_at;
  // PutBack and LeftInTrash: what went in was the checked file itself, with new bytes written into it
  // while it was moved (same file, another size or modification time), not another file saved at its name.
  bool written = false;
};
using TrashResult = std::expected<TrashedFile, TrashRefusal>;

// Moves the file at `path` into the trash of its own device: the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) when it lies on that device, else "$topdir/.Trash/$uid" (a sticky, real folder) or
// "$topdir/.Trash-$uid". The ".trashinfo" file is created exclusively first, then the file is renamed in
// without replacing anything. Never copies between devices and never deletes the file: when no trash can be
// used on its device the call fails and the file stays where it was.
Result<TrashedFile> move_to_trash(const fs::path& path);
// The same for the entry `name` of a folder held by handle: the entry is reached only through `dir`, so no
// link swapped in for a folder on its path since `dir` was opened is followed. A link at `name` itself is
// refused (ELOOP).
Result<TrashedFile> move_to_trash_at(const DirHandle& dir, const fs::path& name);
// The same for the file `checked` (a regular file, as `state_at` read it) only: what stands at `name` must
// still be that file in that state, and what the trash took is looked at once more after the move; anything
// else that went in (a file another program saved at the name at that very moment) is moved back to its
// name without replacing anything. Linux: the entry is compared before the rename, and what landed is
// read through the held trash folder (device, inode, size and modification time; the rename itself moves
// the change time). Windows: the file is held open by handle (sharing read, write and delete, so the shell
// can still move it) from before the request; the handle must be the checked file, and afterwards it tells
// whether that file was deleted or replaced meanwhile, or was renamed beside its name, in which case the
// file the shell took was another one and stays in the Recycle Bin.
TrashResult move_checked_to_trash_at(const DirHandle& dir, const fs::path& name, const FileState& checked);
// Takes a file the trash took from `name` in `dir` back there, never replacing anything at the name, and
// removes its trash record (the ".trashinfo"; on Windows the Recycle Bin's "$I" file beside its "$R" file).
// Nothing is moved unless the trash entry is still the file `moved` (device and inode). Fails with EEXIST
// when the name was taken meanwhile; the file then stays in the trash with its record.
SysStatus restore_from_trash_at(const TrashedFile& trashed, const FileState& moved, const DirHandle& dir,
                                const fs::path& name);

}  // namespace tarvo::platform
