// Helpers shared by the Windows forms of the platform services: UTF-16 texts for the wide Win32 calls and
// the errno values that the rest of the program reads from a `SysError`.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace tarvo::platform {
struct FileState;
}

namespace tarvo::platform::win {

// UTF-16 of `text` followed by one zero unit (invalid UTF-8 becomes U+FFFD). A zero inside the text is
// kept, so the Windows call sees the text end there.
std::wstring to_wide_nul(std::string_view text);
// The text of UTF-16 `w` (at most `n` units, up to its first zero), an unpaired surrogate as U+FFFD.
std::string from_wide(const wchar_t* w, size_t n);
std::string from_wide(const std::wstring& w);

// The path as Windows takes it: separators turned to backslashes and, when the path is absolute and long,
// the "\\?\" prefix that lifts the 260-character limit.
std::wstring wide_path(const fs::path& p);

// The errno value of a Win32 error code (ERROR_FILE_NOT_FOUND -> ENOENT, ERROR_SHARING_VIOLATION -> EBUSY,
// ...); EIO for codes without a closer match.
int errno_of(DWORD code);
// A failed call as a `SysError`, from GetLastError().
SysError last_error(const char* op);

// The size of the thread's buffers that folder listings read into (thread_buffer.hpp).
constexpr size_t kListingBuffer = 256 * 1024;

// The handle behind a `File`.
HANDLE handle_of(const File& f);

// The state a file's last check compares (files.hpp), read from an open handle.
SysResult<FileState> state_of_handle(HANDLE h);

// FILETIME (100 ns steps since 1601) to Unix seconds and nanoseconds.
void unix_time_of(const FILETIME& ft, int64_t& sec, uint32_t& nsec);
// The same for a time as the file information classes give it.
void unix_time_of(const LARGE_INTEGER& t, int64_t& sec, uint32_t& nsec);
// The flags of the shell's Recycle Bin request: no window, no progress, undoable, and a question (never a
// silent permanent deletion) where the file cannot be recycled (no bin on that drive, a file too large).
unsigned recycle_bin_flags();

}  // namespace tarvo::platform::win
