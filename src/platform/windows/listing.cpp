// Folder listings for walks that decide entry by entry, on Windows: the listing by handle of files.cpp
// with the hidden and system attributes of each entry.
#include "platform/listing.hpp"

#include <cerrno>

#include "platform/thread_buffer.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Links are checked before folders because a junction or folder symlink also carries the directory
// attribute; testing the directory bit first would report it as a Folder. Other reparse points,
// such as a cloud placeholder, fall through to Folder, Other or File.
EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT))
    return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

// Size is kept only for a File, so folders, links and devices report 0. `reparse` is set for any
// reparse point: a cloud placeholder is a File yet still has `reparse` true.
EntryMeta meta_of(DWORD attributes, DWORD reparse_tag, uint64_t size, const FILETIME& written) {
  EntryMeta m;
  m.kind = kind_of(attributes, reparse_tag);
  m.size = m.kind == EntryKind::File ? size : 0;
  win::unix_time_of(written, m.mtime_sec, m.mtime_nsec);
  m.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  m.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
  m.reparse = m.kind == EntryKind::Link || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return m;
}

}  // namespace

SysResult<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow_link) {
  if (int e = injected_fault("list_dir", folder)) return std::unexpected(SysError{e, "list_dir"});
  // Without following, FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, and the checks below
  // then refuse it.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(win::wide_path(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("list_dir"));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION self;
  if (!::GetFileInformationByHandle(h, &self)) return std::unexpected(win::last_error("list_dir"));
  // Order matters. Anything that is not a folder, including an unfollowed file symlink, gets
  // ENOTDIR. Only a link to a folder reaches the ELOOP check.
  if (!(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(SysError{ENOTDIR, "list_dir"});
  if (!follow_link && (self.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected(SysError{ELOOP, "list_dir"});

  // The buffer is per thread and is overwritten by every call below, so each name is copied into a
  // std::string before the next call.
  char* buffer = thread_buffer(ThreadBuffer::FolderListing, win::kListingBuffer);
  std::vector<FolderEntry> entries;
  bool first = true;
  for (;;) {
    // The first call restarts enumeration at the folder's start, and later calls continue from
    // there. ERROR_NO_MORE_FILES ends the loop normally.
    if (!::GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buffer, win::kListingBuffer)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return std::unexpected(win::last_error("list_dir"));
    }
    first = false;
    // Records in the buffer are chained by NextEntryOffset, and 0 marks the last record in this
    // batch.
    for (size_t off = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + off);
      // FileNameLength counts bytes, so a 10-byte name is 5 wide characters.
      std::string name = win::from_wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != "." && name != "..") {
        FILETIME written;
        written.dwLowDateTime = info->LastWriteTime.LowPart;
        written.dwHighDateTime = static_cast<DWORD>(info->LastWriteTime.HighPart);
        // For a reparse point the listing's EaSize field holds its tag.
        EntryMeta meta = meta_of(info->FileAttributes, info->EaSize,
                                 static_cast<uint64_t>(info->EndOfFile.QuadPart), written);
        // An injected stat fault spoils only this entry's metadata, and the listing carries on
        // with the rest.
        FolderEntry entry{std::move(name), meta.kind, std::unexpected(SysError{})};
        if (int e = injected_fault("stat", folder / path_from_utf8(entry.name)))
          entry.meta = std::unexpected(SysError{e, "stat"});
        else
          entry.meta = meta;
        entries.push_back(std::move(entry));
      }
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }
  // Sorting by UTF-8 name makes the result independent of the order the file system enumerates in.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

SysResult<EntryMeta> entry_metadata(const fs::path& path, bool follow) {
  if (int e = injected_fault("stat", path)) return std::unexpected(SysError{e, "stat"});
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("stat"));
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info);
  DWORD tag = 0;
  if (ok && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) tag = t.ReparseTag;
  }
  // The error is read before CloseHandle, which could change the last error.
  const SysError err = win::last_error("stat");
  ::CloseHandle(h);
  if (!ok) return std::unexpected(err);
  // The halves are joined as a 64-bit size: high 1 and low 0 give 4294967296.
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // When following, the handle is the target, so the tag is ignored and `reparse` is cleared.
  EntryMeta m = meta_of(info.dwFileAttributes, follow ? 0 : tag, size, info.ftLastWriteTime);
  if (follow) m.reparse = false;
  return m;
}

}  // namespace tarvo::platform
