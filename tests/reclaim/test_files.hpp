// Helpers of the journal, removal and trash tests on top of the shared file fixtures.
#pragma once

#include "../support/fs_fixture.hpp"
#include "platform/platform.hpp"

namespace tarvo::testing {

inline std::string read_file(const fs::path& p) {
  return read_all(p);
}

inline uint64_t inode_of(const fs::path& p) {
  auto st = platform::stat_path(p, false);
  return st ? st->inode : 0;
}

}  // namespace tarvo::testing
