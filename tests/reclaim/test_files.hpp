// Helpers of the journal, removal and trash tests on top of the shared file fixtures.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "../support/fs_fixture.hpp"
#include "platform/platform.hpp"

namespace tarvo::testing {

inline std::string read_file(const fs::path& p) {
  return read_all(p);
}

// The names in a folder, sorted.
inline std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(path_text(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

inline uint64_t inode_of(const fs::path& p) {
  auto st = platform::stat_path(p, false);
  return st ? st->inode : 0;
}

}  // namespace tarvo::testing
