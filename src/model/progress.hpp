// What one scan is asked to do, and the progress and cancel record a running job shares with the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

struct ScanOptions {
  std::vector<fs::path> roots;
  uint64_t min_size = 1;
  uint64_t deep_min_size = 16384;
  uint64_t deep_max_size = 536870912;
  uint64_t max_deep_files = 50000;
  uint64_t max_findings = 5000;
  float similarity_threshold = 0.55f;
  bool deep = false;
  bool include_hidden = false;
  bool use_cache = true;
  bool list_only = false;
};

enum class ScanPhase : uint8_t { Idle = 0, Listing = 1, Screening = 2, Hashing = 3, Chunking = 4 };

// The label the window shows for a phase value; values above 4 read as the label of 4.
const char* scan_phase_label(uint8_t phase);

// Shared by a job's launcher, its worker threads and the window. Only `stage` is locked.
struct ScanProgress {
  std::mutex stage_lock;
  std::string stage;
  std::atomic<uint64_t> listed{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint8_t> phase{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancel{false};

  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
  void set_phase(ScanPhase p) { phase.store(static_cast<uint8_t>(p), std::memory_order_relaxed); }
};

using ScanProgressPtr = std::shared_ptr<ScanProgress>;

// Replaces the stage text; never throws while holding the lock (an update that cannot be made is dropped).
void set_job_phase(ScanProgress& progress, std::string text) noexcept;
void set_job_phase_str(ScanProgress& progress, std::string_view text) noexcept;
// The window's copy of the stage text; empty when it cannot be taken.
std::string read_shared_text(ScanProgress& progress) noexcept;

// For tests: while it lives, `hook` runs with each text set_job_phase is given, on the thread that gives it,
// before the text is shown, so a test can act at that very step of a job. One hook at a time.
class StageTextHook {
 public:
  explicit StageTextHook(std::function<void(ScanProgress&, std::string_view)> hook);
  ~StageTextHook();
  StageTextHook(const StageTextHook&) = delete;
  StageTextHook& operator=(const StageTextHook&) = delete;
};

// Raises `listed` by one for a file a walk listed and, at every 512th, shows "listed {N} files". Walkers
// running in parallel never make the count shown smaller than one shown before.
void count_listed_file(ScanProgress& progress) noexcept;

}  // namespace tarvo
