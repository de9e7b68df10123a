
#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "hash/hash.hpp"
#include "index/index.hpp"
#include "near/near.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {

namespace {

constexpr char kCancelled[] = "scan cancelled — partial results discarded";

struct SizeSample {
  uint64_t size;
  uint64_t sample;
  friend bool operator==(const SizeSample&, const SizeSample&) = default;
};

// Why a place the walk left out cannot be read, asked once more of the system: the walk keeps only counts
// and paths, and the user needs the reason to mend it. Empty when it now reads fine (it changed since).
std::string unreadable_cause(const fs::path& path) {
  auto st = platform::stat_path(path, false);
  if (!st) return errno_text(st.error().code);
  if (st->kind == platform::FileKind::Directory) {
    if (auto listing = platform::list_dir(path); !listing) return errno_text(listing.error().code);
  }
  return {};
}

uint64_t elapsed_ms_since(platform::MonoTime start) {
  platform::MonoTime now = platform::mono_now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Index of the root a record belongs to: the longest root (in bytes) that contains its path by whole
// components, the later one on a tie; -1 when no root does.
long root_of(const fs::path& path, const std::vector<fs::path>& roots) {
  long best = -1;
  size_t best_len = 0;
  for (size_t r = 0; r < roots.size(); ++r) {
    if (!path_within(path, roots[r])) continue;
    size_t len = roots[r].native().size();
    if (best < 0 || len >= best_len) {
      best = static_cast<long>(r);
      best_len = len;
    }
  }
  return best;
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char32_t ascii_upper(char32_t c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

bool copies_cross_volume(const std::vector<FileRec>& files, uint64_t keep,
                         const std::vector<uint64_t>& others) {
  std::optional<char32_t> first;
  auto visit = [&](uint64_t i) {
    const auto& v = files[i].volume;
    if (!v || !is_ascii_letter(*v)) return false;
    if (!first) {
      first = ascii_upper(*v);
      return false;
    }
    return ascii_upper(*v) != *first;
  };
  if (visit(keep)) return true;
  for (uint64_t o : others) {
    if (visit(o)) return true;
  }
  return false;
}

// Turns the digest groups into exact findings, in ascending digest order.
// `ids` holds which file each record was when listed: two records of one file (hard links) are one file.
void make_exact_findings(ScanResult& result, const DigestGroups& digests,
                         std::span<const platform::FileId> ids, uint64_t& next_id) {
  std::vector<fs::path> roots;
  roots.reserve(result.roots.size());
  // Compared as the walk tells roots apart: without regard to letter case where the file system ignores it.
  for (const fs::path& r : result.roots) roots.push_back(spelling_key(normal_form(r)));
  Stats& st = result.stats;
  const auto& files = result.files;
  for (const auto& [digest, members] : digests) {
    if (members.size() < 2) continue;
    std::vector<uint64_t> group = members;
    std::stable_sort(group.begin(), group.end(), [&](uint64_t a, uint64_t b) {
      const FileRec& x = files[a];
      const FileRec& y = files[b];
      if (x.mtime != y.mtime) return x.mtime < y.mtime;
      if (x.path.native().size() != y.path.native().size())
        return x.path.native().size() < y.path.native().size();
      return x.path.compare(y.path) < 0;
    });
    const uint64_t keep = group.front();
    const fs::path keep_path = normal_form(files[keep].path);
    const long keep_root = root_of(spelling_key(keep_path), roots);
    std::unordered_set<long> roots_met;
    // A copy that is another name of a file already met (a hard link) frees nothing when removed, so it
    // is never offered; a group of links to one file is no finding.
    std::vector<platform::FileId> files_met;
    auto met_before = [&](uint64_t i) {
      const platform::FileId id = ids[i];
      if (id == platform::FileId{}) return false;
      if (std::find(files_met.begin(), files_met.end(), id) != files_met.end()) return true;
      files_met.push_back(id);
      return false;
    };
    met_before(keep);
    Finding f;
    f.kind = FindingKind::Exact;
    f.keep = keep;
    f.similarity = 1.0f;
    for (size_t k = 1; k < group.size(); ++k) {
      const uint64_t i = group[k];
      const fs::path path = normal_form(files[i].path);
      if (path == keep_path) continue;  // never list the kept file as its own extra copy
      if (met_before(i)) continue;
      const long root = root_of(spelling_key(path), roots);
      if (root != keep_root && roots_met.insert(root).second) continue;  // that root's own copy stays
      f.others.push_back(i);
    }
    if (f.others.empty()) continue;
    f.id = next_id++;
    f.reclaim_bytes = f.others.size() * files[keep].size;
    f.cross_volume = copies_cross_volume(files, keep, f.others);
    st.exact_groups += 1;
    st.exact_dupe_files += f.others.size() + 1;
    st.exact_wasted_bytes += f.reclaim_bytes;
    if (f.cross_volume) {
      st.cross_volume_groups += 1;
      st.cross_volume_bytes += f.reclaim_bytes;
    } else {
      st.same_volume_groups += 1;
      st.same_volume_bytes += f.reclaim_bytes;
    }
    result.findings.push_back(std::move(f));
  }
}

}  // namespace

Result<ScanResult> run_scan(const ScanOptions& options, ScanProgress& progress) {
  const platform::MonoTime start = platform::mono_now();
  if (options.roots.empty()) return fail("no roots given — pass at least one directory or file");

  ScanResult result;
  result.roots = options.roots;
  Stats& st = result.stats;

  // 1. Listing.
  progress.set_phase(ScanPhase::Listing);
  progress.done = 0;
  progress.total = 0;
  set_job_phase_str(progress, "listing directories");
  WalkResult walked = walk_distinct_roots(options, progress);
  // Missing roots are reported once per root given, in the order given. A root left out of the walk (a
  // repeat, perhaps spelled otherwise, or one that another root's walk listed) is looked at here.
  std::vector<std::string> warnings;
  for (const fs::path& r : options.roots) {
    std::string w = "skipped missing root: " + path_text(r);
    bool missing = std::find(walked.warnings.begin(), walked.warnings.end(), w) != walked.warnings.end();
    if (!missing) {
      std::error_code ec;
      (void)fs::status(r, ec);
      missing = static_cast<bool>(ec);
    }
    if (missing) warnings.push_back(std::move(w));
  }
  result.files = std::move(walked.files);
  result.unlisted = std::move(walked.unlisted);
  if (!result.unlisted.empty()) result.unlisted_cause = unreadable_cause(result.unlisted.front());
  const std::vector<platform::FileId> ids = std::move(walked.ids);

  // 2. Totals.
  st.total_files = result.files.size();
  for (const FileRec& f : result.files) st.total_bytes += f.size;
  st.skipped_files = walked.skipped;

  // 3. Walk only: a cancelled listing is not a complete one, so it is reported rather than returned.
  if (options.list_only) {
    if (progress.cancelled()) return fail(kCancelled);
    st.elapsed_ms = elapsed_ms_since(start);
    progress.finished = true;
    progress.set_phase(ScanPhase::Idle);
    return result;
  }

  // 4. Cache reuse.
  std::optional<HashCache> cache;
  // What each record took from the cache: bit 0 the sample hash, bit 1 the digest. A value that came from
  // the cache is not stored back, so a rescan of an unchanged tree touches the map once per file.
  std::vector<uint8_t> from_cache;
  if (options.use_cache) {
    cache = load_hash_cache();
    if (!cache->entries.empty()) {
      from_cache.assign(result.files.size(), 0);
      // Lookups only read the cache, so they run on the pool; each writes its own record.
      std::atomic<uint64_t> served{0};
      platform::parallel_for(result.files.size(), 1024, [&](size_t range_begin, size_t range_end) {
        uint64_t here = 0;
        for (size_t i = range_begin; i != range_end; ++i) {
          FileRec& f = result.files[i];
          if (auto hit = lookup_cached_profile(*cache, f.path, f.size, f.mtime_ns)) {
            f.partial_hash = hit->partial_hash;
            f.hash = hit->hash;
            from_cache[i] = (hit->partial_hash ? 1 : 0) | (hit->hash ? 2 : 0);
            ++here;
          }
        }
        served += here;
      });
      if (served > 0)
        set_job_phase(progress, "reused " + std::to_string(served.load()) + " cached file profile(s)");
    }
  }

  // 5. Size groups.
  // By sorting (length, index) pairs: a map of lists costs a node and a list per length and more memory.
  std::vector<std::pair<uint64_t, size_t>> by_size(result.files.size());
  for (size_t i = 0; i < result.files.size(); ++i) by_size[i] = {result.files[i].size, i};
  platform::parallel_sort(by_size.begin(), by_size.end());
  std::vector<size_t> candidates;
  for (size_t a = 0; a < by_size.size();) {
    size_t b = a + 1;
    while (b < by_size.size() && by_size[b].first == by_size[a].first) ++b;
    if (b - a >= 2) {
      st.size_groups += 1;
      for (size_t k = a; k < b; ++k) candidates.push_back(by_size[k].second);
    }
    a = b;
  }
  // Assigning {} would keep the capacity: every working list is released by assigning a new one.
  by_size = std::vector<std::pair<uint64_t, size_t>>();
  platform::parallel_sort(candidates.begin(), candidates.end());
  st.size_candidate_files = candidates.size();
  for (size_t i : candidates) st.size_candidate_bytes += result.files[i].size;

  // 6. Screening.
  progress.set_phase(ScanPhase::Screening);
  set_job_phase(progress,
                std::to_string(candidates.size()) + " files share a length with another file; sampling them");
  progress.done = 0;
  progress.total = candidates.size();
  std::vector<std::optional<uint64_t>> samples =
      hash_candidates_sample(result.files, candidates, progress, ids);
  if (progress.cancelled()) return fail(kCancelled);
  // Grouped by sorting (length, sample, index): the order within a digest group does not matter, since
  // the findings order their members themselves.
  struct Sampled {
    SizeSample key;
    size_t index;
    bool operator<(const Sampled& o) const {
      if (key.size != o.key.size) return key.size < o.key.size;
      if (key.sample != o.key.sample) return key.sample < o.key.sample;
      return index < o.index;
    }
  };
  std::vector<Sampled> by_sample;
  by_sample.reserve(candidates.size());
  for (size_t k = 0; k < candidates.size(); ++k) {
    const size_t i = candidates[k];
    if (!samples[k]) {
      st.unreadable += 1;
      continue;
    }
    result.files[i].partial_hash = samples[k];
    by_sample.push_back({{result.files[i].size, *samples[k]}, i});
  }
  samples = std::vector<std::optional<uint64_t>>();
  candidates = std::vector<size_t>();
  platform::parallel_sort(by_sample.begin(), by_sample.end());

  // 7. Sample groups.
  std::vector<size_t> to_hash;
  for (size_t a = 0; a < by_sample.size();) {
    size_t b = a + 1;
    while (b < by_sample.size() && by_sample[b].key == by_sample[a].key) ++b;
    if (b - a >= 2)
      for (size_t k = a; k < b; ++k) to_hash.push_back(by_sample[k].index);
    a = b;
  }
  by_sample = std::vector<Sampled>();
  st.partial_candidate_files = to_hash.size();

  // 8. Hashing.
  progress.set_phase(ScanPhase::Hashing);
  set_job_phase(progress, "hashing " + std::to_string(to_hash.size()) + " candidates");
  progress.done = 0;
  progress.total = to_hash.size();
  std::vector<std::optional<Digest>> digests = hash_candidates_full(result.files, to_hash, progress, ids);
  if (progress.cancelled()) return fail(kCancelled);
  DigestGroups by_digest;
  for (size_t k = 0; k < to_hash.size(); ++k) {
    const size_t i = to_hash[k];
    if (!digests[k]) {
      st.unreadable += 1;
      continue;
    }
    result.files[i].hash = digests[k];
    by_digest[*digests[k]].push_back(i);
  }
  digests = std::vector<std::optional<Digest>>();
  to_hash = std::vector<size_t>();
  st.cache_hits = progress.cache_hits.load();

  // 9. Cache store; a failed save only costs the next scan some reading.
  if (cache) (void)save_hash_cache_with(*cache, result.files, from_cache);

  // 10. Exact findings.
  uint64_t next_id = 0;
  make_exact_findings(result, by_digest, ids, next_id);

  // 11. Near-duplicate stage.
  if (options.deep && !progress.cancelled()) {
    Status near = find_near_duplicates(result.files, result.findings, st, next_id, by_digest, options,
                                       progress, warnings);
    if (!near) return std::unexpected(near.error());
  }

  // 12. End.
  st.bytes_read = progress.bytes_read.load();
  st.elapsed_ms = elapsed_ms_since(start);
  if (progress.cancelled()) return fail(kCancelled);
  progress.finished = true;
  progress.set_phase(ScanPhase::Idle);
  if (!warnings.empty()) {
    std::string joined;
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i) joined += " | ";
      joined += warnings[i];
    }
    set_job_phase(progress, std::move(joined));
  }
  return result;
}

uint64_t hash_missing_files(std::vector<FileRec>& files, ScanProgress& progress) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].hash) missing.push_back(i);
  }
  std::vector<std::optional<Digest>> digests = hash_missing_files_parallel(files, missing, progress);
  for (size_t k = 0; k < missing.size(); ++k) {
    if (digests[k]) files[missing[k]].hash = digests[k];
  }
  return missing.size();
}

Status run_near_match_phase(ScanResult& result, const ScanOptions& options, ScanProgress& progress) {
  DigestGroups groups;
  for (uint64_t i = 0; i < result.files.size(); ++i)
    if (result.files[i].hash) groups[*result.files[i].hash].push_back(i);

  uint64_t next_id = 0;
  for (const Finding& f : result.findings) next_id = std::max(next_id, f.id + 1);
  std::erase_if(result.findings, [](const Finding& f) { return f.kind != FindingKind::Exact; });

  Stats& stats = result.stats;
  stats.chunked_files = stats.near_pairs = stats.mergeable_pairs = stats.gain_bytes = 0;
  const uint64_t bytes_before = stats.bytes_read;
  std::vector<std::string> warnings;  // the phase reports no warnings; the cap shows in chunked_files
  auto status = find_near_duplicates(result.files, result.findings, stats, next_id, groups, options, progress,
                                     warnings);
  if (!status) return status;
  stats.bytes_read = bytes_before + progress.bytes_read.load(std::memory_order_relaxed);
  return {};
}

}  // namespace tarvo
