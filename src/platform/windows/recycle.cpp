// The file services of the removal of extra copies on Windows: hard links with their own Win32 error codes,
// entry probes that never follow a link, and the Recycle Bin through the shell's file operation.
#include "platform/windows/win.hpp"

#include <shellapi.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {

unsigned win::recycle_bin_flags() {
  return FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI | FOF_WANTNUKEWARNING;
}

std::expected<void, LinkFailure> create_hard_link(const fs::path& target, const fs::path& link) {
  if (int e = injected_fault("link", target) ? injected_fault("link", target) : injected_fault("link", link))
    return std::unexpected(LinkFailure{link_error_code(e), SysError{e, "link"}.to_error()});
  const NameChangeScope seam("link", target, link);
  if (::CreateHardLinkW(win::wide_path(link).c_str(), win::wide_path(target).c_str(), nullptr)) return {};
  const DWORD code = ::GetLastError();
  const uint32_t known = (code == 1 || code == 17 || code == 50 || code == 1314) ? code : 0;
  return std::unexpected(LinkFailure{known, SysError{win::errno_of(code), "link"}.to_error()});
}

std::expected<void, LinkFailure> create_hard_link_at(const DirHandle& target_dir, const fs::path& target,
                                                     const DirHandle& link_dir, const fs::path& link) {
  // The folders are held without delete sharing, so their paths lead to them; the kept entry itself must
  // not be a link.
  const fs::path from = target_dir.path() / target;
  auto st = stat_path(from, false);
  if (st && st->kind == FileKind::Symlink)
    return std::unexpected(LinkFailure{0, SysError{ELOOP, "link"}.to_error()});
  return platform::create_hard_link(from, link_dir.path() / link);
}

bool entry_exists(const fs::path& path) {
  if (injected_fault("lstat", path)) return false;
  return ::GetFileAttributesW(win::wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

SysResult<EntryIdentity> entry_identity(const fs::path& path) {
  if (int e = injected_fault("lstat", path)) return std::unexpected(SysError{e, "lstat"});
  auto st = stat_path(path, false);
  if (!st) return std::unexpected(st.error());
  // FileKind and EntryKind list the same kinds in the same order.
  return EntryIdentity{static_cast<EntryKind>(st->kind), st->device, st->inode};
}

const char* entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::Regular:
      return "a regular file";
    case EntryKind::Symlink:
      return "a symbolic link";
    case EntryKind::Directory:
      return "a folder";
    case EntryKind::Other:
      break;
  }
  return "a device or other special file";
}

namespace {

// The shell's Recycle Bin request for the one file at `full`; nothing when the shell reports success.
Status shell_recycle(const fs::path& full, const fs::path& shown) {
  // The shell takes a list of names ended by an empty one, so the path is followed by two zero units. It
  // does not take the "\\?\" form.
  std::wstring from = full.native();
  for (wchar_t& c : from)
    if (c == L'/') c = L'\\';
  from.push_back(L'\0');
  from.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  op.fFlags = static_cast<FILEOP_FLAGS>(win::recycle_bin_flags());
  const int r = [&] {
    const NameChangeScope seam("trash", shown);
    return ::SHFileOperationW(&op);
  }();
  if (r != 0) return fail(strprintf("shell error %d", r));
  // A "no" to the question of a deletion that could not be recycled ends here: the file stays.
  if (op.fAnyOperationsAborted)
    return fail("the Recycle Bin operation on " + path_text(shown) + " was cancelled; nothing was removed");
  return {};
}

// Where the file or folder open as `h` is now, in its long form without the "\\?\" prefix; nothing when
// Windows cannot say.
std::optional<std::wstring> final_path_of(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      if (buf.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buf.substr(8);
      if (buf.starts_with(L"\\\\?\\")) return buf.substr(4);
      return buf;
    }
    buf.assign(n + 1, L'\0');
  }
  return std::nullopt;
}

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

std::wstring folder_of(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring leaf_of(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

Result<TrashedFile> move_to_trash(const fs::path& path) {
  if (int e = injected_fault("trash", path))
    return fail(SysError{e, "trash"}.to_error().with_context("no usable Recycle Bin for " + path_text(path)));
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).with_context("reading " + path_text(path)));
  if (Status sent = shell_recycle(full, path); !sent) return fail(sent.error());
  return TrashedFile{};
}

Result<TrashedFile> move_to_trash_at(const DirHandle& dir, const fs::path& name) {
  // The folders from the root down are held open without delete sharing, so the path below cannot be
  // redirected while the shell moves the file; the entry itself must not be a link.
  const fs::path full = dir.path() / name;
  auto st = stat_path(full, false);
  if (!st) return fail(st.error().to_error().with_context("reading " + path_text(full)));
  if (st->kind == FileKind::Symlink)
    return fail(SysError{ELOOP, "trash"}.to_error().with_context("reading " + path_text(full)));
  return move_to_trash(full);
}

// The shell moves by path in one request, and nothing can stop another program from saving a new file at
// that name meanwhile without also stopping the shell (it needs delete sharing to move the file). So the
// checked file is held by handle from before the request: before it, the handle must be the checked file in
// its checked state; after it, the handle tells what became of that file. Deleted (a save that replaced
// it) or renamed beside its name (an editor's backup): the shell took another file, which stays in the
// Recycle Bin where the user can restore it. Still at its name: nothing was removed.
TrashResult move_checked_to_trash_at(const DirHandle& dir, const fs::path& name, const FileState& checked) {
  const fs::path full = dir.path() / name;
  auto failed = [](Error e) {
    return std::unexpected(TrashRefusal{TrashRefusal::Kind::Failed, std::move(e), {}});
  };
  if (int e = injected_fault("trash", full))
    return failed(
        SysError{e, "trash"}.to_error().with_context("no usable Recycle Bin for " + path_text(full)));
  // No FILE_FLAG_BACKUP_SEMANTICS: only a file opens, and a link there is opened as itself.
  HANDLE h = ::CreateFileW(win::wide_path(full).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return failed(win::last_error("open").to_error().with_context("reading " + path_text(full)));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  auto before = win::state_of_handle(h);
  if (!before || before->kind != FileKind::Regular || !before->unchanged_since(checked))
    return std::unexpected(
        TrashRefusal{TrashRefusal::Kind::Changed,
                     Error(path_text(full) + " is no longer the file that was checked, as it was checked"),
                     {}});
  if (Status sent = shell_recycle(full, full); !sent) return failed(sent.error());

  FILE_STANDARD_INFO standard{};
  const bool deleted = ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
                       (standard.DeletePending || standard.NumberOfLinks == 0);
  if (!deleted) {
    if (auto at_name = state_at(dir, name);
        at_name && at_name->kind == FileKind::Regular && at_name->same_file(checked))
      return failed(
          Error(path_text(full) + " is still present after the Recycle Bin request; nothing was removed"));
    const std::optional<std::wstring> now = final_path_of(h);
    const std::optional<std::wstring> folder = final_path_of(reinterpret_cast<HANDLE>(dir.native()));
    const bool in_its_folder = now && folder && same_text_ignoring_case(folder_of(*now), *folder);
    const std::wstring leaf = now ? leaf_of(*now) : std::wstring();
    // Where Windows cannot say where the file went, it is not taken for the checked file's move. Still in
    // its folder under its own name while the name no longer holds it is how Wine's Recycle Bin leaves the
    // handle's name (it moves the file underneath); on Windows the name check above has answered that.
    if (now && (!in_its_folder || same_text_ignoring_case(leaf, name.native()))) {
      TrashedFile trashed;
      if (now && !in_its_folder) {
        trashed.file = fs::path(*now);
        trashed.trash = trashed.file.parent_path();
        // The bin keeps each file as "$R..." beside its record "$I..." of the same ending.
        if (leaf.size() > 2 && leaf[0] == L'$' && (leaf[1] == L'R' || leaf[1] == L'r'))
          trashed.info = trashed.trash / (L"$I" + leaf.substr(2));
      }
      return trashed;
    }
  }
  return std::unexpected(TrashRefusal{TrashRefusal::Kind::LeftInTrash,
                                      Error("the Recycle Bin took it from " + path_text(full) +
                                            " by name in one step and does not say where it "
                                            "put it"),
                                      {}});
}

SysStatus restore_from_trash_at(const TrashedFile& trashed, const FileState& moved, const DirHandle& dir,
                                const fs::path& name) {
  if (trashed.file.empty()) return sys_fail(ENOENT, "rename_noreplace");
  auto st = stat_path(trashed.file, false);
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::Regular || st->device != moved.device || st->inode != moved.inode)
    return sys_fail(ENOENT, "rename_noreplace");
  if (auto back = rename_noreplace(trashed.file, dir.path() / name); !back) return back;
  if (!trashed.info.empty()) (void)remove_file(trashed.info);
  return {};
}

}  // namespace tarvo::platform
