// Folders held by handle on Windows: each folder from the root down is opened as itself (a reparse point,
// a link or a junction, is refused) and kept open without delete sharing, so none of them can be renamed,
// removed or replaced by a link while the handle lives; the calls below then act on paths under it.
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows/win.hpp"

#include <aclapi.h>

namespace tarvo::platform {
namespace {

// What the system knows of an opened handle; the handle is closed when that cannot be read.
SysResult<BY_HANDLE_FILE_INFORMATION> info_or_close(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info)) return info;
  SysError e = win::last_error("open");
  ::CloseHandle(h);
  return std::unexpected(e);
}

// Opens the folder at `path` without delete sharing; a reparse point is opened as itself when `follow` is
// off and then refused.
SysResult<HANDLE> hold_folder(const fs::path& path, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("open"));
  auto read = info_or_close(h);
  if (!read) return std::unexpected(read.error());
  const BY_HANDLE_FILE_INFORMATION& info = *read;
  int err = 0;
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    err = ELOOP;
  else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    err = ENOTDIR;
  if (err) {
    ::CloseHandle(h);
    return sys_fail(err, "open");
  }
  return h;
}

}  // namespace

DirHandle::DirHandle(DirHandle&& o) noexcept
    : native_(o.native_), path_(std::move(o.path_)), held_(std::move(o.held_)) {
  o.native_ = -1;
  o.held_.clear();
}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    reset();
    native_ = o.native_;
    path_ = std::move(o.path_);
    held_ = std::move(o.held_);
    o.native_ = -1;
    o.held_.clear();
  }
  return *this;
}

DirHandle::~DirHandle() {
  reset();
}

void DirHandle::reset() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  for (intptr_t h : held_) ::CloseHandle(reinterpret_cast<HANDLE>(h));
  held_.clear();
  native_ = -1;
}

SysResult<DirHandle> open_dir_below(const fs::path& root, const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return sys_fail(EINVAL, "open");
  fs::path at = root.empty() ? fs::path(".") : root;
  if (int e = injected_fault("open", at)) return sys_fail(e, "open");
  DirHandle d;
  auto top = hold_folder(at, true);
  if (!top) return std::unexpected(top.error());
  d.native_ = reinterpret_cast<intptr_t>(*top);
  d.path_ = at;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return sys_fail(EINVAL, "open");
    at /= part;
    if (int e = injected_fault("open", at)) return sys_fail(e, "open");
    auto next = hold_folder(at, false);
    if (!next) return std::unexpected(next.error());
    d.held_.push_back(d.native_);
    d.native_ = reinterpret_cast<intptr_t>(*next);
    d.path_ = at;
  }
  return d;
}

SysResult<DirHandle> make_dirs_below(const fs::path& root, const fs::path& relative) {
  if (int e = injected_fault("mkdir", root / relative)) return sys_fail(e, "mkdir");
  if (relative.is_absolute() || relative.has_root_name()) return sys_fail(EINVAL, "mkdir");
  fs::path done;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return sys_fail(EINVAL, "mkdir");
    // The folders so far are held while the next one is made, so none of them can become a junction.
    auto parent = open_dir_below(root, done);
    if (!parent) return std::unexpected(parent.error());
    done /= part;
    if (!::CreateDirectoryW(win::wide_path(root / done).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(win::last_error("mkdir"));
  }
  return open_dir_below(root, relative);
}

SysResult<FileStat> stat_dir(const DirHandle& dir) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(dir.native()), &info))
    return std::unexpected(win::last_error("stat"));
  FileStat f;
  f.kind = FileKind::Directory;
  win::unix_time_of(info.ftLastWriteTime, f.mtime_sec, f.mtime_nsec);
  f.device = info.dwVolumeSerialNumber;
  f.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  f.links = info.nNumberOfLinks;
  return f;
}

SysResult<std::string> volume_id(const DirHandle& dir) {
  if (int e = injected_fault("volume", dir.path())) return "fault:" + std::to_string(e);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(dir.native()), &info))
    return std::unexpected(win::last_error("stat"));
  char text[24];
  std::snprintf(text, sizeof text, "serial:%08lX", static_cast<unsigned long>(info.dwVolumeSerialNumber));
  return std::string(text);
}

SysResult<FileStat> stat_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("lstat", full)) return sys_fail(e, "lstat");
  return stat_path(full, false);
}

namespace {

SystemTime system_time_of(const FILETIME& ft) {
  int64_t sec = 0;
  uint32_t nsec = 0;
  win::unix_time_of(ft, sec, nsec);
  return SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(sec) +
                                                                         std::chrono::nanoseconds(nsec));
}

}  // namespace

SysResult<MadeStat> made_stat_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("made_time", full)) return sys_fail(e, "stat");
  // The folders above are held, so the path leads into `dir`; a reparse point there is read as itself.
  HANDLE h = ::CreateFileW(win::wide_path(full).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("stat"));
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!read) return std::unexpected(win::last_error("stat"));
  MadeStat out;
  // Any reparse point counts as a link here: nothing of this call's callers is removed through one.
  out.stat.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileKind::Symlink
                  : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileKind::Directory
                  : (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)      ? FileKind::Other
                                                                         : FileKind::Regular;
  if (out.stat.kind == FileKind::Regular)
    out.stat.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  win::unix_time_of(info.ftLastWriteTime, out.stat.mtime_sec, out.stat.mtime_nsec);
  out.stat.device = info.dwVolumeSerialNumber;
  out.stat.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.stat.links = info.nNumberOfLinks;
  if (info.ftCreationTime.dwHighDateTime != 0 || info.ftCreationTime.dwLowDateTime != 0)
    out.made = system_time_of(info.ftCreationTime);
  return out;
}

SystemTime wall_now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return system_time_of(ft);
}

void wait_for_stamps_after(SystemTime t) {
  // New files are stamped from the system time as it stood at the last clock tick (15.6 ms apart unless a
  // program asks for finer ones), and where Windows' calls run on another system, from that system's clock
  // as of its last tick: a whole tick past `t` by the clock read here, any stamp taken after is past it.
  constexpr auto kTick = std::chrono::milliseconds(16);
  for (int tries = 0; tries < 100; ++tries) {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    if (system_time_of(ft) > t + kTick) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool owned_by_user_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (injected_fault("owner", full)) return false;
  HANDLE h = ::CreateFileW(win::wide_path(full).c_str(), READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const bool read = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                      nullptr, &sd) == ERROR_SUCCESS;
  ::CloseHandle(h);
  bool mine = false;
  HANDLE token = nullptr;
  if (read && owner && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // Files made by an elevated process belong to the token's default owner (the Administrators group)
    // rather than to the user.
    for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
      DWORD size = 0;
      ::GetTokenInformation(token, which, nullptr, 0, &size);
      if (size == 0) continue;
      std::vector<uint64_t> buffer((size + 7) / 8);  // aligned for the record's pointers
      if (!::GetTokenInformation(token, which, buffer.data(), size, &size)) continue;
      PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                    : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
      if (sid && ::EqualSid(sid, owner)) mine = true;
    }
    ::CloseHandle(token);
  }
  if (sd) ::LocalFree(sd);
  return mine;
}

SysResult<File> open_read_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  auto st = stat_at(dir, name);
  if (!st) return std::unexpected(st.error());
  if (st->kind == FileKind::Symlink) return sys_fail(ELOOP, "open");
  if (st->kind != FileKind::Regular) return sys_fail(EINVAL, "open");
  return open_file(full, OpenMode::Read);
}

SysResult<File> open_listed_at(const DirHandle& dir, const char* name, const FileId&) {
  // Links are refused as open_read_at refuses them; the identity is not compared here, where the listing's
  // file ids and the open file's index may differ in width between file systems.
  return open_read_at(dir, path_from_utf8(name));
}

SysResult<File> create_exclusive_at(const DirHandle& dir, const fs::path& name) {
  // CREATE_NEW fails on any existing entry, a link included, and never follows one.
  return open_file(dir.path() / name, OpenMode::CreateExclusive);
}

SysStatus link_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                  const fs::path& to) {
  const fs::path a = from_dir.path() / from;
  const fs::path b = to_dir.path() / to;
  if (int e = fault_either("link", a, b)) return sys_fail(e, "link");
  auto st = stat_path(a, false);
  if (st && st->kind == FileKind::Symlink) return sys_fail(ELOOP, "link");
  return hard_link(a, b);
}

SysStatus rename_noreplace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                              const fs::path& to) {
  return rename_noreplace(from_dir.path() / from, to_dir.path() / to);
}

SysStatus rename_replace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                            const fs::path& to) {
  return rename_replace(from_dir.path() / from, to_dir.path() / to);
}

SysStatus remove_at(const DirHandle& dir, const fs::path& name) {
  return remove_file(dir.path() / name);
}

SysStatus exchange_at(const DirHandle& dir, const fs::path& a, const fs::path& b) {
  if (int e = fault_either("exchange", dir.path() / a, dir.path() / b)) return sys_fail(e, "exchange");
  // Windows has no swap of two names; callers fall back to a replacing move after checking the target.
  return sys_fail(ENOSYS, "exchange");
}

namespace {

// Appends to `name` in `dir`, created when missing unless `only` is given: then only to that file, while
// it has no other name.
SysStatus append_lines(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync,
                       const FileId* only) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("open", full)) return sys_fail(e, "open");
  // The folders above are held, so the path leads into `dir`; the entry itself is opened as itself and a
  // reparse point there is refused.
  HANDLE h = ::CreateFileW(win::wide_path(full).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           only ? OPEN_EXISTING : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("open"));
  auto read = info_or_close(h);
  if (!read) return std::unexpected(read.error());
  const BY_HANDLE_FILE_INFORMATION& info = *read;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return sys_fail(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? ELOOP : EINVAL, "open");
  }
  if (only) {
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    int err = 0;
    if (info.dwVolumeSerialNumber != only->device || index != only->inode)
      err = ENOENT;
    else if (info.nNumberOfLinks != 1)
      err = EMLINK;
    if (err) {
      ::CloseHandle(h);
      return sys_fail(err, "open");
    }
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    ::CloseHandle(h);
    return sys_fail(EMFILE, "open");
  }
  File file(fd, full);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return std::unexpected(win::last_error("open"));
  std::string text;
  if (size.QuadPart > 0) {
    char last = '\n';
    auto got = file.read_at(static_cast<uint64_t>(size.QuadPart - 1), std::span<char>(&last, 1));
    if (got && *got == 1 && last != '\n') text.push_back('\n');
  }
  text.append(lines);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return std::unexpected(win::last_error("write"));
  SysStatus done = file.write_all(text);
  if (done && sync) done = file.sync();
  if (!done) {
    // Half a line would be glued to the next record and make both unreadable.
    if (::SetFilePointerEx(h, size, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
    if (sync) ::FlushFileBuffers(h);
    return done;
  }
  return file.close();
}

}  // namespace

SysStatus append_lines_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync) {
  return append_lines(dir, name, lines, sync, nullptr);
}

SysStatus append_lines_to_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync,
                             const FileId& only) {
  return append_lines(dir, name, lines, sync, &only);
}

}  // namespace tarvo::platform
