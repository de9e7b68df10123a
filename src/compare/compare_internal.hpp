// Pieces of the folder compare shared between its files and reached by its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compare/compare.hpp"

namespace tarvo {

// The folders a compare walk never enters besides the program's own: the home trash, the app-data
// quarantine and, at a mount's top, ".Trash" and ".Trash-<uid>".
struct TrashFolders {
  std::vector<fs::path> named;       // recognised by device and inode, whatever path leads to them
  std::vector<fs::path> mount_tops;  // folders taken as a mount's top besides the real ones (tests)

  // The home trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) and the app-data quarantine.
  static TrashFolders current();
  // True when the folder `name` inside `parent` (as opened) is not to be entered.
  bool skips(const std::string& parent, std::string_view name) const;
};

// list_compare_side with the folders to leave out given.
CompareListing list_compare_side_with(const fs::path& root, bool include_hidden, ScanProgress& progress,
                                      const TrashFolders& trash);

// How names of the two sides are matched. `Exact`: by their bytes, where a folder can hold names that differ
// only in letter case and those name different files (Linux). `Folded`: without regard to letter case, where
// the file system ignores it (Windows).
enum class NameCase : uint8_t { Exact, Folded };

// This system's rule, or the one a NameCaseOverride has set.
NameCase compare_name_case();

// Test seam: comparisons use `rule` while the guard lives (process-wide).
class NameCaseOverride {
 public:
  explicit NameCaseOverride(NameCase rule);
  ~NameCaseOverride();
  NameCaseOverride(const NameCaseOverride&) = delete;
  NameCaseOverride& operator=(const NameCaseOverride&) = delete;

 private:
  int previous_;
};

// The matching key of a relative path. `Exact`: the path's own bytes. `Folded`: lossy text, "\" as "/", full
// Unicode lower case.
std::string compare_key(std::string_view relative, NameCase rule);

// The report's order of relative paths: component by component, each by its bytes, a leading part first.
bool relative_path_less(const fs::path& a, const fs::path& b);

}  // namespace tarvo
