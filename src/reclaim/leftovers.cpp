#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "reclaim/held.hpp"

namespace tarvo::reclaim_detail {
namespace {

constexpr std::string_view kLinkEnd = ".tarvo-tmp";

}  // namespace

std::optional<uint32_t> relink_temp_pid(std::string_view name, std::string& base) {
  if (!name.ends_with(kLinkEnd)) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - kLinkEnd.size());
  // "{name}.{pid}-{n}": the name itself may hold dots and dashes, the part after its last dot never.
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ids = rest.substr(dot + 1);
  const size_t dash = ids.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The process's id and a counter of the process that starts at 1, each as the writer writes it.
  const std::optional<uint64_t> pid = plain_decimal(ids.substr(0, dash), UINT32_MAX);
  const std::optional<uint64_t> n = plain_decimal(ids.substr(dash + 1), UINT64_MAX);
  if (!pid || *pid == 0 || !n || *n == 0) return std::nullopt;
  base = std::string(rest.substr(0, dot));
  return static_cast<uint32_t>(*pid);
}

SweptLinks remove_stale_relink_links(const platform::DirHandle& dir, const fs::path& folder,
                                     const std::set<fs::path>& spared) {
  SweptLinks removed;
  auto entries = platform::list_dir(folder);
  if (!entries) return removed;
  // The listing must be of the held folder itself, not of whatever now answers to its path.
  auto held = platform::stat_dir(dir);
  auto listed_dir = platform::stat_path(folder, false);
  if (!held || !listed_dir || !listed_dir->same_file(*held)) return removed;
  std::string base;
  for (const platform::DirEntry& e : *entries) {
    if (e.stat.kind != platform::FileKind::Regular) continue;
    const std::optional<uint32_t> pid = relink_temp_pid(e.name, base);
    if (!pid || platform::process_running(*pid)) continue;
    const fs::path name = path_from_utf8(e.name);
    // A leftover that a rescan offered as a copy (or kept file) of this run is one of its files now: its
    // relink is on record under that name.
    if (spared.contains(name)) continue;
    auto link = platform::stat_at(dir, name);
    if (!link || link->kind != platform::FileKind::Regular || !link->same_file(e.stat) || link->links < 2)
      continue;
    // Only another name of the file that still answers to the copy's own name goes: removing it leaves
    // every byte where it was. A leftover that holds the only name of some file (a copy traded out, a file
    // of someone else's) stays for the user to judge.
    auto own = platform::stat_at(dir, path_from_utf8(base));
    if (!own || own->kind != platform::FileKind::Regular || !own->same_file(*link)) continue;
    if (!platform::remove_at(dir, name)) continue;
    if (removed.count++ == 0) removed.first = folder / path_from_utf8(e.name);
  }
  return removed;
}

}  // namespace tarvo::reclaim_detail
