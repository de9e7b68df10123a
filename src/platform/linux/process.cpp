#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
