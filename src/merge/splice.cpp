#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cdc/cdc.hpp"
#include "merge/merge.hpp"

namespace tarvo {

namespace {

constexpr uint64_t kSuffixCompareCap = 1u << 20;
constexpr uint64_t kMinTrimmedSuffix = 8;
constexpr size_t kPrefixKey = 16;

// Donor bytes that go into the base before base position `offset`.
struct SpliceInsertion {
  uint64_t offset = 0;
  std::string bytes;
};

// Length of the common prefix of a[0, n) and b[0, n), eight bytes at a time.
size_t common_prefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Length of the common suffix of the bytes ending at a_end and b_end, at most n.
size_t common_suffix(const char* a_end, const char* b_end, size_t n) {
  size_t k = 0;
  while (k < n && a_end[-1 - static_cast<ptrdiff_t>(k)] == b_end[-1 - static_cast<ptrdiff_t>(k)]) ++k;
  return k;
}

// The longest common prefix of `run` with base[i, ...) over every i >= from with i + 16 <= base length,
// counting only prefixes of at least 16 bytes (0 when there is none). Z-algorithm: the run's own Z-array and
// the rightmost stretch of the base known to equal a run prefix let each base byte be compared about once.
size_t longest_prefix_from(std::string_view run, std::string_view base, size_t from) {
  const size_t n = run.size(), m = base.size();
  std::vector<uint32_t> z(n, 0);  // z[k]: common prefix of run and run[k, n)
  z[0] = static_cast<uint32_t>(n);
  for (size_t k = 1, l = 0, r = 0; k < n; ++k) {
    size_t len = k < r ? std::min<size_t>(r - k, z[k - l]) : 0;
    while (k + len < n && run[len] == run[k + len]) ++len;
    z[k] = static_cast<uint32_t>(len);
    if (k + len > r) l = k, r = k + len;
  }
  size_t best = 0;
  size_t l = from, r = from;  // base[l, r) equals run[0, r - l)
  for (size_t i = from; i + kPrefixKey <= m; ++i) {
    size_t len = i < r ? std::min<size_t>(r - i, z[i - l]) : 0;
    if (i + len >= r) {
      while (len < n && i + len < m && base[i + len] == run[len]) ++len;
      if (i + len > r) l = i, r = i + len;
    }
    if (len >= kPrefixKey && len > best) {
      best = len;
      if (best == n) break;
    }
  }
  return best;
}

class Splicer {
 public:
  explicit Splicer(std::string_view base) : base_(base) {}

  // Trims what the base already holds at the run's ends and records the rest as an insertion before
  // `position`.
  void insert(std::string run, uint64_t position) {
    uint64_t cap = std::min<uint64_t>({position, run.size(), kSuffixCompareCap});
    uint64_t k = common_suffix(run.data() + run.size(), base_.data() + position, cap);
    if (k >= kMinTrimmedSuffix) {
      run.resize(run.size() - k);
      position -= k;
    } else {
      k = 0;
    }
    uint64_t m = consume_matched_prefix(run, base_);
    if (!run.empty()) insertions_.push_back({position, std::move(run)});
    trimmed_ += k + m;
  }

  std::vector<SpliceInsertion>& insertions() { return insertions_; }
  uint64_t trimmed() const { return trimmed_; }

 private:
  std::string_view base_;
  std::vector<SpliceInsertion> insertions_;
  uint64_t trimmed_ = 0;
};

}  // namespace

uint64_t consume_matched_prefix(std::string& run, std::string_view base) {
  if (run.size() < kPrefixKey + 1 || base.size() < kPrefixKey) return 0;
  // The longest prefix of the run found at any base position whose 16 bytes equal the run's first 16. The
  // places are found by a substring search and each is extended. On repetitive data (long zero stretches)
  // extensions can overlap without end, so once they have cost a few passes over the base the rest of the
  // positions are measured with the Z-algorithm, which is linear in base and run and gives the same lengths.
  const size_t n = run.size(), m = base.size();
  const uint64_t budget = 4 * static_cast<uint64_t>(m) + n;
  uint64_t spent = 0;
  size_t best = 0;
  size_t from = 0;
  while (from + kPrefixKey <= m && best < n) {
    if (spent > budget) {
      best = std::max(best, longest_prefix_from(run, base, from));
      break;
    }
#ifdef _WIN32
    const size_t found =
        std::string_view(base.data() + from, m - from).find(std::string_view(run.data(), kPrefixKey));
    if (found == std::string_view::npos) break;
    const size_t i = from + found;
#else
    const void* hit = memmem(base.data() + from, m - from, run.data(), kPrefixKey);
    if (hit == nullptr) break;
    const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - base.data());
#endif
    const size_t limit = std::min(n, m - i);
    const size_t len =
        kPrefixKey + common_prefix(base.data() + i + kPrefixKey, run.data() + kPrefixKey, limit - kPrefixKey);
    spent += len;
    best = std::max(best, len);
    from = i + 1;
  }
  run.erase(0, best);
  return best;
}

SpliceOutcome byte_splice(std::string_view base, std::string_view donor) {
  const std::vector<ChunkSpan> base_spans = chunk_with_offsets(base);
  const std::vector<ChunkSpan> donor_spans = chunk_with_offsets(donor);

  std::unordered_map<uint64_t, std::vector<size_t>> base_index;
  base_index.reserve(base_spans.size());
  for (size_t i = 0; i < base_spans.size(); ++i) base_index[base_spans[i].id].push_back(i);

  SpliceOutcome out;
  Splicer splicer(base);
  size_t cursor = 0;
  std::optional<uint64_t> run_start;
  for (const ChunkSpan& span : donor_spans) {
    auto found = base_index.find(span.id);
    if (found != base_index.end()) {
      const std::vector<size_t>& at = found->second;
      auto next = std::lower_bound(at.begin(), at.end(), cursor);
      if (next != at.end()) {
        if (run_start) {
          splicer.insert(std::string(donor.substr(*run_start, span.offset - *run_start)),
                         base_spans[*next].offset);
          run_start.reset();
        }
        cursor = *next + 1;
        continue;
      }
      ++out.relocated_chunks;
    }
    if (!run_start) run_start = span.offset;
  }
  if (run_start) splicer.insert(std::string(donor.substr(*run_start)), base.size());

  std::vector<SpliceInsertion>& insertions = splicer.insertions();
  for (const SpliceInsertion& ins : insertions) out.inserted_bytes += ins.bytes.size();
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const SpliceInsertion& a, const SpliceInsertion& b) { return a.offset < b.offset; });
  out.bytes.reserve(base.size() + out.inserted_bytes);
  uint64_t copied = 0;
  for (const SpliceInsertion& ins : insertions) {
    uint64_t upto = std::min<uint64_t>(ins.offset, base.size());
    if (upto > copied) {
      out.bytes.append(base.substr(copied, upto - copied));
      copied = upto;
    }
    out.bytes.append(ins.bytes);
  }
  out.bytes.append(base.substr(copied));
  out.trimmed_bytes = splicer.trimmed();

  std::unordered_set<uint64_t> output_ids;
  for (const ChunkSpan& span : chunk_with_offsets(out.bytes)) output_ids.insert(span.id);
  for (const ChunkSpan& span : donor_spans) out.donor_chunks_absent += !output_ids.contains(span.id);
  for (const ChunkSpan& span : base_spans) out.base_chunks_absent += !output_ids.contains(span.id);

  if (out.base_chunks_absent > 0)
    out.notes.push_back(
        strprintf("%llu base chunk(s) were split by an insertion (expected near splice points)",
                  static_cast<unsigned long long>(out.base_chunks_absent)));
  if (out.relocated_chunks > 0)
    out.notes.push_back(
        strprintf("%llu donor chunk(s) appear earlier in the base; treated as relocated content",
                  static_cast<unsigned long long>(out.relocated_chunks)));
  out.verified = out.donor_chunks_absent == 0 &&
                 out.base_chunks_absent <= 2 * static_cast<uint64_t>(insertions.size()) + 2;
  return out;
}

}  // namespace tarvo
