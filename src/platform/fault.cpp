/*
 * Keeps a process-wide list of injected faults and one name-change hook for tests to steer file
 * operations. A FaultGuard adds a fault under the registry lock and raises the armed count.
 * injected_fault reads that count first and returns 0 without locking when no guard lives;
 * otherwise it scans from the newest fault for one whose operation and path match and that has
 * uses left. NameChangeHook installs the single hook, which name_change_point copies under its
 * lock and then calls with the lock released.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

struct Fault {
  uint64_t id;
  std::string op;
  fs::path path;
  int err;
  int remaining;  // -1: unlimited
  int hits = 0;
};

struct FaultRegistry {
  std::mutex lock;
  std::vector<Fault> faults;
  uint64_t next_id = 1;
  std::atomic<int> armed{0};
};

FaultRegistry& registry() {
  static FaultRegistry r;
  return r;
}

}  // namespace

Error SysError::to_error() const {
  return Error(errno_text(code));
}

bool faults_armed() {
  return registry().armed.load(std::memory_order_acquire) != 0;
}

int injected_fault(std::string_view op, const fs::path& path) {
  FaultRegistry& r = registry();
  if (r.armed.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard g(r.lock);
  // The newest fault wins so a test can narrow a broad fault for one path.
  for (auto it = r.faults.rbegin(); it != r.faults.rend(); ++it) {
    // A fault whose count reached 0 stays listed until its guard ends but never matches again.
    if (it->op != op || it->remaining == 0) continue;
    if (!it->path.empty() && it->path != path) {
      const fs::path::string_type& want = it->path.native();
      const fs::path::string_type any_folder{'*', '/'};
      if (!want.starts_with(any_folder)) continue;
      const fs::path::string_type name = path.filename().native();
      if (want.ends_with(fs::path::value_type('*'))) {
        if (!name.starts_with(want.substr(2, want.size() - 3))) continue;
      } else if (name != want.substr(2)) {
        continue;
      }
    }
    // Only positive counts are used up, so -1 stays unlimited; hits counts every match either way.
    if (it->remaining > 0) --it->remaining;
    ++it->hits;
    return it->err;
  }
  return 0;
}

FaultGuard::FaultGuard(std::string op, fs::path path, int err, int times) {
  FaultRegistry& r = registry();
  std::lock_guard g(r.lock);
  id_ = r.next_id++;
  r.faults.push_back(Fault{id_, std::move(op), std::move(path), err, times});
  // Raised after the fault is listed, so a reader that sees a non-zero count and takes the lock
  // finds the fault.
  r.armed.fetch_add(1, std::memory_order_release);
}

FaultGuard::~FaultGuard() {
  FaultRegistry& r = registry();
  std::lock_guard g(r.lock);
  std::erase_if(r.faults, [&](const Fault& f) { return f.id == id_; });
  r.armed.fetch_sub(1, std::memory_order_release);
}

namespace {

struct HookSlot {
  std::mutex lock;
  std::function<void(const NameChange&)> hook;
  std::atomic<bool> set{false};
};

HookSlot& hook_slot() {
  static HookSlot s;
  return s;
}

thread_local bool in_hook = false;

}  // namespace

NameChangeHook::NameChangeHook(std::function<void(const NameChange&)> hook) {
  HookSlot& s = hook_slot();
  std::lock_guard g(s.lock);
  s.hook = std::move(hook);
  s.set.store(true, std::memory_order_release);
}

NameChangeHook::~NameChangeHook() {
  HookSlot& s = hook_slot();
  std::lock_guard g(s.lock);
  s.set.store(false, std::memory_order_release);
  s.hook = nullptr;
}

bool name_change_hooked() {
  return hook_slot().set.load(std::memory_order_acquire);
}

void name_change_point(std::string_view op, const fs::path& from, const fs::path& to, bool after) {
  // in_hook stops a hook's own file operations on this thread from calling the hook again.
  if (in_hook || !name_change_hooked()) return;
  std::function<void(const NameChange&)> hook;
  {
    HookSlot& s = hook_slot();
    std::lock_guard g(s.lock);
    // Copied so the hook runs without the lock held; a hook that installs or removes a hook
    // therefore does not block on it.
    hook = s.hook;
  }
  if (!hook) return;
  in_hook = true;
  struct Reset {
    ~Reset() { in_hook = false; }
  } reset;
  hook(NameChange{op, from, to, after});
}

// Returns 0 when the guard's fault is no longer listed.
int FaultGuard::hits() const {
  FaultRegistry& r = registry();
  std::lock_guard g(r.lock);
  for (const Fault& f : r.faults)
    if (f.id == id_) return f.hits;
  return 0;
}

}  // namespace tarvo::platform
