// What the usage report of the Privacy card counted in the usage log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::telemetry {

struct UsageSummary {
  bool enabled = false;
  int64_t generated_at = 0;  // Unix seconds
  uint64_t sessions = 0;
  uint64_t events = 0;
  uint64_t bad_lines = 0;
  std::optional<int64_t> first_at;
  std::optional<int64_t> last_at;
  std::map<std::string, uint64_t> by_event;  // ordered by name in byte order
  std::vector<std::string> report_lines;
};

}  // namespace tarvo::telemetry
