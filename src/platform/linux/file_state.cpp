// The state a file's last check compares, from one fstat or fstatat: the change time is the kernel's,
// which no call of a user can set back.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"

namespace tarvo::platform {
namespace {

FileState state_from(const struct stat& st) {
  FileState s;
  s.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
           : S_ISLNK(st.st_mode) ? FileKind::Symlink
           : S_ISDIR(st.st_mode) ? FileKind::Directory
                                 : FileKind::Other;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return s;
}

}  // namespace

SysResult<FileState> state_at(const DirHandle& dir, const fs::path& name) {
  if (int e = injected_fault("lstat", dir.path() / name)) return sys_fail(e, "lstat");
  struct stat st;
  if (::fstatat(static_cast<int>(dir.native()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sys_fail(errno, "lstat");
  return state_from(st);
}

SysResult<FileState> state_of(const File& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return sys_fail(errno, "fstat");
  return state_from(st);
}

}  // namespace tarvo::platform
