// The litter walk: which entries are inspected, which places are protected, and what is collected for the
// rules (inspected files, browser profiles, empty folders).
#include <algorithm>
#include <utility>

#include "litter/litter.hpp"
#include "platform/listing.hpp"

namespace tarvo {

namespace {

// Collects what the litter rules inspect from a list of roots: each root is checked against
// protected folder and file names, and folders are walked depth first with an explicit stack of
// listings. Each regular file becomes an InspectedFile unless its path lies under a browser
// folder, in which case its size and newest time are added to one BrowserProfile per lower-cased
// profile path. Empty folders and entries whose metadata could not be read are recorded along the
// way. The Walker owns the single LitterWalk result, which take() moves out once all roots are
// done; the cancel flag is checked before each root and each entry, and a cancelled walk returns
// what was gathered so far.
constexpr char kSep = static_cast<char>(fs::path::preferred_separator);

bool is_protected_folder_name(std::string_view lower) {
  return std::find(std::begin(kProtectedFolderNames), std::end(kProtectedFolderNames), lower) !=
         std::end(kProtectedFolderNames);
}

// The secret-looking names (and the user hive) that are never listed, whatever folder holds them.
bool is_protected_name(std::string_view lower) {
  if (lower == ".env" || lower.starts_with(".env.")) return true;
  if (lower.ends_with(".key") || lower.ends_with(".pfx") || lower.ends_with(".pem")) return true;
  if (lower == "id_rsa" || lower == "id_ed25519") return true;
  if (lower.find("credential") != std::string_view::npos || lower.find("password") != std::string_view::npos)
    return true;
  return lower == "ntuser.dat";
}

// Every component is tested, the root component included, so one protected folder anywhere above a
// path protects it.
bool any_component_protected(const fs::path& path) {
  for (const fs::path& part : path) {
    if (is_protected_folder_name(to_lower_ascii(path_text(part)))) return true;
  }
  return false;
}

// A time before the epoch yields no time rather than wrapping to a huge unsigned value.
std::optional<uint64_t> unix_mtime(const platform::EntryMeta& meta) {
  if (meta.mtime_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(meta.mtime_sec);
}

// The profile a file belongs to by the folder names on its path, if any; the file's lower-cased path text
// is `lower`.
std::optional<std::pair<std::string_view, fs::path>> browser_profile_of(const fs::path& path,
                                                                        const std::string& lower) {
  // The first browser name found as a whole folder name with something beneath it decides the
  // result; later names are not tried, even when this one yields no folder.
  for (std::string_view name : kBrowserNames) {
    std::string inner;
    inner.reserve(name.size() + 2);
    inner.push_back(kSep);
    inner.append(name);
    inner.push_back(kSep);
    if (lower.find(inner) == std::string::npos) continue;
    // The trailing separator is dropped because a path built from components does not end with
    // one: for a name N, "/N/" is searched in the text and "/N" is matched at the end of the
    // growing path.
    const std::string tail = inner.substr(0, inner.size() - 1);
    fs::path built;
    std::optional<fs::path> browser_folder;
    for (const fs::path& part : path) {
      built /= part;
      if (to_lower_ascii(path_text(built)).ends_with(tail)) {
        browser_folder = built;
        break;
      }
    }
    if (!browser_folder) return std::nullopt;
    for (std::string_view profile : kProfileFolderNames) {
      const fs::path candidate = *browser_folder / path_from_utf8(profile);
      // With two ranges, mismatch stops at the shorter one, so reaching candidate.end() means
      // every component of the profile folder opens the file's path; components are compared as
      // stored, not lower-cased.
      auto [c_end, p_end] = std::mismatch(candidate.begin(), candidate.end(), path.begin(), path.end());
      if (c_end == candidate.end()) return std::pair{name, candidate};
    }
    // No known profile folder sits on the path, so the browser folder itself is the profile.
    return std::pair{name, *browser_folder};
  }
  return std::nullopt;
}

class Walker {
 public:
  explicit Walker(const LitterOptions& options) : options_(options) {}

  void walk_root(const fs::path& root) {
    auto meta = platform::entry_metadata(root, true);
    if (!meta) {
      out_.notes.push_back(path_text(root) + " does not exist; skipped");
      return;
    }
    if (any_component_protected(root) || is_protected_name(to_lower_ascii(last_component_text(root)))) return;
    if (meta->kind == platform::EntryKind::Folder) {
      walk_folder(root);
    } else if (meta->kind == platform::EntryKind::File) {
      inspect_file(root, *meta);
    }
  }

  LitterWalk take() { return std::move(out_); }
  bool stopped() const { return options_.cancel && options_.cancel->load(); }

 private:
  // One open folder on the stack: its listing and the index of the entry to take next.
  struct Level {
    fs::path folder;
    std::vector<platform::FolderEntry> entries;
    size_t next = 0;
  };

  // Depth first, each folder immediately followed by its contents. The root (depth 0) is entered but never
  // reported empty; a folder that cannot be listed is passed over and is not empty.
  void walk_folder(const fs::path& root) {
    std::vector<Level> stack;
    if (auto listing = platform::list_folder(root, true)) stack.push_back({root, std::move(*listing), 0});
    while (!stack.empty()) {
      if (stopped()) return;
      Level& level = stack.back();
      if (level.next == level.entries.size()) {
        stack.pop_back();
        continue;
      }
      platform::FolderEntry& entry = level.entries[level.next++];
      // The stack size counts the folder being listed, so the root's own entries have depth 1; at
      // kMaxWalkDepth an entry is neither entered nor inspected.
      const uint64_t depth = stack.size();
      if (depth >= kMaxWalkDepth) continue;
      const std::string lower = to_lower_ascii(lossy_utf8(entry.name));
      if (is_protected_folder_name(lower) || is_protected_name(lower)) continue;
      fs::path path = level.folder / path_from_utf8(entry.name);
      // Metadata decides the kind when it could be read; otherwise the kind the listing reported
      // is used.
      const bool folder = entry.meta ? entry.meta->kind == platform::EntryKind::Folder
                                     : entry.listed_kind == platform::EntryKind::Folder;
      if (folder) {
        if (entry.meta && entry.meta->reparse) continue;  // a mount point: another file system
        auto listing = platform::list_folder(path);
        // Only a folder with readable metadata and a successful empty listing is reported. Hidden
        // or system folders also need include_hidden. The empty listing is still pushed and is
        // popped on the next pass.
        if (entry.meta && listing && listing->empty() &&
            (options_.include_hidden || !(entry.meta->hidden || entry.meta->system)))
          out_.empty_folders.push_back(path);
        if (listing) stack.push_back({std::move(path), std::move(*listing), 0});
        continue;
      }
      if (entry.meta) {
        if (entry.meta->kind != platform::EntryKind::File) continue;  // links and special files
        inspect_file(path, *entry.meta);
      } else if (entry.listed_kind == platform::EntryKind::File ||
                 entry.listed_kind == platform::EntryKind::Other) {
        // A folder without metadata is handled above. Other listed kinds without metadata are
        // dropped without being counted.
        ++out_.unreadable;  // the listing named it, its metadata could not be read
      }
    }
  }

  void inspect_file(const fs::path& path, const platform::EntryMeta& meta) {
    // Counted before the reparse and hidden filters, so the count includes files that are then
    // left out.
    ++out_.files_inspected;
    if (meta.reparse) return;
    if (!options_.include_hidden && (meta.hidden || meta.system)) return;
    InspectedFile file{unix_mtime(meta), path, meta.size, meta.hidden, meta.system};
    const std::string lower = lowercase_text(path);
    if (auto profile = browser_profile_of(path, lower)) {
      const std::string key = lowercase_text(profile->second);
      // The profile's name and folder come from its first file; a missing modification time counts
      // as 0 for newest.
      auto [it, fresh] = out_.profiles.try_emplace(key);
      if (fresh) it->second = BrowserProfile{std::string(profile->first), profile->second, 0, 0};
      it->second.bytes += file.size;
      it->second.newest = std::max(it->second.newest, file.mtime.value_or(0));
      return;
    }
    out_.files.push_back(std::move(file));
  }

  // A reference: the options must outlive the Walker, as they do inside walk_litter.
  const LitterOptions& options_;
  LitterWalk out_;
};

}  // namespace

std::string lowercase_text(const fs::path& path) {
  return to_lower_ascii(path_text(path));
}

std::string last_component_text(const fs::path& path) {
  fs::path name = path.filename();
  // A path ending in a separator has an empty filename, so "a/b/" gives "b"; a bare root gives
  // empty text.
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  // ".." names no folder of its own, so it yields empty text and matches no protected name.
  if (name == "..") return {};
  return path_text(name);
}

std::string lowercase_extension(const fs::path& path) {
  const std::string name = to_lower_ascii(last_component_text(path));
  const size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".bashrc" gives "", while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The walk's own tests for a single path, with the depth supplied by the caller.
bool is_protected_litter_path(const fs::path& path, uint64_t depth) {
  return any_component_protected(path) || is_protected_name(to_lower_ascii(last_component_text(path))) ||
         depth >= kMaxWalkDepth;
}

LitterWalk walk_litter(const std::vector<fs::path>& roots, const LitterOptions& options) {
  Walker walker(options);
  for (const fs::path& root : roots) {
    if (walker.stopped()) break;
    walker.walk_root(root);
  }
  return walker.take();
}

LitterReport review_litter(const std::vector<fs::path>& roots, const LitterOptions& options) {
  // The time is read before the walk starts, so files changed during a long walk can be newer than
  // now.
  const uint64_t now = platform::unix_seconds(platform::system_now());
  return litter_report_from_walk(roots, walk_litter(roots, options), options, now);
}

}  // namespace tarvo
