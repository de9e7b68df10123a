/*
 * Tests the catalogue file: the exact JSON text written for a catalogue, save and load round trips
 * (also for names outside ASCII), the reader's refusals with their whole error chains, failed
 * saves that keep the old file, and how the catalogue's folder is chosen. two_entries builds the
 * catalogue most tests share. Faults are injected through platform::FaultGuard by operation name,
 * path and errno, and each case checks both the error text and what is left on disk. The expected
 * text lists kKeyA before kKeyF although kKeyF is inserted first, so entries are written in key
 * order, not insertion order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../support/foreign_names.hpp"
#include "../support/fs_fixture.hpp"
#include "base/base.hpp"
#include "catalog/catalog.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_file;

// Both keys are 64 characters; one starts with 'a' and the other with 'f', so their order in the
// written text is known.
const std::string kKeyA(64, 'a');
const std::string kKeyF = "f" + std::string(63, '0');

Catalog two_entries() {
  Catalog c;
  c.policy = CanonicalPolicy::Oldest;
  // The fields follow the written order: size 0, canonical "/b", no paths, mtime 3, first_seen 4,
  // resolved_at 5.
  c.entries[kKeyF] = Document{0, "/b", {}, 3, 4, 5};
  // Paths are made from their UTF-8 texts, as the program makes them (a plain string is the ANSI code page's
  // on Windows).
  const fs::path archived = path_from_utf8("/m/Ärchiv/a \"q\".txt");
  // A negative mtime (-2) is written as is, a missing resolved_at becomes null, the quotes in the
  // name are escaped and the Windows separators are doubled.
  c.entries[kKeyA] = Document{5, archived, {archived, "E:\\Docs\\a.txt"}, -2, 100, std::nullopt};
  return c;
}

TEST(CatalogFileTest, WrittenTextIsExact) {
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"policy\": \"oldest\",\n"
      "  \"entries\": {\n"
      "    \"" +
      kKeyA +
      "\": {\n"
      "      \"size\": 5,\n"
      "      \"canonical\": \"/m/Ärchiv/a \\\"q\\\".txt\",\n"
      "      \"paths\": [\n"
      "        \"/m/Ärchiv/a \\\"q\\\".txt\",\n"
      "        \"E:\\\\Docs\\\\a.txt\"\n"
      "      ],\n"
      "      \"mtime\": -2,\n"
      "      \"first_seen\": 100,\n"
      "      \"resolved_at\": null\n"
      "    },\n"
      "    \"" +
      kKeyF +
      "\": {\n"
      "      \"size\": 0,\n"
      "      \"canonical\": \"/b\",\n"
      "      \"paths\": [],\n"
      "      \"mtime\": 3,\n"
      "      \"first_seen\": 4,\n"
      "      \"resolved_at\": 5\n"
      "    }\n"
      "  }\n"
      "}";
  auto text = catalog_text(two_entries());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  // An empty Catalog writes the policy "layout" and an empty entries object.
  EXPECT_EQ(*catalog_text(Catalog{}),
            "{\n  \"version\": 1,\n  \"policy\": \"layout\",\n  \"entries\": {}\n}");
}

TEST(CatalogFileTest, SaveThenLoadRoundTripsAndCreatesTheFolder) {
  TempDir tmp;
  // Neither folder exists yet, so the save has to create both.
  const fs::path path = tmp / "missing" / "deeper" / "tarvo-catalog.json";
  ASSERT_TRUE(save_catalog(two_entries(), path));
  auto back = load_catalog(path);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, two_entries());
  // The save leaves no temporary file beside the catalogue.
  EXPECT_FALSE(fs::exists(tmp / "missing" / "deeper" / "tarvo-catalog.json.tmp"));
}

// A catalogue of documents named outside ASCII, kept in a folder so named, is written as their text and
// reads back with the same paths.
TEST(CatalogFileTest, PathsNamedOutsideAsciiRoundTrip) {
  for (const auto& [script, name] : testing::foreign_names()) {
    SCOPED_TRACE(script);
    TempDir tmp;
    Catalog c;
    const fs::path doc = tmp / path_from_utf8(name);
    c.entries[kKeyA] = Document{1, doc, {doc}, 7, 3, std::nullopt};
    const fs::path path = tmp / path_from_utf8(name + " catalogue") / "tarvo-catalog.json";
    ASSERT_TRUE(save_catalog(c, path));
    // The name must appear in the file as its own UTF-8 bytes, not escaped.
    EXPECT_NE(read_all(path).find(name), std::string::npos) << "the path is written as its own text";
    auto back = load_catalog(path);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c);
    // Comparing the texts as well as the entries shows the path reads back with the same name.
    EXPECT_EQ(path_text(back->entries.at(kKeyA).paths.at(0)), path_text(doc));
  }
}

TEST(CatalogFileTest, ReaderRefusesWhatIsNotAVersionOneCatalogue) {
  TempDir tmp;
  const fs::path path = tmp / "tarvo-catalog.json";
  const std::string shown = path.string();
  struct Case {
    std::string text;
    std::string chain;  // the whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {R"({"version": 2, "policy": "layout", "entries": {}})",
       "catalogue " + shown +
           " is version 2, this build writes version 1 — run with --reset to start a fresh one"},
      {R"({"version": 1, "entries": {}})",
       shown + " is not a valid catalogue: missing field `policy` at line 1 column 29"},
      {R"({"version": 1, "version": 1, "policy": "layout", "entries": {}})",
       shown + " is not a valid catalogue: duplicate field `version` at line 1 column 16"},
      {R"({"version": 1, "policy": "newest", "entries": {}})",
       shown + " is not a valid catalogue: unknown variant `newest`, expected one of `layout`, `oldest`, "
               "`shortest` at "
               "line 1 column 26"},
      {R"({"version": 1, "policy": "layout", "entries": {}} x)",
       shown + " is not a valid catalogue: trailing characters at line 1 column 51"},
      {R"([1, "layout"])", shown + " is not a valid catalogue: invalid length 2, expected struct Catalog "
                                   "with 3 elements at line 1 column 13"},
      {R"({"version": 1.5, "policy": "layout", "entries": {}})",
       shown +
           " is not a valid catalogue: invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {"\xff", "reading catalogue " + shown + ": stream did not contain valid UTF-8"},
  };
  // Every case overwrites the same file, so each load sees only that case's text.
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto loaded = load_catalog(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().chain(), c.chain);
  }
  // Extra keys are skipped, and the array form is a catalogue too.
  write_file(path, R"({"note": [1, {"a": null}], "entries": {}, "policy": "shortest", "version": 1})");
  ASSERT_TRUE(load_catalog(path));
  EXPECT_EQ(load_catalog(path)->policy, CanonicalPolicy::Shortest);
  // The array form holds version, policy and entries by position, so exactly three elements are
  // needed.
  write_file(path, R"([1, "oldest", {}])");
  ASSERT_TRUE(load_catalog(path));
  fs::remove(path);
  // Once the file is removed, the error ends with the system's text for a missing file.
  EXPECT_EQ(load_catalog(path).error().chain(), "reading catalogue " + shown + ": No such file or directory");
}

TEST(CatalogFileTest, FailedSaveLeavesTheOldCatalogue) {
  TempDir tmp;
  const fs::path path = tmp / "tarvo-catalog.json";
  // The write and fsync faults are aimed at this path, the one the save writes before it replaces
  // the catalogue.
  const fs::path temp = platform::whole_file_temp_pattern(path);
  ASSERT_TRUE(save_catalog(Catalog{}, path));
  const std::string old = read_all(path);
  struct Case {
    const char* op;
    fs::path at;
    int err;
    std::string context;
  };
  // The temporary file's name is unique to the save: "writing {folder}/.tarvo-catalog.json.tarvo-...".
  const std::string write_context = "writing " + (tmp / ".tarvo-catalog.json.tarvo-").string();
  const Case cases[] = {
      {"rename", path, EBUSY,
       "replacing " + path.string() + " (a file may be open in an editor; close it and retry)"},
      // The temporary file was taken away before the rename: no editor is blamed for that.
      {"rename", path, ENOENT, "replacing " + path.string() + ": its new version " + write_context.substr(8)},
      {"write", temp, EBUSY, write_context},
      {"fsync", temp, EBUSY, write_context},
      {"sync_dir", tmp.path(), EBUSY, write_context},
  };
  for (const Case& c : cases) {
    platform::FaultGuard fault(c.op, c.at, c.err);
    auto saved = save_catalog(two_entries(), path);
    ASSERT_FALSE(saved) << c.op;
    // rfind(context, 0) == 0 checks for a prefix, because the temporary name ends in a suffix
    // unique to each save.
    EXPECT_EQ(saved.error().chain().rfind(c.context, 0), 0u) << saved.error().chain();
    // Only a rename that fails with something other than ENOENT mentions an editor.
    EXPECT_EQ(saved.error().chain().find("editor") != std::string::npos,
              std::string_view(c.op) == "rename" && c.err != ENOENT)
        << saved.error().chain();
    EXPECT_EQ(read_all(path), old) << c.op;
    // No failed save leaves its temporary file behind.
    EXPECT_EQ(testing::files_under(tmp.path()), 1u) << c.op;
  }
  // With the guards gone, the same save succeeds and the catalogue reads back whole.
  ASSERT_TRUE(save_catalog(two_entries(), path));
  EXPECT_EQ(*load_catalog(path), two_entries());
}

TEST(CatalogFileTest, PathWithoutExactTextStopsTheSaveBeforeWriting) {
#ifdef _WIN32
  GTEST_SKIP() << "names that are not UTF-8: see tests/windows-not-yet-ported.txt";
#endif
  TempDir tmp;
  const fs::path path = tmp / "tarvo-catalog.json";
  Catalog c = two_entries();
  // 0xFF cannot occur in UTF-8, so this path has no exact text.
  c.entries[kKeyA].paths.push_back(fs::path(std::string("/m/bad\xff")));
  auto saved = save_catalog(c, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(),
            "the catalogue cannot store /m/bad\xef\xbf\xbd (its name is not valid text here, so it would not "
            "read back as the same file): path contains invalid UTF-8 characters");
  // Neither the catalogue nor a temporary file may exist: the check runs before anything is
  // written.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(tmp / "tarvo-catalog.json.tmp"));
}

TEST(CatalogPathTest, FirstUsableCandidateWinsElseTheTemporaryFolder) {
  TempDir tmp;
  // A file named "blocker" means blocker/tarvo can never be created as a folder, so that candidate
  // is unusable.
  write_file(tmp / "blocker", "a file where a folder is expected");
  fs::create_directories(tmp / "good");
  // A file of the old fixed probe name belongs to the user: the probe never touches it.
  write_file(tmp / "good" / ".tarvo-write-probe", "mine");
  const fs::path unusable = tmp / "blocker" / "tarvo";
  // The second candidate wins over "good" because it comes first, and its folders are created.
  EXPECT_EQ(choose_catalog_path_among({unusable, tmp / "new" / "tarvo", tmp / "good"}),
            tmp / "new" / "tarvo" / "tarvo-catalog.json");
  EXPECT_TRUE(fs::is_directory(tmp / "new" / "tarvo"));
  EXPECT_TRUE(fs::is_empty(tmp / "new" / "tarvo"));  // the probe is gone again
  // Without "new", "good" is chosen even though it already holds a file of the probe's old name.
  EXPECT_EQ(choose_catalog_path_among({unusable, tmp / "good"}), tmp / "good" / "tarvo-catalog.json");
  EXPECT_EQ(read_all(tmp / "good" / ".tarvo-write-probe"), "mine");
  // The folder still holds only the user's file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "good"), fs::directory_iterator()), 1);
  {
    platform::FaultGuard fault("open", "", EACCES);
    // With opens failing with EACCES under the guard, the only candidate cannot be probed, so the
    // temporary folder is used.
    EXPECT_EQ(choose_catalog_path_among({tmp / "good"}), platform::temp_dir() / "tarvo-catalog.json");
  }
  EXPECT_EQ(choose_catalog_path_among({unusable}), platform::temp_dir() / "tarvo-catalog.json");
}

TEST(CatalogPathTest, EmptyLocalAppDataIsNoCandidate) {
  TempDir tmp;
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", tmp.path().string().c_str());
  std::vector<fs::path> with = catalog_folder_candidates();
  EXPECT_NE(std::find(with.begin(), with.end(), tmp / "tarvo"), with.end());
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  // An empty LOCALAPPDATA joined with "tarvo" would give a bare relative folder; with HOME and
  // XDG_DATA_HOME unset as well, no candidate may be that folder.
  for (const fs::path& p : catalog_folder_candidates()) EXPECT_NE(p, fs::path("tarvo"));
}

}  // namespace
}  // namespace tarvo
