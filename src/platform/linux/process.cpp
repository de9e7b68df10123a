#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/args.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<fs::path> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> local_app_data_dir() {
  if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v);
  // The XDG rules say a relative value is invalid and must be ignored.
  if (auto v = env_nonempty("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  std::optional<std::string> home = env_nonempty("HOME");
  if (!home) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local" / "share";
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec || p.empty()) return fs::path("/tmp");
  return p;
}

uint32_t process_id() {
  return static_cast<uint32_t>(::getpid());
}

bool process_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // EPERM: the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The number that `text` begins with, and `text` past it.
std::optional<uint64_t> leading_number(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<uint64_t> process_start_seconds(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  auto stat = read_file(path_from_utf8("/proc/" + std::to_string(pid) + "/stat"));
  if (!stat) return std::nullopt;
  // "{pid} ({name}) {state} ...": the name may hold blanks and parentheses of its own, so the fields are
  // counted from the last ')'. The start, in clock ticks after boot, is the 22nd field, the 20th after it.
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(name_end + 1);
  for (int field = 3; field < 22; ++field) {
    const size_t blank = rest.find(' ', 1);
    if (rest.empty() || rest.front() != ' ' || blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  const std::optional<uint64_t> ticks = leading_number(rest);
  // The wall-clock time of the boot, as the system tells it now (moved with every setting of the clock, so
  // the start it gives is where the process's age puts it on today's clock).
  auto boot = read_file(path_from_utf8("/proc/stat"));
  if (!ticks || !boot) return std::nullopt;
  const size_t at = boot->starts_with("btime ") ? 0 : boot->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view btime = std::string_view(*boot).substr(boot->find(' ', at) + 1);
  const std::optional<uint64_t> boot_seconds = leading_number(btime);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot_seconds || hz <= 0) return std::nullopt;
  return *boot_seconds + *ticks / static_cast<uint64_t>(hz);
}

bool running_as_root() {
  return ::geteuid() == 0;
}

const char* os_name() {
  return "linux";
}

SysStatus random_bytes(std::span<uint8_t> out) {
  if (int e = injected_fault("random", {})) return std::unexpected(SysError{e, "random"});
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno, "random"});
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

void* run_detached(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // A job reports its own failures through its channel; anything that still escapes is dropped here so
    // one broken job cannot end the whole program.
  }
  return nullptr;
}

}  // namespace

SysStatus spawn_detached(std::function<void()> body) {
  if (int e = injected_fault("spawn", {})) return std::unexpected(SysError{e, "spawn"});
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return std::unexpected(SysError{e, "spawn"});
  ::pthread_attr_setstacksize(&attr, 2u * 1024 * 1024);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t tid;
  int e = ::pthread_create(&tid, &attr, &run_detached, heap_body);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    delete heap_body;
    return std::unexpected(SysError{e, "spawn"});
  }
  return {};
}

}  // namespace tarvo::platform
