/*
 * Checks reconcile_library against tables of scenarios: each builds a catalog from known entries,
 * reconciles one scan under the single root "/r" at a fixed time, then compares every list of the
 * report and the resulting entries. The helpers make digests that differ only in their first byte,
 * the hex keys of those digests, and file records of one fixed size. A second test runs one scan
 * under the three canonical policies. It then reconciles again under another policy to show that a
 * known content keeps its canonical copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "hash/hash.hpp"

namespace tarvo {
namespace {

// Time passed to every reconcile; entries a run adds are expected to carry it in their fifth
// field, e.g. {10, "/r/b", {"/r/b"}, 1, kNow, std::nullopt}.
constexpr int64_t kNow = 1000;

// Contents are told apart by the first byte alone, so digest(1) and digest(2) give distinct keys.
Digest digest(uint8_t first) {
  Digest d{};
  d[0] = first;
  return d;
}

// Hex text of the digest, the form in which the scenarios key catalog entries.
std::string key(uint8_t first) {
  return hash_to_hex(digest(first));
}

// Size is always 10, which is why every expected entry starts with 10; `content` picks the key the
// file hashes to.
FileRec copy(const char* path, int64_t mtime, uint8_t content) {
  FileRec f;
  f.path = path;
  f.size = 10;
  f.mtime = mtime;
  f.hash = digest(content);
  return f;
}

// One case: the catalog before, the scanned files, the policy, and the report and catalog expected
// after.
struct Scenario {
  const char* name;
  CatalogEntries before;
  std::vector<FileRec> files;
  CanonicalPolicy policy;
  LibraryReport report;
  CatalogEntries after;
};

TEST(ReconcileTest, Scenarios) {
  const std::string k1 = key(1), k2 = key(2), kab = key(0xab);
  // The same key in upper case; its scenario expects no match with the lower-case key of that
  // content, so the old entry is lost and a new one is added.
  std::string upper_ab = kab;
  for (char& c : upper_ab) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Alias counts are copies beyond the canonical one. In the first case content 1 has three paths
  // and content 2 has one, giving 2 + 0 = 2. "/r/a" and "/r//a" are expected to count as one path,
  // giving 0.
  const Scenario scenarios[] = {
      {"first pass with aliases",
       {},
       {copy("/r/x/a", 5, 1), copy("/r/y/a", 3, 1), copy("/r/z/a", 3, 1), copy("/r/b", 1, 2),
        FileRec{.path = "/r/unread", .size = 4}},
       CanonicalPolicy::Layout,
       {.new_ = {k1, k2}, .conventions = {{"y", 1, "/r/y/a"}}, .aliases = 2},
       {{k1, {10, "/r/y/a", {"/r/x/a", "/r/y/a", "/r/z/a"}, 3, kNow, std::nullopt}},
        {k2, {10, "/r/b", {"/r/b"}, 1, kNow, std::nullopt}}}},
      {"stable",
       {{k1, {10, "/r/a", {"/r/a", "/r/b"}, 7, 50, 10}}},
       {copy("/r/b", 7, 1), copy("/r/a", 7, 1)},
       CanonicalPolicy::Shortest,
       {.stable = {k1}, .conventions = {{".", 1, "/r/b"}}, .aliases = 1},
       {{k1, {10, "/r/a", {"/r/a", "/r/b"}, 7, 50, 10}}}},
      {"renamed canonical is moved and changed",
       {{k1, {10, "/r/a", {"/r/a"}, 7, 50, 10}}},
       {copy("/r/a2", 9, 1)},
       CanonicalPolicy::Layout,
       {.changed = {{k1, {"/r/a2"}, {"/r/a"}}}, .moved = {{k1, "/r/a", "/r/a2"}}},
       {{k1, {10, "/r/a2", {"/r/a2"}, 9, 50, 10}}}},
      {"canonical on an unscanned drive",
       {{k1, {10, "/other/a", {"/other/a", "/r/a"}, 7, 50, 10}}},
       {copy("/r/a", 8, 1)},
       CanonicalPolicy::Layout,
       {.stable = {k1}, .moved = {{k1, "/other/a", "/r/a"}}},
       {{k1, {10, "/r/a", {"/other/a", "/r/a"}, 8, 50, 10}}}},
      {"never accepted is unresolved",
       {{k1, {10, "/r/a", {"/r/a", "/r/gone"}, 7, 50, std::nullopt}}},
       {copy("/r/b", 8, 1)},
       CanonicalPolicy::Layout,
       {.moved = {{k1, "/r/a", "/r/b"}}, .unresolved = {k1}},
       {{k1, {10, "/r/b", {"/r/b"}, 8, 50, std::nullopt}}}},
      {"lost under the roots, absent elsewhere",
       {{k1, {10, "/r/gone", {"/r/gone"}, 1, 2, 3}}, {k2, {10, "/other/x", {"/other/x", "/r/x"}, 1, 2, 3}}},
       {},
       CanonicalPolicy::Layout,
       {.lost = {{k1, "/r/gone"}}, .absent = {{k2, "/other/x"}}},
       {{k1, {10, "/r/gone", {"/r/gone"}, 1, 2, 3}}, {k2, {10, "/other/x", {"/other/x", "/r/x"}, 1, 2, 3}}}},
      {"a file edited in place: its old content is lost, its new content new",
       {{k1, {10, "/r/a", {"/r/a"}, 1, 2, 3}}},
       {copy("/r/a", 9, 2)},
       CanonicalPolicy::Layout,
       {.new_ = {k2}, .lost = {{k1, "/r/a"}}},
       {{k1, {10, "/r/a", {"/r/a"}, 1, 2, 3}}, {k2, {10, "/r/a", {"/r/a"}, 9, kNow, std::nullopt}}}},
      {"oldest ties go to fewer components, then path order",
       {},
       {copy("/r/deep/er/a", 1, 1), copy("/r/b", 1, 1), copy("/r/a", 1, 1)},
       CanonicalPolicy::Oldest,
       {.new_ = {k1}, .conventions = {{".", 1, "/r/b"}}, .aliases = 2},
       {{k1, {10, "/r/a", {"/r/a", "/r/b", "/r/deep/er/a"}, 1, kNow, std::nullopt}}}},
      {"one file listed twice",
       {},
       {copy("/r/a", 1, 1), copy("/r//a", 1, 1)},
       CanonicalPolicy::Layout,
       {.new_ = {k1}, .conventions = {{".", 1, "/r/a"}}, .aliases = 0},
       {{k1, {10, "/r/a", {"/r/a"}, 1, kNow, std::nullopt}}}},
      {"a key not in lower-case hex never matches",
       {{upper_ab, {10, "/r/a", {"/r/a"}, 1, 2, 3}}},
       {copy("/r/a", 1, 0xab)},
       CanonicalPolicy::Layout,
       {.new_ = {kab}, .lost = {{upper_ab, "/r/a"}}},
       {{upper_ab, {10, "/r/a", {"/r/a"}, 1, 2, 3}}, {kab, {10, "/r/a", {"/r/a"}, 1, kNow, std::nullopt}}}},
      {"empty", {}, {}, CanonicalPolicy::Layout, {}, {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh catalog per scenario, so no case sees entries left by another.
    Catalog catalog{1, s.policy, s.before};
    ScanResult scan;
    scan.files = s.files;
    // Only "/r" is scanned; entries whose paths lie elsewhere are expected as absent or moved, not
    // lost.
    const LibraryReport report = reconcile_library(catalog, scan, {"/r"}, kNow);
    // Each list is compared on its own so a failure names the field that differs.
    EXPECT_EQ(report.new_, s.report.new_);
    EXPECT_EQ(report.stable, s.report.stable);
    EXPECT_EQ(report.changed, s.report.changed);
    EXPECT_EQ(report.moved, s.report.moved);
    EXPECT_EQ(report.unresolved, s.report.unresolved);
    EXPECT_EQ(report.lost, s.report.lost);
    EXPECT_EQ(report.absent, s.report.absent);
    EXPECT_EQ(report.conventions, s.report.conventions);
    EXPECT_EQ(report.aliases, s.report.aliases);
    // Whole entries are compared, so fields a run leaves alone (such as 50 and 10) must survive
    // unchanged.
    EXPECT_EQ(catalog.entries, s.after);
  }
}

// Each content has a copy under photos/<year> and one under dump. The photos copy is older for
// contents 1 and 3 and the dump copy for content 2, matching the expected counts 2 and 1.
TEST(ReconcileTest, LayoutPrefersTheMajorityConventionOverAge) {
  ScanResult scan;
  scan.files = {copy("/r/photos/2019/a", 1, 1), copy("/r/dump/a", 2, 1),  //
                copy("/r/photos/2020/b", 5, 2), copy("/r/dump/b", 1, 2),  //
                copy("/r/photos/2021/c", 1, 3), copy("/r/dump/c", 3, 3)};
  Catalog layout{1, CanonicalPolicy::Layout, {}};
  const LibraryReport report = reconcile_library(layout, scan, {"/r"}, kNow);
  EXPECT_EQ(report.conventions, (std::vector<FolderConvention>{{"photos/year", 2, "/r/photos/2019/a"},
                                                               {"dump", 1, "/r/dump/b"}}));
  // Layout follows the majority folder even though this copy's mtime 5 is newer than dump's 1.
  EXPECT_EQ(layout.entries.at(key(2)).canonical, "/r/photos/2020/b");
  EXPECT_EQ(layout.entries.at(key(2)).mtime, 5);
  Catalog oldest{1, CanonicalPolicy::Oldest, {}};
  reconcile_library(oldest, scan, {"/r"}, kNow);
  // Oldest takes the copy with mtime 1.
  EXPECT_EQ(oldest.entries.at(key(2)).canonical, "/r/dump/b");
  Catalog shortest{1, CanonicalPolicy::Shortest, {}};
  reconcile_library(shortest, scan, {"/r"}, kNow);
  // Shortest takes the shorter path text.
  EXPECT_EQ(shortest.entries.at(key(1)).canonical, "/r/dump/a");
  // A policy change does not re-choose the canonical copy of a known content that was found.
  reconcile_library(oldest, scan, {"/r"}, kNow + 1);
  // Layout starts from entries that Oldest already settled.
  Catalog relayout{1, CanonicalPolicy::Layout, oldest.entries};
  reconcile_library(relayout, scan, {"/r"}, kNow + 2);
  // The found canonical copy is kept, not re-chosen by Layout.
  EXPECT_EQ(relayout.entries.at(key(2)).canonical, "/r/dump/b");
}

}  // namespace
}  // namespace tarvo
