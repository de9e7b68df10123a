#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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
  fs::path catalog = tmp / "state" / "tarvo-catalog.json";

  Library() {
    write_file(root / "photos" / "a.jpg", "same bytes");
    write_file(root / "backup" / "a.jpg", "same bytes");
    write_file(root / "backup" / "old" / "a.jpg", "same bytes");
    write_file(root / "notes.txt", "only once");
    write_file(root / "letter.pdf", "a letter");
  }

  Result<LibraryOutcome> pass(bool accept, CanonicalPolicy policy = CanonicalPolicy::Layout) {
    ScanProgress progress;
    return run_library_pass({root}, catalog, policy, accept, progress);
  }
};

TEST(LibraryPassTest, CheckAcceptThenStableRecheck) {
  Library lib;
  auto check = lib.pass(false);
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->report.new_.size(), 3u);
  EXPECT_EQ(check->report.aliases, 2u);
  EXPECT_EQ(check->documents, 3u);  // counted though a check saves nothing
  EXPECT_EQ(check->paths, 5u);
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
  for (const auto& [key, doc] : stored->entries) EXPECT_TRUE(doc.resolved_at) << key;

  const std::string recorded = read_all(lib.catalog);
  auto recheck = lib.pass(false, CanonicalPolicy::Oldest);
  ASSERT_TRUE(recheck) << recheck.error().chain();
  const LibraryReport& r = recheck->report;
  EXPECT_EQ(r.stable.size(), 3u);
  EXPECT_TRUE(r.new_.empty() && r.changed.empty() && r.moved.empty() && r.unresolved.empty());
  EXPECT_EQ(recheck->reused, 3u);  // every canonical copy
  EXPECT_EQ(recheck->hashed, 2u);  // only the other copies are read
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
  EXPECT_EQ(recheck->reused, 3u);
}

TEST(LibraryPassTest, UnreadableFileKeepsAnAcceptFromRecording) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  const std::string recorded = read_all(lib.catalog);
  write_file(lib.root / "new.txt", "fresh content");
  platform::FaultGuard fault("open", lib.root / "new.txt", EIO);

  auto check = lib.pass(false);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->unread, 1u);
  EXPECT_FALSE(check->accept_refused);

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept) << accept.error().chain();
  EXPECT_FALSE(accept->accepted);
  EXPECT_TRUE(accept->accept_refused);
  EXPECT_EQ(accept->unread, 1u);
  EXPECT_EQ(read_all(lib.catalog), recorded);
}

bool no_work(const LibraryReport& r) {
  return r.new_.empty() && r.changed.empty() && r.moved.empty() && r.unresolved.empty() && r.lost.empty();
}

TEST(LibraryPassTest, AcceptRecordsGoneFilesSoTheNextCheckHasNoWork) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  fs::remove(lib.root / "notes.txt");
  fs::remove(lib.root / "letter.pdf");
  auto check = lib.pass(false);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->report.lost.size(), 2u);

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept);
  EXPECT_TRUE(accept->accepted);
  EXPECT_EQ(accept->documents, 1u);  // what is gone from the roots is no longer catalogued
  auto recheck = lib.pass(false);
  ASSERT_TRUE(recheck);
  EXPECT_TRUE(no_work(recheck->report));
  EXPECT_EQ(recheck->report.stable.size(), 1u);
}

TEST(LibraryPassTest, CopiesOnOtherDrivesSurviveAnAcceptOfTheirGoneCanonicalCopy) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  // The letter was also catalogued on a drive that is not part of this pass.
  Catalog stored = *load_catalog(lib.catalog);
  const fs::path elsewhere = lib.tmp / "other-drive" / "letter.pdf";
  for (auto& [key, doc] : stored.entries)
    if (doc.canonical == lib.root / "letter.pdf") doc.paths.push_back(elsewhere);
  ASSERT_TRUE(save_catalog(stored, lib.catalog));
  fs::remove(lib.root / "letter.pdf");

  ASSERT_TRUE(lib.pass(true));
  auto recheck = lib.pass(false);
  ASSERT_TRUE(recheck);
  EXPECT_TRUE(no_work(recheck->report));
  ASSERT_EQ(recheck->report.absent.size(), 1u);
  EXPECT_EQ(recheck->report.absent[0].canonical, elsewhere);
}

TEST(LibraryPassTest, AnAcceptKeepsPathsUnderTheRootsThatThePassDidNotEnter) {
  // A path below a root that the walk skips (a hidden folder here; another file system mounted inside a
  // root is the same case) still holds its content: an accept must not forget it as gone.
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  const fs::path unseen = lib.root / ".hidden" / "letter.pdf";
  fs::create_directories(unseen.parent_path());
  fs::copy_file(lib.root / "letter.pdf", unseen);
  Catalog stored = *load_catalog(lib.catalog);
  for (auto& [key, doc] : stored.entries)
    if (doc.canonical == lib.root / "letter.pdf") doc.paths.push_back(unseen);
  ASSERT_TRUE(save_catalog(stored, lib.catalog));
  fs::remove(lib.root / "letter.pdf");

  ASSERT_TRUE(lib.pass(true));
  Catalog after = *load_catalog(lib.catalog);
  bool kept = false;
  for (const auto& [key, doc] : after.entries)
    for (const fs::path& p : doc.paths) kept = kept || p == unseen;
  EXPECT_TRUE(kept);
  for (const auto& [key, doc] : after.entries)
    for (const fs::path& p : doc.paths) EXPECT_NE(p, lib.root / "letter.pdf");
}

TEST(LibraryPassTest, AFileEditedInPlaceIsChangedAtItsPathNotLost) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  write_file(lib.root / "letter.pdf", "a letter, rewritten");
  auto check = lib.pass(false);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->report.changed.size(), 1u);
  EXPECT_EQ(check->report.lost.size(), 0u);
  EXPECT_EQ(check->report.new_.size(), 1u);  // the new content itself
  ASSERT_EQ(check->report.changed.size(), 1u);
  EXPECT_TRUE(check->report.changed[0].added.empty());
  EXPECT_EQ(check->report.changed[0].removed, std::vector<fs::path>{lib.root / "letter.pdf"});

  ASSERT_TRUE(lib.pass(true));
  auto recheck = lib.pass(false);
  ASSERT_TRUE(recheck);
  EXPECT_TRUE(no_work(recheck->report));
  EXPECT_EQ(recheck->report.stable.size(), 3u);
  EXPECT_EQ(recheck->documents, 3u);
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
    fs::last_write_time(letter, when + std::chrono::seconds(10));
    auto recheck = lib.pass(false);
    ASSERT_TRUE(recheck);
    EXPECT_EQ(recheck->reused, 2u);  // the letter's digest is not taken on its size alone
    EXPECT_EQ(recheck->hashed, 3u);
    EXPECT_EQ(recheck->report.stable.size(), c.stable ? 3u : 2u);
    EXPECT_EQ(recheck->report.new_.size(), c.stable ? 0u : 1u);
  }
}

TEST(LibraryPassTest, AnUnlistableFolderKeepsAnAcceptFromRecording) {
  Library lib;
  ASSERT_TRUE(lib.pass(true));
  const std::string recorded = read_all(lib.catalog);
  platform::FaultGuard fault("list_dir", lib.root / "backup", EACCES);

  auto accept = lib.pass(true);
  ASSERT_TRUE(accept) << accept.error().chain();
  EXPECT_FALSE(accept->accepted);
  EXPECT_TRUE(accept->accept_refused);
  EXPECT_EQ(accept->unread, 1u);
  EXPECT_EQ(accept->unread_paths, std::vector<fs::path>{lib.root / "backup"});
  EXPECT_EQ(read_all(lib.catalog), recorded);
}

TEST(LibraryPassTest, ACancelledPassReportsAndRecordsNothing) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    Library lib;
    ScanProgress progress;
    progress.cancel = true;
    auto pass = run_library_pass({lib.root}, lib.catalog, CanonicalPolicy::Layout, accept, progress);
    ASSERT_TRUE(pass) << pass.error().chain();
    EXPECT_TRUE(pass->cancelled);
    EXPECT_FALSE(pass->accepted);
    EXPECT_EQ(pass->accept_refused, accept);
    EXPECT_EQ(pass->report, LibraryReport{});
    EXPECT_FALSE(fs::exists(lib.catalog));
  }
}

TEST(LibraryPassTest, CatalogueProblemsEndThePassBeforeScanning) {
  Library lib;
  write_file(lib.catalog, R"({"version": 2, "policy": "layout", "entries": {}})");
  auto pass = lib.pass(false);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().chain(),
            "catalogue " + lib.catalog.string() +
                " is version 2, this build writes version 1 — run with --reset to start a "
                "fresh one");
  // A failed save ends an accept with the save's error and leaves the file as it was.
  write_file(lib.catalog, R"({"version": 1, "policy": "layout", "entries": {}})");
  platform::FaultGuard fault("rename", lib.catalog, EBUSY);
  auto accept = lib.pass(true);
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().chain().rfind("replacing " + lib.catalog.string(), 0), 0u);
  EXPECT_EQ(read_all(lib.catalog), R"({"version": 1, "policy": "layout", "entries": {}})");
}

}  // namespace
}  // namespace tarvo
