// The folder compare: root checks, the two fingerprint stages on the process-wide pool with the shared hash
// cache, the pairing of same-path files, the one-sided rows, the counters and the notes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"
#include "hash/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr uint64_t kSampleCredit = 131072;

const CompareEntry& entry_of(const CompareCandidate& c, const std::vector<CompareEntry>& left,
                             const std::vector<CompareEntry>& right) {
  return c.side == FileSide::Left ? left[c.index] : right[c.index];
}

// One fingerprint stage over the candidates. `held` gives a value already on the entry (from the hash cache);
// `compute` reads the file and may leave a whole-file digest of the same read in `side_digest`; `ready` gives
// such a digest taken earlier, which counts as this stage's read of the file.
template <class T, class Held, class Compute, class Ready>
std::vector<std::optional<T>> run_candidates(const std::vector<CompareCandidate>& candidates,
                                             const std::vector<CompareEntry>& left,
                                             const std::vector<CompareEntry>& right, ScanProgress& progress,
                                             Held held, Compute compute, Ready ready, bool credit_whole) {
  std::vector<std::optional<T>> out(candidates.size());
  // Counted per range and added once: one shared counter bumped per file by every thread costs more than
  // taking a value from the cache.
  platform::parallel_for(candidates.size(), 16, [&](size_t r_begin, size_t r_end) {
    uint64_t hits = 0, opened = 0, bytes = 0;
    for (size_t i = r_begin; i != r_end; ++i) {
      if (progress.cancelled()) continue;
      const CompareEntry& e = entry_of(candidates[i], left, right);
      if (std::optional<T> v = held(e)) {
        out[i] = v;
        ++hits;
        continue;
      }
      std::optional<T> got = ready(i);
      if (!got) got = compute(i, e);
      if (!got) continue;
      out[i] = got;
      ++opened;
      bytes += credit_whole ? e.size : std::min(e.size, kSampleCredit);
    }
    if (hits) progress.cache_hits.fetch_add(hits, std::memory_order_relaxed);
    if (opened) progress.opened.fetch_add(opened, std::memory_order_relaxed);
    if (bytes) progress.bytes_read.fetch_add(bytes, std::memory_order_relaxed);
  });
  return out;
}

// A listed file opened for reading, relative to its folder: a link put at its name since the listing (or a
// FIFO, or anything but a regular file) is refused, never followed, so its target's bytes are never taken
// for the listed file's.
Result<platform::File> open_listed_file(const std::string& text) {
  const fs::path path = path_from_utf8(text);
  auto dir = platform::open_dir_below(path.parent_path(), {});
  if (!dir) return fail(dir.error().to_error());
  auto file = platform::open_read_at(*dir, path.filename());
  if (!file) return fail(file.error().to_error());
  return std::move(*file);
}

// Keeps the error of candidate `i`'s failed read in `errors` (one slot per candidate) when it is given.
void keep_error(std::vector<std::string>* errors, size_t i, const Error& error) {
  if (errors) (*errors)[i] = error.chain();
}

// The sample stage; with `wholes`, a file read whole for its sample also leaves its digest there. With
// `errors`, a failed read leaves its error there.
std::vector<std::optional<uint64_t>> sample_stage(const std::vector<CompareCandidate>& candidates,
                                                  const std::vector<CompareEntry>& left,
                                                  const std::vector<CompareEntry>& right,
                                                  ScanProgress& progress,
                                                  std::vector<std::optional<Digest>>* wholes,
                                                  std::vector<std::string>* errors) {
  if (wholes) wholes->assign(candidates.size(), std::nullopt);
  if (errors) errors->assign(candidates.size(), std::string());
  return run_candidates<uint64_t>(
      candidates, left, right, progress, [](const CompareEntry& e) { return e.partial_hash; },
      [&](size_t i, const CompareEntry& e) -> std::optional<uint64_t> {
        auto file = open_listed_file(e.path);
        if (!file) {
          keep_error(errors, i, file.error());
          return std::nullopt;
        }
        if (!wholes) {
          auto v = hash_open_file_sample(*file);
          if (!v) keep_error(errors, i, v.error());
          return v ? std::optional<uint64_t>(*v) : std::nullopt;
        }
        auto v = hash_open_file_sample_with_digest(*file);
        if (!v) {
          keep_error(errors, i, v.error());
          return std::nullopt;
        }
        (*wholes)[i] = v->whole;
        return v->sample;
      },
      [](size_t) { return std::optional<uint64_t>(); }, false);
}

// The full stage; `ready` holds digests already taken by the sample read, one per candidate (or empty).
std::vector<std::optional<Digest>> full_stage(const std::vector<CompareCandidate>& candidates,
                                              const std::vector<CompareEntry>& left,
                                              const std::vector<CompareEntry>& right, ScanProgress& progress,
                                              const std::vector<std::optional<Digest>>& ready,
                                              std::vector<std::string>* errors) {
  if (errors) errors->assign(candidates.size(), std::string());
  return run_candidates<Digest>(
      candidates, left, right, progress, [](const CompareEntry& e) { return e.hash; },
      [&](size_t i, const CompareEntry& e) -> std::optional<Digest> {
        auto file = open_listed_file(e.path);
        if (!file) {
          keep_error(errors, i, file.error());
          return std::nullopt;
        }
        auto v = hash_open_file_full(*file);
        if (!v) keep_error(errors, i, v.error());
        return v ? std::optional<Digest>(*v) : std::nullopt;
      },
      [&](size_t i) { return ready.empty() ? std::optional<Digest>() : ready[i]; }, true);
}

// The sizes of one side's entries, for asking whether a size occurs there: open addressing over the sizes
// plus one (so 0 marks a free slot), one array instead of a node per size.
class SizeSet {
 public:
  explicit SizeSet(const std::vector<CompareEntry>& side) {
    size_t capacity = 16;
    while (capacity < 2 * side.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    for (const CompareEntry& e : side) slots_[find(e.size)] = e.size + 1;
  }
  bool contains(uint64_t size) const { return slots_[find(size)] != 0; }

 private:
  std::vector<uint64_t> slots_;

  // The slot holding `size`, or the free slot where it would go.
  size_t find(uint64_t size) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = ((size * 0x9e3779b97f4a7c15ull) >> 20) & mask;; at = (at + 1) & mask)
      if (slots_[at] == 0 || slots_[at] == size + 1) return at;
  }
};

// The candidates whose value (`field`, a sample hash or a digest) the entry already holds from the hash cache
// count as cache hits without going to the pool; the positions of the others, which must be read, are
// returned in candidate order. Once the comparison is cancelled no candidate gets a value, as in the stages
// themselves: an entry left without one is unreadable.
template <class EntryRef, class Field>
std::vector<size_t> take_held(const std::vector<CompareCandidate>& candidates, EntryRef entry_ref,
                              ScanProgress& progress, std::optional<Field> CompareEntry::*field) {
  std::vector<size_t> reads;
  uint64_t hits = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    CompareEntry& e = entry_ref(candidates[i]);
    if (!(e.*field)) {
      reads.push_back(i);
    } else if (progress.cancelled()) {
      (e.*field).reset();
      e.unreadable = true;
    } else {
      ++hits;
    }
  }
  if (hits) progress.cache_hits.fetch_add(hits, std::memory_order_relaxed);
  return reads;
}

// A report's path from a listing's text (the native bytes on Linux; UTF-8 on Windows).
PathText report_path(std::string_view text) {
#ifdef _WIN32
  return PathText(path_from_utf8(text));
#else
  return PathText(text);
#endif
}

bool is_separator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

// Component-wise comparison is byte comparison with the separator below every other byte.
int path_order(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i] || (is_separator(a[i]) && is_separator(b[i]))) continue;
    if (is_separator(a[i])) return -1;
    if (is_separator(b[i])) return 1;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The components of a resolved (absolute, normal) path.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p)
    if (!c.empty() && c != "/") out.push_back(native_utf8(c));
  return out;
}

bool starts_with_components(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Gives a container's memory back now (assigning `{}` to a vector would keep its capacity).
template <class T>
void free_now(T& c) {
  T().swap(c);
}

struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

constexpr size_t kNoPartner = static_cast<size_t>(-1);

// For each A entry, the index of the B entry that shares its matching key when each side holds that key
// exactly once, else kNoPartner. An open-addressing table over A's keys: one slot array instead of a node
// per key.
std::vector<size_t> single_key_partners(const std::vector<CompareEntry>& left,
                                        const std::vector<CompareEntry>& right) {
  constexpr uint32_t kEmpty = UINT32_MAX, kShared = UINT32_MAX - 1;
  struct Slot {
    size_t hash = 0;
    uint32_t left = kEmpty;   // an A entry holding the key
    uint32_t right = kEmpty;  // the B entry holding it, or kShared when either side holds it more than once
  };
  size_t capacity = 16;
  while (capacity < 2 * left.size()) capacity *= 2;
  std::vector<Slot> slots(capacity);
  const std::hash<std::string_view> hasher;
  // The slot holding `key`, or the empty slot where it would go.
  auto find = [&](std::string_view key) -> Slot& {
    const size_t h = hasher(key);
    for (size_t at = h & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
      Slot& s = slots[at];
      if (s.left == kEmpty) {
        s.hash = h;
        return s;
      }
      if (s.hash == h && left[s.left].key() == key) return s;
    }
  };
  for (size_t i = 0; i < left.size(); ++i) {
    Slot& s = find(left[i].key());
    if (s.left == kEmpty)
      s.left = static_cast<uint32_t>(i);
    else
      s.right = kShared;
  }
  for (size_t i = 0; i < right.size(); ++i) {
    Slot& s = find(right[i].key());
    if (s.left == kEmpty) continue;  // A lacks the key: the slot stays empty
    s.right = s.right == kEmpty ? static_cast<uint32_t>(i) : kShared;
  }
  std::vector<size_t> partner(left.size(), kNoPartner);
  for (const Slot& s : slots)
    if (s.left != kEmpty && s.right < kShared) partner[s.left] = s.right;
  return partner;
}

// Where names are matched without regard to letter case, a key that two entries of one side share names
// one file there only by chance of letter case, and a folder that ignores letter case holds one name per
// key. Such a key pairs each name that the other side holds letter for letter (that is the file the other
// side holds under it); the rest stay one-sided: flagged when their own side holds another name of the key,
// and told which entry of the other side already takes the name. Fills `partner` for those pairs and, per
// entry of each side, the flag and the other side's entry (kNoPartner when none).
struct CaseFolding {
  std::vector<bool> left_clash, right_clash;
  std::vector<size_t> left_twin, right_twin;
};
void fold_case_clashes(const std::vector<CompareEntry>& left, const std::vector<CompareEntry>& right,
                       std::vector<size_t>& partner, CaseFolding& out) {
  std::unordered_set<std::string_view> clashing;
  for (const std::vector<CompareEntry>* side : {&left, &right}) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(side->size());
    for (const CompareEntry& e : *side)
      if (!seen.insert(e.key()).second) clashing.insert(e.key());
  }
  out.left_clash.assign(left.size(), false);
  out.right_clash.assign(right.size(), false);
  out.left_twin.assign(left.size(), kNoPartner);
  out.right_twin.assign(right.size(), kNoPartner);
  if (clashing.empty()) return;
  struct Group {
    std::vector<size_t> left, right;  // entries under the key, each side in listing order
  };
  std::unordered_map<std::string_view, Group> groups;
  for (size_t i = 0; i < left.size(); ++i)
    if (clashing.contains(left[i].key())) groups[left[i].key()].left.push_back(i);
  for (size_t i = 0; i < right.size(); ++i)
    if (clashing.contains(right[i].key())) groups[right[i].key()].right.push_back(i);
  for (const auto& [key, g] : groups) {
    std::vector<bool> right_paired(g.right.size(), false);
    for (size_t li : g.left)
      for (size_t k = 0; k < g.right.size(); ++k)
        if (!right_paired[k] && right[g.right[k]].relative() == left[li].relative()) {
          partner[li] = g.right[k];
          right_paired[k] = true;
          break;
        }
    for (size_t li : g.left) {
      out.left_clash[li] = g.left.size() > 1;
      if (partner[li] == kNoPartner && !g.right.empty()) out.left_twin[li] = g.right.front();
    }
    for (size_t k = 0; k < g.right.size(); ++k) {
      out.right_clash[g.right[k]] = g.right.size() > 1;
      if (!right_paired[k] && !g.left.empty()) out.right_twin[g.right[k]] = g.left.front();
    }
  }
}

// Why a same-path pair stayed unproven: each side whose read failed, with the system's error.
std::string unread_reason(const CompareEntry& a, const CompareEntry& b,
                          const std::unordered_map<size_t, std::string>& left_errors,
                          const std::unordered_map<size_t, std::string>& right_errors, size_t li, size_t ri) {
  std::string out;
  auto side = [&](const char* label, bool unreadable, const std::unordered_map<size_t, std::string>& errors,
                  size_t index) {
    if (!unreadable) return;
    if (!out.empty()) out += "; ";
    auto it = errors.find(index);
    if (it != errors.end() && !it->second.empty())
      out += std::string(label) + " could not be read: " + it->second;
    else
      out += std::string(label) + " was not read: the comparison was cancelled";
  };
  side("A", a.unreadable, left_errors, li);
  side("B", b.unreadable, right_errors, ri);
  return out;
}

// The rows of files a listing left out for their name, in report order.
std::vector<CompareRow> name_skipped_rows(const std::vector<CompareEntry>& entries) {
  std::vector<CompareRow> rows;
  rows.reserve(entries.size());
  for (const CompareEntry& e : entries)
    rows.push_back(CompareRow{.relative = path_from_utf8(e.relative()),
                              .path = path_from_utf8(e.path),
                              .size = e.size,
                              .mtime_ns = e.mtime_ns});
  std::stable_sort(rows.begin(), rows.end(), [](const CompareRow& x, const CompareRow& y) {
    return path_order(native_utf8(x.relative), native_utf8(y.relative)) < 0;
  });
  return rows;
}

}  // namespace

bool relative_path_less(const fs::path& a, const fs::path& b) {
  return path_order(native_utf8(a), native_utf8(b)) < 0;
}

Status check_compare_root(const fs::path& root, std::string_view label) {
  if (platform::injected_fault("stat", root) != 0 || !platform::stat_path(root, true))
    return fail(
        std::string(label) + " folder " + path_text(root) +
        " does not exist or is locked. For an encrypted vault, unlock it first (for example, "
        "Cryptomator: unlock the vault so its drive is mounted), then paste the mounted path. If it is "
        "a normal folder, check the spelling.");
  auto st = platform::stat_path(root, true);
  if (!st || st->kind != platform::FileKind::Directory)
    return fail(std::string(label) + " side " + path_text(root) +
                " is a file, not a folder. Pick the folder that contains it.");
  return {};
}

Result<fs::path> resolve_compare_root(const fs::path& root, std::string_view label) {
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  if (ec)
    return fail(Error(ec.message())
                    .with_context("could not resolve " + std::string(label) + " folder " + path_text(root) +
                                  ". If it is an encrypted vault, unlock it again and retry; if another "
                                  "program is holding it, close that program first."));
  return resolved;
}

std::vector<std::optional<uint64_t>> hash_compare_candidates_sample(
    const std::vector<CompareCandidate>& candidates, const std::vector<CompareEntry>& left,
    const std::vector<CompareEntry>& right, ScanProgress& progress) {
  return sample_stage(candidates, left, right, progress, nullptr, nullptr);
}

std::vector<std::optional<Digest>> hash_compare_candidates_full(
    const std::vector<CompareCandidate>& candidates, const std::vector<CompareEntry>& left,
    const std::vector<CompareEntry>& right, ScanProgress& progress) {
  return full_stage(candidates, left, right, progress, {}, nullptr);
}

Result<CompareReport> compare_folders(const CompareRequest& request, ScanProgress& progress) {
  const platform::MonoTime started = platform::mono_now();

  if (Status s = check_compare_root(request.left, "A"); !s) return fail(s.error());
  if (Status s = check_compare_root(request.right, "B"); !s) return fail(s.error());
  Result<fs::path> left_real = resolve_compare_root(request.left, "A");
  if (!left_real) return fail(left_real.error());
  Result<fs::path> right_real = resolve_compare_root(request.right, "B");
  if (!right_real) return fail(right_real.error());
  const auto left_parts = components(*left_real);
  const auto right_parts = components(*right_real);
  if (left_parts == right_parts)
    return fail(
        "both sides point at the same folder (" + path_text(*left_real) +
        "). Pick two different folders — or two separately mounted vaults — so a file is not compared "
        "with itself.");
  if (starts_with_components(left_parts, right_parts) || starts_with_components(right_parts, left_parts))
    return fail("one side is inside the other (" + path_text(request.left) + " and " +
                path_text(request.right) +
                "). Pick two separate folders, or the comparison would count the same file twice.");
  if (Status apart = check_roots_apart_by_identity(request.left, request.right, *left_real, *right_real);
      !apart)
    return fail(apart.error());
  RootWatch left_watch, right_watch;
  const auto left_id = folder_identity(request.left);
  const auto right_id = folder_identity(request.right);
  if (left_id && right_id) {
    left_watch.other = *right_id;
    right_watch.other = *left_id;
  }

  // Listing: both sides at once, each keeping its own walk order; the hash cache loads meanwhile.
  progress.set_phase(ScanPhase::Listing);
  set_job_phase_str(progress, "listing both folders");
  const TrashFolders trash = TrashFolders::current();
  CompareListing left_list, right_list;
  // The cache file is read once into one block and used where it lies: no map of its rows is built.
  HashCacheRows cache;
  platform::parallel_invoke(
      [&] {
        platform::parallel_invoke(
            [&] {
              left_list = list_compare_side_with(request.left, request.include_hidden, progress, trash,
                                                 left_id && right_id ? &left_watch : nullptr);
            },
            [&] {
              right_list = list_compare_side_with(request.right, request.include_hidden, progress, trash,
                                                  left_id && right_id ? &right_watch : nullptr);
            });
      },
      [&] { cache = load_hash_cache_rows(); });
  // The other root met inside a side under another name: its files would be compared with themselves.
  if (left_watch.met.load() || right_watch.met.load()) return fail(inside_text(request.left, request.right));
  // A folder of one side mounted or aliased below the other: its files would be compared with themselves, and
  // a mirror would take them for the target's extras.
  if (left_id && right_id)
    if (auto both = shared_folder(left_watch, right_watch))
      return fail("the two sides share a folder: " + both->first + " and " + both->second +
                  " are one folder (a bind mount or another name of it). Pick two separate folders, or the "
                  "comparison would count the same file twice.");
  std::vector<CompareEntry>& left = left_list.entries;
  std::vector<CompareEntry>& right = right_list.entries;

  // Profiles from earlier runs. `known` remembers what the cache already holds, so that only new values are
  // stored back.
  const size_t total = left.size() + right.size();
  auto entry_at = [&](size_t i) -> CompareEntry& {
    return i < left.size() ? left[i] : right[i - left.size()];
  };
  std::vector<uint8_t> known(total);
  std::atomic<uint64_t> reused{0};
  if (cache.size() != 0)
    platform::parallel_for(total, 256, [&](size_t r_begin, size_t r_end) {
      uint64_t hits = 0;
      for (size_t i = r_begin; i != r_end; ++i) {
        CompareEntry& e = entry_at(i);
        if (auto hit = cache.lookup(e.path, e.size, e.mtime_ns)) {
          e.partial_hash = hit->partial_hash;
          e.hash = hit->hash;
          known[i] = (hit->partial_hash ? 1 : 0) | (hit->hash ? 2 : 0);
          ++hits;
        }
      }
      reused.fetch_add(hits, std::memory_order_relaxed);
    });
  if (reused != 0)
    set_job_phase(progress, "reused " + std::to_string(reused.load()) + " cached file profile(s)");
  set_job_phase(progress, "listed " + format_grouped(total) + " files across both sides; matching lengths");

  // Samples of files whose length occurs on the other side.
  std::vector<CompareCandidate> candidates;
  {
    const SizeSet left_sizes(left), right_sizes(right);
    for (size_t i = 0; i < left.size(); ++i)
      if (right_sizes.contains(left[i].size)) candidates.push_back({FileSide::Left, i});
    for (size_t i = 0; i < right.size(); ++i)
      if (left_sizes.contains(right[i].size)) candidates.push_back({FileSide::Right, i});
  }
  auto entry_ref = [&](const CompareCandidate& c) -> CompareEntry& {
    return c.side == FileSide::Left ? left[c.index] : right[c.index];
  };
  set_job_phase(progress, "sampling " + format_grouped(candidates.size()) + " same-length candidate(s)");
  progress.set_phase(ScanPhase::Screening);
  // The errors of failed reads by entry index, so a pair they leave unproven can say why.
  std::unordered_map<size_t, std::string> left_errors, right_errors;
  auto keep_read_error = [&](const CompareCandidate& c, std::string& error) {
    (c.side == FileSide::Left ? left_errors : right_errors)[c.index] = std::move(error);
  };
  // A file that fits in its sample is read once: the digest of that read waits for the full stage, found
  // through the candidate's place among the sample stage's reads (kNotRead: its value came from the cache).
  constexpr uint32_t kNotRead = UINT32_MAX;
  std::vector<std::optional<Digest>> wholes;
  std::vector<uint32_t> read_at(candidates.size(), kNotRead);
  {
    std::vector<CompareCandidate> reads;
    for (size_t i : take_held(candidates, entry_ref, progress, &CompareEntry::partial_hash)) {
      read_at[i] = static_cast<uint32_t>(reads.size());
      reads.push_back(candidates[i]);
    }
    std::vector<std::string> errors;
    auto samples = sample_stage(reads, left, right, progress, &wholes, &errors);
    for (size_t k = 0; k < reads.size(); ++k) {
      CompareEntry& e = entry_ref(reads[k]);
      e.partial_hash = samples[k];
      if (!samples[k]) {
        e.unreadable = true;
        keep_read_error(reads[k], errors[k]);
      }
    }
  }

  // Whole files whose (length, sample) occurs on both sides: sorting by that pair puts each group together,
  // and the candidate's position keeps A's entries before B's within a group.
  std::vector<std::optional<Digest>> ready;
  size_t full_count = 0;
  {
    struct Keyed {
      uint64_t size, sample;
      size_t at;  // position in `candidates`
      bool operator<(const Keyed& o) const {
        if (size != o.size) return size < o.size;
        if (sample != o.sample) return sample < o.sample;
        return at < o.at;
      }
    };
    std::vector<Keyed> keyed;
    keyed.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      const CompareEntry& e = entry_ref(candidates[i]);
      if (e.partial_hash) keyed.push_back({e.size, *e.partial_hash, i});
    }
    platform::parallel_sort(keyed.begin(), keyed.end());
    std::vector<CompareCandidate> full;
    std::vector<size_t> full_at;  // each one's position in `candidates`
    for (size_t g = 0; g < keyed.size();) {
      size_t end = g;
      bool has_left = false, has_right = false;
      while (end < keyed.size() && keyed[end].size == keyed[g].size && keyed[end].sample == keyed[g].sample) {
        (candidates[keyed[end].at].side == FileSide::Left ? has_left : has_right) = true;
        ++end;
      }
      if (has_left && has_right)
        for (size_t k = g; k < end; ++k) {
          full.push_back(candidates[keyed[k].at]);
          full_at.push_back(keyed[k].at);
        }
      g = end;
    }
    full_count = full.size();
    std::vector<CompareCandidate> reads;
    for (size_t i : take_held(full, entry_ref, progress, &CompareEntry::hash)) {
      reads.push_back(full[i]);
      const uint32_t sampled = read_at[full_at[i]];
      ready.push_back(sampled == kNotRead ? std::nullopt : wholes[sampled]);
    }
    candidates = std::move(reads);
  }
  free_now(wholes);
  free_now(read_at);
  set_job_phase(progress,
                "hashing " + format_grouped(full_count) + " file(s) with matching lengths and samples");
  progress.set_phase(ScanPhase::Hashing);
  {
    std::vector<std::string> errors;
    auto digests = full_stage(candidates, left, right, progress, ready, &errors);
    for (size_t i = 0; i < candidates.size(); ++i) {
      CompareEntry& e = entry_ref(candidates[i]);
      e.hash = digests[i];
      if (!digests[i]) {
        e.unreadable = true;
        keep_read_error(candidates[i], errors[i]);
      }
    }
  }
  free_now(ready);
  free_now(candidates);

  // Store back what the cache did not hold yet, then let the cache go before the report is built.
  {
    std::vector<CacheStore> stores;
    for (size_t i = 0; i < total; ++i) {
      const CompareEntry& e = entry_at(i);
      const uint8_t now = (e.partial_hash ? 1 : 0) | (e.hash ? 2 : 0);
      if (now != 0 && (now & ~known[i]) != 0)
        stores.push_back(CacheStore{e.path, e.size, e.mtime_ns, e.partial_hash, e.hash});
    }
    (void)save_hash_cache_rows(cache, stores);
  }
  free_now(known);

  CompareReport report;
  report.left_root = request.left;
  report.right_root = request.right;
  report.left_files = left.size();
  for (const CompareEntry& e : left) report.left_bytes += e.size;
  report.right_files = right.size();
  for (const CompareEntry& e : right) report.right_bytes += e.size;

  // Same-path pairs: the partner in B of each A entry whose key both sides hold exactly once; the cache's
  // block is given back meanwhile.
  std::vector<size_t> partner;
  platform::parallel_invoke([&] { cache = HashCacheRows(); },
                            [&] { partner = single_key_partners(left, right); });
  // Names that fold to one key on one side (only where letter case is ignored).
  CaseFolding folding;
  if (compare_name_case() == NameCase::Folded) fold_case_clashes(left, right, partner, folding);
  enum class PairKind : uint8_t { Synced, Changed };
  struct Pair {
    size_t left, right;
    PairKind kind;
  };
  std::vector<Pair> pairs;
  std::vector<bool> left_used(left.size()), right_used(right.size());
  for (size_t li = 0; li < left.size(); ++li) {
    const size_t ri = partner[li];
    if (ri == kNoPartner) continue;
    const CompareEntry& a = left[li];
    const CompareEntry& b = right[ri];
    left_used[li] = right_used[ri] = true;
    auto add = [&](PairKind kind) {
      Pair& p = pairs.emplace_back();
      p.left = li;
      p.right = ri;
      p.kind = kind;
    };
    if (a.hash && b.hash && a.size == b.size && *a.hash == *b.hash)
      add(PairKind::Synced);
    else if (a.size != b.size || !(a.unreadable || b.unreadable))
      add(PairKind::Changed);
    else
      report.unverified.push_back(UnverifiedPair{path_from_utf8(a.relative()), path_from_utf8(a.path),
                                                 path_from_utf8(b.path), a.size,
                                                 unread_reason(a, b, left_errors, right_errors, li, ri)});
  }
  free_now(partner);
  free_now(left_errors);
  free_now(right_errors);
  const uint64_t unverified_pairs = report.unverified.size();
  report.unverified_pairs = unverified_pairs;

  // A walk lists each folder in name order, depth first, which is already the report's order; the sorts
  // below only run should a listing ever come out otherwise.
  auto in_order = [](const std::vector<CompareEntry>& side) {
    return std::is_sorted(side.begin(), side.end(), [](const CompareEntry& x, const CompareEntry& y) {
      return path_order(x.relative(), y.relative()) < 0;
    });
  };
  const bool left_sorted = in_order(left), right_sorted = in_order(right);
  if (!left_sorted) {
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& x, const Pair& y) {
      return path_order(left[x.left].relative(), left[y.left].relative()) < 0;
    });
    std::stable_sort(report.unverified.begin(), report.unverified.end(),
                     [](const UnverifiedPair& x, const UnverifiedPair& y) {
                       return relative_path_less(x.relative, y.relative);
                     });
  }
  // One-sided rows. The first entry of each side under the digest of every such row, for the duplicates.
  std::unordered_map<Digest, std::pair<const CompareEntry*, const CompareEntry*>, DigestHash> by_digest;
  for (size_t i = 0; i < left.size(); ++i)
    if (!left_used[i] && left[i].hash) by_digest.try_emplace(*left[i].hash);
  for (size_t i = 0; i < right.size(); ++i)
    if (!right_used[i] && right[i].hash) by_digest.try_emplace(*right[i].hash);
  if (!by_digest.empty()) {
    for (const CompareEntry& e : left)
      if (e.hash)
        if (auto it = by_digest.find(*e.hash); it != by_digest.end() && !it->second.first)
          it->second.first = &e;
    for (const CompareEntry& e : right)
      if (e.hash)
        if (auto it = by_digest.find(*e.hash); it != by_digest.end() && !it->second.second)
          it->second.second = &e;
  }
  std::unordered_set<uint64_t> left_unreadable_sizes, right_unreadable_sizes;
  uint64_t unreadable = 0;
  for (const CompareEntry& e : left)
    if (e.unreadable) left_unreadable_sizes.insert(e.size), ++unreadable;
  for (const CompareEntry& e : right)
    if (e.unreadable) right_unreadable_sizes.insert(e.size), ++unreadable;
  auto one_sided = [&](const std::vector<CompareEntry>& side, const std::vector<bool>& used, bool sorted,
                       bool is_left, const std::unordered_set<uint64_t>& other_unreadable,
                       const std::vector<bool>& clash, const std::vector<size_t>& twin,
                       const std::vector<CompareEntry>& other_side, std::vector<CompareRow>& rows) {
    std::vector<size_t> order;
    for (size_t i = 0; i < side.size(); ++i)
      if (!used[i]) order.push_back(i);
    if (!sorted)
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return path_order(side[x].relative(), side[y].relative()) < 0;
      });
    // The rows hold path objects, each several allocations: they are made on the pool.
    rows.resize(order.size());
    platform::parallel_for(order.size(), 256, [&](size_t r_begin, size_t r_end) {
      for (size_t k = r_begin; k != r_end; ++k) {
        const size_t i = order[k];
        const CompareEntry& e = side[i];
        CompareRow& row = rows[k];
        row.relative = path_from_utf8(e.relative());
        row.path = path_from_utf8(e.path);
        row.size = e.size;
        row.mtime_ns = e.mtime_ns;
        row.case_clash = !clash.empty() && clash[i];
        if (!twin.empty() && twin[i] != kNoPartner)
          row.case_twin = path_from_utf8(other_side[twin[i]].relative());
        const CompareEntry* other = nullptr;
        if (e.hash)
          if (auto it = by_digest.find(*e.hash); it != by_digest.end())
            other = is_left ? it->second.second : it->second.first;
        if (other) {
          row.kind = CompareRowKind::Duplicate;
          row.other_path = path_from_utf8(other->path);
          row.other_relative = path_from_utf8(other->relative());
        } else if (e.unreadable || other_unreadable.contains(e.size)) {
          row.kind = CompareRowKind::Unverified;
        } else {
          row.kind = CompareRowKind::Missing;
        }
      }
    });
    for (const CompareRow& row : rows) report.case_clash_paths += row.case_clash ? 1 : 0;
  };
  one_sided(left, left_used, left_sorted, true, right_unreadable_sizes, folding.left_clash, folding.left_twin,
            right, report.only_left);
  one_sided(right, right_used, right_sorted, false, left_unreadable_sizes, folding.right_clash,
            folding.right_twin, left, report.only_right);
  free_now(by_digest);

  // The pairs' paths are compact texts of one block each, made on the pool.
  size_t synced = 0;
  for (const Pair& p : pairs) synced += p.kind == PairKind::Synced ? 1 : 0;
  report.in_sync.resize(synced);
  report.changed.resize(pairs.size() - synced);
  std::vector<size_t> slot(pairs.size());
  for (size_t i = 0, in_sync = 0, changed = 0; i < pairs.size(); ++i)
    slot[i] = pairs[i].kind == PairKind::Synced ? in_sync++ : changed++;
  platform::parallel_for(pairs.size(), 256, [&](size_t r_begin, size_t r_end) {
    for (size_t i = r_begin; i != r_end; ++i) {
      const Pair& p = pairs[i];
      const CompareEntry& a = left[p.left];
      const CompareEntry& b = right[p.right];
      if (p.kind == PairKind::Synced)
        report.in_sync[slot[i]] =
            SyncedPair{report_path(a.relative()), report_path(a.path), report_path(b.path), a.size};
      else
        report.changed[slot[i]] =
            ChangedPair{report_path(a.relative()), report_path(a.path), report_path(b.path), a.size, b.size};
    }
  });
  free_now(slot);
  free_now(pairs);
  free_now(left);
  free_now(right);

  report.left_name_skipped = name_skipped_rows(left_list.name_skipped);
  report.right_name_skipped = name_skipped_rows(right_list.name_skipped);
  set_apart_stopped_copy_files(report);

  // Counters.
  report.aligned_files = report.in_sync.size();
  for (const SyncedPair& p : report.in_sync) report.aligned_bytes += p.size;
  report.changed_files = report.changed.size();
  auto count_rows = [](const std::vector<CompareRow>& rows, uint64_t& paths, uint64_t& missing,
                       uint64_t& missing_bytes, uint64_t& duplicates, uint64_t& unverified) {
    paths = rows.size();
    for (const CompareRow& r : rows) {
      if (r.kind == CompareRowKind::Missing) ++missing, missing_bytes += r.size;
      if (r.kind == CompareRowKind::Duplicate) ++duplicates;
      if (r.kind == CompareRowKind::Unverified) ++unverified;
    }
  };
  count_rows(report.only_left, report.only_left_paths, report.only_left_missing,
             report.only_left_missing_bytes, report.only_left_duplicates, report.only_left_unverified);
  count_rows(report.only_right, report.only_right_paths, report.only_right_missing,
             report.only_right_missing_bytes, report.only_right_duplicates, report.only_right_unverified);

  auto left_letter = platform::volume_root_of(request.left);
  auto right_letter = platform::volume_root_of(request.right);
  report.same_volume = left_letter && right_letter && *left_letter == *right_letter;

  if (unreadable != 0 || unverified_pairs != 0)
    report.notes.push_back(
        format_grouped(unreadable) + " file(s) could not be read (" + format_grouped(unverified_pairs) +
        " same-path pair(s) are therefore unverified, not changed). Unlock the vault again or "
        "close whatever is holding the file, then compare.");
  report.left_listing_gaps = left_list.gaps;
  report.right_listing_gaps = right_list.gaps;
  report.left_unlisted = left_list.unlisted;
  report.right_unlisted = right_list.unlisted;
  report.left_hidden = left_list.hidden;
  report.right_hidden = right_list.hidden;
  if (left_list.unlisted + right_list.unlisted != 0) {
    // The first one named with its cause, so the user can mend it without hunting for it.
    const CompareListing& first = left_list.first_unlisted.empty() ? right_list : left_list;
    std::string named;
    if (!first.first_unlisted.empty()) {
      report.first_unlisted = first.first_unlisted + " (" + first.first_unlisted_cause + ")";
      named = "; the first is " + report.first_unlisted;
    }
    report.notes.push_back(format_grouped(left_list.unlisted + right_list.unlisted) +
                           " path(s) could not be listed (" + format_grouped(left_list.unlisted) + " on A, " +
                           format_grouped(right_list.unlisted) + " on B)" + named +
                           ". Nothing is claimed about them.");
  }
  if (left_list.hidden + right_list.hidden != 0)
    report.notes.push_back(format_grouped(left_list.hidden + right_list.hidden) + " hidden file(s) (" +
                           format_grouped(left_list.hidden) + " on A, " + format_grouped(right_list.hidden) +
                           " on B) were left out because the \"hidden files\" switch is off.");
  if (const uint64_t skipped = report.left_name_skipped.size() + report.right_name_skipped.size())
    report.notes.push_back(
        format_grouped(skipped) +
        " file(s) named like Tarvo's own temporary copies (.tarvo-copy-\xE2\x80\xA6.tmp) were left out (" +
        format_grouped(report.left_name_skipped.size()) + " on A, " +
        format_grouped(report.right_name_skipped.size()) + " on B); the first is " +
        path_text((report.left_name_skipped.empty() ? report.right_name_skipped : report.left_name_skipped)
                      .front()
                      .path) +
        ". They are neither compared nor copied, since a copy could take such a file for a leftover of its "
        "own; rename them to include them.");
  if (const uint64_t temps = report.left_stopped_temps.size() + report.right_stopped_temps.size())
    report.notes.push_back(
        format_grouped(temps) +
        " temporary file(s) of an interrupted or running copy (.tarvo-copy-\xE2\x80\xA6.tmp) were left out "
        "(" +
        format_grouped(report.left_stopped_temps.size()) + " on A, " +
        format_grouped(report.right_stopped_temps.size()) +
        " on B), each named as its own in that copy's undo "
        "journal; the first is " +
        path_text((report.left_stopped_temps.empty() ? report.right_stopped_temps : report.left_stopped_temps)
                      .front()
                      .path) +
        ". They are neither compared nor copied; a later copy into their folder removes them by that record "
        "once nothing has written them for a day.");
  for (const PossibleReservation& r : report.possible_reservations)
    report.notes.push_back(possible_reservation_text(r.path));
  if (report.same_volume)
    report.notes.push_back(
        "both folders resolve to the same volume; identical content is still a copy, but it is not a second "
        "copy on another disk.");
  if (report.case_clash_paths != 0)
    report.notes.push_back(format_grouped(report.case_clash_paths) +
                           " path(s) differ from another path of the same side only in letter case. A folder "
                           "that ignores letter case holds one name of each: they are not paired, a copy "
                           "places at most one of each, and a mirror is refused until one of each is "
                           "renamed.");

  report.bytes_read = progress.bytes_read.load(std::memory_order_relaxed);
  report.cache_hits = progress.cache_hits.load(std::memory_order_relaxed);
  progress.finished.store(true, std::memory_order_relaxed);
  progress.set_phase(ScanPhase::Idle);
  report.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::mono_now() - started).count());
  return report;
}

}  // namespace tarvo
