// Metadata and the directory listing by handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "platform/platform.hpp"

namespace tarvo::platform {

namespace {

constexpr size_t kListingBuffer = 256 * 1024;

FileStat from_stat(const struct stat& st) {
  FileStat f;
  if (S_ISREG(st.st_mode))
    f.kind = FileKind::Regular;
  else if (S_ISLNK(st.st_mode))
    f.kind = FileKind::Symlink;
  else if (S_ISDIR(st.st_mode))
    f.kind = FileKind::Directory;
  f.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.links = st.st_nlink;
  return f;
}

}  // namespace

SysResult<FileStat> stat_path(const fs::path& path, bool follow_links) {
  struct stat st;
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::unexpected(SysError{errno, follow_links ? "stat" : "lstat"});
  return from_stat(st);
}

SysResult<FileStat> stat_file(const File& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(SysError{errno, "fstat"});
  return from_stat(st);
}

void advise_sequential(const File& file) {
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

SysResult<size_t> list_dir_reusing(const fs::path& folder, std::vector<DirEntry>& entries) {
  if (int e = injected_fault("list_dir", folder)) return std::unexpected(SysError{e, "list_dir"});
  if (int e = injected_fault("open", folder)) return std::unexpected(SysError{e, "open"});
  // O_NOFOLLOW: a folder swapped for a link after it was listed is refused, not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(SysError{errno, "open"});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat dir_st;
  if (::fstat(fd, &dir_st) != 0) return std::unexpected(SysError{errno, "fstat"});

  // One buffer per thread for all its listings: a fresh 256 KiB block per folder costs a map, a fill and
  // its page faults every time, which was most of a walk's time. getdents64 fills what it reports, so the
  // buffer needs no clearing.
  static thread_local std::unique_ptr<char[]> listing_buffer(new char[kListingBuffer]);
  std::span<char> buf(listing_buffer.get(), kListingBuffer);
  size_t used = 0;
  for (;;) {
    if (int e = injected_fault("read", folder)) return std::unexpected(SysError{e, "read"});
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno, "getdents64"});
    }
    if (n == 0) break;
    // linux_dirent64: u64 inode, i64 offset, u16 record length, u8 type, then the NUL-terminated name.
    // The batch's entries are counted first so the list grows once per batch, not by doubling.
    size_t in_batch = 0;
    for (long off = 0; off < n; ++in_batch) {
      uint16_t reclen;
      std::memcpy(&reclen, buf.data() + off + 16, sizeof reclen);
      if (reclen == 0) break;
      off += reclen;
    }
    if (entries.size() < used + in_batch) entries.resize(used + in_batch);
    for (long off = 0; off < n;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf.data() + off + 16, sizeof reclen);
      if (reclen == 0) break;
      const char* name = buf.data() + off + 19;
      off += reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(SysError{errno, "fstatat"});
      // The element's name keeps its storage from an earlier listing, so most names cost no allocation.
      DirEntry& e = entries[used++];
      e.name.assign(name);
      e.stat = from_stat(st);
      e.mount_point = S_ISDIR(st.st_mode) && st.st_dev != dir_st.st_dev;
    }
  }
  std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(used),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return used;
}

SysResult<std::vector<DirEntry>> list_dir(const fs::path& folder) {
  std::vector<DirEntry> entries;
  auto used = list_dir_reusing(folder, entries);
  if (!used) return std::unexpected(used.error());
  entries.resize(*used);
  return entries;
}

}  // namespace tarvo::platform
