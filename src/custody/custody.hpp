// Verified copies: each file copied under a temporary name, re-hashed, then adopted, with an undo journal and
// a receipt of what was copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"

namespace tarvo {

// One planned file that could not be copied.
struct CopyFailure {
  fs::path relative;  // relative to its side's root
  std::string message;
  FileSide side = FileSide::Left;
};

// The result of one verified copy run.
struct CopyRunResult {
  uint64_t copied = 0;
  std::vector<CopyFailure> failures;
  std::optional<fs::path> journal;
  std::optional<fs::path> receipt;
  uint64_t bytes = 0;
};

}  // namespace tarvo
