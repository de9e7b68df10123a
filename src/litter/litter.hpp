// The litter review: abandoned downloads, partial copies, old installers and other leftovers, reported from
// metadata alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

struct LitterOptions {
  uint64_t age_days = 180;  // files older than this many days count as old
  bool include_hidden = true;
};

// One leftover the review reports.
struct LitterIncident {
  std::string title;
  uint64_t bytes = 0;
  bool report_only = false;
};

// The result of one review.
struct LitterReport {
  std::vector<fs::path> roots;
  std::vector<LitterIncident> incidents;
  std::vector<std::string> notes;
  uint64_t files_inspected = 0;
  uint64_t unreadable = 0;
  uint64_t identified_bytes = 0;
  uint64_t high_confidence_bytes = 0;
  uint64_t report_only_bytes = 0;
};

}  // namespace tarvo
