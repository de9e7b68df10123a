// Folder listings for walks that decide entry by entry what to enter: one listing per folder with the
// metadata of each entry read through the folder's own handle, and the metadata of a single path. Nothing
// here follows a link below the folder listed. Fault-injection names: "list_dir" (opening and reading a
// listing, matched on the folder) and "stat" (the metadata of one entry, matched on the entry's full path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

enum class EntryKind : uint8_t { Folder, File, Link, Other };

// What the file system says about one entry. On Linux the hidden attribute is a name that begins with "."
// and there is no system attribute.
struct EntryMeta {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;      // regular files only; 0 for anything else
  int64_t mtime_sec = 0;  // last write, whole seconds since 1970 (negative before it)
  uint32_t mtime_nsec = 0;
  bool hidden = false;
  bool system = false;
  // A link, or a folder that belongs to another file system than the folder it was listed in (a mount
  // point): walks treat both alike and do not enter them.
  bool reparse = false;
};

// One entry of a listing: its name, the kind the listing itself reported (Other when it did not say), and
// its metadata or the error of reading it.
struct FolderEntry {
  std::string name;
  EntryKind listed_kind = EntryKind::Other;
  SysResult<EntryMeta> meta;
};

// The entries of `folder` without "." and "..", sorted by name bytes so that results never depend on the
// order the file system keeps. Unless `follow_link` is set (a walk's own root), `folder` is opened without
// following a link, so a folder swapped for a link after it was met is refused. Fails only when the listing
// cannot be opened or read.
SysResult<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow_link = false);

// The metadata of `path`, following a final link when `follow` is set.
SysResult<EntryMeta> entry_metadata(const fs::path& path, bool follow);

}  // namespace tarvo::platform
