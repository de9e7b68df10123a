// The reconciliation: what a pass found (hash groups of the scan's records) set against what the catalogue
// remembers, with the folder conventions learned on the way and the canonical copies chosen by policy.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "hash/hash.hpp"

namespace tarvo {
namespace {

// Hashes a digest by copying its first sizeof(size_t) bytes into the result, so it spreads keys
// only as well as those leading bytes vary.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// One copy with the keys the policy orders by, computed once per pick.
struct Candidate {
  const FileRec* rec;
  PathParts parts;
  bool preferred = false;
};

// Strict ordering used to rank copies. Layout first ranks copies in the preferred layout, then
// continues as Oldest: earlier mtime first, then fewer path components. Shortest swaps those two
// keys. A tie on every key falls back to path-component order, so two copies compare equal only
// when their paths do.
bool candidate_before(const Candidate& a, const Candidate& b, CanonicalPolicy policy) {
  const size_t ca = a.parts.parts.size();
  const size_t cb = b.parts.parts.size();
  switch (policy) {
    case CanonicalPolicy::Layout:
      if (a.preferred != b.preferred) return a.preferred;
      [[fallthrough]];
    case CanonicalPolicy::Oldest:
      if (a.rec->mtime != b.rec->mtime) return a.rec->mtime < b.rec->mtime;
      if (ca != cb) return ca < cb;
      break;
    case CanonicalPolicy::Shortest:
      if (ca != cb) return ca < cb;
      if (a.rec->mtime != b.rec->mtime) return a.rec->mtime < b.rec->mtime;
      break;
  }
  return a.parts < b.parts;
}

// The layout key is computed only under the Layout policy with a preferred key. Otherwise
// `preferred` stays false for every candidate and never decides the order.
Candidate make_candidate(const FileRec& rec, CanonicalPolicy policy,
                         const std::optional<std::string>& preferred, const std::vector<fs::path>& roots,
                         PathStyle style) {
  Candidate c{&rec, path_parts(rec.path, style)};
  if (policy == CanonicalPolicy::Layout && preferred)
    c.preferred = layout_key(rec.path, roots, style) == *preferred;
  return c;
}

// A path with its components, so sets of paths are sorted and compared by the path rules.
struct KeyedPath {
  PathParts parts;
  fs::path path;
};

// The stable sort keeps paths whose components compare equal in their input order, so the
// deduplication that follows keeps the first of them.
void sort_paths(std::vector<KeyedPath>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const KeyedPath& a, const KeyedPath& b) { return a.parts < b.parts; });
}

// Sorted, with equal paths reduced to the first.
void sort_unique(std::vector<KeyedPath>& paths) {
  sort_paths(paths);
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const KeyedPath& a, const KeyedPath& b) { return a.parts == b.parts; }),
              paths.end());
}

// Binary search, so `sorted` must already be ordered by parts, as sort_paths or sort_unique leave
// it.
bool contains(const std::vector<KeyedPath>& sorted, const PathParts& parts) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), parts,
                             [](const KeyedPath& a, const PathParts& p) { return a.parts < p; });
  return it != sorted.end() && it->parts == parts;
}

bool under_any(const PathParts& parts, const std::vector<PathParts>& roots) {
  for (const PathParts& r : roots)
    if (lies_under(parts, r)) return true;
  return false;
}

std::vector<fs::path> plain(const std::vector<KeyedPath>& paths) {
  std::vector<fs::path> out;
  out.reserve(paths.size());
  for (const KeyedPath& p : paths) out.push_back(p.path);
  return out;
}

// The oldest copy of a group: smallest mtime, then fewest components, then the first in the group.
const FileRec& oldest_copy(const HashGroup& group, PathStyle style) {
  // Expects a group with at least one copy. A copy with a later mtime is skipped outright. An
  // equal mtime replaces the best copy only with strictly fewer components. For example, mtimes 5,
  // 3, 3 with component counts 4, 6, 2 pick the second copy (3 < 5) and then the third (same
  // mtime, 2 < 6).
  const FileRec* best = group.copies.front();
  size_t best_count = component_count(best->path, style);
  for (size_t i = 1; i < group.copies.size(); ++i) {
    const FileRec* c = group.copies[i];
    if (c->mtime > best->mtime) continue;
    const size_t count = component_count(c->path, style);
    if (c->mtime < best->mtime || count < best_count) {
      best = c;
      best_count = count;
    }
  }
  return *best;
}

// Only groups with two or more copies count. Each such group adds one vote to the layout key of
// its oldest copy. The first group to reach a key supplies that key's recorded path. `index` maps
// keys to positions before sorting and is not used after it.
std::vector<FolderConvention> learn_conventions(const std::vector<HashGroup>& groups,
                                                const std::vector<fs::path>& roots, PathStyle style) {
  std::vector<FolderConvention> conventions;
  std::unordered_map<std::string, size_t> index;
  for (const HashGroup& g : groups) {
    if (g.copies.size() < 2) continue;
    const FileRec& oldest = oldest_copy(g, style);
    std::string key = layout_key(oldest.path, roots, style);
    auto [it, fresh] = index.try_emplace(key, conventions.size());
    if (fresh) {
      conventions.push_back({std::move(key), 1, oldest.path});
    } else {
      conventions[it->second].count += 1;
    }
  }
  // Most votes first, then key order, so the front entry is the most common layout.
  std::stable_sort(conventions.begin(), conventions.end(),
                   [](const FolderConvention& a, const FolderConvention& b) {
                     if (a.count != b.count) return a.count > b.count;
                     return a.key < b.key;
                   });
  return conventions;
}

}  // namespace

// Files with no full hash are left out. Copies keep their order in `files` and point into it, so
// `files` must outlive the returned groups. The groups come back ordered by digest.
std::vector<HashGroup> group_by_full_hash(const std::vector<FileRec>& files) {
  std::unordered_map<Digest, size_t, DigestHash> index;
  std::vector<HashGroup> groups;
  for (const FileRec& f : files) {
    if (!f.hash) continue;
    auto [it, fresh] = index.try_emplace(*f.hash, groups.size());
    if (fresh) groups.push_back({*f.hash, {}});
    groups[it->second].copies.push_back(&f);
  }
  std::sort(groups.begin(), groups.end(),
            [](const HashGroup& a, const HashGroup& b) { return a.digest < b.digest; });
  return groups;
}

// Rebuilds both candidates on every call, so comparing one copy against many repeats its path
// split and layout key.
bool compare_copies_for_policy(const FileRec& a, const FileRec& b, CanonicalPolicy policy,
                               const std::optional<std::string>& preferred_key,
                               const std::vector<fs::path>& roots, PathStyle style) {
  return candidate_before(make_candidate(a, policy, preferred_key, roots, style),
                          make_candidate(b, policy, preferred_key, roots, style), policy);
}

// Expects at least one copy. Since candidate_before only ties equal paths, the stable sort's front
// is the first of any equal-path copies.
const FileRec& pick_canonical(const std::vector<const FileRec*>& copies, CanonicalPolicy policy,
                              const std::optional<std::string>& preferred_key,
                              const std::vector<fs::path>& roots, PathStyle style) {
  std::vector<Candidate> candidates;
  candidates.reserve(copies.size());
  for (const FileRec* c : copies)
    candidates.push_back(make_candidate(*c, policy, preferred_key, roots, style));
  std::stable_sort(candidates.begin(), candidates.end(), [policy](const Candidate& a, const Candidate& b) {
    return candidate_before(a, b, policy);
  });
  return *candidates.front().rec;
}

// Every group's key goes into `seen`. Catalogue entries never seen are reported as lost or absent
// at the end.
LibraryReport reconcile_library(Catalog& catalog, const ScanResult& scan, const std::vector<fs::path>& roots,
                                int64_t now, PathStyle style) {
  LibraryReport report;
  std::set<std::string> seen;
  std::vector<PathParts> root_parts;
  for (const fs::path& r : roots) root_parts.push_back(path_parts(r, style));

  const std::vector<HashGroup> groups = group_by_full_hash(scan.files);
  report.conventions = learn_conventions(groups, roots, style);
  std::optional<std::string> preferred;
  // Under the Layout policy, copies in the most common layout learned from this pass win. With no
  // convention learned, no copy is preferred.
  if (!report.conventions.empty()) preferred = report.conventions.front().key;
  const CanonicalPolicy policy = catalog.policy;

  for (const HashGroup& g : groups) {
    std::string key = hash_to_hex(g.digest);
    seen.insert(key);

    std::vector<KeyedPath> found;
    found.reserve(g.copies.size());
    for (const FileRec* c : g.copies) found.push_back({path_parts(c->path, style), c->path});
    sort_unique(found);
    // `found` holds at least one path because every group has a copy. Each further distinct path
    // counts as one alias.
    report.aliases += found.size() - 1;

    // The first copy of the group at the chosen path: its spelling, size and mtime are the ones recorded.
    auto first_at = [&](const FileRec& chosen) -> const FileRec& {
      // Matches by components, so the first copy whose path compares equal decides the recorded
      // spelling, size and mtime.
      const PathParts want = path_parts(chosen.path, style);
      for (const FileRec* c : g.copies)
        if (path_parts(c->path, style) == want) return *c;
      return chosen;
    };

    auto known = catalog.entries.find(key);
    // A digest the catalogue lacks becomes a new entry, recorded with every path found and `now`
    // as its first sighting.
    if (known == catalog.entries.end()) {
      const FileRec& chosen = first_at(pick_canonical(g.copies, policy, preferred, roots, style));
      Document doc;
      doc.size = chosen.size;
      doc.canonical = chosen.path;
      doc.paths = plain(found);
      doc.mtime = chosen.mtime;
      doc.first_seen = now;
      catalog.entries.emplace(key, std::move(doc));
      report.new_.push_back(std::move(key));
      continue;
    }

    // Catalogued paths outside every scanned root cannot be confirmed or denied by this pass. They
    // are kept aside and merged back below.
    Document& doc = known->second;
    std::vector<KeyedPath> catalogued;
    std::vector<KeyedPath> elsewhere;  // catalogued paths on drives or folders this pass did not look at
    for (const fs::path& p : doc.paths) {
      PathParts parts = path_parts(p, style);
      (under_any(parts, root_parts) ? catalogued : elsewhere).push_back({std::move(parts), p});
    }
    sort_unique(catalogued);

    // The recorded canonical copy was not found, so a new one is picked by policy. The move is
    // reported with the old and new paths, and the mtime follows the new copy.
    if (!contains(found, path_parts(doc.canonical, style))) {
      const FileRec& chosen = first_at(pick_canonical(g.copies, policy, preferred, roots, style));
      report.moved.push_back({key, doc.canonical, chosen.path});
      doc.mtime = chosen.mtime;
      doc.canonical = chosen.path;
    }

    // An unresolved entry is only listed as unresolved. Stable or changed is judged only for
    // resolved entries, by comparing the catalogued in-root paths with those found.
    if (!doc.resolved_at) {
      report.unresolved.push_back(key);
    } else if (catalogued.size() == found.size() &&
               std::equal(found.begin(), found.end(), catalogued.begin(),
                          [](const KeyedPath& a, const KeyedPath& b) { return a.parts == b.parts; })) {
      report.stable.push_back(key);
    } else {
      ChangedDocument change{key, {}, {}};
      for (const KeyedPath& f : found)
        if (!contains(catalogued, f.parts)) change.added.push_back(f.path);
      for (const KeyedPath& c : catalogued)
        if (!contains(found, c.parts)) change.removed.push_back(c.path);
      report.changed.push_back(std::move(change));
    }

    // The new path list is the found paths plus the out-of-root ones that were not found again,
    // sorted with duplicates dropped.
    std::vector<KeyedPath> paths = found;
    for (KeyedPath& e : elsewhere)
      if (!contains(found, e.parts)) paths.push_back(std::move(e));
    sort_unique(paths);
    doc.paths = plain(paths);
  }

  // A missing entry whose canonical path lies under a scanned root is lost. One recorded elsewhere
  // is merely absent from this pass.
  for (const auto& [key, doc] : catalog.entries) {
    if (seen.contains(key)) continue;
    MissingDocument missing{key, doc.canonical};
    if (under_any(path_parts(doc.canonical, style), root_parts))
      report.lost.push_back(std::move(missing));
    else
      report.absent.push_back(std::move(missing));
  }
  return report;
}

}  // namespace tarvo
