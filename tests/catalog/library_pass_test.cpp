/*
 * Tests run_library_pass on a small library of five files: one content stored three times under
 * photos and backup, plus two files whose content appears once. A pass with accept false is a
 * check and never writes the catalogue; a pass with accept true saves it and stamps its entries.
 * The tests cover digests reused from the catalogue when size and time are unchanged, accepts
 * refused after a file or folder could not be read, content that stays catalogued as lost across
 * accepts, paths under folders the walk does not enter, cancellation, and catalogue errors that
 * end a pass before scanning. Each test makes its own Library in a new temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "../support/fs_fixture.hpp"
#include "catalog/catalog.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_file;

struct Library {
  TempDir tmp;
  fs::path root = tmp / "lib";
  // The state folder is not created here, so the tests can check that a check pass never creates
  // it.
  fs::path catalog = tmp / "state" / "tarvo-catalog.json";

  Library() {
    write_file(root / "photos" / "a.jpg", "same bytes");
    write_file(root / "backup" / "a.jpg", "same bytes");
    write_file(root / "backup" / "old" / "a.jpg", "same bytes");
    write_file(root / "notes.txt", "only once");
    write_file(root / "letter.pdf", "a letter");
  }

  // Each pass gets a fresh ScanProgress and scans the single root.
  Result<LibraryOutcome> pass(bool accept, CanonicalPolicy policy = CanonicalPolicy::Layout) {
    ScanProgress progress;
    return run_library_pass({root}, catalog, policy, accept, progress);
  }
};

TEST(LibraryPassTest, CheckAcceptThenStableRecheck) {
  Library lib;
  auto check = lib.pass(false);
  ASSERT_TRUE(check) << check.error().chain();
  // The three new contents are the shared jpg bytes, the notes and the letter; the two further jpg
  // copies are the two aliases.
  EXPECT_EQ(check->report.new_.size(), 3u);
  EXPECT_EQ(check->report.aliases, 2u);
  EXPECT_EQ(check->documents, 3u);  // counted though a check saves nothing
  EXPECT_EQ(check->paths, 5u);
  // With no catalogue yet, every one of the five files is read.
  EXPECT_EQ(check->hashed, 5u);
  EXPECT_EQ(check->reused, 0u);
  EXPECT_EQ(check->files, 5u);
  EXPECT_FALSE(check->accepted);
  EXPECT_FALSE(fs::exists(lib.catalog));
  EXPECT_FALSE(fs::exists(lib.catalog.parent_path()));

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept) << accept.error().chain();
  EXPECT_TRUE(accept->accepted);
  auto stored = load_catalog(lib.catalog);
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ(stored->entries.size(), 3u);
  // The accept stamps resolved_at on every entry it saves.
  for (const auto& [key, doc] : stored->entries) EXPECT_TRUE(doc.resolved_at) << key;

  const std::string recorded = read_all(lib.catalog);
  auto recheck = lib.pass(false, CanonicalPolicy::Oldest);
  ASSERT_TRUE(recheck) << recheck.error().chain();
  const LibraryReport& r = recheck->report;
  EXPECT_EQ(r.stable.size(), 3u);
  EXPECT_TRUE(r.new_.empty() && r.changed.empty() && r.moved.empty() && r.unresolved.empty());
  EXPECT_EQ(recheck->reused, 3u);  // every canonical copy
  EXPECT_EQ(recheck->hashed, 2u);  // only the other copies are read
  // The catalogue was accepted under Layout, but the pass reports the policy it was given.
  EXPECT_EQ(recheck->policy, CanonicalPolicy::Oldest);
  EXPECT_EQ(read_all(lib.catalog), recorded);  // a check writes nothing
}

TEST(LibraryPassTest, UnchangedSizeAndTimeAreTrustedWithoutReading) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  // Same length, same modification time, other bytes: the catalogued digest is taken as it stands.
  const fs::path letter = lib.root / "letter.pdf";
  const auto when = fs::last_write_time(letter);
  write_file(letter, "b letter");
  fs::last_write_time(letter, when);
  auto recheck = lib.pass(false);
  ASSERT_TRUE(recheck);
  EXPECT_EQ(recheck->report.stable.size(), 3u);
  // The letter counts as stable and its digest is reused, although its bytes differ.
  EXPECT_EQ(recheck->reused, 3u);
}

TEST(LibraryPassTest, UnreadableFileKeepsAnAcceptFromRecording) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  const std::string recorded = read_all(lib.catalog);
  write_file(lib.root / "new.txt", "fresh content");
  // Opening the new file fails with EIO for as long as the guard lives.
  platform::FaultGuard fault("open", lib.root / "new.txt", EIO);

  auto check = lib.pass(false);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->unread, 1u);
  // A check that could not read a file is not marked refused; only an accept is.
  EXPECT_FALSE(check->accept_refused);

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept) << accept.error().chain();
  EXPECT_FALSE(accept->accepted);
  EXPECT_TRUE(accept->accept_refused);
  EXPECT_EQ(accept->unread, 1u);
  // The refused accept left the saved catalogue byte for byte as it was.
  EXPECT_EQ(read_all(lib.catalog), recorded);
}

// Every catalogued content the pass did not find is reported exactly once, as lost or as absent.
void expect_each_missing_content_once(const LibraryOutcome& pass, const Catalog& catalog) {
  // Keys the pass found in any form (new, stable, unresolved or changed) must not also be reported
  // as missing.
  std::set<std::string> found(pass.report.new_.begin(), pass.report.new_.end());
  found.insert(pass.report.stable.begin(), pass.report.stable.end());
  found.insert(pass.report.unresolved.begin(), pass.report.unresolved.end());
  for (const ChangedDocument& c : pass.report.changed) found.insert(c.key);
  // A multiset, so a key reported as both lost and absent counts 2 and fails the check.
  std::multiset<std::string> missing;
  for (const MissingDocument& m : pass.report.lost) missing.insert(m.key);
  for (const MissingDocument& m : pass.report.absent) missing.insert(m.key);
  for (const auto& [key, doc] : catalog.entries) {
    if (found.contains(key)) {
      EXPECT_EQ(missing.count(key), 0u) << key;
    } else {
      EXPECT_EQ(missing.count(key), 1u) << key;
    }
  }
}

std::vector<fs::path> canonicals(const std::vector<MissingDocument>& docs) {
  std::vector<fs::path> out;
  for (const MissingDocument& d : docs) out.push_back(d.canonical);
  return out;
}

// What a drive lost stays in the catalogue and in every report, also after the user accepted the pass that
// first saw it gone: the accept only stamps it.
TEST(LibraryPassTest, WhatIsGoneFromTheRootsStaysLostAcrossAccepts) {
  struct Case {
    const char* name;
    std::function<void(Library&)> change;
    // For "deleted": no new content, three entries kept (the notes entry stays), and two stable
    // contents, the jpg and the letter. For "edited": the new notes text adds one new content and
    // a fourth entry, and becomes stable after the accept.
    size_t new_first;    // new contents in the check right after the change
    size_t documents;    // entries after the accept
    size_t stable_last;  // stable contents in the check after the accept
  };
  const Case cases[] = {
      {"deleted", [](Library& lib) { fs::remove(lib.root / "notes.txt"); }, 0, 3, 2},
      {"edited in place", [](Library& lib) { write_file(lib.root / "notes.txt", "written again"); }, 1, 4, 3},
      {"deleted, with a copy catalogued on a drive this pass does not look at",
       [](Library& lib) {
         Catalog stored = *load_catalog(lib.catalog);
         for (auto& [key, doc] : stored.entries)
           if (doc.canonical == lib.root / "notes.txt")
             doc.paths.push_back(lib.tmp / "other-drive" / "notes.txt");
         ASSERT_TRUE(save_catalog(stored, lib.catalog));
         fs::remove(lib.root / "notes.txt");
       },
       0, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    ASSERT_TRUE(lib.pass(true));
    c.change(lib);
    // Never accepted, so the stamp below can only come from the accept of the pass that finds it gone.
    Catalog before = *load_catalog(lib.catalog);
    std::string key;
    for (auto& [k, doc] : before.entries)
      if (doc.canonical == lib.root / "notes.txt") {
        key = k;
        // Clearing the stamp means a stamp found after the accept can only come from the accept
        // itself.
        doc.resolved_at.reset();
      }
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(save_catalog(before, lib.catalog));
    const Document remembered = before.entries.at(key);

    auto check = lib.pass(false);
    ASSERT_TRUE(check) << check.error().chain();
    // In all three cases the content is lost, never absent, even when another copy is catalogued
    // elsewhere.
    EXPECT_EQ(canonicals(check->report.lost), std::vector<fs::path>{lib.root / "notes.txt"});
    EXPECT_TRUE(check->report.absent.empty());
    EXPECT_TRUE(check->report.changed.empty());
    EXPECT_EQ(check->report.new_.size(), c.new_first);
    expect_each_missing_content_once(*check, before);

    auto accept = lib.pass(true);
    ASSERT_TRUE(accept) << accept.error().chain();
    EXPECT_TRUE(accept->accepted);
    EXPECT_EQ(accept->documents, c.documents);
    const Catalog after = *load_catalog(lib.catalog);
    ASSERT_TRUE(after.entries.contains(key)) << "the lost content is still catalogued";
    const Document& kept = after.entries.at(key);
    // The accept keeps the lost entry's paths, canonical copy and first_seen unchanged.
    EXPECT_EQ(kept.paths, remembered.paths);
    EXPECT_EQ(kept.canonical, remembered.canonical);
    EXPECT_EQ(kept.first_seen, remembered.first_seen);
    EXPECT_TRUE(kept.resolved_at);

    auto recheck = lib.pass(false);
    ASSERT_TRUE(recheck) << recheck.error().chain();
    // After the accept the content is still reported lost, under the same key.
    EXPECT_EQ(canonicals(recheck->report.lost), std::vector<fs::path>{lib.root / "notes.txt"});
    ASSERT_EQ(recheck->report.lost.size(), 1u);
    EXPECT_EQ(recheck->report.lost[0].key, key);
    EXPECT_TRUE(recheck->report.new_.empty() && recheck->report.changed.empty() &&
                recheck->report.unresolved.empty());
    EXPECT_EQ(recheck->report.stable.size(), c.stable_last);
    expect_each_missing_content_once(*recheck, after);
  }
}

TEST(LibraryPassTest, AnAcceptKeepsPathsUnderTheRootsThatThePassDidNotEnter) {
  // A path below a root that the walk never enters (one of the program's own folders here; another file
  // system mounted inside a root is the same case) may still hold its content: the entry keeps it, and its
  // canonical copy.
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  // The program's quarantine folder is one the walk does not enter, so this copy is never scanned.
  const fs::path unseen = lib.root / ".tarvo-quarantine" / "letter.pdf";
  fs::create_directories(unseen.parent_path());
  fs::copy_file(lib.root / "letter.pdf", unseen);
  Catalog stored = *load_catalog(lib.catalog);
  for (auto& [key, doc] : stored.entries)
    if (doc.canonical == lib.root / "letter.pdf") doc.paths.push_back(unseen);
  ASSERT_TRUE(save_catalog(stored, lib.catalog));
  // With the original gone, only the unseen copy still holds the content.
  fs::remove(lib.root / "letter.pdf");

  ASSERT_TRUE(lib.pass(true));
  Catalog after = *load_catalog(lib.catalog);
  bool kept = false;
  for (const auto& [key, doc] : after.entries) {
    if (doc.canonical != lib.root / "letter.pdf") continue;
    kept = true;
    // The entry keeps its canonical path first and the unseen path second.
    EXPECT_EQ(doc.paths, (std::vector<fs::path>{lib.root / "letter.pdf", unseen}));
  }
  EXPECT_TRUE(kept);
}

TEST(LibraryPassTest, ACanonicalCopyWithAnotherTimeIsReadAgain) {
  struct Case {
    const char* name;
    const char* content;  // same length as "a letter"
    bool stable;
  };
  for (const Case& c : {Case{"same content, new time", "a letter", true},
                        Case{"other content of the same size, new time", "b letter", false}}) {
    SCOPED_TRACE(c.name);
    Library lib;
    ASSERT_TRUE(lib.pass(true));
    const fs::path letter = lib.root / "letter.pdf";
    const auto when = fs::last_write_time(letter);
    write_file(letter, c.content);
    // Moving the time 10 seconds on keeps the length but changes the time, so the catalogued
    // digest cannot be reused.
    fs::last_write_time(letter, when + std::chrono::seconds(10));
    auto recheck = lib.pass(false);
    ASSERT_TRUE(recheck);
    EXPECT_EQ(recheck->reused, 2u);  // the letter's digest is not taken on its size alone
    // The three files read are the letter and the two extra jpg copies.
    EXPECT_EQ(recheck->hashed, 3u);
    // With new bytes, the letter's content is new and is not counted as stable.
    EXPECT_EQ(recheck->report.stable.size(), c.stable ? 3u : 2u);
    EXPECT_EQ(recheck->report.new_.size(), c.stable ? 0u : 1u);
  }
}

TEST(LibraryPassTest, AnUnlistableFolderKeepsAnAcceptFromRecording) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  const std::string recorded = read_all(lib.catalog);
  // Listing the backup folder fails with EACCES, so its files and its old subfolder go unseen.
  platform::FaultGuard fault("list_dir", lib.root / "backup", EACCES);

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept) << accept.error().chain();
  EXPECT_FALSE(accept->accepted);
  EXPECT_TRUE(accept->accept_refused);
  EXPECT_EQ(accept->unread, 1u);
  // The folder that could not be listed is reported once, as a single unread path.
  EXPECT_EQ(accept->unread_paths, std::vector<fs::path>{lib.root / "backup"});
  EXPECT_EQ(read_all(lib.catalog), recorded);
}

TEST(LibraryPassTest, ACancelledPassReportsAndRecordsNothing) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    Library lib;
    ScanProgress progress;
    // The pass is cancelled before it starts.
    progress.cancel = true;
    auto pass = run_library_pass({lib.root}, lib.catalog, CanonicalPolicy::Layout, accept, progress);
    ASSERT_TRUE(pass) << pass.error().chain();
    EXPECT_TRUE(pass->cancelled);
    EXPECT_FALSE(pass->accepted);
    // accept_refused is set exactly when an accept was asked for.
    EXPECT_EQ(pass->accept_refused, accept);
    EXPECT_EQ(pass->report, LibraryReport{});
    // Nothing is recorded: the state folder was never created.
    EXPECT_FALSE(fs::exists(lib.catalog));
  }
}

TEST(LibraryPassTest, CatalogueProblemsEndThePassBeforeScanning) {
  Library lib;
  // A version 2 catalogue ends the pass with the reader's error before any file is scanned.
  write_file(lib.catalog, R"({"version": 2, "policy": "layout", "entries": {}})");
  auto pass = lib.pass(false);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().chain(),
            "catalogue " + lib.catalog.string() +
                " is version 2, this build writes version 1 — run with --reset to start a "
                "fresh one");
  // A failed save ends an accept with the save's error and leaves the file as it was.
  write_file(lib.catalog, R"({"version": 1, "policy": "layout", "entries": {}})");
  // Making the rename over the catalogue fail with EBUSY makes the accept's save fail.
  platform::FaultGuard fault("rename", lib.catalog, EBUSY);
  auto accept = lib.pass(true);
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().chain().rfind("replacing " + lib.catalog.string(), 0), 0u);
  // The failed accept left the old text in place.
  EXPECT_EQ(read_all(lib.catalog), R"({"version": 1, "policy": "layout", "entries": {}})");
}

}  // namespace
}  // namespace tarvo
