// Near-duplicate findings: files that share most of their content (by content-defined chunks for large files,
// by lines for small text files) become pair findings that name the copy to keep and what a union merge of
// the two would add to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base.hpp"
#include "cdc/cdc.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"

namespace tarvo {

// Every full digest of a scan with the indexes of the files that have it, in ascending digest order.
using DigestGroups = std::map<Digest, std::vector<uint64_t>>;
// The digests that at least two files share.
using ExactDigests = std::set<Digest>;

// A proposed pair of positions (i < j) in the list of sketches handed to the search.
using CandidatePair = std::pair<uint64_t, uint64_t>;

inline constexpr size_t LSH_BANDS = 32;
// The bucket key of each band of a sketch.
using BandKeys = std::array<uint64_t, LSH_BANDS>;

// One small text file accepted by the line path.
struct TextLines {
  uint64_t index = 0;  // into the file list
  std::vector<uint64_t> line_ids;
  std::vector<uint32_t> line_lens;
  std::vector<uint64_t> line_set;  // the distinct line ids in ascending order, held at their exact size

  friend bool operator==(const TextLines&, const TextLines&) = default;
};

// The lines of a text in compact form: its distinct line ids in ascending order and, for each, the bytes that
// all of its lines hold together (a repeated line counts every time), which is all that scoring needs. The
// ids are those of a fast 64-bit line hash used only inside the comparison of chunked texts by lines: never
// stored, never compared with the BLAKE3 line ids of the file records.
struct LineSet {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> bytes;

  friend bool operator==(const LineSet&, const LineSet&) = default;
};

// What the chunking stage gives when it also splits text files into lines: for each index, in index order,
// the chunks (absent when the file could not be read) and the line set (absent unless the file was chunked,
// its recorded size is at most the text limit, and it passes the small-text route's text tests). Given a
// LineKeysFn, the stage gives each such text's band keys in `line_keys` instead of its line set.
struct ChunkedCandidates {
  std::vector<std::optional<ChunkList>> chunks;
  std::vector<std::optional<LineSet>> lines;
  std::vector<std::optional<BandKeys>> line_keys;
};

// The band keys of a text's sketch from its fast line ids, in file order with repeats.
using LineKeysFn = std::function<BandKeys(std::span<const uint64_t> line_ids)>;

// How one pair is scored: the chunk path needs 8 distinct ids per side and skips equal digests; the line
// path needs 2 and compares equal digests too.
struct PairRules {
  uint64_t min_set_size = 8;
  bool skip_equal_digests = true;
  float similarity_threshold = 0.55f;
};

inline constexpr float NEAR_CONTAINMENT = 0.999f;
inline constexpr uint64_t NEAR_MIN_CHUNK_IDS = 8;
inline constexpr uint64_t NEAR_MIN_LINE_IDS = 2;
inline constexpr uint64_t SMALL_TEXT_MAX_SIZE = 2097152;
// Most bytes that the chunking workers hold in file buffers at once, across all workers.
inline constexpr uint64_t NEAR_READ_BUDGET_BYTES = uint64_t{1} << 30;

// A counting semaphore over bytes: whole-file buffers are admitted in arrival order while they fit beside
// the ones already held, so many workers reading large files cannot exhaust memory together.
class ReadBudget {
 public:
  explicit ReadBudget(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Waits until `bytes` (clamped to the capacity, so one file is always admitted alone) fit; returns the
  // amount reserved, to be handed back to release().
  uint64_t acquire(uint64_t bytes);
  // Counts bytes beyond a reservation (a file that grew while read) without waiting.
  void grow(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t capacity() const { return capacity_; }
  // The most bytes held at once so far.
  uint64_t peak();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t capacity_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// The process-wide budget of the chunking stage (NEAR_READ_BUDGET_BYTES).
ReadBudget& near_read_budget();

// The candidate pairs of a banded search over the sketches (32 bands of 4 values; buckets of more than 64
// members give no pairs), distinct and in ascending order. Never fails.
std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const Sketch> sketches);

BandKeys sketch_band_keys(const Sketch& sketch);

// The pairs of find_lsh_candidate_pairs over the sketches the keys were made from (sketch_band_keys): the
// same search without holding whole sketches.
std::vector<CandidatePair> find_lsh_candidate_pairs(std::span<const BandKeys> keys);

// The pairs of find_lsh_candidate_pairs over the sketches the keys were made from, restricted to pairs with
// at least one sketch marked in `wanted` (a bucket still counts all its members towards the size cap). Only
// buckets holding a wanted sketch are built.
std::vector<CandidatePair> find_lsh_pairs_touching(std::span<const BandKeys> keys,
                                                   std::span<const uint8_t> wanted);

// Chunks the files named by `indexes` on the process-wide pool; one result per index, in index order, absent
// for a file that could not be read or was skipped by a cancel. Never fails.
std::vector<std::optional<ChunkList>> chunk_candidates(const std::vector<FileRec>& files,
                                                       std::span<const uint64_t> indexes,
                                                       ScanProgress& progress,
                                                       ReadBudget& budget = near_read_budget());

// As chunk_candidates, and while a file of a recorded size of at most `max_text_size` is in memory for its
// chunks, it is also tested and split as a small text would be, so a text is never read twice.
ChunkedCandidates chunk_candidates_with_lines(const std::vector<FileRec>& files,
                                              std::span<const uint64_t> indexes, ScanProgress& progress,
                                              uint64_t max_text_size, ReadBudget& budget = near_read_budget(),
                                              const LineKeysFn* keys_of = nullptr);

// Reads the files named by `indexes` whole again and gives, in index order, each one's fast line set as the
// chunking stage makes it, or nothing when the file cannot be read or is not text. Adds to no counter of
// `progress`; stops at its cancel.
std::vector<std::optional<LineSet>> read_line_sets(const std::vector<FileRec>& files,
                                                   std::span<const uint64_t> indexes, ScanProgress& progress,
                                                   ReadBudget& budget = near_read_budget());

// The index of the first small-text candidate at or after `from` (size above 0, below deep_min_size, at most
// `max_text_size`, not in an exact group), or nothing when the list ends.
std::optional<uint64_t> next_small_text_candidate(const std::vector<FileRec>& files, uint64_t from,
                                                  const ScanOptions& options, uint64_t max_text_size,
                                                  const ExactDigests& exact_digests);

// Reads the candidates on the process-wide pool and gives, in candidate order, the line ids and lengths of
// every file that is mostly text with at least two lines; unreadable or binary files are left out silently.
// A file that grew since the walk is read whole, so these reads share the chunking stage's budget.
std::vector<TextLines> read_small_text_lines(const std::vector<FileRec>& files,
                                             std::span<const uint64_t> candidates, ScanProgress& progress,
                                             ReadBudget& budget = near_read_budget());
// Tells from a text's fast line ids (in file order, repeats included) whether its fast line set is wanted.
// Called from several reading threads at once, one call per file: what it writes must be thread-safe.
using FastSetFilter = std::function<bool(std::span<const uint64_t> line_ids)>;
// As above; `fast_sets` gets, parallel to the result, each file's line set by the fast in-stage line hash of
// the comparison of chunked texts by lines (the same hash chunk_candidates_with_lines uses). A set that
// `keep_fast` turns down is left empty (never made), its file staying in the result.
std::vector<TextLines> read_small_text_lines(const std::vector<FileRec>& files,
                                             std::span<const uint64_t> candidates, ScanProgress& progress,
                                             std::vector<LineSet>* fast_sets,
                                             ReadBudget& budget = near_read_budget(),
                                             const FastSetFilter* keep_fast = nullptr);

// The finding for files a (earlier in the candidate order) and b, with id 0, or nothing when the pair is
// skipped, too small or not similar enough.
std::optional<Finding> score_near_pair(const std::vector<FileRec>& files, uint64_t a, uint64_t b,
                                       const PairRules& rules);

// The near-duplicate stage: fills the chunk fields of the files it processes, appends its findings (sorted by
// gain, then similarity, at most max_findings) after `findings` with ids from `next_id`, and sets the four
// near counters of `stats`. Fails only with "scan cancelled — partial results discarded".
Status find_near_duplicates(std::vector<FileRec>& files, std::vector<Finding>& findings, Stats& stats,
                            uint64_t& next_id, const DigestGroups& digest_groups, const ScanOptions& options,
                            ScanProgress& progress, std::vector<std::string>& warnings);

}  // namespace tarvo
