// Pieces of the folder compare shared between its files and reached by its tests.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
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

// A folder by device and inode.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
// The identity of the folder `root` (links followed); nothing when it is not a readable folder.
std::optional<FolderIdentity> folder_identity(const fs::path& root);

// The other side's root, watched for while one side is walked: met below this root under any name (a bind
// mount, an alias), it makes the two sides overlap. The walk also notes every folder it enters, so that a
// folder found on both sides (a folder of one side mounted or aliased below the other) is caught too.
struct RootWatch {
  FolderIdentity other;
  std::atomic<bool> met{false};
  std::mutex lock;
  std::vector<std::pair<FolderIdentity, std::string>> folders;  // identity and path as opened
  void note_folder(const FolderIdentity& id, const std::string& path) {
    std::lock_guard guard(lock);
    folders.emplace_back(id, path);
  }
};

// A folder both sides walked (by identity): its path on the left and on the right; nothing when the sides
// share no folder.
std::optional<std::pair<std::string, std::string>> shared_folder(RootWatch& left, RootWatch& right);

// list_compare_side with the folders to leave out given; `watch`, when given, is set when a folder of the
// walk is the other side's root.
CompareListing list_compare_side_with(const fs::path& root, bool include_hidden, ScanProgress& progress,
                                      const TrashFolders& trash, RootWatch* watch = nullptr);

// The refusals of two overlapping roots: the same folder (named by `shown`), or one inside the other.
std::string same_folder_text(const fs::path& shown);
std::string inside_text(const fs::path& left, const fs::path& right);
// Refuses roots that are one folder, or one inside the other, by the device and inode of the folders along
// their resolved paths, whatever names lead to them.
Status check_roots_apart_by_identity(const fs::path& left, const fs::path& right, const fs::path& left_real,
                                     const fs::path& right_real);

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

// Takes out of the report's lists what the undo journals of copies into either root show a stopped copy may
// have left there: its recorded temporary files among the files left out for their name, and the empty files
// at names it reserved without recording them, out of the changed pairs and one-sided rows. Reads the
// journals only when the report holds such a file.
void set_apart_stopped_copy_files(CompareReport& report);

// The report's order of relative paths: component by component, each by its bytes, a leading part first.
bool relative_path_less(const fs::path& a, const fs::path& b);

}  // namespace tarvo
