#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {}  // namespace

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), size_at_open_(o.size_at_open_) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_at_open_ = o.size_at_open_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

SysStatus File::write_all(std::string_view bytes) {
  if (int e = injected_fault("write", path_)) return sys_fail(e, "write");
  // A disk that fills up takes part of a write and then refuses the rest.
  const int short_fault = injected_fault("write_short", path_);
  if (short_fault) bytes = bytes.substr(0, bytes.size() / 2);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno, "write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (short_fault) return sys_fail(short_fault, "write");
  return {};
}

SysResult<size_t> File::read_at(uint64_t offset, std::span<char> out) {
  if (int e = injected_fault("read", path_)) return sys_fail(e, "read");
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sys_fail(errno, "read");
  }
}

SysStatus File::sync() {
  if (int e = injected_fault("fsync", path_)) return sys_fail(e, "fsync");
  if (::fsync(fd_) != 0) return sys_fail(errno, "fsync");
  return {};
}

SysStatus File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (int e = injected_fault("close", path_)) {
    ::close(fd);
    return sys_fail(e, "close");
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0) return sys_fail(errno, "close");
  return {};
}

SysResult<File> open_file(const fs::path& path, OpenMode mode) {
  if (int e = injected_fault("open", path)) return sys_fail(e, "open");
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read:
      // Non-blocking only for the open itself: a file swapped for a FIFO since it was listed would otherwise
      // block the reader for ever.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case OpenMode::CreateExclusive:
    case OpenMode::CreateExclusivePrivate:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::CreateTruncate:
    case OpenMode::CreatePrivate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::Append:
      // Only the program's own logs are appended to: a link put at one of their names between the check of
      // its place and this open would have the lines written into whatever it leads to.
      flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
      break;
  }
  int fd;
  do {
    const bool owner_only = mode == OpenMode::CreatePrivate || mode == OpenMode::CreateExclusivePrivate;
    fd = ::open(path.c_str(), flags, owner_only ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "open");
  if (mode == OpenMode::Read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return sys_fail(e, "open");
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      ::close(fd);
      return sys_fail(EINVAL, "open");  // not a file whose content can be read to its end
    }
    // The flag has no effect on a regular file's reads, so only other kinds (a folder) need it cleared.
    if (!S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    File f(fd, path);
    f.size_at_open_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return f;
  }
  return File(fd, path);
}

SysResult<std::string> read_file(const fs::path& path) {
  auto f = open_file(path, OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  // Read straight into the text, sized by the length at opening: growing it by appends copied a large file
  // (the hash cache) several times over. A file that grew since is read on to its end.
  std::string out;
  SysStatus status;
  uint64_t off = 0;
  out.resize_and_overwrite(static_cast<size_t>(f->size_at_open()), [&](char* p, size_t n) {
    while (off < n) {
      auto got = f->read_at(off, std::span<char>(p + off, n - off));
      if (!got) {
        status = std::unexpected(got.error());
        break;
      }
      if (*got == 0) break;
      off += *got;
    }
    return static_cast<size_t>(off);
  });
  if (!status) return std::unexpected(status.error());
  char buf[65536];
  for (;;) {
    auto n = f->read_at(off, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    off += *n;
  }
  return out;
}

SysResult<uint64_t> file_size_of(const fs::path& path) {
  if (int e = injected_fault("stat", path)) return sys_fail(e, "stat");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys_fail(errno, "stat");
  return static_cast<uint64_t>(st.st_size);
}

SysStatus rename_replace(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("rename", from, to)) return sys_fail(e, "rename");
  const NameChangeScope seam("rename", from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_fail(errno, "rename");
  return {};
}

SysStatus rename_noreplace(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("rename_noreplace", from, to)) return sys_fail(e, "rename_noreplace");
  const NameChangeScope seam("rename_noreplace", from, to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return sys_fail(errno, "rename_noreplace");
  return {};
}

SysStatus remove_file(const fs::path& path) {
  if (int e = injected_fault("unlink", path)) return sys_fail(e, "unlink");
  const NameChangeScope seam("unlink", path);
  if (::unlink(path.c_str()) != 0) return sys_fail(errno, "unlink");
  return {};
}

namespace {
// Makes every missing folder of `path` with `mode` (less the umask); a part that exists must be a folder.
SysStatus make_missing_dirs(const fs::path& path, mode_t mode) {
  if (int e = injected_fault("mkdir", path)) return sys_fail(e, "mkdir");
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return sys_fail(ENOTDIR, "mkdir");
    }
    return sys_fail(err, "mkdir");
  }
  return {};
}
}  // namespace

SysStatus create_dirs(const fs::path& path) {
  return make_missing_dirs(path, 0777);
}

SysStatus create_private_dirs(const fs::path& path) {
  if (auto made = make_missing_dirs(path, 0700); !made) return made;
  // The last folder holds the user's files: it must be the user's own, reached without a link, so a folder
  // that another user made first at this name is refused rather than written into.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_fail(errno, "lstat");
  if (!S_ISDIR(st.st_mode)) return sys_fail(ENOTDIR, "mkdir");
  if (st.st_uid != ::geteuid()) return sys_fail(EPERM, "mkdir");
  // A folder that was there already keeps the access its owner gave it: a data folder shared with a group on
  // purpose would otherwise be closed to the others on every start, and their saves into it would fail.
  return {};
}

SysStatus create_private_dir(const fs::path& path) {
  if (int e = injected_fault("create_dir", path)) return sys_fail(e, "create_dir");
  if (::mkdir(path.c_str(), 0700) != 0) return sys_fail(errno, "create_dir");
  return {};
}

bool folder_trusted(const fs::path& path) {
  const uid_t me = ::geteuid();
  auto owner_ok = [me](const struct stat& st) { return st.st_uid == me || st.st_uid == 0; };
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return false;
  if (S_ISLNK(entry.st_mode) && !owner_ok(entry)) return false;  // another user's link chooses where it leads
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return owner_ok(st) && (st.st_mode & S_IWOTH) == 0;
}

bool own_file_writable(const fs::path& file) {
  if (injected_fault("access", file)) return false;
  const fs::path folder = file.parent_path();
  if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

SysStatus hard_link(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("link", from, to)) return sys_fail(e, "link");
  const NameChangeScope seam("link", from, to);
  if (::link(from.c_str(), to.c_str()) != 0) return sys_fail(errno, "link");
  return {};
}

SysStatus sync_dir(const fs::path& folder) {
  if (int e = injected_fault("sync_dir", folder)) return sys_fail(e, "sync_dir");
  int fd;
  do {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail(errno, "sync_dir");
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return sys_fail(err, "sync_dir");
  return {};
}

}  // namespace tarvo::platform

namespace tarvo::platform {

SysStatus create_dir(const fs::path& path) {
  if (int e = injected_fault("create_dir", path)) return sys_fail(e, "create_dir");
  if (::mkdir(path.c_str(), 0777) != 0) return sys_fail(errno, "create_dir");
  return {};
}

SysResult<PathKind> path_kind(const fs::path& path) {
  if (int e = injected_fault("stat", path)) return sys_fail(e, "stat");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_fail(errno, "stat");
  if (S_ISREG(st.st_mode)) return PathKind::Regular;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  return PathKind::Other;
}

SysStatus copy_file_new(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("copy", from, to)) return sys_fail(e, "copy");
  auto in = open_file(from, OpenMode::Read);
  if (!in) return std::unexpected(in.error());
  auto out = open_file(to, OpenMode::CreateExclusive);
  if (!out) return std::unexpected(out.error());
  auto copied = [&]() -> SysStatus {
    char buf[65536];
    uint64_t off = 0;
    for (;;) {
      auto n = in->read_at(off, buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto w = out->write_all(std::string_view(buf, *n)); !w) return w;
      off += *n;
    }
    return out->close();
  }();
  if (!copied) {
    out->close();
    ::unlink(to.c_str());
  }
  return copied;
}

SysStatus remove_tree(const fs::path& path) {
  if (int e = injected_fault("remove_tree", path)) return sys_fail(e, "remove_tree");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_fail(errno, "remove_tree");
  if (S_ISDIR(st.st_mode)) {
    auto entries = list_dir(path);
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries)
      if (auto r = remove_tree(path / e.name); !r) return r;
    if (::rmdir(path.c_str()) != 0) return sys_fail(errno, "remove_tree");
    return {};
  }
  if (::unlink(path.c_str()) != 0) return sys_fail(errno, "remove_tree");
  return {};
}

SysResult<fs::path> canonical_path(const fs::path& path) {
  if (int e = injected_fault("canonical", path)) return sys_fail(e, "canonical");
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return sys_fail(errno, "canonical");
  fs::path out(real);
  ::free(real);
  return out;
}

SysResult<bool> hold_file(const File& file) {
  // flock holds belong to the open file, not to the process, so a second open in this process is refused
  // as another process's would be.
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return sys_fail(errno, "lock");
  }
  return true;
}

}  // namespace tarvo::platform
