#include "model/progress.hpp"

namespace tarvo {
namespace {

std::atomic<bool> g_stage_hooked{false};
std::mutex g_stage_hook_lock;
std::function<void(ScanProgress&, std::string_view)> g_stage_hook;

void run_stage_hook(ScanProgress& progress, std::string_view text) {
  if (!g_stage_hooked.load(std::memory_order_acquire)) return;
  std::function<void(ScanProgress&, std::string_view)> hook;
  {
    std::lock_guard guard(g_stage_hook_lock);
    hook = g_stage_hook;
  }
  if (hook) hook(progress, text);
}

}  // namespace

const char* scan_phase_label(uint8_t phase) {
  switch (phase) {
    case 0:
      return "idle";
    case 1:
      return "listing";
    case 2:
      return "screening";
    case 3:
      return "hashing";
    default:
      return "chunking";
  }
}

void set_job_phase(ScanProgress& progress, std::string text) noexcept {
  try {
    run_stage_hook(progress, text);
    std::lock_guard lock(progress.stage_lock);
    progress.stage.swap(text);  // the swap cannot throw, so the lock is never left mid-update
  } catch (...) {
  }
}

void set_job_phase_str(ScanProgress& progress, std::string_view text) noexcept {
  try {
    set_job_phase(progress, std::string(text));
  } catch (...) {
  }
}

std::string read_shared_text(ScanProgress& progress) noexcept {
  try {
    std::lock_guard lock(progress.stage_lock);
    return progress.stage;
  } catch (...) {
    return std::string();
  }
}

StageTextHook::StageTextHook(std::function<void(ScanProgress&, std::string_view)> hook) {
  std::lock_guard guard(g_stage_hook_lock);
  g_stage_hook = std::move(hook);
  g_stage_hooked.store(true, std::memory_order_release);
}

StageTextHook::~StageTextHook() {
  std::lock_guard guard(g_stage_hook_lock);
  g_stage_hooked.store(false, std::memory_order_release);
  g_stage_hook = nullptr;
}

void count_listed_file(ScanProgress& progress) noexcept {
  constexpr uint64_t kStep = 512;
  const uint64_t now = progress.listed.fetch_add(1, std::memory_order_relaxed) + 1;
  // Each walker tests the value its own addition produced, so no multiple is shown twice.
  if (now % kStep != 0) return;
  try {
    std::lock_guard lock(progress.stage_lock);
    // The count shown is read again under the lock rather than taken from the addition: a walker held up
    // between the two would otherwise put back its smaller count over the one a faster walker showed.
    const uint64_t shown = progress.listed.load(std::memory_order_relaxed) / kStep * kStep;
    std::string text = strprintf("listed %llu files", static_cast<unsigned long long>(shown));
    progress.stage.swap(text);
  } catch (...) {
  }
}

}  // namespace tarvo
