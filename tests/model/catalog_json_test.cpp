/*
 * Tests the JSON readers for the catalog's entry map and its canonical-path policy. Each helper
 * builds a text reader over a string and runs one reader, and the tests compare values or search
 * the error chain. The entry tests cover a document's object and array forms, optional resolution,
 * unknown keys and repeated keys. They also check that every refusal names both its fault and a
 * position. The policy tests cover accepted names, the single-key map form, refusals, and reading
 * back the name canonical_policy_name gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

// A fresh text reader per call means no reader state carries over between cases.
Result<CatalogEntries> entries_of(std::string_view text) {
  json::Reader r = json::Reader::text(text);
  return read_catalog_entries(r);
}

Result<CanonicalPolicy> policy_of(std::string_view text) {
  json::Reader r = json::Reader::text(text);
  return read_canonical_policy(r);
}

TEST(CatalogEntriesReaderTest, ReadsBothFormsAndOptionalResolution) {
  auto e = entries_of(R"({
    "abc": {"first_seen": 7, "mtime": -3, "paths": ["/a/x", "/b/x"], "canonical": "/a/x", "size": 10,
            "extra": {"ignored": [1, 2]}},
    "k2": [5, "/c/y", [], 9, 11, null],
    "k3": {"size": 1, "canonical": "/d", "paths": ["/d"], "mtime": 0, "first_seen": 2, "resolved_at": 44},
    "abc": {"size": 2, "canonical": "/z", "paths": [], "mtime": 1, "first_seen": 1, "resolved_at": null}
  })");
  // On failure, chain() shows the error with its context.
  ASSERT_TRUE(e) << e.error().chain();
  // The text has four keys, but "abc" appears twice, so three entries remain.
  ASSERT_EQ(e->size(), 3u);
  // A key given twice keeps its later document; a key need not be a digest.
  EXPECT_EQ(e->at("abc"), (Document{2, "/z", {}, 1, 1, std::nullopt}));
  // The array form lists size, canonical, paths, mtime, first_seen and resolved_at in that order,
  // the same order as Document's aggregate fields. The null resolution becomes nullopt.
  EXPECT_EQ(e->at("k2"), (Document{5, "/c/y", {}, 9, 11, std::nullopt}));
  EXPECT_EQ(e->at("k3").resolved_at, 44);
}

TEST(CatalogEntriesReaderTest, RefusalsNameTheFaultAndPosition) {
  // A whole document repeated under one catalog key is kept, but a field repeated inside one
  // document is refused. The array form needs exactly six values: five gives "invalid length" and
  // seven gives "trailing characters". A bad value is reported before any missing fields.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"k": {"size": 1, "canonical": "/a", "paths": [], "mtime": 0}})", "missing field `first_seen`"},
      {R"({"k": {"size": 1, "size": 2}})", "duplicate field `size`"},
      {R"({"k": [1, "/a", [], 0, 0]})", "invalid length 5, expected struct Document with 6 elements"},
      {R"({"k": [1, "/a", [], 0, 0, null, 3]})", "trailing characters"},
      {R"({"k": {"size": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"k": {"size": 1, "canonical": 5}})", "invalid type: integer `5`, expected path string"},
      {R"({"k": {"size": 1, "canonical": "/a", "paths": null}})", "invalid type: null, expected a sequence"},
      {R"({"k": "doc"})", "invalid type: string \"doc\", expected struct Document"},
  };
  for (auto [text, message] : cases) {
    auto e = entries_of(text);
    ASSERT_FALSE(e) << text;
    // The message may sit inside a longer chain, so the test searches for it rather than comparing
    // whole strings.
    EXPECT_NE(e.error().chain().find(message), std::string::npos) << text << " -> " << e.error().chain();
    EXPECT_NE(e.error().chain().find(" at line "), std::string::npos) << text;
  }
}

TEST(CanonicalPolicyReaderTest, NamesAndRefusals) {
  // Policy names are lowercase. The map form with a null payload is accepted as the same variant.
  EXPECT_EQ(policy_of(R"("layout")"), CanonicalPolicy::Layout);
  EXPECT_EQ(policy_of(R"("shortest")"), CanonicalPolicy::Shortest);
  EXPECT_EQ(policy_of(R"({"oldest": null})"), CanonicalPolicy::Oldest);
  // A capitalized name, a bare number, null, or a map whose payload is not null are each refused.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("Oldest")",
       "unknown variant `Oldest`, expected one of `layout`, `oldest`, `shortest` at line 1 column 1"},
      {"1", "expected value"},
      {"null", "expected value"},
      {R"({"oldest": 1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (auto [text, message] : refusals) {
    auto p = policy_of(text);
    ASSERT_FALSE(p) << text;
    EXPECT_NE(p.error().chain().find(message), std::string::npos) << text << " -> " << p.error().chain();
  }
  // Every policy's name, quoted as a JSON string, reads back as that same policy.
  for (CanonicalPolicy p : {CanonicalPolicy::Layout, CanonicalPolicy::Oldest, CanonicalPolicy::Shortest}) {
    EXPECT_EQ(policy_of(std::string("\"") + canonical_policy_name(p) + "\""), p);
  }
}

}  // namespace
}  // namespace tarvo
