#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "near/near.hpp"
#include "near_fixture.hpp"

namespace tarvo {
namespace {

using testing::noise;
using testing::TempDir;
using testing::write_file;

TEST(NearChunkStage, CountsReadsFailuresAndCancel) {
  TempDir dir;
  const std::string a = noise(100000, 1), b = noise(40000, 2);
  std::vector<FileRec> files = {write_file(dir.path(), "a", a), write_file(dir.path(), "b", b)};
  FileRec gone;
  gone.path = dir.path() / "missing";
  gone.size = 50000;
  files.push_back(gone);
  files[1].size = 1;  // the recorded size is stale: the current content counts

  ScanProgress progress;
  const std::vector<uint64_t> order = {2, 1, 0};
  auto got = chunk_candidates(files, order, progress);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0]);
  EXPECT_EQ(got[1], chunk_content(b));
  EXPECT_EQ(got[2], chunk_content(a));
  EXPECT_EQ(progress.done.load(), 3u);
  EXPECT_EQ(progress.opened.load(), 2u);
  EXPECT_EQ(progress.bytes_read.load(), a.size() + b.size());

  ScanProgress cancelled;
  cancelled.cancel = true;
  auto none = chunk_candidates(files, order, cancelled);
  for (const auto& r : none) EXPECT_FALSE(r);
  EXPECT_EQ(cancelled.done.load() + cancelled.opened.load() + cancelled.bytes_read.load(), 0u);
}

#ifndef _WIN32
// A file swapped for a link since the walk is read as nothing, by both reading stages: the walk never follows
// links, so what one leads to is no file of the scan.
TEST(NearChunkStage, AFileSwappedForALinkIsNotRead) {
  TempDir dir;
  const std::string text = "first line\nsecond line\n";
  std::vector<FileRec> files = {write_file(dir.path(), "swapped", noise(50000, 3)),
                                write_file(dir.path(), "elsewhere", text)};
  fs::remove(files[0].path);
  fs::create_symlink(files[1].path, files[0].path);
  const std::vector<uint64_t> order = {0, 1};
  ScanProgress progress;
  auto chunks = chunk_candidates(files, order, progress);
  EXPECT_FALSE(chunks[0]);
  EXPECT_TRUE(chunks[1]);
  EXPECT_EQ(progress.opened.load(), 1u);
  ScanProgress text_progress;
  auto lines = read_small_text_lines(files, order, text_progress);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].index, 1u);
}
#endif

TEST(NearChunkStage, ReadBudgetBoundsBuffersWithoutChangingResults) {
  TempDir dir;
  std::vector<FileRec> files;
  std::vector<uint64_t> order;
  for (int i = 0; i < 24; ++i) {
    // One file larger than the whole budget must still be read, alone.
    const size_t size = i == 5 ? 200000 : 30000 + 1000 * i;
    files.push_back(write_file(dir.path(), "f" + std::to_string(i), noise(size, 100 + i)));
    order.push_back(i);
  }
  ScanProgress wide_progress, tight_progress;
  ReadBudget wide(uint64_t{1} << 30), tight(64 * 1024);
  auto expected = chunk_candidates(files, order, wide_progress, wide);
  auto got = chunk_candidates(files, order, tight_progress, tight);
  EXPECT_EQ(got, expected);
  for (const auto& r : got) EXPECT_TRUE(r);
  EXPECT_LE(tight.peak(), tight.capacity());
  EXPECT_GT(tight.peak(), 0u);
  // Everything was handed back: a full-capacity request is admitted at once.
  EXPECT_EQ(tight.acquire(tight.capacity()), tight.capacity());
}

TEST(NearChunkStage, ReadBudgetUnderContention) {
  ReadBudget budget(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int k = 0; k < 500; ++k) {
        const uint64_t held = budget.acquire(rng() % 1500);  // some ask for more than the capacity
        EXPECT_LE(held, 1000u);
        if (k % 7 == 0) {
          budget.grow(10);
          budget.release(10);
        }
        budget.release(held);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(budget.peak(), 1010u);
}

TEST(NearSmallText, AcceptsMostlyTextWithTwoLines) {
  auto ctrl = [](int controls, int total) {
    std::string s = "ab\n";
    for (int i = 0; s.size() < static_cast<size_t>(total); ++i) s += i < controls ? '\x01' : 'x';
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<uint32_t> lens;  // empty: rejected
  };
  const Case cases[] = {
      {"two lines", "alpha\nbeta\n", {6, 5}},
      {"last line without line feed", "alpha\nbeta", {6, 4}},
      {"carriage returns stay in the line", "a\r\nb\r\n", {3, 3}},
      {"blank lines are lines", "\n\n\n", {1, 1, 1}},
      {"one line", "only one line\n", {}},
      {"empty", "", {}},
      {"zero byte", std::string("a\n\0b\n", 5), {}},
      {"invalid UTF-8", "a\n\xff\xfe\n", {}},
      {"UTF-8 text", "\xc3\xa9t\xc3\xa9\nhiver\n", {6, 6}},
      {"exactly 90% text", ctrl(10, 100), {3, 97}},
      {"just under 90% text", ctrl(11, 100), {}},
      // Long enough that more than 255 control bytes fall on one place of a 16-byte block.
      {"exactly 90% text, long", ctrl(4500, 45000), {3, 44997}},
      {"just under 90% text, long", ctrl(4501, 45000), {}},
  };
  TempDir dir;
  std::vector<FileRec> files;
  std::vector<uint64_t> order;
  for (const auto& c : cases) {
    order.push_back(files.size());
    files.push_back(write_file(dir.path(), "t" + std::to_string(files.size()), c.content));
  }
  FileRec gone;
  gone.path = dir.path() / "missing";
  gone.size = 10;
  order.push_back(files.size());
  files.push_back(gone);

  ScanProgress progress;
  auto got = read_small_text_lines(files, order, progress);
  uint64_t want_bytes = 0, want_opened = 0;
  size_t g = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.lens.empty()) {
      EXPECT_TRUE(g == got.size() || got[g].index != i) << c.name;
      continue;
    }
    ASSERT_LT(g, got.size()) << c.name;
    EXPECT_EQ(got[g].index, i) << c.name;
    EXPECT_EQ(got[g].line_lens, c.lens) << c.name;
    ASSERT_EQ(got[g].line_ids.size(), c.lens.size()) << c.name;
    // A line's id is that of its bytes, line feed included.
    EXPECT_EQ(got[g].line_ids[0], chunk_content(c.content.substr(0, c.lens[0])).ids[0]) << c.name;
    want_bytes += c.content.size();
    ++want_opened;
    ++g;
  }
  EXPECT_EQ(g, got.size());
  EXPECT_EQ(progress.bytes_read.load(), want_bytes);
  EXPECT_EQ(progress.opened.load(), want_opened);
  EXPECT_EQ(progress.done.load(), 0u);
}

// A text's fast line set holds each distinct line once, in ascending id order, with the bytes of all its
// copies; for a small text the same set comes with the records' lines unless the filter turns it down,
// and the filter sees every line's id as it comes; the chunking stage asked for keys hands the same ids to
// the keys function; reading the sets again gives the same sets. Texts of a few lines, of many repeats of
// a few lines, and of more lines than the folding's buckets.
TEST(NearLineSets, DistinctLinesWithTheirBytesWhateverTheShape) {
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  texts.push_back("b\na\nb\n");
  std::string repeats;
  for (int i = 0; i < 3000; ++i) repeats += i % 3 == 0 ? "same line\n" : (i % 3 == 1 ? "other\n" : "x\n");
  texts.push_back(repeats);
  std::string many;
  for (int i = 0; i < 90000; ++i) many += "line " + std::to_string(rng() % 60000) + "\n";
  texts.push_back(many);

  TempDir dir;
  std::vector<FileRec> files;
  std::vector<uint64_t> order;
  for (const std::string& t : texts) {
    order.push_back(files.size());
    files.push_back(write_file(dir.path(), "t" + std::to_string(files.size()), t));
  }
  ScanProgress progress;
  ChunkedCandidates chunked = chunk_candidates_with_lines(files, order, progress, SMALL_TEXT_MAX_SIZE);
  std::vector<LineSet> small_sets;
  std::atomic<size_t> ids_seen{0};  // the filter runs on every reading worker at once
  const FastSetFilter keep_all_but_first = [&](std::span<const uint64_t> ids) {
    ids_seen += ids.size();
    return ids.size() != 3;
  };
  ScanProgress text_progress;
  auto lines = read_small_text_lines(files, order, text_progress, &small_sets, near_read_budget(),
                                     &keep_all_but_first);
  ASSERT_EQ(lines.size(), texts.size());
  ASSERT_EQ(small_sets.size(), texts.size());
  size_t total_lines = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::map<std::string, uint64_t> bytes_of;  // each distinct line with the bytes of all its copies
    size_t start = 0;
    while (start < texts[i].size()) {
      const size_t end = texts[i].find('\n', start) + 1;
      bytes_of[texts[i].substr(start, end - start)] += end - start;
      start = end;
      ++total_lines;
    }
    std::vector<uint32_t> want;
    for (const auto& [line, bytes] : bytes_of) want.push_back(static_cast<uint32_t>(bytes));
    std::sort(want.begin(), want.end());

    ASSERT_TRUE(chunked.lines[i]) << i;
    const LineSet& set = *chunked.lines[i];
    ASSERT_EQ(set.ids.size(), bytes_of.size()) << i;
    EXPECT_TRUE(std::adjacent_find(set.ids.begin(), set.ids.end(), std::greater_equal<>()) == set.ids.end())
        << i;
    std::vector<uint32_t> got = set.bytes;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << i;
    EXPECT_EQ(lines[i].line_set, sorted_chunk_set(lines[i].line_ids)) << i;
    if (i == 0) {
      EXPECT_EQ(small_sets[i], LineSet{}) << "turned down";
    } else {
      EXPECT_EQ(small_sets[i], set) << i;
    }
  }
  EXPECT_EQ(ids_seen.load(), total_lines);

  // Keys by an order-blind function of the ids: equal to that function of the set.
  const LineKeysFn keys_of = [](std::span<const uint64_t> ids) {
    return sketch_band_keys(minhash_sketch(ids));
  };
  ScanProgress keys_progress;
  ChunkedCandidates keyed = chunk_candidates_with_lines(files, order, keys_progress, SMALL_TEXT_MAX_SIZE,
                                                        near_read_budget(), &keys_of);
  ScanProgress again_progress;
  auto again = read_line_sets(files, order, again_progress);
  ASSERT_EQ(again.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(keyed.chunks[i], chunked.chunks[i]) << i;
    EXPECT_FALSE(keyed.lines[i]) << i;
    ASSERT_TRUE(keyed.line_keys[i]) << i;
    EXPECT_EQ(*keyed.line_keys[i], keys_of(chunked.lines[i]->ids)) << i;
    EXPECT_EQ(again[i], chunked.lines[i]) << i;
  }
  EXPECT_EQ(again_progress.opened.load() + again_progress.bytes_read.load(), 0u);

  // Read again: a binary file, a missing one and one swapped for a link give nothing.
  std::vector<FileRec> odd = {write_file(dir.path(), "binary", std::string("a\nb\0\n", 6)),
                              write_file(dir.path(), "gone", "a\nb\n"),
                              write_file(dir.path(), "swapped", "a\nb\n")};
  fs::remove(odd[1].path);
#ifndef _WIN32
  fs::remove(odd[2].path);
  fs::create_symlink(files[0].path, odd[2].path);
#else
  fs::remove(odd[2].path);
#endif
  const std::vector<uint64_t> odd_order = {0, 1, 2};
  for (const auto& set : read_line_sets(odd, odd_order, again_progress)) EXPECT_FALSE(set);
}

// Files come from several folders in turn (and one by a path relative to the working folder): each is read
// from its own folder, also when a folder is left and come back to, and a folder replaced by another is
// read anew by a later stage.
TEST(NearSmallText, FilesOfSeveralFoldersInTurn) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  std::vector<FileRec> files = {
      write_file(dir.path() / "a", "x", "a x\nline\n"), write_file(dir.path() / "b", "x", "b x\nline\n"),
      write_file(dir.path() / "a", "y", "a y\nline\n"), write_file(dir.path(), "top", "top\nline\n")};
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  files[3].path = "top";
  std::vector<uint64_t> order = {0, 1, 2, 3};
  ScanProgress progress;
  auto lines = read_small_text_lines(files, order, progress);
  fs::current_path(before);
  files[3].path = dir.path() / "top";
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> firsts = {"a x\n", "b x\n", "a y\n", "top\n"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].line_ids[0], chunk_content(firsts[i]).ids[0]) << i;

  // Folder b replaced by another holding a file of the same name: the new one is read.
  fs::rename(dir.path() / "b", dir.path() / "old-b");
  fs::create_directories(dir.path() / "b");
  write_file(dir.path() / "b", "x", "new b\nline\n");
  order = {1, 2, 1};
  auto again = read_small_text_lines(files, order, progress);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].line_ids[0], chunk_content(std::string_view("new b\n")).ids[0]);
  EXPECT_EQ(again[2].line_ids[0], chunk_content(std::string_view("new b\n")).ids[0]);
}

TEST(NearSmallText, CandidateBounds) {
  ScanOptions opts;
  opts.deep_min_size = 100;
  Digest shared{}, own{};
  shared.fill(1);
  own.fill(2);
  const ExactDigests exact = {shared};
  struct Case {
    uint64_t size;
    std::optional<Digest> hash;
    bool want;
  };
  const Case cases[] = {
      {0, std::nullopt, false}, {1, std::nullopt, true},    {99, own, true},
      {99, shared, false},      {100, std::nullopt, false},
  };
  std::vector<FileRec> files;
  for (const auto& c : cases) {
    FileRec f;
    f.size = c.size;
    f.hash = c.hash;
    files.push_back(f);
  }
  std::vector<uint64_t> got;
  for (auto i = next_small_text_candidate(files, 0, opts, 50, exact); i;
       i = next_small_text_candidate(files, *i + 1, opts, 50, exact))
    got.push_back(*i);
  EXPECT_EQ(got, (std::vector<uint64_t>{1}));  // the 2 MiB style limit (50 here) drops the sizes of 99
  got.clear();
  for (auto i = next_small_text_candidate(files, 0, opts, SMALL_TEXT_MAX_SIZE, exact); i;
       i = next_small_text_candidate(files, *i + 1, opts, SMALL_TEXT_MAX_SIZE, exact))
    got.push_back(*i);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace tarvo
