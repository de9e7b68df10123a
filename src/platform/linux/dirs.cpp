// Folders held by descriptor: every name below a root is opened with openat and O_NOFOLLOW, and the calls
// that act on a file take the folder's descriptor, so a folder swapped for a link after it was checked is
// refused instead of followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

int fd_of(const DirHandle& d) {
  return static_cast<int>(d.native());
}

FileStat stat_of(const struct stat& st) {
  FileStat out;
  out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
             : S_ISLNK(st.st_mode) ? FileKind::Symlink
             : S_ISDIR(st.st_mode) ? FileKind::Directory
                                   : FileKind::Other;
  out.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.links = static_cast<uint64_t>(st.st_nlink);
  return out;
}

int open_dir_fd(int at, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

DirHandle::DirHandle(DirHandle&& o) noexcept
    : native_(o.native_), path_(std::move(o.path_)), held_(std::move(o.held_)) {
  o.native_ = -1;
}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    reset();
    native_ = o.native_;
    path_ = std::move(o.path_);
    held_ = std::move(o.held_);
    o.native_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  reset();
}

void DirHandle::reset() {
  if (native_ != -1) ::close(static_cast<int>(native_));
  native_ = -1;
}

// Each part is made by reopening its parent from `root` through the parts already done, all
// without following links, and calling mkdirat on that descriptor. For "a/./b" the "." is skipped,
// then "a" is made under root and "b" under root/a; any ".." fails with EINVAL before anything is
// made at or past it.
SysResult<DirHandle> make_dirs_below(const fs::path& root, const fs::path& relative) {
  if (int e = injected_fault("mkdir", root / relative)) return sys_fail(e, "mkdir");
  if (relative.is_absolute()) return sys_fail(EINVAL, "mkdir");
  fs::path done;
  for (const fs::path& part : relative) {
    // An empty part comes from a trailing separator; it and "." add no level.
    if (part.empty() || part == ".") continue;
    if (part == "..") return sys_fail(EINVAL, "mkdir");
    // The parent is opened afresh for every part, so each mkdirat lands in a folder reached
    // without links.
    auto parent = open_dir_below(root, done);
    if (!parent) return std::unexpected(parent.error());
    // mkdirat never follows a link at the new name: an entry there (a link too) is EEXIST, and the open
    // below then refuses anything but a real folder.
    if (::mkdirat(fd_of(*parent), part.c_str(), 0777) != 0 && errno != EEXIST)
      return sys_fail(errno, "mkdir");
    done /= part;
  }
  // The final walk over the whole of `relative` refuses a link or a non-folder that mkdirat met as
  // EEXIST.
  return open_dir_below(root, relative);
}

// Only `root` itself may be reached through a link. Each later part is opened relative to the
// previous descriptor with O_NOFOLLOW, and ".." or an absolute `relative` is refused with EINVAL.
SysResult<DirHandle> open_dir_below(const fs::path& root, const fs::path& relative) {
  if (relative.is_absolute()) return sys_fail(EINVAL, "open");
  // An empty root stands for the current folder, so the walk and the handle's text path start at
  // ".".
  fs::path at = root.empty() ? fs::path(".") : root;
  if (int e = injected_fault("open", at)) return sys_fail(e, "open");
  int fd = open_dir_fd(AT_FDCWD, at.c_str(), true);
  if (fd < 0) return sys_fail(errno, "open");
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      return sys_fail(EINVAL, "open");
    }
    // `at` is the text path, kept for fault seams, the link check below and the handle; the walk
    // itself goes by descriptor.
    at /= part;
    int e = injected_fault("open", at);
    // An injected fault skips the open and is reported as that open's error.
    int next = e ? -1 : open_dir_fd(fd, part.c_str(), false);
    if (next < 0) {
      if (!e) e = errno;
      ::close(fd);
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory" on some kernels; say what it is.
      struct stat st;
      // This check goes by the text path, after the failed open, to tell a link from a real
      // non-folder.
      if (e == ENOTDIR && ::fstatat(AT_FDCWD, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        e = ELOOP;
      return sys_fail(e, "open");
    }
    ::close(fd);
    fd = next;
  }
  // The handle owns the last descriptor from here; its path is the text path built up along the
  // walk.
  DirHandle d;
  d.native_ = fd;
  d.path_ = at;
  return d;
}

SysResult<FileStat> stat_dir(const DirHandle& dir) {
  struct stat st;
  if (::fstat(fd_of(dir), &st) != 0) return sys_fail(errno, "stat");
  return stat_of(st);
}

namespace {

// The name udev gives the file system on block device `device` in /dev/disk/by-uuid, when it has one of
// plain letters, digits, '-' and '_' (a name udev had to escape is passed over).
std::optional<std::string> udev_uuid_of(dev_t device) {
  DIR* by_uuid = ::opendir("/dev/disk/by-uuid");
  if (by_uuid == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(by_uuid)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.' ||
        name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") !=
            std::string_view::npos)
      continue;
    struct stat st;
    // Flags 0 follow the by-uuid link to its device node, whose st_rdev is compared with the
    // device the folder lives on.
    if (::fstatat(::dirfd(by_uuid), e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      found = std::string(name);
      // The first match is used; the scan stops there.
      break;
    }
  }
  ::closedir(by_uuid);
  return found;
}

}  // namespace

// In order it tries the udev UUID, then the file system id from statfs, then the major and minor
// numbers. An injected fault returns the text "fault:" plus the number as a result, not an error.
SysResult<std::string> volume_id(const DirHandle& dir) {
  if (int e = injected_fault("volume", dir.path())) return "fault:" + std::to_string(e);
  struct stat st;
  if (::fstat(fd_of(dir), &st) != 0) return sys_fail(errno, "stat");
  // A file system on a block device of its own: the UUID written in it, which any machine reads alike.
  if (auto uuid = udev_uuid_of(st.st_dev)) return "uuid:" + *uuid;
  struct statfs sf;
  if (::fstatfs(fd_of(dir), &sf) != 0) return sys_fail(errno, "stat");
  const auto high = static_cast<uint32_t>(sf.f_fsid.__val[0]);
  const auto low = static_cast<uint32_t>(sf.f_fsid.__val[1]);
  char text[40];
  // Only when both fsid words are zero is the device number used, e.g. major 8 and minor 1 give
  // "dev:8:1".
  if (high != 0 || low != 0) {
    std::snprintf(text, sizeof text, "fsid:%08x%08x", high, low);
    return std::string(text);
  }
  std::snprintf(text, sizeof text, "dev:%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
  return std::string(text);
}

// AT_SYMLINK_NOFOLLOW reports a link at `name` as Symlink instead of what it leads to.
SysResult<FileStat> stat_at(const DirHandle& dir, const fs::path& name) {
  if (int e = injected_fault("lstat", dir.path() / name)) return sys_fail(e, "lstat");
  struct stat st;
  if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno, "lstat");
  return stat_of(st);
}

// `made` is set only when the kernel reports STATX_BTIME in the returned mask; otherwise it keeps
// its default.
SysResult<MadeStat> made_stat_at(const DirHandle& dir, const fs::path& name) {
  if (int e = injected_fault("made_time", dir.path() / name)) return sys_fail(e, "statx");
  struct statx sx;
  if (::statx(fd_of(dir), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return sys_fail(errno, "statx");
  MadeStat out;
  const mode_t mode = sx.stx_mode;
  out.stat.kind = S_ISREG(mode)   ? FileKind::Regular
                  : S_ISLNK(mode) ? FileKind::Symlink
                  : S_ISDIR(mode) ? FileKind::Directory
                                  : FileKind::Other;
  // As in stat_of, only regular files carry a size.
  out.stat.size = S_ISREG(mode) ? sx.stx_size : 0;
  out.stat.mtime_sec = sx.stx_mtime.tv_sec;
  out.stat.mtime_nsec = sx.stx_mtime.tv_nsec;
  // The device is rebuilt from its major and minor parts with makedev so it can be compared with
  // FileStat::device taken from st_dev.
  out.stat.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.stat.inode = sx.stx_ino;
  out.stat.links = sx.stx_nlink;
  if (sx.stx_mask & STATX_BTIME)
    out.made = SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                                  std::chrono::seconds(sx.stx_btime.tv_sec) +
                                  std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
  return out;
}

SystemTime wall_now() {
  return std::chrono::system_clock::now();
}

// Polls the coarse clock at most 100 times with a 1 ms sleep, so it waits about 100 ms at most. It
// returns early once that clock is strictly past `t`, or when the clock cannot be read.
void wait_for_stamps_after(SystemTime t) {
  // New files are stamped from the coarse clock (or later, never earlier).
  for (int tries = 0; tries < 100; ++tries) {
    struct timespec coarse;
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) return;
    const SystemTime now =
        SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                           std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec));
    // Strictly later: a file stamped equal to `t` could not be told from one made before it.
    if (now > t) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A fault or a failed fstatat gives false, as does a file of another user. The entry itself is
// checked, not a link's target.
bool owned_by_user_at(const DirHandle& dir, const fs::path& name) {
  if (injected_fault("owner", dir.path() / name)) return false;
  struct stat st;
  if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return st.st_uid == ::geteuid();
}

// O_NOFOLLOW makes a link at `name` fail the open, and a non-regular file is closed and refused
// with EINVAL. O_NONBLOCK stays set, which does not change reads of a regular file.
SysResult<File> open_read_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("open", full)) return sys_fail(e, "open");
  int fd;
  do {
    fd = ::openat(fd_of(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "open");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return sys_fail(EINVAL, "open");
  }
  File f(fd, full);
  f.size_at_open_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return f;
}

// Refuses with ESTALE a file whose device or inode differs from the listed ones, meaning the name
// now leads to another file than the one listed.
SysResult<File> open_listed_at(const DirHandle& dir, const char* name, const FileId& listed) {
  // The whole path is only built for the fault seam (and then kept for the file's own seams): a scan opens
  // tens of thousands of files this way.
  fs::path full;
  // Without armed faults `full` stays empty, so the returned File carries an empty path.
  if (faults_armed()) {
    full = dir.path() / name;
    if (int e = injected_fault("open", full)) return sys_fail(e, "open");
  }
  int fd;
  do {
    // Non-blocking only for the open itself: a FIFO put in the file's place would otherwise block.
    fd = ::openat(fd_of(dir), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "open");
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (static_cast<uint64_t>(st.st_dev) != listed.device ||
           static_cast<uint64_t>(st.st_ino) != listed.inode)
    err = ESTALE;
  // Every refusal closes the descriptor before returning, as no File owns it yet.
  if (err) {
    ::close(fd);
    return sys_fail(err, "open");
  }
  File f(fd, std::move(full));
  f.size_at_open_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return f;
}

// O_EXCL with O_NOFOLLOW fails with EEXIST on any entry already at `name`, a link included. The
// new file gets 0666 less the umask.
SysResult<File> create_exclusive_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("open", full)) return sys_fail(e, "open");
  int fd;
  do {
    fd = ::openat(fd_of(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "open");
  return File(fd, full);
}

SysStatus link_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                  const fs::path& to) {
  if (int e = fault_either("link", from_dir.path() / from, to_dir.path() / to)) return sys_fail(e, "link");
  // No AT_SYMLINK_FOLLOW: a link at `from` would be linked itself, and the caller checks what it is.
  const NameChangeScope seam("link", from_dir.path() / from, to_dir.path() / to);
  // Flags 0: a link at `from` gets a second name itself rather than its target.
  if (::linkat(fd_of(from_dir), from.c_str(), fd_of(to_dir), to.c_str(), 0) != 0)
    return sys_fail(errno, "link");
  return {};
}

// RENAME_NOREPLACE fails with EEXIST when `to` exists instead of replacing it.
SysStatus rename_noreplace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                              const fs::path& to) {
  if (int e = fault_either("rename_noreplace", from_dir.path() / from, to_dir.path() / to))
    return sys_fail(e, "rename_noreplace");
  const NameChangeScope seam("rename_noreplace", from_dir.path() / from, to_dir.path() / to);
  if (::renameat2(fd_of(from_dir), from.c_str(), fd_of(to_dir), to.c_str(), RENAME_NOREPLACE) != 0)
    return sys_fail(errno, "rename_noreplace");
  return {};
}

SysStatus rename_replace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                            const fs::path& to) {
  if (int e = fault_either("rename", from_dir.path() / from, to_dir.path() / to))
    return sys_fail(e, "rename");
  const NameChangeScope seam("rename", from_dir.path() / from, to_dir.path() / to);
  // Plain renameat replaces an existing `to` in one step.
  if (::renameat(fd_of(from_dir), from.c_str(), fd_of(to_dir), to.c_str()) != 0)
    return sys_fail(errno, "rename");
  return {};
}

SysStatus remove_at(const DirHandle& dir, const fs::path& name) {
  if (int e = injected_fault("unlink", dir.path() / name)) return sys_fail(e, "unlink");
  const NameChangeScope seam("unlink", dir.path() / name);
  // Flags 0 make this fail on a folder; only non-folder entries are removed.
  if (::unlinkat(fd_of(dir), name.c_str(), 0) != 0) return sys_fail(errno, "unlink");
  return {};
}

// Both names must exist; RENAME_EXCHANGE swaps them in one step within `dir`.
SysStatus exchange_at(const DirHandle& dir, const fs::path& a, const fs::path& b) {
  if (int e = fault_either("exchange", dir.path() / a, dir.path() / b)) return sys_fail(e, "exchange");
  const NameChangeScope seam("exchange", dir.path() / a, dir.path() / b);
  if (::renameat2(fd_of(dir), a.c_str(), fd_of(dir), b.c_str(), RENAME_EXCHANGE) != 0)
    return sys_fail(errno, "exchange");
  return {};
}

namespace {

// Appends to `name` in `dir`, created when missing unless `only` is given: then only to that file, while
// it has no other name.
SysStatus append_lines(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync,
                       const FileId* only) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("open", full)) return sys_fail(e, "open");
  // With `only` there is no O_CREAT, so a missing file fails with ENOENT instead of being made.
  const int create = only ? 0 : O_CREAT;
  int fd;
  do {
    fd = ::openat(fd_of(dir), name.c_str(), O_RDWR | create | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "open");
  // From here `file` owns the descriptor, so each early return below closes it.
  File file(fd, full);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sys_fail(errno, "open");
  if (!S_ISREG(st.st_mode)) return sys_fail(EINVAL, "open");
  // A different file at the name is reported as ENOENT, as if the expected one were gone.
  if (only &&
      (static_cast<uint64_t>(st.st_dev) != only->device || static_cast<uint64_t>(st.st_ino) != only->inode))
    return sys_fail(ENOENT, "open");
  // A second name would let the lines reach another path as well, so it is refused with EMLINK.
  if (only && st.st_nlink != 1) return sys_fail(EMLINK, "open");
  // The length before writing is where a failed append is cut back to.
  const off_t before = st.st_size;
  std::string text;
  // A file not ending in a newline gets one first. For "a" (size 1) and lines "b\n", "\nb\n" is
  // written.
  if (before > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, before - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text.append(lines);
  SysStatus done = file.write_all(text);
  if (done && sync) done = file.sync();
  if (!done) {
    // Half a line would be glued to the next record and make both unreadable.
    (void)::ftruncate(fd, before);
    if (sync) (void)::fsync(fd);
    return done;
  }
  // The close result is returned, so a failure reported at close still counts.
  return file.close();
}

}  // namespace

// Appends to whatever file is at `name`, creating it when missing.
SysStatus append_lines_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync) {
  return append_lines(dir, name, lines, sync, nullptr);
}

// Appends only while `name` is still the file `only` names and has no other name; a missing file
// is not made.
SysStatus append_lines_to_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync,
                             const FileId& only) {
  return append_lines(dir, name, lines, sync, &only);
}

}  // namespace tarvo::platform
