// Near-duplicate pairs as a user makes them (truncated, appended, edited texts), found through a whole scan.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../support/fs_fixture.hpp"
#include "index/index.hpp"
#include "near/near.hpp"
#include "pipeline/pipeline.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Lines "tag N" for N in [from, to), each padded with dots to `width` bytes including its line feed.
std::string numbered(int from, int to, int width, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string line = tag + " " + std::to_string(i);
    line.resize(std::max<size_t>(line.size(), static_cast<size_t>(width - 1)), '.');
    out += line + "\n";
  }
  return out;
}

// `text` with every line whose number `pick` chooses given a prefix, which makes it a new line.
template <class Pick>
std::string edited(const std::string& text, const std::string& prefix, Pick pick) {
  std::string out;
  size_t start = 0;
  for (int n = 0; start < text.size(); ++n) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    if (pick(n)) out += prefix;
    out += text.substr(start, end - start);
    start = end;
  }
  return out;
}

std::string without_last_byte(std::string s) {
  s.pop_back();
  return s;
}

struct Outcome {
  ScanResult result;
  std::vector<const Finding*> near;
};

// Scans a folder holding just "a.txt" and "b.txt" (listed in that order) with the deep pass on.
Outcome scan_pair(const std::string& a, const std::string& b) {
  TempDir tmp;
  EnvGuard env("TARVO_DATA_DIR", (tmp / "data").c_str());
  fs::create_directories(tmp / "r");
  testing::write_file(tmp / "r" / "a.txt", a);
  testing::write_file(tmp / "r" / "b.txt", b);
  ScanOptions options;
  options.roots = {tmp / "r"};
  options.deep = true;
  ScanProgress progress;
  auto r = run_scan(options, progress);
  EXPECT_TRUE(r) << (r ? "" : r.error().chain());
  Outcome out;
  if (!r) return out;
  out.result = std::move(*r);
  for (const Finding& f : out.result.findings)
    if (f.kind != FindingKind::Exact) out.near.push_back(&f);
  return out;
}

TEST(NearScanPairs, EverydayEditsGiveTheKindTheirSetsCallFor) {
  const std::string lines900 = numbered(0, 900, 10);
  const std::string lines850 = numbered(0, 850, 10);
  const std::string base300 = numbered(0, 300, 12);
  const std::string base1200 = numbered(0, 1200, 12);
  auto every12 = [](int at) { return [at](int n) { return n % 12 == at; }; };
  auto fifty_from = [](int first) { return [first](int n) { return n >= first && n < first + 50; }; };
  auto fifty_each_side = [&](int lines) {
    const std::string base = numbered(0, lines, 12);
    return std::pair{edited(base, "x", fifty_from(0)), edited(base, "y", fifty_from(100))};
  };
  const auto [edited344a, edited344b] = fifty_each_side(344);
  const auto [edited345a, edited345b] = fifty_each_side(345);

  struct Case {
    const char* what;
    std::string a, b;
    std::optional<FindingKind> kind;  // nothing: no finding
    const char* keep = "";
    uint64_t shared = 0, all = 0;  // the Jaccard similarity as a fraction of distinct lines
    uint64_t set_a = 0, set_b = 0;
  };
  const Case cases[] = {
      // A truncated copy is held whole by the longer one only when its last line keeps its line feed:
      // "line 849" without it is a line the longer file lacks, and below 1,000 lines nothing may be missing.
      {"first 850 of 900 lines", lines850, lines900, FindingKind::Contains, "b.txt", 850, 900, 850, 900},
      {"longer file listed first", lines900, lines850, FindingKind::Extends, "a.txt", 850, 900, 900, 850},
      {"truncated copy without its final line feed", without_last_byte(lines850), lines900,
       FindingKind::Diverged, "a.txt", 849, 901, 850, 900},
      {"longer file without its final line feed", lines850, without_last_byte(lines900),
       FindingKind::Contains, "b.txt", 850, 900, 850, 900},
      {"60 lines appended to 300", base300, base300 + numbered(300, 360, 12, "added"), FindingKind::Contains,
       "b.txt", 300, 360, 300, 360},
      // Repeated lines collapse: a block pasted twice adds nothing to the set.
      {"a block repeated", lines900, lines900 + numbered(0, 300, 10), FindingKind::Contains, "b.txt", 900,
       900, 900, 900},
      // 50 changed lines on each side leave (n - 100) of (n + 100) distinct lines shared: 0.55 needs n >=
      // 345.
      {"50 lines edited on each side of 344", edited344a, edited344b, std::nullopt, "", 0, 0, 344, 344},
      {"50 lines edited on each side of 345", edited345a, edited345b, FindingKind::Diverged, "a.txt", 245,
       445, 345, 345},
      {"one line in twelve changed", base1200, edited(base1200, "z", every12(5)), FindingKind::Diverged,
       "a.txt", 1100, 1300, 1200, 1200},
      {"one line in twelve changed on each side", edited(base1200, "w", every12(3)),
       edited(base1200, "z", every12(9)), FindingKind::Diverged, "a.txt", 1000, 1400, 1200, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(std::max(c.a.size(), c.b.size()), ScanOptions{}.deep_min_size);
    const Outcome out = scan_pair(c.a, c.b);
    const auto& files = out.result.files;
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[0].path.filename(), "a.txt");
    ASSERT_TRUE(files[0].chunk_set && files[1].chunk_set);
    EXPECT_EQ(files[0].chunk_set->size(), c.set_a);
    EXPECT_EQ(files[1].chunk_set->size(), c.set_b);
    EXPECT_EQ(out.result.stats.chunked_files, 0u);
    if (!c.kind) {
      EXPECT_TRUE(out.near.empty());
      continue;
    }
    ASSERT_EQ(out.near.size(), 1u);
    const Finding& f = *out.near[0];
    EXPECT_EQ(f.kind, *c.kind);
    EXPECT_EQ(files[f.keep].path.filename(), c.keep);
    EXPECT_FLOAT_EQ(f.similarity, static_cast<float>(c.shared) / static_cast<float>(c.all));
  }
}

// Texts from deep_min_size up to 2 MiB are chunked, and what the chunk route cannot see is compared by lines.
TEST(NearScanPairs, LargerTextsGoByChunksAndByLines) {
  const std::string base72k = numbered(0, 1200, 60);
  const std::string base40k = numbered(0, 1000, 40);
  const std::string base180k = numbered(0, 3000, 60);
  struct Case {
    const char* what;
    std::string a, b;
    uint64_t chunked;
    FindingKind kind;
    const char* keep;
    uint64_t shared = 0, all = 0;  // by lines; 0 for a chunk finding
  };
  const Case cases[] = {
      // Only the longer file reaches deep_min_size; the two meet on the line route.
      {"truncated copy below the chunking size", numbered(0, 850, 19), numbered(0, 900, 19), 1,
       FindingKind::Contains, "b.txt", 850, 900},
      // Chunks of 2 KiB and more each hold a changed line, so the chunk sets share (next to) nothing.
      {"one line in twelve changed", base72k, edited(base72k, "z", [](int n) { return n % 12 == 5; }), 2,
       FindingKind::Diverged, "a.txt", 1100, 1300},
      // Fewer than 8 distinct chunks on a side: the chunk route cannot score the pair.
      {"60 lines appended to 40 KB", base40k, base40k + numbered(1000, 1060, 40, "added"), 2,
       FindingKind::Contains, "b.txt", 1000, 1060},
      // The shorter file's last chunk ends at its end of file rather than at a content-defined cut, so the
      // longer file lacks it and the chunk route calls the pair diverged; its finding stands.
      {"60 lines appended to 180 KB", base180k, base180k + numbered(3000, 3060, 60, "added"), 2,
       FindingKind::Diverged, "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = scan_pair(c.a, c.b);
    EXPECT_EQ(out.result.stats.chunked_files, c.chunked);
    ASSERT_EQ(out.near.size(), 1u);
    const Finding& f = *out.near[0];
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(out.result.files[f.keep].path.filename(), c.keep);
    if (c.all > 0) {
      EXPECT_FLOAT_EQ(f.similarity, static_cast<float>(c.shared) / static_cast<float>(c.all));
      continue;
    }
    const auto& sa = *out.result.files[0].chunk_set;
    const auto& sb = *out.result.files[1].chunk_set;
    EXPECT_EQ(sa.size(), chunk_content(c.a).ids.size());
    // Every chunk of the shorter file but its last is shared.
    const float shared = static_cast<float>(sa.size() - 1);
    EXPECT_FLOAT_EQ(f.similarity, shared / (static_cast<float>(sa.size() + sb.size()) - shared));
  }
}

// Prose-like text of exactly `size` bytes: lines of 4 to 16 words drawn from a fixed vocabulary, so chunk
// boundaries fall as they do in real documents.
std::string prose(size_t size, uint64_t seed) {
  static const char* const words[] = {"the",     "near",  "copy",   "file",    "kept",    "merge",  "scan",
                                      "folder",  "drive", "report", "changed", "version", "with",   "and",
                                      "content", "lines", "draft",  "final",   "notes",   "review", "of"};
  std::string out;
  uint64_t x = seed;
  while (out.size() < size) {
    x = splitmix64(x);
    const int n = 4 + static_cast<int>(x % 13);
    std::string line = "para " + std::to_string(out.size());
    for (int k = 0; k < n; ++k) line += std::string(" ") + words[splitmix64(x + k) % std::size(words)];
    out += line + ".\n";
  }
  out.resize(size);
  out.back() = '\n';
  return out;
}

// `text` with two new lines after its middle line.
std::string with_two_lines_added(const std::string& text) {
  size_t mid = text.find('\n', text.size() / 2) + 1;
  return text.substr(0, mid) + "An added sentence that was not there before.\nAnd a second one.\n" +
         text.substr(mid);
}

float chunk_jaccard(const std::string& a, const std::string& b) {
  const auto sa = sorted_chunk_set(chunk_content(a).ids), sb = sorted_chunk_set(chunk_content(b).ids);
  uint64_t both = 0;
  for (uint64_t id : sa) both += std::binary_search(sb.begin(), sb.end(), id) ? 1 : 0;
  return static_cast<float>(both) / static_cast<float>(sa.size() + sb.size() - both);
}

// Edits across the band where the chunk route sees fewer than 8 distinct chunks, or sees every chunk
// touched by an edit: every pair is found once, and the chunk fields keep the chunk route's own values.
// Up to 60 KiB (7 chunks or fewer) two added lines read as the line route reads them; from 80 KiB on the
// chunk route scores that pair itself (the chunk holding the new lines differs, so it is "diverged") and its
// finding stands. An edit in every twentieth line touches every chunk, so the lines decide at every size.
TEST(NearScanPairs, EditedTextsAcrossTheChunkingSizeBand) {
  struct Case {
    size_t size;
    bool chunk_route_scores_addition;
  };
  const Case cases[] = {{8 << 10, false},  {(16 << 10) - 1, false}, {16 << 10, false},
                        {24 << 10, false}, {35 << 10, false},       {60 << 10, false},
                        {80 << 10, true},  {120 << 10, true},       {300 << 10, true}};
  for (const Case& c : cases) {
    const std::string base = prose(c.size, c.size);
    ASSERT_EQ(base.size(), c.size);
    const std::string added = with_two_lines_added(base);
    const std::string edited5 = edited(base, "changed: ", [](int n) { return n % 20 == 7; });
    for (bool addition : {true, false}) {
      SCOPED_TRACE(std::to_string(c.size) + (addition ? " two lines added" : " 5 % of lines edited"));
      const std::string& other = addition ? added : edited5;
      const Outcome out = scan_pair(base, other);
      const auto& files = out.result.files;
      ASSERT_EQ(out.near.size(), 1u);
      const Finding& f = *out.near[0];
      if (addition && c.chunk_route_scores_addition) {
        EXPECT_EQ(f.kind, FindingKind::Diverged);
        EXPECT_EQ(files[f.keep].path.filename(), "a.txt");
        EXPECT_FLOAT_EQ(f.similarity, chunk_jaccard(base, other));
      } else if (addition) {
        EXPECT_EQ(f.kind, FindingKind::Contains);
        EXPECT_EQ(files[f.keep].path.filename(), "b.txt");
        EXPECT_GE(f.similarity, 0.9f);
        EXPECT_EQ(f.gain_bytes, 0u);
        EXPECT_EQ(f.keep_only_bytes, other.size() - base.size());
      } else {
        EXPECT_EQ(f.kind, FindingKind::Diverged);
        EXPECT_EQ(files[f.keep].path.filename(), "a.txt");
        EXPECT_GE(f.similarity, 0.9f);
        EXPECT_LT(f.similarity, 0.95f);
      }
      for (size_t k = 0; k < 2; ++k) {
        const std::string& bytes = k == 0 ? base : other;
        if (bytes.size() < ScanOptions{}.deep_min_size) continue;
        ASSERT_TRUE(files[k].chunks);
        EXPECT_EQ(*files[k].chunks, chunk_content(bytes).ids);
        EXPECT_EQ(*files[k].chunk_set, sorted_chunk_set(chunk_content(bytes).ids));
      }
    }
  }
}

// Whether a pair is compared at all is decided by 32 bands of 4 sketch values: a pair of Jaccard similarity
// J is proposed with probability 1 - (1 - J^4)^32, about 0.95 at 0.55 and 0.56 at 0.4. Many independent
// pairs must be proposed at close to that rate.
TEST(NearScanPairs, ProposalRateFollowsTheBanding) {
  struct Level {
    uint64_t shared, own;  // J = shared / (shared + 2 own)
  };
  const Level levels[] = {{20, 40}, {40, 30}, {110, 45}, {80, 10}};
  constexpr uint64_t kPairs = 400;
  uint64_t next = 1;
  auto fresh = [&](uint64_t n, std::vector<uint64_t>& into) {
    for (uint64_t k = 0; k < n; ++k) into.push_back(splitmix64(next++ * 0x2545f4914f6cdd1dull));
  };
  for (const Level& level : levels) {
    std::vector<Sketch> sketches;
    for (uint64_t p = 0; p < kPairs; ++p) {
      std::vector<uint64_t> common, a, b;
      fresh(level.shared, common);
      a = b = common;
      fresh(level.own, a);
      fresh(level.own, b);
      sketches.push_back(minhash_sketch(a));
      sketches.push_back(minhash_sketch(b));
    }
    uint64_t proposed = 0;
    for (auto [i, j] : find_lsh_candidate_pairs(sketches))
      if (i % 2 == 0 && j == i + 1) ++proposed;
    const double jaccard =
        static_cast<double>(level.shared) / static_cast<double>(level.shared + 2 * level.own);
    const double expected = 1 - std::pow(1 - std::pow(jaccard, 4), 32);
    const double spread = 4 * std::sqrt(expected * (1 - expected) / kPairs) + 0.01;
    EXPECT_NEAR(static_cast<double>(proposed) / kPairs, expected, spread) << "J = " << jaccard;
  }
}

}  // namespace
}  // namespace tarvo
