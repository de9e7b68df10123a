/*
 * Conversions shared by the Windows layer: UTF-8 text to and from the wide strings that the W
 * calls take, paths into a form Windows accepts beyond its 260-unit limit, Win32 error codes into
 * errno values wrapped in SysError, C runtime descriptors into handles, and FILETIME stamps into
 * Unix seconds and nanoseconds. None of the functions keeps state between calls.
 */
#include "platform/windows/win.hpp"

#include <algorithm>
#include <cstdint>

#include <io.h>

#include <cerrno>

namespace tarvo::platform::win {

// The appended zero lets callers pass c_str() or data() directly to calls that want a terminated
// string, and size() then counts that zero.
std::wstring to_wide_nul(std::string_view text) {
  const std::u16string u = utf8_to_utf16(text);
  std::wstring w(u.begin(), u.end());
  w.push_back(L'\0');
  return w;
}

// Stops at the first zero within n units, so a fixed buffer can be passed whole: L"NTFS" in a
// 261-unit array converts only its 4 units.
std::string from_wide(const wchar_t* w, size_t n) {
  size_t len = 0;
  while (len < n && w[len] != 0) ++len;
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), len));
}

std::string from_wide(const std::wstring& w) {
  return from_wide(w.data(), w.size());
}

// Short paths, paths already prefixed and relative paths keep their text, with only the slashes
// turned. An absolute path of 240 units or more gets the "\\?\" prefix, and a share path gets
// "\\?\UNC\" instead: "\\srv\share\a" becomes "\\?\UNC\srv\share\a".
std::wstring wide_path(const fs::path& p) {
  std::wstring w = p.native();
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < 240 || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  if (!p.is_absolute()) return w;
  // The long form takes no "." or ".." parts: Windows passes it on unparsed.
  std::wstring n = p.lexically_normal().native();
  for (wchar_t& c : n)
    if (c == L'/') c = L'\\';
  if (n.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + n.substr(2);
  return L"\\\\?\\" + n;
}

// Any code not listed maps to EIO.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_DIR_NOT_EMPTY:
      // These four codes share one case; only ERROR_DIR_NOT_EMPTY gives ENOTEMPTY, and the rest
      // give EBUSY.
      return code == ERROR_DIR_NOT_EMPTY ? ENOTEMPTY : EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_READY:
      return EIO;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_USER_MAPPED_FILE:
      return ETXTBSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

SysError last_error(const char* op) {
  return SysError{errno_of(::GetLastError()), op};
}

HANDLE handle_of(const File& f) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(f.fd()));
}

void unix_time_of(const FILETIME& ft, int64_t& sec, uint32_t& nsec) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in 100 ns steps since 1601
  // A time before 1970 stays negative, as Linux gives it: callers tell "before 1970" from 1970 itself.
  const int64_t since = static_cast<int64_t>(std::min<uint64_t>(ticks, INT64_MAX)) - kEpochTicks;
  int64_t whole = since / 10000000, rest = since % 10000000;
  // The division truncates toward zero, so a negative remainder is carried down. One tick before
  // 1970 gives since = -1 and whole 0 with rest -1, which becomes -1 s plus 999999900 ns.
  if (rest < 0) whole -= 1, rest += 10000000;
  sec = whole;
  nsec = static_cast<uint32_t>(rest * 100);
}

// The same 100 ns count held as a signed 64-bit value, split into the two halves of a FILETIME.
void unix_time_of(const LARGE_INTEGER& t, int64_t& sec, uint32_t& nsec) {
  FILETIME ft;
  ft.dwLowDateTime = t.LowPart;
  ft.dwHighDateTime = static_cast<DWORD>(t.HighPart);
  unix_time_of(ft, sec, nsec);
}

}  // namespace tarvo::platform::win
