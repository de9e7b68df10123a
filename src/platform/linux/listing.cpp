/*
 * Lists a folder by reading raw getdents64 records from one open descriptor and stat-ing each
 * entry relative to it without following links. "." and ".." are dropped and the rest come back
 * sorted by name. An entry whose stat fails stays listed, with its kind from the record's type
 * byte and the error in place of its metadata. entry_metadata gives the same metadata for a single
 * path, and both go through meta_of.
 */
#include "platform/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tarvo::platform {
namespace {

// Each getdents64 call fills at most this many bytes; the loop calls again until the kernel
// returns 0.
constexpr size_t kListingBuffer = 256 * 1024;

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

EntryKind kind_of_dtype(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Folder;
    case DT_REG:
      return EntryKind::File;
    case DT_LNK:
      return EntryKind::Link;
    default:
      return EntryKind::Other;
  }
}

EntryMeta meta_of(std::string_view name, const struct stat& st, dev_t parent_dev, bool check_dev) {
  EntryMeta m;
  m.kind = kind_of_mode(st.st_mode);
  // Only regular files report a size; folders, links and a negative size give 0.
  m.size = m.kind == EntryKind::File && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  m.mtime_sec = st.st_mtim.tv_sec;
  m.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  m.hidden = !name.empty() && name.front() == '.';
  // Folders count as reparse only when check_dev is set; entry_metadata passes false, so it marks
  // only links.
  m.reparse =
      m.kind == EntryKind::Link || (check_dev && m.kind == EntryKind::Folder && st.st_dev != parent_dev);
  return m;
}

}  // namespace

SysResult<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow_link) {
  if (int e = injected_fault("list_dir", folder)) return sys_fail(e, "list_dir");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return sys_fail(errno, "list_dir");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat dir_st;
  if (::fstat(fd, &dir_st) != 0) return sys_fail(errno, "list_dir");

  // One buffer per thread, allocated once, so concurrent listings never share it.
  static thread_local std::unique_ptr<char[]> buffer(new char[kListingBuffer]);
  std::vector<FolderEntry> entries;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer.get(), kListingBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno, "list_dir");
    }
    if (n == 0) break;
    // linux_dirent64: u64 inode, i64 offset, u16 record length, u8 type, then the NUL-terminated name.
    for (long off = 0; off < n;) {
      uint16_t reclen;
      // memcpy because the length field may sit unaligned; offsets 16 and 18 follow the record
      // layout above.
      std::memcpy(&reclen, buffer.get() + off + 16, sizeof reclen);
      // A zero length would never advance off, so the batch stops instead of looping forever.
      if (reclen == 0) break;
      const unsigned char type = static_cast<unsigned char>(buffer[off + 18]);
      const char* name = buffer.get() + off + 19;
      off += reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // A failed stat keeps the entry with its type-byte kind; DT_UNKNOWN gives Other.
      FolderEntry entry{name, kind_of_dtype(type), std::unexpected(SysError{})};
      struct stat st;
      if (int e = injected_fault("stat", folder / entry.name)) {
        entry.meta = sys_fail(e, "stat");
      } else if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.meta = sys_fail(errno, "stat");
      } else {
        entry.meta = meta_of(entry.name, st, dir_st.st_dev, true);
      }
      entries.push_back(std::move(entry));
    }
  }
  // getdents64 order depends on the filesystem; a byte-wise name sort makes the result stable.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

SysResult<EntryMeta> entry_metadata(const fs::path& path, bool follow) {
  if (int e = injected_fault("stat", path)) return sys_fail(e, "stat");
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return sys_fail(errno, "stat");
  return meta_of(path.filename().native(), st, 0, false);
}

}  // namespace tarvo::platform
