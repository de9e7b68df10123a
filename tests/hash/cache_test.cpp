#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../support/fs_fixture.hpp"
#include "hash/hash.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

Digest counting_digest() {
  Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

const fs::path kGolden = fs::path(TARVO_TEST_DATA_DIR) / "hash" / "two-entries.bin";

TEST(HashCacheTest, TwoEntriesWriteTheGoldenFileAndReadBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux letter case: see tests/windows-not-yet-ported.txt";
#endif
  TempDir tmp;
  HashCache cache = load_hash_cache_at(tmp.path() / "sub" / "hash-cache.bin");
  EXPECT_TRUE(cache.entries.empty());
  store_cached_profile(cache, "/data/Z.txt", 9, 1700000000123456789, std::nullopt, std::nullopt);
  store_cached_profile(cache, "/data/Photos/b\u00e4r.jpg", 1234567, -5, 0x0102030405060708ull,
                       counting_digest());
  ASSERT_TRUE(save_hash_cache(cache));
  EXPECT_FALSE(cache.changed);
  EXPECT_EQ(read_all(tmp.path() / "sub" / "hash-cache.bin"), read_all(kGolden));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub" / "hash-cache.bin.tmp"));

  HashCache back = load_hash_cache_at(kGolden);
  EXPECT_FALSE(back.changed);
  EXPECT_EQ(back.entries, cache.entries);
  EXPECT_EQ(lookup_cached_profile(back, "/data/Photos/b\u00e4r.jpg", 1234567, -5),
            (CachedProfile{1234567, -5, 0x0102030405060708ull, counting_digest()}));
  EXPECT_EQ(lookup_cached_profile(back, "/data/Z.txt", 9, 1700000000123456789),
            (CachedProfile{9, 1700000000123456789, std::nullopt, std::nullopt}));
}

TEST(HashCacheTest, DamagedFilesLoadEmptyAndAreReplacedWhole) {
  const std::string good = read_all(kGolden);
  std::string many = good;
  many[8] = static_cast<char>(0x81);  // 2,000,001 = 0x1E8481
  many[9] = static_cast<char>(0x84);
  many[10] = static_cast<char>(0x1E);
  std::string bad_key = good;
  bad_key[20] = static_cast<char>(0xFF);  // first byte of the first key
  std::string long_key = good;
  long_key[16] = 0x01;  // key length 32,769
  long_key[17] = static_cast<char>(0x80);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file at all
    bool oversized = false;
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"seven bytes", good.substr(0, 7)},
      {"magic only", good.substr(0, 8)},
      {"wrong magic", "TRVC1" + good.substr(5)},
      {"too many entries", many},
      {"last entry cut", good.substr(0, good.size() - 1)},
      {"digest flag without digest", good.substr(0, 0x42)},
      {"key not UTF-8", bad_key},
      {"key too long", long_key},
      {"oversized", good, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path file = tmp.path() / "hash-cache.bin";
    if (c.bytes) write_file(file, *c.bytes);
    if (c.oversized) fs::resize_file(file, kHashCacheMaxFileBytes + 1);  // sparse: costs no disk
    HashCache cache = load_hash_cache_at(file);
    EXPECT_EQ(cache.path, file);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(cache.changed);
    EXPECT_EQ(load_hash_cache_rows_at(file).size(), 0u);

    store_cached_profile(cache, "/x", 1, 2, 3, std::nullopt);
    ASSERT_TRUE(save_hash_cache(cache));
    HashCache again = load_hash_cache_at(file);
    EXPECT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(load_hash_cache_rows_at(file).size(), 1u);
    EXPECT_EQ(fs::file_size(file), 16u + 29u + 2u);
  }
  // Bytes after the counted entries are ignored; a count of 0 is a valid empty cache.
  TempDir tmp;
  write_file(tmp.path() / "c", good + "trailing");
  EXPECT_EQ(load_hash_cache_at(tmp.path() / "c").entries.size(), 2u);
  EXPECT_EQ(load_hash_cache_rows_at(tmp.path() / "c").size(), 2u);
  write_file(tmp.path() / "c", good.substr(0, 8) + std::string(8, '\0') + "junk");
  EXPECT_TRUE(load_hash_cache_at(tmp.path() / "c").entries.empty());
  EXPECT_EQ(load_hash_cache_rows_at(tmp.path() / "c").size(), 0u);
}

TEST(HashCacheTest, StoreRules) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux letter case: see tests/windows-not-yet-ported.txt";
#endif
  HashCache cache;
  const Digest d = counting_digest();
  store_cached_profile(cache, "/f", 10, 100, 7, d);
  EXPECT_TRUE(cache.changed);
  cache.changed = false;

  // The same values, or only some of them for the same size and time: nothing changes.
  store_cached_profile(cache, "/f", 10, 100, 7, d);
  store_cached_profile(cache, "/f", 10, 100, std::nullopt, d);
  store_cached_profile(cache, "/f", 10, 100, std::nullopt, std::nullopt);
  EXPECT_FALSE(cache.changed);
  EXPECT_EQ(lookup_cached_profile(cache, "/f", 10, 100), (CachedProfile{10, 100, 7, d}));

  // An edited file (other size or time) is not matched; re-fingerprinted, it keeps only the new values.
  EXPECT_FALSE(lookup_cached_profile(cache, "/f", 11, 100));
  EXPECT_FALSE(lookup_cached_profile(cache, "/f", 10, 101));
  store_cached_profile(cache, "/f", 10, 101, 8, std::nullopt);
  EXPECT_TRUE(cache.changed);
  EXPECT_EQ(lookup_cached_profile(cache, "/f", 10, 101), (CachedProfile{10, 101, 8, std::nullopt}));

  // On this case-sensitive file system two names that differ in letter case are two files: sharing one
  // entry would hand one file's digest to the other and make a false exact group.
  store_cached_profile(cache, "/dir/A.txt", 5, 1, 111, d);
  EXPECT_FALSE(lookup_cached_profile(cache, "/dir/a.txt", 5, 1));
  store_cached_profile(cache, "/dir/a.txt", 5, 1, 222, std::nullopt);
  EXPECT_EQ(lookup_cached_profile(cache, "/dir/A.txt", 5, 1)->partial_hash, 111u);
  EXPECT_EQ(lookup_cached_profile(cache, "/dir/a.txt", 5, 1)->hash, std::nullopt);

  // A name that is not UTF-8 has no exact key text, so it is never cached (its lossy text could collide).
  cache.changed = false;
  store_cached_profile(cache, fs::path("/dir/b\xff"), 5, 1, 1, d);
  EXPECT_FALSE(cache.changed);
  EXPECT_FALSE(lookup_cached_profile(cache, fs::path("/dir/b\xff"), 5, 1));
}

TEST(HashCacheTest, ZeroSampleComesBackAbsentAndLongKeysStayInMemory) {
  TempDir tmp;
  HashCache cache = load_hash_cache_at(tmp.path() / "hash-cache.bin");
  store_cached_profile(cache, "/zero", 1, 1, 0, std::nullopt);
  const std::string long_name = "/" + std::string(kHashCacheMaxKeyBytes, 'x');
  store_cached_profile(cache, long_name, 1, 1, 5, std::nullopt);
  EXPECT_TRUE(lookup_cached_profile(cache, long_name, 1, 1));
  ASSERT_TRUE(save_hash_cache(cache));
  HashCache back = load_hash_cache_at(tmp.path() / "hash-cache.bin");
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(lookup_cached_profile(back, "/zero", 1, 1)->partial_hash, std::nullopt);
}

TEST(HashCacheTest, SaveWritesOnlyWhenChanged) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux letter case: see tests/windows-not-yet-ported.txt";
#endif
  TempDir tmp;
  fs::path file = tmp.path() / "hash-cache.bin";
  fs::copy_file(kGolden, file);
  auto before = platform::stat_path(file, false);
  ASSERT_TRUE(before);
  HashCache cache = load_hash_cache_at(file);
  store_cached_profile(cache, "/data/Z.txt", 9, 1700000000123456789, std::nullopt, std::nullopt);
  ASSERT_TRUE(save_hash_cache(cache));
  auto after = platform::stat_path(file, false);
  ASSERT_TRUE(after);
  EXPECT_TRUE(before->same_file(*after));
  EXPECT_EQ(before->mtime_sec, after->mtime_sec);
  EXPECT_EQ(before->mtime_nsec, after->mtime_nsec);
  EXPECT_FALSE(fs::exists(tmp.path() / "hash-cache.bin.tmp"));

  HashCache no_path;
  store_cached_profile(no_path, "/a", 1, 1, 1, std::nullopt);
  EXPECT_TRUE(save_hash_cache(no_path));
}

TEST(HashCacheTest, FailedSaveKeepsTheOldFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "hash-cache.bin";
  fs::copy_file(kGolden, file);
  HashCache cache = load_hash_cache_at(file);
  store_cached_profile(cache, "/new", 1, 1, 1, std::nullopt);
  Status s;
  {
    // The temporary file cannot be created.
    platform::FaultGuard denied("open", platform::whole_file_temp_pattern(file), EACCES);
    s = save_hash_cache(cache);
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "Permission denied");
  EXPECT_EQ(testing::files_under(tmp.path()), 1u);
  EXPECT_TRUE(cache.changed);
  EXPECT_EQ(read_all(file), read_all(kGolden));

  // A regular file where the folder should be.
  write_file(tmp.path() / "blocker", "x");
  HashCache blocked = load_hash_cache_at(tmp.path() / "blocker" / "hash-cache.bin");
  store_cached_profile(blocked, "/new", 1, 1, 1, std::nullopt);
  EXPECT_FALSE(save_hash_cache(blocked));
}

TEST(HashCacheTest, LocationAndClear) {
  TempDir tmp;
  EnvGuard env;
  env.set("TARVO_DATA_DIR", "");
  env.set("LOCALAPPDATA", (tmp.path() / "local").c_str());
  EXPECT_EQ(hash_cache_path(), tmp.path() / "local" / "Tarvo" / "hash-cache.bin");
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", (tmp.path() / "xdg").c_str());  // the local application-data folder here
  EXPECT_EQ(hash_cache_path(), tmp.path() / "xdg" / "Tarvo" / "hash-cache.bin");
  env.set("TARVO_DATA_DIR", (tmp.path() / "data").c_str());
  EXPECT_EQ(hash_cache_path(), tmp.path() / "data" / "hash-cache.bin");

  HashCache cache = load_hash_cache();
  EXPECT_EQ(cache.path, tmp.path() / "data" / "hash-cache.bin");
  store_cached_profile(cache, "/a", 1, 1, 1, std::nullopt);
  ASSERT_TRUE(save_hash_cache(cache));
  EXPECT_EQ(clear_hash_cache(), ClearOutcome::Removed);
  EXPECT_EQ(clear_hash_cache(), ClearOutcome::NothingToRemove);
  fs::create_directories(tmp.path() / "data" / "hash-cache.bin" / "x");  // not removable as a file
  EXPECT_FALSE(clear_hash_cache());
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

FileRec rec(const char* path, uint64_t size, int64_t mtime_ns, std::optional<uint64_t> partial,
            std::optional<Digest> hash) {
  FileRec f;
  f.path = path;
  f.size = size;
  f.mtime_ns = mtime_ns;
  f.partial_hash = partial;
  f.hash = hash;
  return f;
}

// Saving from the records writes the very file that storing each record and saving would.
TEST(HashCacheTest, SaveFromRecordsEqualsStoringEachRecord) {
  TempDir tmp;
  Digest d1 = counting_digest(), d2 = counting_digest();
  d2[0] = 0xff;
  const fs::path seed = tmp.path() / "seed.bin";
  {
    HashCache c = load_hash_cache_at(seed);
    store_cached_profile(c, "/t/kept", 1, 10, 11, std::nullopt);  // no record touches it
    store_cached_profile(c, "/t/same", 2, 20, 22, d1);            // record adds nothing new
    store_cached_profile(c, "/t/fill", 3, 30, std::nullopt, d1);  // record adds a sample
    store_cached_profile(c, "/t/moved", 4, 40, 44, d1);           // file changed since
    ASSERT_TRUE(save_hash_cache(c));
  }
  std::vector<FileRec> files = {
      rec("/t/same", 2, 20, 22, std::nullopt),   rec("/t/fill", 3, 30, 33, std::nullopt),
      rec("/t/moved", 5, 41, 55, std::nullopt),  rec("/t/new", 6, 60, 66, std::nullopt),
      rec("/t/new", 6, 60, std::nullopt, d2),    rec("/t/nothing", 7, 70, std::nullopt, std::nullopt),
      rec("/t/masked", 8, 80, 88, std::nullopt),
  };
#ifndef _WIN32
  files.push_back(rec("/t/\xff-not-utf8", 9, 90, 99, std::nullopt));  // never a key
#endif
  std::vector<uint8_t> from_cache(files.size(), 0);
  from_cache[6] = 1;  // its sample came from the cache: not stored again

  HashCache one_by_one = load_hash_cache_at(seed);
  one_by_one.path = tmp.path() / "a.bin";
  for (size_t i = 0; i < files.size(); ++i)
    if (i != 6 && (files[i].partial_hash || files[i].hash))
      store_cached_profile(one_by_one, files[i].path, files[i].size, files[i].mtime_ns, files[i].partial_hash,
                           files[i].hash);
  ASSERT_TRUE(save_hash_cache(one_by_one));

  HashCache from_records = load_hash_cache_at(seed);
  from_records.path = tmp.path() / "b.bin";
  ASSERT_TRUE(save_hash_cache_with(from_records, files, from_cache));
  EXPECT_EQ(read_all(tmp.path() / "b.bin"), read_all(tmp.path() / "a.bin"));
  EXPECT_FALSE(from_records.changed);

  // Records that change nothing write nothing.
  HashCache unchanged = load_hash_cache_at(seed);
  unchanged.path = tmp.path() / "c.bin";
  const std::vector<FileRec> same = {rec("/t/same", 2, 20, 22, d1), rec("/t/kept", 1, 10, 11, std::nullopt)};
  ASSERT_TRUE(save_hash_cache_with(unchanged, same, {}));
  EXPECT_FALSE(fs::exists(tmp.path() / "c.bin"));
}

// A cache file's bytes written by hand: rows in the given order, a key possibly twice.
std::string cache_bytes(const std::vector<std::pair<std::string, CachedProfile>>& rows) {
  std::string out("TRVC2\0\0\0", 8);
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  };
  put(rows.size(), 8);
  for (const auto& [key, p] : rows) {
    put(key.size(), 4);
    out += key;
    put(p.size, 8);
    put(static_cast<uint64_t>(p.mtime_ns), 8);
    put(p.partial_hash.value_or(0), 8);
    out += static_cast<char>(p.hash ? 1 : 0);
    if (p.hash) out.append(reinterpret_cast<const char*>(p.hash->data()), 32);
  }
  return out;
}

TEST(HashCacheTest, RowsLookUpAndSaveAsTheMapDoes) {
  TempDir tmp;
  Digest d1 = counting_digest(), d2 = counting_digest();
  d2[0] = 0xff;
  // Out of key order, "/t/b" written twice (the later row holds): no save of ours writes that, but a file
  // may hold it.
  const fs::path seed = tmp.path() / "seed.bin";
  write_file(seed, cache_bytes({
                       {"/t/b", CachedProfile{2, 20, 22, std::nullopt}},
                       {"/t/a", CachedProfile{1, 10, 11, d1}},
                       {"/t/b", CachedProfile{3, 30, 33, d1}},
                       {"/t/d", CachedProfile{4, 40, std::nullopt, d2}},
                   }));
  struct Query {
    const char* path;
    uint64_t size;
    int64_t mtime_ns;
  };
  const Query queries[] = {{"/t/a", 1, 10}, {"/t/a", 1, 11}, {"/t/a", 2, 10}, {"/t/b", 2, 20},
                           {"/t/b", 3, 30}, {"/t/c", 3, 30}, {"/t/d", 4, 40}, {"/t", 1, 10}};
  {
    const HashCache map = load_hash_cache_at(seed);
    const HashCacheRows rows = load_hash_cache_rows_at(seed);
    EXPECT_EQ(rows.size(), map.entries.size());
    for (const Query& q : queries) {
      SCOPED_TRACE(q.path);
      EXPECT_EQ(rows.lookup(q.path, q.size, q.mtime_ns),
                lookup_cached_profile(map, q.path, q.size, q.mtime_ns));
    }
  }

  // The same stores give the same file, byte for byte.
  std::vector<CacheStore> stores = {
      {"/t/a", 1, 10, 11, d1},                      // what the row holds: no change
      {"/t/b", 3, 30, std::nullopt, d2},            // a new digest, the sample kept
      {"/t/d", 5, 50, 55, std::nullopt},            // the file changed: its old digest goes
      {"/t/c", 6, 60, 66, std::nullopt},            // new, then filled in
      {"/t/c", 6, 60, std::nullopt, d1},            //
      {"/t/0", 7, 70, std::nullopt, std::nullopt},  // new with nothing: kept as the map keeps it
  };
#ifndef _WIN32
  stores.push_back({"/t/\xff-not-utf8", 9, 90, 99, std::nullopt});  // never a key
#endif
  HashCache map = load_hash_cache_at(seed);
  map.path = tmp.path() / "a.bin";
  for (const CacheStore& s : stores)
    store_cached_profile_native(map, s.path, s.size, s.mtime_ns, s.partial_hash, s.hash);
  ASSERT_TRUE(save_hash_cache(map));
  ASSERT_TRUE(save_hash_cache_rows(load_hash_cache_rows_at(seed), stores));
  EXPECT_EQ(read_all(seed), read_all(tmp.path() / "a.bin"));

  // Stores that change nothing write nothing.
  const HashCacheRows rows = load_hash_cache_rows_at(seed);
  fs::remove(seed);
  const std::vector<CacheStore> same = {{"/t/a", 1, 10, std::nullopt, d1}, {"/t/c", 6, 60, 66, std::nullopt}};
  ASSERT_TRUE(save_hash_cache_rows(rows, same));
  EXPECT_FALSE(fs::exists(seed));
}

}  // namespace
}  // namespace tarvo
