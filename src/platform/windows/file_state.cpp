// The state a file's last check compares, read from one handle: the volume serial number and file index
// from its standard information, the times from its basic information, whose ChangeTime moves with every
// write and cannot be set back through SetFileTime.
#include <cerrno>

#include "platform/files.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {

SysResult<FileState> win::state_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(win::last_error("stat"));
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return std::unexpected(win::last_error("stat"));
  // As everywhere else, only symbolic links and junctions count as links; other reparse points (cloud
  // placeholders, deduplicated files) are the files they stand for.
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) tag = t.ReparseTag;
  }
  FileState s;
  if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT)
    s.kind = FileKind::Symlink;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    s.kind = FileKind::Directory;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    s.kind = FileKind::Other;
  else
    s.kind = FileKind::Regular;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (s.kind == FileKind::Regular)
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  win::unix_time_of(basic.LastWriteTime, s.mtime_sec, s.mtime_nsec);
  win::unix_time_of(basic.ChangeTime, s.ctime_sec, s.ctime_nsec);
  return s;
}

SysResult<FileState> state_at(const DirHandle& dir, const fs::path& name) {
  const fs::path full = dir.path() / name;
  if (int e = injected_fault("lstat", full)) return sys_fail(e, "lstat");
  // The folders above are held, so the path leads into `dir`; a reparse point there is read as itself.
  HANDLE h = ::CreateFileW(win::wide_path(full).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("lstat"));
  auto st = win::state_of_handle(h);
  ::CloseHandle(h);
  return st;
}

SysResult<FileState> state_of(const File& file) {
  return win::state_of_handle(win::handle_of(file));
}

}  // namespace tarvo::platform
