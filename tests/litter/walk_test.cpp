// The litter walk on small trees: what is inspected and what is protected, links, the depth limit, empty
// folders, hidden entries, unreadable entries, browser profiles, and the review as a whole (read-only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>

#include "../support/foreign_names.hpp"
#include "../support/fs_fixture.hpp"
#include "litter/litter.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::TempDir;

// A path written with "/" in the system's own form.
fs::path native(fs::path p) {
  // Turns '/' into the platform separator; where '/' is already the separator the path is
  // unchanged.
  return p.make_preferred();
}

void make(const fs::path& path, size_t size = 1) {
  // The file holds `size` bytes of 'x', so its size is known exactly.
  testing::write_file(path, std::string(size, 'x'));
}

void set_mtime(const fs::path& path, int64_t seconds) {
  // A failed ASSERT here ends only this helper, not the calling test.
  ASSERT_TRUE(testing::set_mtime(path, seconds, 0)) << path;
}

// The walk's inspected files as paths relative to `root`.
std::set<std::string> relative_files(const LitterWalk& walk, const fs::path& root) {
  std::set<std::string> out;
  for (const InspectedFile& f : walk.files) {
    std::string text = path_text(f.path.lexically_relative(root));
    // Backslashes become '/' so expectations read the same on every platform. The set drops order
    // and duplicates, so a test that needs repeats reads walk.files directly.
    std::replace(text.begin(), text.end(), '\\', '/');
    out.insert(text);
  }
  return out;
}

TEST(LitterWalkTest, ProtectedPlacesAndSecretsAreNeverListed) {
  TempDir t;
  // Each of these hits a protected name, extension or folder, matched regardless of case and at
  // any depth. A protected folder hides everything beneath it.
  const char* hidden_away[] = {"passwords.txt",
                               "My Credentials.xlsx",
                               ".env",
                               ".env.local",
                               "server.PEM",
                               "tls.key",
                               "cert.Pfx",
                               "id_rsa",
                               "id_ed25519",
                               "NTUSER.DAT",
                               ".git/config",
                               ".GIT/x",
                               "Passwords/list.txt",
                               "a/.svn/entries",
                               "Windows/win.ini",
                               "a/Program Files (x86)/app.exe",
                               ".tarvo/undo.jsonl",
                               "$RECYCLE.BIN/x",
                               "System Volume Information/x"};
  // Near misses that must still be inspected: a public key, .envrc, a log beside NTUSER.DAT, a
  // folder named .git-old, a plain nested file, and a name that only starts with windows.
  const char* inspected[] = {"id_rsa.pub",      ".envrc",  "ntuser.dat.log1",
                             ".git-old/config", "a/b.txt", "windows-notes.txt"};
  for (const char* rel : hidden_away) make(t / rel);
  for (const char* rel : inspected) make(t / rel);
  LitterWalk walk = walk_litter({t.path()}, LitterOptions{});
  EXPECT_EQ(relative_files(walk, t.path()),
            (std::set<std::string>(std::begin(inspected), std::end(inspected))));
  // Protected files are not even counted as inspected.
  EXPECT_EQ(walk.files_inspected, std::size(inspected));

  // A root chosen inside a protected folder is pruned whole; so is a protected file given as a root.
  make(native(t / "Windows/System/setup.exe"));
  // Neither root yields a file, and nothing below the protected folder is reported as empty
  // either.
  walk = walk_litter({native(t / "Windows/System"), t / "id_rsa"}, LitterOptions{});
  EXPECT_EQ(walk.files_inspected, 0u);
  EXPECT_TRUE(walk.empty_folders.empty());
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(LitterWalkTest, LinksBelowTheRootAreNeverFollowed) {
  TempDir t;
  make(native(t / "outside/Thumbs.db"));
  make(native(t / "root/real.txt"));
  // A folder link, a file link to a thumbnail store, and a dangling link are all skipped without
  // counting as unreadable.
  fs::create_directory_symlink(t / "outside", native(t / "root/folder-link"));
  fs::create_symlink(native(t / "outside/Thumbs.db"), native(t / "root/file-link.db"));
  fs::create_symlink(t / "nowhere", native(t / "root/dangling"));
  LitterWalk walk = walk_litter({t / "root"}, LitterOptions{});
  EXPECT_EQ(relative_files(walk, t / "root"), std::set<std::string>{"real.txt"});
  EXPECT_EQ(walk.files_inspected, 1u);
  EXPECT_EQ(walk.unreadable, 0u);

  // A root that is itself a link is entered.
  fs::create_directory_symlink(t / "outside", t / "root-link");
  // The root link leads outside, so the thumbnail store there is listed.
  walk = walk_litter({t / "root-link"}, LitterOptions{});
  EXPECT_EQ(relative_files(walk, t / "root-link"), std::set<std::string>{"Thumbs.db"});
}
#endif

TEST(LitterWalkTest, DepthLimit) {
  TempDir t;
  fs::path deep = t.path();
  // Sixty-two nested "d" folders put files in `deep` 63 levels down and one more "d" at 64.
  for (int i = 0; i < 62; ++i) deep /= "d";
  make(deep / "at63.txt");        // 63 levels below the root
  make(deep / "d" / "at64.txt");  // 64 levels below
  fs::create_directories(deep / "d" / "empty64");
  LitterWalk walk = walk_litter({t.path()}, LitterOptions{});
  // The 64th level is neither listed nor reported as an empty folder.
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].path.filename(), "at63.txt");
  EXPECT_TRUE(walk.empty_folders.empty());
}

TEST(LitterWalkTest, EmptyFoldersAndHiddenEntries) {
  TempDir t;
  fs::create_directories(native(t / "root/empty"));
  fs::create_directories(native(t / "root/.hidden-empty"));
  make(native(t / "root/only-hidden/.keep"));
  make(native(t / "root/.cache/visible.txt"));
  make(native(t / "root/.hidden.txt"));
  fs::create_directories(t / "empty-root");

  struct Case {
    bool include_hidden;
    std::set<std::string> files;
    std::vector<std::string> empty;
    uint64_t inspected;
  };
  // With hidden entries, .hidden-empty counts as empty but only-hidden does not, since it holds
  // .keep. Without them, .hidden.txt and .keep drop out, yet files inside .cache still show and
  // only-hidden is still not reported empty. Three files are inspected either way, so the count is
  // taken before the hidden filter. empty-root, a root with nothing in it, never appears as an
  // empty folder.
  const Case cases[] = {
      {true, {".cache/visible.txt", ".hidden.txt", "only-hidden/.keep"}, {".hidden-empty", "empty"}, 3},
      {false, {".cache/visible.txt"}, {"empty"}, 3},
  };
  for (const Case& c : cases) {
    LitterWalk walk =
        walk_litter({t / "root", t / "empty-root"}, LitterOptions{.include_hidden = c.include_hidden});
    EXPECT_EQ(relative_files(walk, t / "root"), c.files) << c.include_hidden;
    std::vector<std::string> empty;
    for (const fs::path& p : walk.empty_folders) empty.push_back(p.lexically_relative(t / "root").string());
    EXPECT_EQ(empty, c.empty) << c.include_hidden;
    EXPECT_EQ(walk.files_inspected, c.inspected) << c.include_hidden;
  }
}

TEST(LitterWalkTest, UnreadableEntriesAndListingsThatFail) {
  TempDir t;
  make(native(t / "root/.secretive"));  // hidden: counted as unreadable before the hidden filter
  make(native(t / "root/plain.txt"));
  make(native(t / "root/locked/inner.txt"));
  fs::create_directories(native(t / "root/locked-empty"));
  // Injects a stat failure on .secretive and listing failures on both folders.
  platform::FaultGuard stat_fault("stat", native(t / "root/.secretive"), EIO);
  platform::FaultGuard list_fault("list_dir", native(t / "root/locked"), EACCES);
  platform::FaultGuard list_empty_fault("list_dir", native(t / "root/locked-empty"), EACCES);
  LitterWalk walk = walk_litter({t / "root"}, LitterOptions{.include_hidden = false});
  // Only the stat failure counts as unreadable. Folders that cannot be listed add no files, no
  // notes and no empty-folder entries.
  EXPECT_EQ(walk.unreadable, 1u);
  EXPECT_EQ(walk.files_inspected, 1u);
  EXPECT_EQ(relative_files(walk, t / "root"), std::set<std::string>{"plain.txt"});
  EXPECT_TRUE(walk.empty_folders.empty());  // a folder that cannot be listed is not empty
  EXPECT_TRUE(walk.notes.empty());
}

TEST(LitterWalkTest, RootsMissingFileNestedAndOldTimes) {
  TempDir t;
  make(native(t / "a/b/x.txt"));
  make(t / "single.dmp", 7);
  // One day before 1970, which the walk reads back as no time.
  set_mtime(native(t / "a/b/x.txt"), -86400);
  const fs::path missing = t / "gone";
  // A missing root adds a note and is skipped. Roots are not merged, so a/b walked under a and
  // again on its own yields x.txt twice, in root order. A file given as a root is inspected on its
  // own.
  LitterWalk walk = walk_litter({missing, t / "a", native(t / "a/b"), t / "single.dmp"}, LitterOptions{});
  EXPECT_EQ(walk.notes, std::vector<std::string>{path_text(missing) + " does not exist; skipped"});
  ASSERT_EQ(walk.files.size(), 3u);  // the inner tree is walked twice, the file root once
  EXPECT_EQ(walk.files[0].path, native(t / "a/b/x.txt"));
  EXPECT_EQ(walk.files[1].path, native(t / "a/b/x.txt"));
  EXPECT_FALSE(walk.files[0].mtime);  // written before 1970
  EXPECT_EQ(walk.files[2].path, t / "single.dmp");
  EXPECT_EQ(walk.files[2].size, 7u);
  EXPECT_TRUE(walk.files[2].mtime);
}

TEST(LitterWalkTest, BrowserProfilesGoByFolderNames) {
  TempDir t;
  const fs::path chrome = native(t / "Users/a/AppData/Local/Google/Chrome");
  make(native(chrome / "User Data/Default/History"), 100);
  make(native(chrome / "User Data/Default/Cookies"), 50);
  set_mtime(native(chrome / "User Data/Default/History"), 1'600'000'000);
  set_mtime(native(chrome / "User Data/Default/Cookies"), 1'500'000'000);
  make(native(t / "mozilla/firefox/profiles/abc.default/places.sqlite"), 10);
  make(native(t / "src/edge/main.c"), 5);
  make(native(t / "chrome-backup/Thumbs.db"), 3);
  LitterWalk walk = walk_litter({t.path()}, LitterOptions{});

  // Three profiles are found: Google/Chrome, mozilla/firefox/profiles, and src/edge, which a
  // folder named edge is enough to make. chrome-backup is not one. Profile files are summed (100 +
  // 50 = 150) with the newest time kept, and they count toward the 5 inspected files but are not
  // listed among the walk's files.
  ASSERT_EQ(walk.profiles.size(), 3u);
  const BrowserProfile& c = walk.profiles.at(lowercase_text(chrome));
  EXPECT_EQ(c.browser, "chrome");
  EXPECT_EQ(c.root, chrome);  // "User Data" is not "user data": the browser folder is the root
  EXPECT_EQ(c.bytes, 150u);
  EXPECT_EQ(c.newest, 1'600'000'000u);
  const BrowserProfile& f = walk.profiles.at(lowercase_text(native(t / "mozilla/firefox/profiles")));
  EXPECT_EQ(f.browser, "firefox");
  EXPECT_EQ(f.bytes, 10u);
  EXPECT_EQ(walk.profiles.at(lowercase_text(native(t / "src/edge"))).browser, "edge");
  EXPECT_EQ(relative_files(walk, t.path()), std::set<std::string>{"chrome-backup/Thumbs.db"});
  EXPECT_EQ(walk.files_inspected, 5u);
}

// Litter named outside ASCII is reported under its own name: a partial download and an empty folder.
TEST(LitterReviewTest, NamesOutsideAsciiAreReportedAsTheyAre) {
  for (const auto& [script, name] : testing::foreign_names()) {
    SCOPED_TRACE(script);
    TempDir t;
    const fs::path partial = t / "dl" / path_from_utf8(name + ".part");
    make(partial, 4000);
    // Ten days old is past the seven-day recent window, so the partial reads as orphaned rather
    // than recent.
    set_mtime(partial, platform::unix_seconds(platform::system_now()) - 10 * 86400);
    const fs::path empty = t / "dl" / path_from_utf8(name + " folder");
    fs::create_directories(empty);
    LitterReport r = review_litter({t / "dl"}, LitterOptions{});
    std::vector<std::string> titles;
    for (const LitterIncident& in : r.incidents) titles.push_back(in.title);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Orphaned partial: " + name, "Empty folder: " + path_text(empty)}));
  }
}

TEST(LitterReviewTest, ReportsFromMetadataAndChangesNothing) {
  TempDir t;
  make(native(t / "dl/Movie.mkv.part"), 4000);
  make(native(t / "dl/.DS_Store"), 6);
  make(native(t / "dl/setup.exe"), 3000);
  fs::create_directories(native(t / "dl/empty"));
  const int64_t now = platform::unix_seconds(platform::system_now());
  set_mtime(native(t / "dl/Movie.mkv.part"), now - 10 * 86400);
  set_mtime(native(t / "dl/setup.exe"), now - 200 * 86400);
  // Records every entry's path and modification time, sorted, so listings taken before and after
  // can be compared.
  const auto before = [&] {
    std::vector<std::pair<std::string, fs::file_time_type>> all;
    for (const auto& e : fs::recursive_directory_iterator(t.path()))
      all.emplace_back(e.path().string(), fs::last_write_time(e.path()));
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto listed = before();
  LitterReport r = review_litter({t / "dl", t / "missing"}, LitterOptions{});
  std::vector<std::string> titles;
  for (const LitterIncident& in : r.incidents) titles.push_back(in.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Orphaned partial: Movie.mkv", "Old installer", "macOS Finder metadata",
                                      "Empty folder: " + path_text(native(t / "dl/empty"))}));
  // Three files are inspected: the partial, the Finder file and the installer.
  EXPECT_EQ(r.files_inspected, 3u);
  EXPECT_EQ(r.notes, std::vector<std::string>{path_text(t / "missing") + " does not exist; skipped"});
  // 7006 is 4000 for the partial, 3000 for the installer and 6 for the Finder file; only the
  // 6-byte Finder file is high confidence.
  EXPECT_EQ(r.identified_bytes, 7006u);
  EXPECT_EQ(r.high_confidence_bytes, 6u);
  // The same entries and times afterwards show the review changed nothing on disk.
  EXPECT_EQ(before(), listed);
}

// The window closing stops the walk at its next entry: a walk of a large tree does not hold the close.
TEST(LitterWalkTest, ACancelStopsTheWalkAtItsNextEntry) {
  TempDir t;
  for (const char* rel : {"a/one.tmp", "a/b/two.tmp", "three.tmp"}) testing::write_file(t / rel, "x");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  LitterOptions options;
  options.cancel = cancel;
  // Uncancelled, all three files are found.
  EXPECT_EQ(walk_litter({t.path()}, options).files_inspected, 3u);
  cancel->store(true);
  // Once the flag is set, neither root, directory or file, inspects anything or reports empty
  // folders.
  const LitterWalk stopped = walk_litter({t.path(), t / "three.tmp"}, options);
  EXPECT_EQ(stopped.files_inspected, 0u);
  EXPECT_TRUE(stopped.empty_folders.empty());
}

}  // namespace
}  // namespace tarvo
