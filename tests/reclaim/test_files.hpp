// Helpers of the journal, removal and trash tests on top of the shared file fixtures.
#pragma once

#include <sys/stat.h>

#include "../support/fs_fixture.hpp"

namespace tarvo::testing {

inline std::string read_file(const fs::path& p) { return read_all(p); }

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace tarvo::testing
