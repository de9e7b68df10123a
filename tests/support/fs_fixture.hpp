// Small helpers for tests that work on real files: a fresh temporary folder, environment variables set for
// one test, and whole-file reads and writes.
#pragma once

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
// windows.h still defines the 16-bit pointer words as empty macros; tests use them as names.
#undef near
#undef far
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/base.hpp"

namespace tarvo::testing {

// How long a test waits for what is bound to happen (a thread or a child process starting, a job ending)
// before it gives up: far longer than any machine, however loaded, needs, and shorter than CTest's time-out,
// so that the test still says what it waited for.
inline constexpr std::chrono::seconds kPatience{240};

// A new folder under the system temporary folder (TMPDIR, or TMP and TEMP on Windows), removed with
// everything in it at the end. Throws when none can be made, rather than leave the test to write into the
// current folder.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // A random name made exclusively, as mkdtemp does.
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const uint64_t n = (uint64_t{::GetCurrentProcessId()} << 32) ^ (::GetTickCount64() * 7919) ^ counter++;
      fs::path candidate = fs::temp_directory_path() / ("tarvo-test-" + std::to_string(n));
      std::error_code ec;
      if (fs::create_directory(candidate, ec) && !ec) dir_ = candidate;
    }
#else
    std::string tmpl = (fs::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
#endif
    if (dir_.empty())
      throw std::runtime_error("no temporary folder could be made under " +
                               path_text(fs::temp_directory_path()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const {
    return dir_;
  }
  fs::path operator/(const fs::path& rel) const {
    return dir_ / rel;
  }

 private:
  fs::path dir_;
};

// Sets or removes environment variables and puts the old values back when it goes. Either one variable
// through the constructor or several through set(); a nullptr value removes the variable.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const char* name, const char* value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const char* name, const std::optional<std::string>& value) {
    set(name, value ? value->c_str() : nullptr);
  }
#ifdef _WIN32
  EnvGuard(const char* name, const wchar_t* value) {
    set(name, value);
  }
  void set(const char* name, std::nullptr_t) {
    set(name, static_cast<const char*>(nullptr));
  }
  void set(const char* name, const wchar_t* value) {
    if (value)
      set(name, path_text(fs::path(value)).c_str());
    else
      set(name, static_cast<const char*>(nullptr));
  }
#endif
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }

 private:
  static void put(const char* name, const char* value) {
#ifdef _WIN32
    // Both the C runtime's copy (getenv) and the process environment (GetEnvironmentVariableW) change. An
    // empty value cannot be kept by the C runtime, which is fine: set but empty counts as unset.
    _putenv_s(name, value ? value : "");
    const std::u16string wname = utf8_to_utf16(name);
    const std::u16string wvalue = utf8_to_utf16(value ? value : "");
    ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wname.c_str()),
                              value ? reinterpret_cast<const wchar_t*>(wvalue.c_str()) : nullptr);
#else
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
#endif
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How many regular files there are under `dir`, at any depth (0 when it does not exist).
inline size_t files_under(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// Sets the last-write (and last-access) time of the entry at `p` itself, a link not followed. Windows keeps
// times in 100 ns steps, so `nsec` should be a multiple of 100 where both systems must agree.
inline bool set_mtime(const fs::path& p, int64_t sec, long nsec) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100 ns steps since 1601-01-01.
  const int64_t ticks = (sec + 11644473600LL) * 10000000LL + nsec / 100;
  FILETIME ft{static_cast<DWORD>(static_cast<uint64_t>(ticks)),
              static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, &ft, &ft) != 0;
  ::CloseHandle(h);
  return ok;
#else
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  return ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

// A gate a held stand-in waits at until the test opens it. Mutex and condition variable rather than
// std::atomic::wait: under MinGW a waiter on the atomic once stayed held after its notify.
class Gate {
 public:
  void open() {
    std::lock_guard guard(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock guard(m_);
    cv_.wait(guard, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tarvo::testing
