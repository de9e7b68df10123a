#include <gtest/gtest.h>

#include <cerrno>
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
