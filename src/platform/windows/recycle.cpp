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

Result<TrashedFile> move_to_trash(const fs::path& path) {
  if (int e = injected_fault("trash", path))
    return fail(SysError{e, "trash"}.to_error().with_context("no usable Recycle Bin for " + path_text(path)));
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).with_context("reading " + path_text(path)));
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
    const NameChangeScope seam("trash", path);
    return ::SHFileOperationW(&op);
  }();
  if (r != 0) return fail(strprintf("shell error %d", r));
  // A "no" to the question of a deletion that could not be recycled ends here: the file stays.
  if (op.fAnyOperationsAborted)
    return fail("the Recycle Bin operation on " + path_text(path) + " was cancelled; nothing was removed");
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

}  // namespace tarvo::platform
