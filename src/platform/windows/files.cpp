// Files on Windows: a `File` keeps a C runtime descriptor made from the Win32 handle, so its layout is the
// same as on Linux; every call below goes to the handle itself.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <span>

#include "platform/thread_buffer.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), size_at_open_(o.size_at_open_) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_at_open_ = o.size_at_open_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

SysStatus File::write_all(std::string_view bytes) {
  if (int e = injected_fault("write", path_)) return sys_fail(e, "write");
  // A disk that fills up takes part of a write and then refuses the rest.
  const int short_fault = injected_fault("write_short", path_);
  if (short_fault) bytes = bytes.substr(0, bytes.size() / 2);
  HANDLE h = win::handle_of(*this);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return std::unexpected(win::last_error("write"));
    bytes.remove_prefix(n);
  }
  if (short_fault) return sys_fail(short_fault, "write");
  return {};
}

SysResult<size_t> File::read_at(uint64_t offset, std::span<char> out) {
  if (int e = injected_fault("read", path_)) return sys_fail(e, "read");
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  if (!::ReadFile(win::handle_of(*this), out.data(), want, &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(win::last_error("read"));
  }
  return static_cast<size_t>(n);
}

SysStatus File::sync() {
  if (int e = injected_fault("fsync", path_)) return sys_fail(e, "fsync");
  if (!::FlushFileBuffers(win::handle_of(*this))) return std::unexpected(win::last_error("fsync"));
  return {};
}

SysStatus File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (int e = injected_fault("close", path_)) {
    ::_close(fd);
    return sys_fail(e, "close");
  }
  if (::_close(fd) != 0) return sys_fail(errno, "close");
  return {};
}

SysResult<File> open_file(const fs::path& path, OpenMode mode) {
  if (int e = injected_fault("open", path)) return sys_fail(e, "open");
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  int crt = 0;
  switch (mode) {
    case OpenMode::Read:
      access = GENERIC_READ;
      flags |= FILE_FLAG_SEQUENTIAL_SCAN;
      crt = _O_RDONLY;
      break;
    case OpenMode::CreateExclusive:
    case OpenMode::CreateExclusivePrivate:
      disposition = CREATE_NEW;
      break;
    case OpenMode::CreateTruncate:
    case OpenMode::CreatePrivate:  // the per-user data folders carry the user's own access rules
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      crt = _O_APPEND;
      break;
  }
  HANDLE h =
      ::CreateFileW(win::wide_path(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("open"));
  LARGE_INTEGER size{};
  if (mode == OpenMode::Read) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return sys_fail(EINVAL, "open");  // not a file whose content can be read to its end
    }
    if (!::GetFileSizeEx(h, &size)) size.QuadPart = 0;  // a folder has no size
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    ::CloseHandle(h);
    return sys_fail(EMFILE, "open");
  }
  File f(fd, path);
  f.size_at_open_ = size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
  return f;
}

SysResult<std::string> read_file(const fs::path& path) {
  auto f = open_file(path, OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[65536];
  uint64_t off = 0;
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
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(st.error());
  return st->size;
}

namespace {

// Whether a failed replacing move may succeed once another program lets go of one of the two files. A
// target that is a folder or read-only is refused for good and is reported at once.
bool held_by_another(DWORD error, const std::wstring& to) {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
    return false;
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

}  // namespace

SysStatus rename_replace(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("rename", from, to)) return sys_fail(e, "rename");
  const std::wstring wide_from = win::wide_path(from);
  const std::wstring wide_to = win::wide_path(to);
  // Windows refuses to replace a file while another handle has it open (delete sharing does not help
  // before the POSIX rename of recent systems, nor under Wine); the readers of a document (another copy of
  // this program loading a checkpoint, a virus scanner looking at what was just written) hold it for moments.
  // Pauses of 5, 10, 20, ... ms up to 250 ms: about 1.5 s in all.
  constexpr int kAttempts = 12;
  const NameChangeScope seam("rename", from, to);
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    const DWORD error = ::GetLastError();
    if (attempt == kAttempts || !held_by_another(error, wide_to))
      return sys_fail(win::errno_of(error), "rename");
    pause_before_retry(
        std::min(std::chrono::milliseconds(5 << (attempt - 1)), std::chrono::milliseconds(250)));
  }
}

SysStatus rename_noreplace(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("rename_noreplace", from, to)) return sys_fail(e, "rename_noreplace");
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move; without MOVEFILE_COPY_ALLOWED a
  // move to another volume fails instead of copying.
  const NameChangeScope seam("rename_noreplace", from, to);
  if (!::MoveFileExW(win::wide_path(from).c_str(), win::wide_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return std::unexpected(win::last_error("rename_noreplace"));
  return {};
}

SysStatus remove_file(const fs::path& path) {
  if (int e = injected_fault("unlink", path)) return sys_fail(e, "unlink");
  const NameChangeScope seam("unlink", path);
  if (!::DeleteFileW(win::wide_path(path).c_str())) return std::unexpected(win::last_error("unlink"));
  return {};
}

SysStatus create_dirs(const fs::path& path) {
  if (int e = injected_fault("mkdir", path)) return sys_fail(e, "mkdir");
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    if (part.empty() || part == "/" || part == "\\" || part == "." || part == ".." ||
        part == path.root_name())
      continue;
    if (::CreateDirectoryW(win::wide_path(built).c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      auto st = stat_path(built, true);
      if (st && st->kind == FileKind::Directory) continue;
      if (st) return sys_fail(ENOTDIR, "mkdir");
    }
    return sys_fail(win::errno_of(err), "mkdir");
  }
  return {};
}

SysStatus hard_link(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("link", from, to)) return sys_fail(e, "link");
  const NameChangeScope seam("link", from, to);
  if (!::CreateHardLinkW(win::wide_path(to).c_str(), win::wide_path(from).c_str(), nullptr))
    return std::unexpected(win::last_error("link"));
  return {};
}

SysStatus sync_dir(const fs::path& folder) {
  if (int e = injected_fault("sync_dir", folder)) return sys_fail(e, "sync_dir");
  // NTFS commits a folder's entries with its own journal; the folder only has to be there.
  HANDLE h =
      ::CreateFileW(win::wide_path(folder.empty() ? fs::path(".") : folder).c_str(), FILE_READ_ATTRIBUTES,
                    kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("sync_dir"));
  ::CloseHandle(h);
  return {};
}

// ---- metadata and listing ----

namespace {

FileKind kind_of(DWORD attributes, DWORD reparse_tag, bool link_counts) {
  if (link_counts && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT))
    return FileKind::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::Regular;
}

SysResult<FileStat> stat_handle(HANDLE h, bool link_counts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(win::last_error("stat"));
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) tag = t.ReparseTag;
  }
  FileStat f;
  f.kind = kind_of(info.dwFileAttributes, tag, link_counts);
  if (f.kind == FileKind::Regular)
    f.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  win::unix_time_of(info.ftLastWriteTime, f.mtime_sec, f.mtime_nsec);
  f.device = info.dwVolumeSerialNumber;
  f.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  f.links = info.nNumberOfLinks;
  return f;
}

}  // namespace

SysResult<FileStat> stat_path(const fs::path& path, bool follow_links) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error(follow_links ? "stat" : "lstat"));
  auto st = stat_handle(h, !follow_links);
  ::CloseHandle(h);
  return st;
}

SysResult<FileStat> stat_file(const File& file) {
  return stat_handle(win::handle_of(file), false);
}

void advise_sequential(const File&) {
  // Files opened for reading already carry FILE_FLAG_SEQUENTIAL_SCAN.
}

SysResult<size_t> list_dir_reusing(const fs::path& folder, std::vector<DirEntry>& entries) {
  auto listed = list_dir(folder);
  if (!listed) return std::unexpected(listed.error());
  const size_t n = listed->size();
  if (entries.size() < n) entries.resize(n);
  std::move(listed->begin(), listed->end(), entries.begin());
  return n;
}

SysResult<std::vector<DirEntry>> list_dir(const fs::path& folder) {
  if (int e = injected_fault("list_dir", folder)) return sys_fail(e, "list_dir");
  if (int e = injected_fault("open", folder)) return sys_fail(e, "open");
  // The folder is opened as itself, not through a link: a folder swapped for a link is refused.
  HANDLE h = ::CreateFileW(win::wide_path(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("open"));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  auto self = stat_handle(h, true);
  if (!self) return std::unexpected(self.error());
  if (self->kind == FileKind::Symlink) return sys_fail(ELOOP, "open");
  if (self->kind != FileKind::Directory) return sys_fail(ENOTDIR, "open");

  constexpr DWORD kSize = win::kListingBuffer;
  char* buf = thread_buffer(ThreadBuffer::DirListing, kSize);
  std::vector<DirEntry> entries;
  bool first = true;
  for (;;) {
    if (int e = injected_fault("read", folder)) return sys_fail(e, "read");
    if (!::GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buf, kSize)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return std::unexpected(win::last_error("read"));
    }
    first = false;
    for (size_t off = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + off);
      std::string name = win::from_wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != "." && name != "..") {
        DirEntry e;
        e.name = std::move(name);
        // For a reparse point the listing's EaSize field holds its tag.
        e.stat.kind = kind_of(info->FileAttributes, info->EaSize, true);
        if (e.stat.kind == FileKind::Regular) e.stat.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
        FILETIME ft;
        ft.dwLowDateTime = info->LastWriteTime.LowPart;
        ft.dwHighDateTime = static_cast<DWORD>(info->LastWriteTime.HighPart);
        win::unix_time_of(ft, e.stat.mtime_sec, e.stat.mtime_nsec);
        e.stat.device = self->device;
        e.stat.inode = static_cast<uint64_t>(info->FileId.QuadPart);
        e.stat.links = 1;
        // A junction to another volume shows as a link above; Windows has no other kind of mount point
        // inside a folder listing.
        entries.push_back(std::move(e));
      }
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// ---- folders for whole bundles ----

SysStatus create_private_dirs(const fs::path& path) {
  return create_dirs(path);
}

SysStatus create_private_dir(const fs::path& path) {
  return create_dir(path);
}

bool folder_trusted(const fs::path&) {
  return true;
}

bool own_file_writable(const fs::path& file) {
  if (injected_fault("access", file)) return false;
  // A folder under Program Files refuses an ordinary user here; the per-user profile never does.
  return open_file(file, OpenMode::Append).has_value();
}

SysStatus create_dir(const fs::path& path) {
  if (int e = injected_fault("create_dir", path)) return sys_fail(e, "create_dir");
  if (!::CreateDirectoryW(win::wide_path(path).c_str(), nullptr))
    return std::unexpected(win::last_error("create_dir"));
  return {};
}

SysResult<PathKind> path_kind(const fs::path& path) {
  if (int e = injected_fault("stat", path)) return sys_fail(e, "stat");
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(SysError{st.error().code, "stat"});
  if (st->kind == FileKind::Regular) return PathKind::Regular;
  if (st->kind == FileKind::Directory) return PathKind::Directory;
  return PathKind::Other;
}

SysStatus copy_file_new(const fs::path& from, const fs::path& to) {
  if (int e = fault_either("copy", from, to)) return sys_fail(e, "copy");
  auto in = open_file(from, OpenMode::Read);
  if (!in) return std::unexpected(in.error());
  auto out = open_file(to, OpenMode::CreateExclusive);
  if (!out) return std::unexpected(out.error());
  auto copied = [&]() -> SysStatus {
    std::unique_ptr<char[]> buf(new char[65536]);
    uint64_t off = 0;
    for (;;) {
      auto n = in->read_at(off, std::span<char>(buf.get(), 65536));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto w = out->write_all(std::string_view(buf.get(), *n)); !w) return w;
      off += *n;
    }
    return out->close();
  }();
  if (!copied) {
    out->close();
    ::DeleteFileW(win::wide_path(to).c_str());
  }
  return copied;
}

SysStatus remove_tree(const fs::path& path) {
  if (int e = injected_fault("remove_tree", path)) return sys_fail(e, "remove_tree");
  auto st = stat_path(path, false);
  if (!st) return std::unexpected(SysError{st.error().code, "remove_tree"});
  if (st->kind == FileKind::Directory) {
    auto entries = list_dir(path);
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries)
      if (auto r = remove_tree(path / path_from_utf8(e.name)); !r) return r;
    if (!::RemoveDirectoryW(win::wide_path(path).c_str()))
      return std::unexpected(win::last_error("remove_tree"));
    return {};
  }
  // A link to a folder (a junction or a folder symlink) is removed as a folder entry, never entered.
  const std::wstring w = win::wide_path(path);
  if (::DeleteFileW(w.c_str())) return {};
  const SysError failed = win::last_error("remove_tree");
  const DWORD attributes = ::GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      ::RemoveDirectoryW(w.c_str()))
    return {};
  return std::unexpected(failed);
}

SysResult<fs::path> canonical_path(const fs::path& path) {
  if (int e = injected_fault("canonical", path)) return sys_fail(e, "canonical");
  HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("canonical"));
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.assign(n + 1, L'\0');
    n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  const SysError failed = win::last_error("canonical");
  ::CloseHandle(h);
  if (n == 0 || n >= out.size()) return std::unexpected(failed);
  out.resize(n);
  // The answer carries the long-path prefix; the plain form is what users and other calls expect.
  if (out.starts_with(L"\\\\?\\UNC\\"))
    out = L"\\\\" + out.substr(8);
  else if (out.starts_with(L"\\\\?\\"))
    out = out.substr(4);
  return fs::path(out);
}

SysResult<bool> hold_file(const File& file) {
  // One byte far past any end a file can have: the lock never stands in the way of reading or appending.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (::LockFileEx(win::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return std::unexpected(win::last_error("lock"));
}

}  // namespace tarvo::platform
