// Runbooks: short lists of safe steps run one after another on one thread, ending in one report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

enum class RunbookStepKind : uint8_t { Scan = 0, Compare = 1, Copy = 2, Verify = 3, Retire = 4 };

// The outcome of one step that ran.
struct RunbookStepResult {
  std::string summary;
  bool ok = false;
  RunbookStepKind kind = RunbookStepKind::Scan;
};

// The result of one runbook run.
struct RunbookReport {
  std::string name;
  std::vector<RunbookStepResult> steps;
  uint64_t elapsed_ms = 0;
  bool all_ok = false;
  std::optional<uint64_t> stopped_at;  // the failed step that ended the run
};

}  // namespace tarvo
