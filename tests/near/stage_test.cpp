/*
 * Runs find_near_duplicates and run_near_match_phase over real files written to a temporary
 * folder. The tests check which pairs become findings, how those are ordered, numbered and capped,
 * what they add to Stats and ScanProgress, and which records get chunked. StageRun holds the state
 * a scan passes into the stage, and its digest groups are rebuilt from the records' own digests on
 * each run. Files of at least the deep minimum size are chunked and small text files are split
 * into lines. The fixture helpers trim whole chunks off noise to make contained copies with known
 * chunk counts.
 */
#include <gtest/gtest.h>

#include "near/near.hpp"
#include "near_fixture.hpp"
#include "pipeline/pipeline.hpp"

namespace tarvo {
namespace {

using testing::all_but_last_chunks;
using testing::first_chunks;
using testing::noise;
using testing::TempDir;
using testing::write_file;

// Maps each full digest to the indices of the records carrying it, in ascending order; records
// without a digest are left out.
DigestGroups digest_groups_of(const std::vector<FileRec>& files) {
  DigestGroups groups;
  for (uint64_t i = 0; i < files.size(); ++i)
    if (files[i].hash) groups[*files[i].hash].push_back(i);
  return groups;
}

// Runs the stage the way a scan does, starting from `next_id`.
struct StageRun {
  std::vector<FileRec> files;
  std::vector<Finding> findings;
  Stats stats;
  // Id for the next finding the stage makes; the tests check that it advances by one per finding.
  uint64_t next_id = 0;
  std::vector<std::string> warnings;
  ScanProgress progress;

  // Digest groups are rebuilt from `files` on every call, so records edited before a run are
  // grouped as they now stand.
  Status run(const ScanOptions& options) {
    return find_near_duplicates(files, findings, stats, next_id, digest_groups_of(files), options, progress,
                                warnings);
  }
};

TEST(NearStage, PrefixPairKeepsTheLargerCopyWhateverTheOrder) {
  TempDir dir;
  const std::string big = noise(400000, 11);
  // `small` is `big` less its last 4 chunks, so for n chunks in `big` the similarity is (n − 4) /
  // n, and the bytes only `big` has are its keep_only_bytes.
  const std::string small = all_but_last_chunks(big, 4);
  const size_t big_chunks = chunk_content(big).ids.size();
  struct Case {
    bool small_first;
    FindingKind kind;
    uint64_t keep, other;
  };
  // Whichever order the pair comes in, the larger file is kept: Contains when it is second,
  // Extends when it is first.
  const Case cases[] = {{true, FindingKind::Contains, 1, 0}, {false, FindingKind::Extends, 0, 1}};
  for (const auto& c : cases) {
    StageRun s;
    // Volumes C and D make the pair cross-volume.
    FileRec fs = write_file(dir.path(), "small", small, 'C'), fb = write_file(dir.path(), "big", big, 'D');
    s.files = c.small_first ? std::vector{fs, fb} : std::vector{fb, fs};
    ASSERT_TRUE(s.run(ScanOptions{}));
    ASSERT_EQ(s.findings.size(), 1u);
    const Finding& f = s.findings[0];
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.keep, c.keep);
    EXPECT_EQ(f.others, std::vector<uint64_t>{c.other});
    EXPECT_FLOAT_EQ(f.similarity, static_cast<float>(big_chunks - 4) / static_cast<float>(big_chunks));
    EXPECT_EQ(f.reclaim_bytes, 0u);
    EXPECT_EQ(f.keep_only_bytes, big.size() - small.size());
    EXPECT_EQ(f.gain_bytes, 0u);
    EXPECT_TRUE(f.cross_volume);
    EXPECT_EQ(s.stats.chunked_files, 2u);
    EXPECT_EQ(s.stats.near_pairs, 1u);
    EXPECT_EQ(s.stats.mergeable_pairs, 1u);
    EXPECT_EQ(s.stats.gain_bytes, 0u);
    EXPECT_EQ(s.next_id, 1u);
    // Progress ends in phase 4 with both files counted and each read once in full.
    EXPECT_EQ(s.progress.phase.load(), 4);
    EXPECT_EQ(s.progress.total.load(), 2u);
    EXPECT_EQ(s.progress.bytes_read.load(), big.size() + small.size());
    EXPECT_EQ(read_shared_text(s.progress), "comparing candidates");
    EXPECT_EQ(s.files[c.keep].chunks->size(), big_chunks);
    EXPECT_EQ(s.files[c.keep].chunk_set, sorted_chunk_set(*s.files[c.keep].chunks));
    EXPECT_TRUE(s.warnings.empty());
  }
}

TEST(NearStage, ExactCopiesStayOutAndIdsContinue) {
  TempDir dir;
  const std::string x = noise(300000, 21);
  const std::string z = noise(300000, 22);
  StageRun s;
  s.files = {write_file(dir.path(), "x", x), write_file(dir.path(), "x-copy", x),
             write_file(dir.path(), "x-longer", x + noise(50000, 23)), write_file(dir.path(), "z", z),
             write_file(dir.path(), "z-start", all_but_last_chunks(z, 3))};
  // x and x-copy already form the exact finding with id 0. The stage must leave that finding
  // unchanged and chunk neither copy, so x-longer finds no partner. That leaves only the z pair,
  // numbered 1 from next_id.
  Finding exact;
  exact.id = 0;
  exact.keep = 0;
  exact.others = {1};
  exact.similarity = 1.0f;
  exact.reclaim_bytes = x.size();
  s.findings = {exact};
  s.next_id = 1;
  ASSERT_TRUE(s.run(ScanOptions{}));
  ASSERT_EQ(s.findings.size(), 2u);
  EXPECT_EQ(s.findings[0], exact);
  EXPECT_EQ(s.findings[1].id, 1u);
  EXPECT_EQ(s.findings[1].kind, FindingKind::Extends);
  // z is larger and comes before z-start, hence Extends with z kept.
  EXPECT_EQ(s.findings[1].keep, 3u);
  EXPECT_EQ(s.findings[1].others, std::vector<uint64_t>{4});
  EXPECT_EQ(s.next_id, 2u);
  EXPECT_EQ(s.stats.chunked_files, 3u);
  EXPECT_FALSE(s.files[0].chunks);
  EXPECT_FALSE(s.files[1].chunks);
  EXPECT_TRUE(s.files[2].chunks);
}

TEST(NearStage, CandidateCapsWarnForChunksOnly) {
  TempDir dir;
  std::string text_16k;
  // Adds rows until the text reaches at least 16384 bytes, cuts it to 16383 and appends a newline,
  // so it is exactly 16384 bytes and still ends in a newline.
  for (int i = 0; text_16k.size() < 16384; ++i) text_16k += "row " + std::to_string(i) + "\n";
  text_16k.resize(16383);
  text_16k += "\n";
  StageRun s;
  s.files = {write_file(dir.path(), "exactly-min", text_16k), write_file(dir.path(), "b", noise(20000, 31)),
             write_file(dir.path(), "c", noise(20000, 32)),   write_file(dir.path(), "t1", "one\ntwo\n"),
             write_file(dir.path(), "t2", "three\nfour\n"),   write_file(dir.path(), "t3", "five\nsix\n")};
  ScanOptions opts;
  // The limit of 2 applies to chunked files and to small text files alike: c and t3 are both left
  // out, yet only the chunk limit warns.
  opts.max_deep_files = 2;
  ASSERT_TRUE(s.run(opts));
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"deep pass limited to 2 files; 1 skipped (raise --max-deep-files)"});
  EXPECT_EQ(s.stats.chunked_files, 2u);
  EXPECT_EQ(s.progress.total.load(), 2u);
  // A file of exactly the deep minimum is chunked, not split into lines.
  EXPECT_EQ(*s.files[0].chunks, chunk_content(text_16k).ids);
  EXPECT_TRUE(s.files[1].chunks);
  EXPECT_FALSE(s.files[2].chunks);
  // The small-text cap is silent.
  EXPECT_EQ(s.files[3].chunk_lens, (std::vector<uint32_t>{4, 4}));
  EXPECT_TRUE(s.files[4].chunks);
  EXPECT_FALSE(s.files[5].chunks);
  EXPECT_EQ(read_shared_text(s.progress), "comparing 2 small text file(s) by line");
}

TEST(NearStage, FindingsSortedByGainThenSimilarityAndCapped) {
  TempDir dir;
  const std::string p = first_chunks(noise(600000, 41), 30);
  const std::string q = first_chunks(noise(600000, 42), 30);
  const std::string r = noise(300000, 43), t = noise(300000, 44);
  const std::vector<FileRec> files = {
      // made first: Diverged, gain 25,000
      write_file(dir.path(), "p1", p + noise(20000, 51)), write_file(dir.path(), "p2", p + noise(25000, 52)),
      // made second: Diverged, gain 40,000
      write_file(dir.path(), "q1", q + noise(10000, 53)), write_file(dir.path(), "q2", q + noise(40000, 54)),
      // made third and fourth: Contains, gain 0, lower then higher similarity
      write_file(dir.path(), "r1", all_but_last_chunks(r, 6)), write_file(dir.path(), "r2", r),
      write_file(dir.path(), "t1", all_but_last_chunks(t, 2)), write_file(dir.path(), "t2", t)};
  struct Case {
    uint64_t max_findings;
    std::vector<uint64_t> ids;
    uint64_t gain;
  };
  // Findings come out by gain, largest first, then by similarity: q (40,000) has id 1 and p
  // (25,000) has id 0. t, short 2 chunks, comes ahead of r, short 6. A cap keeps the leading ones,
  // and next_id still reaches 4 because ids are given before the cap applies. near_pairs,
  // mergeable_pairs and gain_bytes count only the kept findings, and a cap of 0 keeps none.
  const Case cases[] = {{5, {1, 0, 3, 2}, 65000}, {4, {1, 0, 3, 2}, 65000}, {1, {1}, 40000}, {0, {}, 0}};
  for (const auto& c : cases) {
    StageRun s;
    s.files = files;
    ScanOptions opts;
    opts.max_findings = c.max_findings;
    ASSERT_TRUE(s.run(opts));
    std::vector<uint64_t> ids;
    for (const auto& f : s.findings) ids.push_back(f.id);
    EXPECT_EQ(ids, c.ids) << c.max_findings;
    EXPECT_EQ(s.next_id, 4u) << c.max_findings;
    EXPECT_EQ(s.stats.near_pairs, c.ids.size());
    EXPECT_EQ(s.stats.mergeable_pairs, c.ids.size());
    EXPECT_EQ(s.stats.gain_bytes, c.gain);
    EXPECT_EQ(s.stats.chunked_files, 8u);
    for (const auto& f : s.files) EXPECT_TRUE(f.chunk_set) << c.max_findings;
  }
}

TEST(NearStage, TextContainmentBoundaryAt1000Lines) {
  struct Case {
    int lines;
    FindingKind kind;
    uint64_t keep;
  };
  const Case cases[] = {{999, FindingKind::Diverged, 0}, {1000, FindingKind::Contains, 1}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string a, b;
    for (int i = 0; i < c.lines; ++i) a += "line " + std::to_string(i) + "\n";
    for (int i = 1; i < c.lines; ++i) b += "line " + std::to_string(i) + "\n";
    b += "new line A\nnew line B\n";
    StageRun s;
    s.files = {write_file(dir.path(), "a", a), write_file(dir.path(), "b", b)};
    ASSERT_LT(a.size(), b.size());
    ASSERT_TRUE(s.run(ScanOptions{}));
    ASSERT_EQ(s.findings.size(), 1u) << c.lines;
    EXPECT_EQ(s.findings[0].kind, c.kind) << c.lines;
    EXPECT_EQ(s.findings[0].keep, c.keep) << c.lines;
    // Line splits are not counted as chunked files, yet `chunks` holds one id per line.
    EXPECT_EQ(s.stats.chunked_files, 0u);
    EXPECT_EQ(s.files[0].chunks->size(), static_cast<size_t>(c.lines));
  }
}

TEST(NearStage, CancelDiscardsTheStage) {
  TempDir dir;
  StageRun s;
  s.files = {write_file(dir.path(), "a", noise(100000, 1)), write_file(dir.path(), "b", "x\ny\n")};
  // With cancel set before the run, the stage returns the cancel error, adds no finding and reads
  // no byte.
  s.progress.cancel = true;
  auto status = s.run(ScanOptions{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "scan cancelled — partial results discarded");
  EXPECT_TRUE(s.findings.empty());
  EXPECT_EQ(s.progress.bytes_read.load(), 0u);
}

TEST(NearPhase, ReplacesNearFindingsAndNumbersAfterEveryEarlierId) {
  TempDir dir;
  const std::string z = noise(300000, 61);
  ScanResult result;
  result.files = {write_file(dir.path(), "z-start", all_but_last_chunks(z, 3)),
                  write_file(dir.path(), "z", z), write_file(dir.path(), "other", noise(40000, 62))};
  // Exact findings hold ids 0 to 6, and the near ones hold 9, 7 and 8 out of order.
  const uint64_t ids[] = {0, 1, 2, 3, 4, 5, 6, 9, 7, 8};
  for (uint64_t id : ids) {
    Finding f;
    f.id = id;
    f.kind = id < 7 ? FindingKind::Exact : FindingKind::Similar;
    result.findings.push_back(f);
  }
  result.stats.bytes_read = 1000;
  result.stats.elapsed_ms = 77;
  result.stats.exact_groups = 7;
  result.stats.near_pairs = result.stats.mergeable_pairs = 3;
  result.stats.gain_bytes = 555;
  ScanOptions opts;
  opts.deep = true;
  ScanProgress progress;
  ASSERT_TRUE(run_near_match_phase(result, opts, progress));

  // The three near findings are dropped. Their single replacement takes id 10, one past the
  // largest earlier id (9) rather than past the count of findings.
  ASSERT_EQ(result.findings.size(), 8u);
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(result.findings[i].id, i);
  const Finding& f = result.findings[7];
  EXPECT_EQ(f.id, 10u);
  EXPECT_EQ(f.kind, FindingKind::Contains);
  EXPECT_EQ(f.keep, 1u);
  // Near counters are replaced, while bytes_read grows by the size of every file, since all three
  // are chunked. elapsed_ms and exact_groups stay as they were.
  EXPECT_EQ(result.stats.chunked_files, 3u);
  EXPECT_EQ(result.stats.near_pairs, 1u);
  EXPECT_EQ(result.stats.mergeable_pairs, 1u);
  EXPECT_EQ(result.stats.gain_bytes, 0u);
  uint64_t sizes = 0;
  for (const auto& file : result.files) sizes += file.size;
  EXPECT_EQ(result.stats.bytes_read, 1000 + sizes);
  EXPECT_EQ(result.stats.elapsed_ms, 77u);
  EXPECT_EQ(result.stats.exact_groups, 7u);
  EXPECT_EQ(progress.phase.load(), 4);
  // The phase leaves `finished` unset.
  EXPECT_FALSE(progress.finished.load());

  // A cancelled phase reports the error and leaves the counters to the discarded copy.
  ScanResult copy = result;
  // The cancelled run works on a copy so the result checked above stays as it was.
  ScanProgress cancelled;
  cancelled.cancel = true;
  auto status = run_near_match_phase(copy, opts, cancelled);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "scan cancelled — partial results discarded");
}

}  // namespace
}  // namespace tarvo
