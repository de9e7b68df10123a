// The library catalogue: documents remembered across drives by content digest, and what one library pass
// (check or accept) found.
#pragma once

#include <cstdint>

#include "base/base.hpp"
#include "model/model.hpp"

namespace tarvo {

// What a reconciliation of the library roots with the catalogue found.
struct LibraryReport {
  uint64_t aliases = 0;
};

// The result of one library pass.
struct LibraryOutcome {
  fs::path path;  // the catalogue file of the pass
  LibraryReport report;
  uint64_t documents = 0;
  uint64_t paths = 0;
  uint64_t reused = 0;
  uint64_t hashed = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t elapsed_ms = 0;
  bool accepted = false;
  CanonicalPolicy policy = CanonicalPolicy::Layout;
};

}  // namespace tarvo
