// Process, environment and folders on Windows. Texts from Windows are read through the wide calls and kept
// as UTF-8.
#include "platform/windows/win.hpp"

#include <bcrypt.h>
#include <process.h>
#include <shellapi.h>

#include <cerrno>
#include <cwchar>
#include <memory>

#include "platform/args.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {

// The first call asks for the size including the terminating zero, and a missing variable gives 0
// there. The second call returns the length without that zero, which trims the buffer.
std::optional<std::string> env_nonempty(const char* name) {
  const std::wstring wide = win::to_wide_nul(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(wide.c_str(), buf.data(), n);
  // An empty variable passes the first call, which still asks for one unit for its zero, but its
  // length is 0 here, so it also gives nothing.
  if (n == 0) return std::nullopt;
  buf.resize(n);
  return win::from_wide(buf);
}

bool env_present(const char* name) {
  // An empty value still asks for room for its terminating zero; only a missing variable gives 0.
  const std::wstring wide = win::to_wide_nul(name);
  ::SetLastError(ERROR_SUCCESS);
  return ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0) != 0 ||
         ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Reads the arguments from the wide command line so that any Unicode text survives, and skips
// entry 0, the program itself. When Windows cannot split the line, argv is used instead, also
// without argv[0].
std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc < 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  // CommandLineToArgvW returns one block that is released with LocalFree after every string has
  // been copied out.
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win::from_wide(wide[i], std::wcslen(wide[i])));
  ::LocalFree(wide);
  return args;
}

// GetModuleFileNameW truncates a name that does not fit and then returns the buffer size, so n
// equal to the size counts as failure, as does 0.
std::optional<fs::path> executable_path() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return fs::path(buf);
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

// LOCALAPPDATA comes first; XDG_DATA_HOME is used only when it is absolute; otherwise
// USERPROFILE\AppData\Local. Empty variables count as unset.
std::optional<fs::path> local_app_data_dir() {
  if (auto v = env_nonempty("LOCALAPPDATA")) return path_from_utf8(*v);
  if (auto v = env_nonempty("XDG_DATA_HOME"); v && path_from_utf8(*v).is_absolute())
    return path_from_utf8(*v);
  if (auto v = env_nonempty("USERPROFILE")) return path_from_utf8(*v) / "AppData" / "Local";
  return std::nullopt;
}

fs::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // On success GetTempPathW returns the length without the zero; a value above MAX_PATH + 1 is the
  // size it needed, so the folder did not fit.
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  // A root such as "C:\" has no relative part and keeps its separator, while "C:\Users\x\Temp\"
  // drops it.
  fs::path p(std::wstring(buf, n));
  // GetTempPathW ends the folder with a separator; the other folders of this layer carry none.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

uint32_t process_id() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

bool process_running(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // OpenProcess gives ERROR_INVALID_PARAMETER when no process has that id.
  if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // access denied: it exists
  DWORD code = 0;
  // An exited process that someone still holds open keeps its id and still opens, so its exit code
  // tells it apart. One that exited with code 259 (STILL_ACTIVE) reads as running.
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

// Gives the creation time in whole Unix seconds, and only for a process that is still running. It
// gives nothing for a process it cannot open, one that has exited, or one created before 1970.
std::optional<uint64_t> process_start_seconds(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool read = ::GetProcessTimes(h, &created, &exited, &kernel, &user) &&
                    ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!read) return std::nullopt;
  int64_t sec = 0;
  uint32_t nsec = 0;
  win::unix_time_of(created, sec, nsec);
  if (sec < 0) return std::nullopt;
  return static_cast<uint64_t>(sec);
}

bool running_as_root() {
  return false;
}

const char* os_name() {
  return "windows";
}

// Fills the span in pieces of at most 1 MiB, because BCryptGenRandom takes a ULONG length: 3 MiB
// takes three calls. An empty span succeeds without any call.
SysStatus random_bytes(std::span<uint8_t> out) {
  if (int e = injected_fault("random", {})) return std::unexpected(SysError{e, "random"});
  size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 20));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return std::unexpected(SysError{EIO, "random"});
    done += chunk;
  }
  return {};
}

namespace {

// Takes ownership of the heap copy made by spawn_detached, so the copy is deleted when the thread
// ends. Exceptions are swallowed because no caller waits for this thread.
unsigned __stdcall run_detached(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
  }
  return 0;
}

}  // namespace

SysStatus spawn_detached(std::function<void()> body) {
  if (int e = injected_fault("spawn", {})) return std::unexpected(SysError{e, "spawn"});
  // The body goes to the heap because the thread outlives this call.
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes the 2 MiB a stack reservation rather than committed
  // memory.
  auto* heap_body = new std::function<void()>(std::move(body));
  const uintptr_t h = ::_beginthreadex(nullptr, 2u * 1024 * 1024, &run_detached, heap_body,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // On failure no thread took the body, so it is freed here; an errno of 0 becomes EAGAIN. On
  // success the handle is closed at once, and the thread runs on detached.
  if (h == 0) {
    const int e = errno;
    delete heap_body;
    return std::unexpected(SysError{e == 0 ? EAGAIN : e, "spawn"});
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(h));
  return {};
}

}  // namespace tarvo::platform
