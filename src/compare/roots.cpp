// Two roots that are one folder under two names: a bind mount, a second mount of the same volume or any
// other alias makes path texts differ while the folders are the same, so the roots are told apart by the
// device and inode of every folder on their paths, and the walk of each side watches for the other root.

#include <algorithm>

#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// The identity of the folder `path` and of every folder above it, nearest first; a folder that cannot be
// read ends the chain.
std::vector<FolderIdentity> identity_chain(const fs::path& resolved) {
  std::vector<FolderIdentity> chain;
  fs::path at = resolved;
  for (;;) {
    auto st = platform::stat_path(at, true);
    if (!st) break;
    chain.push_back({st->device, st->inode});
    fs::path up = at.parent_path();
    if (up == at || up.empty()) break;
    at = up;
  }
  return chain;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const fs::path& root) {
  auto st = platform::stat_path(root, true);
  if (!st || st->kind != platform::FileKind::Directory) return std::nullopt;
  return FolderIdentity{st->device, st->inode};
}

std::string same_folder_text(const fs::path& shown) {
  return "both sides point at the same folder (" + path_text(shown) +
         "). Pick two different folders — or two separately mounted vaults — so a file is not compared "
         "with itself.";
}

std::string inside_text(const fs::path& left, const fs::path& right) {
  return "one side is inside the other (" + path_text(left) + " and " + path_text(right) +
         "). Pick two separate folders, or the comparison would count the same file twice.";
}

Status check_roots_apart_by_identity(const fs::path& left, const fs::path& right, const fs::path& left_real,
                                     const fs::path& right_real) {
  const auto l = identity_chain(left_real);
  const auto r = identity_chain(right_real);
  if (l.empty() || r.empty()) return {};
  if (l.front() == r.front()) return fail(same_folder_text(left_real));
  if (std::find(l.begin(), l.end(), r.front()) != l.end() ||
      std::find(r.begin(), r.end(), l.front()) != r.end())
    return fail(inside_text(left, right));
  return {};
}

Status check_roots_apart(const fs::path& left, const fs::path& right) {
  auto l = platform::canonical_path(left);
  auto r = platform::canonical_path(right);
  if (!l || !r) return {};  // the comparison itself names a root that cannot be resolved
  return check_roots_apart_by_identity(left, right, *l, *r);
}

}  // namespace tarvo
