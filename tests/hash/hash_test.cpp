#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "../support/fs_fixture.hpp"
#include "hash/hash.hpp"
#include "index/index.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

#ifndef _WIN32  // b3sum is a Linux program
// The machine's reference implementation.
std::string b3sum(const fs::path& p) {
  std::string cmd = "/usr/bin/b3sum --no-names '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  pclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The sample hash is the digest of the length (8 bytes little-endian) and the sampled bytes; here that input
// is written out and hashed by b3sum, so the piece offsets are checked against an outside implementation.
uint64_t reference_sample(const TempDir& tmp, std::string_view content) {
  uint64_t len = content.size();
  std::string input;
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(len >> (8 * i)));
  if (len <= 131072) {
    input += content;
  } else {
    for (uint64_t k = 0; k < 8; ++k) input += content.substr(k * (len - 16384) / 7, 16384);
  }
  fs::path p = tmp.path() / "sample-input";
  write_file(p, input);
  std::string hex = b3sum(p);
  std::optional<Digest> d = parse_hash_hex(hex);
  EXPECT_TRUE(d.has_value()) << hex;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*d)[i];
  return v;
}
#endif

// The digests and samples as the Linux tool b3sum gives them, taken as constants so that the Windows run
// checks them too; where b3sum is at hand the constants are checked against it again.
TEST(HashFileTest, SampleAndFullMatchB3sum) {
  TempDir tmp;
  struct Case {
    size_t size;
    const char* digest;
    uint64_t sample;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", 0x3149567391a9e071ull},
      {1, "821414dc81145557b5047a758705bae0155a68abb8c2baa43a68063c28b2d13a", 0xf0738c7d1091c448ull},
      {131072, "5cc3aa2574352dcbaa687aa517763eae08313e35e964aa11458de566370f44b5", 0x8812c2b6c42d051aull},
      {131073, "83b7c60c36c641339219453f1f361b61df97d015e3331c34c073e3dd61a85198", 0xa3eb6a6487bcd116ull},
      {9 * 1024 * 1024 + 777, "d02f8c2c925cb8acc0bf110f574e9906d00b0b4ca534498bf36c0e781408d91a",
       0xdec53c946a8b3e94ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = random_bytes(c.size, static_cast<uint32_t>(c.size));
    fs::path p = tmp.path() / ("f" + std::to_string(c.size));
    write_file(p, content);
    Result<Digest> full = hash_file_full(p);
    ASSERT_TRUE(full);
    EXPECT_EQ(hash_to_hex(*full), c.digest);
    Result<uint64_t> sample = hash_file_sample(p);
    ASSERT_TRUE(sample);
    EXPECT_EQ(*sample, c.sample);
#ifndef _WIN32
    if (fs::exists("/usr/bin/b3sum")) {
      EXPECT_EQ(c.digest, b3sum(p));
      EXPECT_EQ(c.sample, reference_sample(tmp, content));
    }
#endif
  }
}

TEST(HashFileTest, BytesOutsideTheSampleChangeOnlyTheDigest) {
  TempDir tmp;
  std::string a = random_bytes(200000, 7), b = a;
  b[20000] ^= 0x55;  // between the first piece (0..16384) and the second (26230..)
  write_file(tmp.path() / "a", a);
  write_file(tmp.path() / "b", b);
  EXPECT_EQ(*hash_file_sample(tmp.path() / "a"), *hash_file_sample(tmp.path() / "b"));
  EXPECT_NE(*hash_file_full(tmp.path() / "a"), *hash_file_full(tmp.path() / "b"));
  b = a;
  b.back() ^= 0x55;  // the last piece ends at the final byte
  write_file(tmp.path() / "b", b);
  EXPECT_NE(*hash_file_sample(tmp.path() / "a"), *hash_file_sample(tmp.path() / "b"));
}

TEST(HashFileTest, MissingFileAndFolderFailWithTheSystemText) {
  TempDir tmp;
  Result<Digest> missing = hash_file_full(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  EXPECT_FALSE(hash_file_sample(tmp.path() / "nope"));
  EXPECT_FALSE(hash_file_full(tmp.path()));

  write_file(tmp.path() / "f", random_bytes(300000, 3));
  platform::FaultGuard fault("read", tmp.path() / "f", EIO);
  for (auto err : {hash_file_full(tmp.path() / "f").error(), hash_file_sample(tmp.path() / "f").error()})
    EXPECT_EQ(err.chain(), "Input/output error");
}

#ifndef _WIN32  // no FIFOs in a Windows file system
TEST(HashFileTest, AFileSwappedForAFifoFailsInsteadOfBlocking) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "was-a-file";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a blocking open of the FIFO would never return.
  EXPECT_FALSE(hash_file_full(fifo));
  EXPECT_FALSE(hash_file_sample(fifo));
}
#endif

TEST(HashTextTest, ParseHashHex) {
  const std::string hex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {hex, true},
      {upper, true},
      {" \t" + hex + "\r\n", true},
      {"\u3000" + hex + "\u00a0\u2029", true},  // ideographic space, no-break space, paragraph separator
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {hex.substr(0, 32) + " " + hex.substr(33), false},
      {"+" + hex.substr(1), false},
      {hex.substr(0, 63) + "g", false},
      {"\u200b" + hex, false},  // zero-width space is not white space
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<Digest> d = parse_hash_hex(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(hash_to_hex(*d), hex);
    }
  }
}

TEST(HashTextTest, ShortHex) {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(short_hash_hex(d), "0011223344556677");
  const uint8_t three[] = {0xAB, 0x00, 0x0F};
  EXPECT_EQ(short_hash_hex(three), "ab000f");
  EXPECT_EQ(hash_to_hex(three), "ab000f");
}

struct Counters {
  uint64_t opened, bytes_read, cache_hits, done;
  friend bool operator==(const Counters&, const Counters&) = default;
};
Counters counters(const ScanProgress& p) {
  return {p.opened, p.bytes_read, p.cache_hits, p.done};
}

TEST(HashStageTest, ReuseComputeFailAndCancel) {
  TempDir tmp;
  std::string big = random_bytes(300000, 1), small = random_bytes(1000, 2);
  write_file(tmp.path() / "big", big);
  write_file(tmp.path() / "small", small);
  std::vector<FileRec> files(4);
  files[0].path = tmp.path() / "big";
  files[0].size = big.size();
  files[1].path = tmp.path() / "small";
  files[1].size = small.size();
  files[2].path = tmp.path() / "gone";
  files[2].size = 5;
  files[3].path = tmp.path() / "gone";  // never opened: values come from the record
  files[3].size = 77;
  files[3].partial_hash = 42;
  files[3].hash = Digest{};
  const std::vector<size_t> order = {3, 1, 0, 2};

  {
    ScanProgress p;
    auto got = hash_candidates_sample(files, order, p);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 42u);
    EXPECT_EQ(got[1], *hash_file_sample(files[1].path));
    EXPECT_EQ(got[2], *hash_file_sample(files[0].path));
    EXPECT_FALSE(got[3]);
    EXPECT_EQ(counters(p), (Counters{2, 1000 + 131072, 1, 4}));
  }
  {
    ScanProgress p;
    auto got = hash_candidates_full(files, order, p);
    EXPECT_EQ(got[0], Digest{});
    EXPECT_EQ(got[2], *hash_file_full(files[0].path));
    EXPECT_FALSE(got[3]);
    EXPECT_EQ(counters(p), (Counters{2, 1000 + 300000, 1, 4}));
  }
  {
    ScanProgress p;
    auto got = hash_missing_files_parallel(files, {0, 2}, p);
    EXPECT_EQ(got[0], *hash_file_full(files[0].path));
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(counters(p), (Counters{1, 300000, 0, 0}));
  }
  {
    ScanProgress p;
    p.cancel = true;
    auto s = hash_candidates_sample(files, order, p);
    auto f = hash_candidates_full(files, order, p);
    auto m = hash_missing_files_parallel(files, order, p);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_FALSE(s[i] || f[i] || m[i]);
    EXPECT_EQ(counters(p), (Counters{0, 0, 0, 0}));
  }
}

#ifndef _WIN32  // symbolic links and FIFOs; on Windows listed files are opened by path as before
// A file is hashed as the one a listing found only while it is that very file: whatever stands at its name
// later (another file, a link, even a link to the same bytes, or its folder swapped for a link) gives no
// value, and a file changed in place is still the listed file.
TEST(HashStageTest, ListedFilesAreReadOnlyWhileTheyAreTheFileListed) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;  // applied to the case's folder after listing
    bool read;
  };
  const std::string listed_bytes = random_bytes(300000, 7), other_bytes = random_bytes(300000, 8);
  auto replace_with_other = [&](const fs::path& dir) {
    write_file(dir / "f.new", other_bytes);
    fs::rename(dir / "f.new", dir / "f");
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true},
      {"rewritten in place", [&](const fs::path& dir) { write_file(dir / "f", other_bytes); }, true},
      {"another file renamed over it", replace_with_other, false},
      {"a link to the listed file itself",
       [](const fs::path& dir) {
         fs::rename(dir / "f", dir / "kept");
         fs::create_symlink("kept", dir / "f");
       },
       false},
      {"a FIFO",
       [](const fs::path& dir) {
         fs::remove(dir / "f");
         ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
       },
       false},
      {"its folder swapped for a link to a folder holding the name",
       [&](const fs::path& dir) {
         fs::create_directories(dir.string() + ".elsewhere");
         write_file(dir.string() + ".elsewhere/f", listed_bytes);
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory_symlink(dir.string() + ".elsewhere", dir);
       },
       false},
  };
  // Every case twice: once through the folder's handle, once with the folder's open failing, so the file is
  // opened by its path (with the same check).
  std::vector<FileRec> files;
  std::vector<platform::FileId> ids;
  std::vector<std::unique_ptr<platform::FaultGuard>> faults;
  for (int by_path = 0; by_path < 2; ++by_path) {
    for (size_t c = 0; c < cases.size(); ++c) {
      const fs::path dir = tmp / (std::to_string(by_path) + "-" + std::to_string(c));
      fs::create_directories(dir);
      write_file(dir / "f", listed_bytes);
      auto listing = list_directory_fast(dir);
      ASSERT_TRUE(listing);
      ASSERT_EQ(listing->size(), 1u);
      FileRec rec;
      rec.path = dir / "f";
      rec.size = listed_bytes.size();
      files.push_back(rec);
      ids.push_back(listing->front().id);
      if (by_path) faults.push_back(std::make_unique<platform::FaultGuard>("open", dir, EACCES));
    }
  }
  for (int by_path = 0; by_path < 2; ++by_path)
    for (size_t c = 0; c < cases.size(); ++c)
      cases[c].change(tmp / (std::to_string(by_path) + "-" + std::to_string(c)));

  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;  // not in record order
  ScanProgress sp, fp;
  auto samples = hash_candidates_sample(files, order, sp, ids);
  auto digests = hash_candidates_full(files, order, fp, ids);
  uint64_t read = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE(std::string(c.name) + (i >= cases.size() ? ", by path" : ", by folder handle"));
    ASSERT_EQ(samples[k].has_value(), c.read);
    ASSERT_EQ(digests[k].has_value(), c.read);
    if (!c.read) continue;
    ++read;
    EXPECT_EQ(*samples[k], *hash_file_sample(files[i].path));
    EXPECT_EQ(*digests[k], *hash_file_full(files[i].path));
  }
  EXPECT_EQ(counters(sp), (Counters{read, read * 131072, 0, files.size()}));
  EXPECT_EQ(counters(fp), (Counters{read, read * listed_bytes.size(), 0, files.size()}));
}
#endif

TEST(SampleWithDigest, GivesTheDigestOfAFileThatFitsItsSample) {
  TempDir tmp;
  struct Case {
    size_t size;
    bool whole;
  };
  for (const Case& c : {Case{0, true}, Case{5, true}, Case{131072, true}, Case{131073, false}}) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    const fs::path p = tmp / ("f" + std::to_string(c.size));
    write_file(p, bytes);
    auto both = hash_file_sample_with_digest(p);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->sample, *hash_file_sample(p));
    EXPECT_EQ(both->whole.has_value(), c.whole);
    if (c.whole) {
      EXPECT_EQ(*both->whole, *hash_file_full(p));
    }
  }
  EXPECT_FALSE(hash_file_sample_with_digest(tmp / "absent"));
}

}  // namespace
}  // namespace tarvo
