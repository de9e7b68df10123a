#include "model/progress.hpp"

namespace tarvo {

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

}  // namespace tarvo
