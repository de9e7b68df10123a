#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "../reclaim/test_files.hpp"
#include "compare/compare_internal.hpp"
#include "custody/custody.hpp"
#include "hash/hash.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    src = root / "src";
    tgt = root / "tgt";
    fs::create_directories(src);
    fs::create_directories(tgt);
    env.set("TARVO_DATA_DIR", (root / "data").c_str());
    env.set("XDG_DATA_HOME", (root / "xdg").c_str());
  }
  // The plan of mirroring the source onto the target, from a fresh comparison.
  MirrorPlan plan() {
    ScanProgress p;
    auto report = compare_folders(CompareRequest{src, tgt, false}, p);
    EXPECT_TRUE(report) << report.error().chain();
    return build_mirror_plan(*report, 0, false);
  }
  fs::path trashed(const std::string& name) { return root / "xdg" / "Trash" / "files" / name; }
  fs::path trash_info(const std::string& name) {
    return root / "xdg" / "Trash" / "info" / (name + ".trashinfo");
  }

  TempDir tmp;
  fs::path root, src, tgt;
  EnvGuard env;
  ScanProgress progress;
};

TEST_F(MirrorTest, ConflictRefusesWithNothingWritten) {
  write_file(src / "same.txt", "source");
  write_file(tgt / "same.txt", "target!");
  write_file(src / "new.txt", "new");
  write_file(tgt / "extra.txt", "extra");
  auto r = mirror_folders(plan(), false, progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().chain(),
      "1 same-path file(s) differ between source and target. A mirror will not overwrite them. Resolve those "
      "paths first, then run the mirror again.");
  EXPECT_FALSE(fs::exists(tgt / "new.txt"));
  EXPECT_TRUE(fs::exists(tgt / "extra.txt"));
  EXPECT_FALSE(fs::exists(tgt / ".tarvo"));
  EXPECT_EQ(read_all(tgt / "same.txt"), "target!");
}

// A target folder that cannot be listed hides whatever it holds from the plan and from the check alike; the
// mirror cannot call the target exact.
TEST_F(MirrorTest, AnUnlistableTargetFolderIsNeverCalledExact) {
  write_file(src / "a.txt", "a");
  write_file(tgt / "a.txt", "a");
  write_file(tgt / "locked" / "unseen.txt", "only in the target");
  platform::FaultGuard no_list("open", tgt / "locked", EACCES);
  auto r = mirror_folders(plan(), false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->only_source + r->only_target + r->changed, 0u);
  EXPECT_FALSE(r->exact);
  EXPECT_EQ(read_all(tgt / "locked" / "unseen.txt"), "only in the target");
}

TEST_F(MirrorTest, EqualTreesNeedNoJournal) {
  write_file(src / "a/b.txt", "same");
  write_file(tgt / "a/b.txt", "same");
  write_file(src / ".hidden", "left out on both sides alike, so no gap");
  MirrorPlan p = plan();
  EXPECT_EQ(p.source_listing_gaps, 0u);
  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->exact);
  EXPECT_FALSE(r->journal);
  EXPECT_EQ(r->copied + r->removed + r->remove_failed, 0u);
  EXPECT_FALSE(fs::exists(tgt / ".tarvo"));
  EXPECT_FALSE(fs::exists(src / ".tarvo"));
}

TEST_F(MirrorTest, CancelDuringTheCopyStopsTheRemovals) {
  for (int i = 0; i < 4; ++i) write_file(src / ("f" + std::to_string(i)), "content " + std::to_string(i));
  write_file(tgt / "extra.txt", "extra");
  MirrorPlan p = plan();
  CopyHooksGuard hooks({.after_source_hashed = [&](size_t i) {
    if (i == 0) progress.cancel = true;
  }});
  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copied, 1u);
  EXPECT_EQ(r->copy_failed, 0u);  // the other three were never tried: nothing failed
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(r->removed + r->remove_failed, 0u);
  EXPECT_TRUE(fs::exists(tgt / "extra.txt"));
  EXPECT_EQ(r->only_source, 3u);
  EXPECT_EQ(r->only_target, 1u);
  EXPECT_FALSE(r->exact);
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(MirrorTest, ExtrasThatChangedOrWentAwayStay) {
  write_file(src / "keep.txt", "keep");
  write_file(tgt / "keep.txt", "keep");
  for (const char* name : {"gone.txt", "grown.txt", "touched.txt", "now-a-link.txt", "plain.txt"})
    write_file(tgt / name, "extra");
  MirrorPlan p = plan();
  ASSERT_EQ(p.extras.size(), 5u);
  // Another program acts between the comparison and the mirror.
  fs::remove(tgt / "gone.txt");
  write_file(tgt / "grown.txt", "extra, and more");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tgt / "touched.txt").c_str(), times, 0), 0);
  fs::remove(tgt / "now-a-link.txt");
  fs::create_symlink(src / "keep.txt", tgt / "now-a-link.txt");

  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(r->remove_failed, 4u);
  EXPECT_EQ(read_all(tgt / "grown.txt"), "extra, and more");
  EXPECT_EQ(read_all(tgt / "touched.txt"), "extra");
  EXPECT_TRUE(fs::is_symlink(tgt / "now-a-link.txt"));
  EXPECT_EQ(read_all(src / "keep.txt"), "keep");
  EXPECT_EQ(read_all(trashed("plain.txt")), "extra");
  EXPECT_FALSE(r->exact);
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A target folder moved away after the comparison and replaced by a link (to where it went, or to any
// folder): its files still look as compared through the link, but they are no longer in the target and
// must not be sent to the trash from wherever they now lie.
TEST_F(MirrorTest, AnExtraIsNeverReachedThroughAFolderSwappedForALink) {
  write_file(tgt / "sub" / "old.txt", "extra in a subfolder");
  write_file(tgt / "sub" / "deeper" / "older.txt", "another extra");
  write_file(root / "other" / "sub" / "old.txt", "someone else's file");
  MirrorPlan p = plan();
  ASSERT_EQ(p.extras.size(), 2u);
  struct Case {
    const char* name;
    fs::path link_to;
  };
  fs::rename(tgt / "sub", root / "moved");
  for (const Case& c :
       {Case{"to the moved folder", root / "moved"}, Case{"to another folder", root / "other" / "sub"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(tgt / "sub");
    fs::create_symlink(c.link_to, tgt / "sub");
    auto r = mirror_folders(p, false, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->removed, 0u);
    EXPECT_EQ(r->remove_failed, 2u);
    EXPECT_EQ(read_all(root / "moved" / "old.txt"), "extra in a subfolder");
    EXPECT_EQ(read_all(root / "moved" / "deeper" / "older.txt"), "another extra");
    EXPECT_EQ(read_all(root / "other" / "sub" / "old.txt"), "someone else's file");
    EXPECT_FALSE(fs::exists(trashed("old.txt")));
  }
}
#endif

TEST_F(MirrorTest, NoUsableTrashLeavesExtrasInPlace) {
  write_file(tgt / "extra.txt", "extra");
  MirrorPlan p = plan();
  platform::FaultGuard no_trash("trash", fs::path(), EIO);
  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->remove_failed, 1u);
  EXPECT_EQ(read_all(tgt / "extra.txt"), "extra");
  EXPECT_EQ(r->only_target, 1u);
  // The result says which removal failed and why, not only how many.
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_TRUE(r->failures[0].starts_with("removing extra.txt from the target: ")) << r->failures[0];
  // "no usable trash folder" here, "no usable Recycle Bin" on Windows.
  EXPECT_NE(r->failures[0].find("no usable "), std::string::npos) << r->failures[0];
  EXPECT_TRUE(r->failures[0].ends_with("; it was kept")) << r->failures[0];
}

TEST_F(MirrorTest, ACopyThatFailedIsNamedWithItsCause) {
  write_file(src / "sub" / "new.txt", "new");
  fs::create_directories(tgt);
  MirrorPlan p = plan();
  write_file(tgt / "sub", "a file now stands where the folder should be made");
  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copy_failed, 1u);
  ASSERT_FALSE(r->failures.empty());
  const std::string head = "copying " + path_text(fs::path("sub") / "new.txt") + ": ";
  EXPECT_TRUE(r->failures[0].starts_with(head)) << r->failures[0];
  EXPECT_GT(r->failures[0].size(), head.size() + 10) << "the cause follows the path";
  EXPECT_FALSE(r->journal) << "a run that wrote nothing leaves no journal";
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST_F(MirrorTest, SourceListingGapsRefuse) {
  // The source holds a link where the target holds a file: the comparison passes over the link, so the
  // target's file looks like an extra although the source has something there.
  write_file(root / "elsewhere.txt", "precious");
  fs::create_symlink(root / "elsewhere.txt", src / "doc.txt");
  write_file(tgt / "doc.txt", "the target's own copy");
  write_file(src / "new.txt", "new");
  MirrorPlan p = plan();
  ASSERT_EQ(p.extras.size(), 1u);
  EXPECT_EQ(p.source_listing_gaps, 1u);
  auto r = mirror_folders(p, false, progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().chain(),
      "1 path(s) under the source " + src.string() +
          " could not be listed or are links the comparison passed over, so a file that looks extra in the "
          "target may still exist in the source. Nothing was changed. Fix: make the source fully readable "
          "(replace links with the files or folders they point to), compare again, then run the mirror "
          "again.");
  EXPECT_EQ(read_all(tgt / "doc.txt"), "the target's own copy");
  EXPECT_FALSE(fs::exists(tgt / "new.txt"));

  // Links on the target side are no gap of the source: the mirror of the other direction goes ahead.
  ScanProgress cp;
  auto report = compare_folders(CompareRequest{tgt, src, false}, cp);
  ASSERT_TRUE(report);
  EXPECT_EQ(build_mirror_plan(*report, 0, false).source_listing_gaps, 0u);
}
#endif

// What "exact" covers: hidden files the switch left out are counted on their side and leave the claim
// standing, while a file named like the copy's own temporary files is never copied, so the target is not
// called exact and the result names it as not copied.
TEST_F(MirrorTest, ExactSaysWhatTheCheckLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> source, target;  // files besides "a.txt", which only the source holds
    bool exact;
    uint64_t hidden_source, hidden_target;
    std::vector<std::string> name_skipped;  // relative to the source
  };
  const Case cases[] = {
      {"hidden file only in the source", {".profile"}, {}, true, 1, 0, {}},
      {"hidden file only in the target", {}, {".kept"}, true, 0, 1, {}},
      {"named like a temporary copy", {".tarvo-copy-1-2-3.tmp"}, {}, false, 0, 0, {".tarvo-copy-1-2-3.tmp"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(src);
    fs::remove_all(tgt);
    fs::create_directories(tgt);
    write_file(src / "a.txt", "a");
    for (const std::string& f : c.source) write_file(src / f, "source " + f);
    for (const std::string& f : c.target) write_file(tgt / f, "target " + f);
    auto r = mirror_folders(plan(), false, progress);
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    EXPECT_EQ(r->copied, 1u) << c.name;
    EXPECT_EQ(r->copy_failed, 0u) << c.name;
    EXPECT_EQ(r->exact, c.exact) << c.name;
    EXPECT_EQ(r->hidden_source, c.hidden_source) << c.name;
    EXPECT_EQ(r->hidden_target, c.hidden_target) << c.name;
    std::vector<fs::path> skipped;
    for (const std::string& f : c.name_skipped) skipped.push_back(src / f);
    EXPECT_EQ(r->name_skipped, skipped) << c.name;
    for (const std::string& f : c.name_skipped) {
      ASSERT_EQ(r->failures.size(), 1u) << c.name;
      EXPECT_TRUE(r->failures[0].starts_with(path_text(src / f) + " was not copied: its name has the form"))
          << r->failures[0];
      EXPECT_FALSE(fs::exists(tgt / f)) << c.name;
    }
    for (const std::string& f : c.target) EXPECT_EQ(read_all(tgt / f), "target " + f) << c.name;
    EXPECT_EQ(read_all(tgt / "a.txt"), "a") << c.name;
  }
}

// A same-path pair whose source cannot be read may differ: the mirror leaves it alone and never calls the
// target exact while it stands.
TEST_F(MirrorTest, AnUnreadableSamePathPairKeepsTheTargetFromBeingExact) {
  write_file(src / "x.bin", "AAAAAAAAAA");
  write_file(tgt / "x.bin", "BBBBBBBBBB");
  platform::FaultGuard locked("open", src / "x.bin", EACCES);
  MirrorPlan p = plan();
  EXPECT_TRUE(p.conflicts.empty());
  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->only_source + r->only_target + r->changed, 0u);
  EXPECT_EQ(r->unverified_pairs, 1u);
  EXPECT_FALSE(r->exact);
  EXPECT_EQ(read_all(tgt / "x.bin"), "BBBBBBBBBB");
}

// An extra is removed whatever its time stamp: the check compares the time in the listing's own form, which
// holds every time before 1970 as 0 and every time past 2262 as the largest value.
TEST_F(MirrorTest, ExtrasOfAnyTimeAreRemoved) {
  struct Case {
    const char* name;
    int64_t seconds;
    long nanoseconds;
  };
  const Case cases[] = {
      {"before 1970", -86400LL * 365 * 20, 500},
      {"1970 exactly", 0, 0},
      {"now", static_cast<int64_t>(platform::unix_seconds(platform::system_now())), 123456700},
      {"after 2262", 10413792000LL, 7},  // the year 2300
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("extra-") + std::to_string(&c - cases) + ".txt";
    write_file(tgt / name, "extra");
    ASSERT_TRUE(testing::set_mtime(tgt / name, c.seconds, c.nanoseconds));
    auto st = platform::stat_path(tgt / name, false);
    ASSERT_TRUE(st);
    if (st->mtime_sec != c.seconds) GTEST_SKIP() << "this file system cannot hold that time";
    auto r = mirror_folders(plan(), false, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(r->remove_failed, 0u);
    EXPECT_TRUE(r->exact);
    EXPECT_FALSE(fs::exists(tgt / name));
  }
}

// Folders the removals emptied are reported, outermost first, and only when the source lacks them; a folder
// that still holds anything, or that the source has too, is no leftover.
TEST_F(MirrorTest, FoldersTheRemovalsEmptiedAreNamedAsLeftovers) {
  write_file(src / "kept/doc.txt", "doc");
  write_file(tgt / "kept/doc.txt", "doc");
  write_file(tgt / "kept/extra.txt", "extra");          // kept/ still holds doc.txt
  write_file(tgt / "gone/deep/er/extra.txt", "extra");  // gone/ holds nothing afterwards
  write_file(tgt / "both/extra.txt", "extra");          // the source has both/ too, empty
  fs::create_directories(src / "both");
  write_file(tgt / "hidden/.extra", "left out of the comparison");
  write_file(tgt / "hidden/extra.txt", "extra");  // hidden/ still holds .extra
  auto r = mirror_folders(plan(), false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->removed, 4u);
  EXPECT_TRUE(r->exact);
  EXPECT_EQ(r->empty_folders, std::vector<fs::path>{tgt / "gone"});
  EXPECT_TRUE(fs::is_directory(tgt / "gone/deep/er"));
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// Names that differ only in letter case, through both rules: matched by their bytes (this system), the
// target's own a.txt is a same-path conflict and stays; matched without regard to case (Windows), the
// target's a.txt pairs with the source's a.txt, the source's A.txt, which the target cannot hold beside it,
// refuses the mirror, and the target's a.txt is no extra either way.
TEST_F(MirrorTest, NamesThatDifferOnlyInCaseNeverSendATargetFileToTheTrash) {
  write_file(src / "a.txt", "source a");
  write_file(src / "A.txt", "source A");
  write_file(tgt / "a.txt", "target a");
  {
    NameCaseOverride exact(NameCase::Exact);
    auto r = mirror_folders(plan(), false, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "1 same-path file(s) differ between source and target. A mirror will not overwrite them. "
              "Resolve those paths first, then run the mirror again.");
  }
  {
    NameCaseOverride folded(NameCase::Folded);
    MirrorPlan p = plan();
    EXPECT_TRUE(p.extras.empty());
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.conflicts, std::vector<fs::path>{"a.txt"});
    EXPECT_EQ(p.case_clashes, std::vector<fs::path>{src / "A.txt"});
    // With the pair in sync only the name the target cannot hold is left to refuse the mirror.
    write_file(tgt / "a.txt", "source a");
    auto r = mirror_folders(plan(), false, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "1 path(s) differ from another path of the same side only in letter case (first: " +
                  (src / "A.txt").string() +
                  "). Where letter case is ignored they name one file, so a mirror could replace or remove "
                  "the wrong one. Nothing was changed. Fix: rename one of each such pair, compare again, "
                  "then run the mirror again.");
  }
  EXPECT_EQ(read_all(tgt / "a.txt"), "source a");
  EXPECT_FALSE(fs::exists(tgt / "A.txt"));
  EXPECT_FALSE(fs::exists(tgt / ".tarvo"));

  // Report.txt against report.txt with the same bytes: two paths where case counts, so the mirror copies the
  // source's name and removes the target's; one pair where it does not, so nothing is done.
  fs::remove(src / "a.txt");
  fs::remove(src / "A.txt");
  fs::remove(tgt / "a.txt");
  write_file(src / "Report.txt", "quarterly");
  write_file(tgt / "report.txt", "quarterly");
  {
    NameCaseOverride folded(NameCase::Folded);
    auto r = mirror_folders(plan(), false, progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->copied + r->removed, 0u);
    EXPECT_TRUE(r->exact);
  }
  auto r = mirror_folders(plan(), false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->copied, 1u);
  EXPECT_EQ(r->removed, 1u);
  EXPECT_TRUE(r->exact);
  EXPECT_EQ(read_all(tgt / "Report.txt"), "quarterly");
  EXPECT_FALSE(fs::exists(tgt / "report.txt"));
}

// Two source names that differ only in letter case, copied into a folder that ignores it (the rule of
// Windows, where the target would hold one file under both names): the plan copies the first and names the
// second as left out, the copy writes one file and fails none, and after a fresh comparison the copied name
// is in sync, the other is still left out (the target holds its name), and the mirror counts only it. The
// source folder holding both names is a Linux fact: on Windows they name one file.
TEST_F(MirrorTest, TwoSourceNamesThatDifferOnlyInCaseBecomeOneCopyAndTheRefreshDescribesTheDisk) {
  NameCaseOverride folded(NameCase::Folded);
  const fs::path upper = path_from_utf8("\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.txt");  // Файл.txt
  const fs::path lower = path_from_utf8("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt");  // файл.txt
  write_file(src / upper, "upper-case bytes");
  write_file(src / lower, "lower-case bytes, longer");
  auto compare = [&] {
    ScanProgress p;
    auto report = compare_folders(CompareRequest{src, tgt, false}, p);
    EXPECT_TRUE(report) << report.error().chain();
    return report ? *report : CompareReport{};
  };

  CopyPlan first = build_copy_plan(compare(), CopyDirection::ToRight);
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].source, src / upper);
  EXPECT_EQ(first.bytes, 16u);
  ASSERT_EQ(first.case_skips.size(), 1u);
  EXPECT_EQ(case_skip_text(first.case_skips[0]),
            path_text(src / lower) + " was not copied: its name differs from " + path_text(src / upper) +
                " only in letter case, and that file is copied in its place. The destination ignores letter "
                "case, so it cannot hold both. Fix: rename one of the two, compare again, then copy.");
  auto run = run_verified_copy(first, std::nullopt, progress);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->copied.size(), 1u);
  EXPECT_TRUE(run->failures.empty());
  EXPECT_EQ(read_all(tgt / upper), "upper-case bytes");
  EXPECT_FALSE(fs::exists(tgt / lower));

  const CompareReport again = compare();
  ASSERT_EQ(again.in_sync.size(), 1u);
  EXPECT_EQ(again.in_sync[0].relative, upper);
  ASSERT_EQ(again.only_left.size(), 1u);
  EXPECT_EQ(again.only_left[0].relative, lower);
  EXPECT_EQ(again.only_left[0].kind, CompareRowKind::Missing);
  EXPECT_EQ(again.only_left[0].case_twin, upper);
  EXPECT_EQ(again.only_left_duplicates, 0u);
  EXPECT_TRUE(again.only_right.empty());
  EXPECT_EQ(again.case_clash_paths, 1u);

  CopyPlan second = build_copy_plan(again, CopyDirection::ToRight);
  EXPECT_TRUE(second.items.empty());
  ASSERT_EQ(second.case_skips.size(), 1u);
  EXPECT_EQ(case_skip_text(second.case_skips[0]),
            path_text(src / lower) + " was not copied: " + path_text(tgt / upper) +
                " already exists, and its name differs from this one only in letter case. The destination "
                "ignores letter case, so it cannot hold both, and Tarvo never overwrites a file. Fix: rename "
                "one of the two, compare again, then copy.");

  const MirrorPlan mirror = build_mirror_plan(again, 0, false);
  EXPECT_EQ(mirror.case_clashes, std::vector<fs::path>{src / lower});
  EXPECT_TRUE(mirror.extras.empty());
  auto refused = mirror_folders(mirror, false, progress);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with(
      "1 path(s) differ from another path of the same side only in letter case (first: " +
      path_text(src / lower) + ")"));
  EXPECT_EQ(read_all(tgt / upper), "upper-case bytes");
}

// A folder on a memory file system when the machine has one: every verified copy is flushed to its device,
// and a few thousand flushes to a busy disk would make this test slow without testing anything more. A
// temporary folder named by TMPDIR is kept (CTest names one in the build tree that it empties).
fs::path fast_temp_base() {
  if (std::getenv("TMPDIR")) return fs::temp_directory_path();
  struct statfs st;
  if (::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return fs::temp_directory_path();
}

TEST_F(MirrorTest, RealTreeEndsExact) {
  EnvGuard tmpdir("TMPDIR", fast_temp_base().c_str());
  TempDir fast;
  root = fs::canonical(fast.path());
  src = root / "src";
  tgt = root / "tgt";
  env.set("TARVO_DATA_DIR", (root / "data").c_str());
  env.set("XDG_DATA_HOME", (root / "xdg").c_str());
  // A few thousand small files in nested folders, a target that already holds some of them, a renamed copy
  // and extras of its own.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel =
        "d" + std::to_string(i % 17) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i);
    write_file(src / rel, "file " + std::to_string(i) + std::string(i % 300, 'x'));
    if (i % 3 == 0) write_file(tgt / rel, "file " + std::to_string(i) + std::string(i % 300, 'x'));
  }
  write_file(tgt / "renamed-copy", "file 1" + std::string(1, 'x'));
  for (int i = 0; i < 40; ++i)
    write_file(tgt / ("old" + std::to_string(i % 4)) / ("x" + std::to_string(i)), "old");
  MirrorPlan p = plan();
  ASSERT_EQ(p.items.size(), 2000u);
  ASSERT_EQ(p.extras.size(), 41u);

  auto r = mirror_folders(p, false, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->exact);
  EXPECT_EQ(r->copied, 2000u);
  EXPECT_EQ(r->copy_failed, 0u);
  EXPECT_EQ(r->removed, 41u);
  EXPECT_EQ(r->remove_failed, 0u);
  EXPECT_EQ(r->direction, CopyDirection::ToRight);
  ASSERT_TRUE(r->journal);
  EXPECT_EQ(r->journal->parent_path(), tgt / ".tarvo");

  for (const CompareRow& extra : p.extras) {
    EXPECT_FALSE(platform::entry_exists(extra.path)) << extra.path;
  }
  size_t in_trash = 0;
  for (const auto& e : fs::directory_iterator(root / "xdg" / "Trash" / "files")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(fs::exists(trash_info(name))) << name;
    ++in_trash;
  }
  EXPECT_EQ(in_trash, 41u);
  // The four folders that held only extras stay behind, empty, and are named as leftovers.
  EXPECT_EQ(r->empty_folders,
            (std::vector<fs::path>{tgt / "old0", tgt / "old1", tgt / "old2", tgt / "old3"}));
  for (const CopyItem& item : p.items) {
    auto want = hash_file_full(item.source);
    auto got = hash_file_full(item.destination);
    ASSERT_TRUE(want && got) << item.destination;
    EXPECT_EQ(*got, *want) << item.destination;
  }
}
#endif

}  // namespace
}  // namespace tarvo
