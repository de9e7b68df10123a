#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"
#include "hash/hash.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

constexpr char kNoVolumes[] = "";

// Two folders A and B in a temporary folder, with this test's own hash cache and home trash.
struct CompareFixture {
  TempDir tmp;
  EnvGuard env;
  platform::MountinfoOverride drives{kNoVolumes};
  CompareFixture() {
    env.set("TARVO_DATA_DIR", (tmp / "data").c_str());
    env.set("XDG_DATA_HOME", (tmp / "xdg").c_str());
    fs::create_directories(tmp / "A");
    fs::create_directories(tmp / "B");
  }
  fs::path a() const { return tmp / "A"; }
  fs::path b() const { return tmp / "B"; }
  void put(const std::string& rel, const std::string& bytes) const { write_file(tmp / rel, bytes); }

  Result<CompareReport> run(ScanProgress& progress, bool hidden = false) const {
    return compare_folders(CompareRequest{a(), b(), hidden}, progress);
  }
  CompareReport run_ok(bool hidden = false) const {
    ScanProgress progress;
    auto r = run(progress, hidden);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : CompareReport{};
  }
};

// A relative path text in the system's own form: "\\" between names on Windows.
// The report's notes but the same-volume one on Windows, which takes a folder's drive letter from its path:
// folders A and B of one temporary folder share it there, while the Linux runs here have no drive table.
std::vector<std::string> notes_of(const CompareReport& r) {
  std::vector<std::string> notes = r.notes;
#ifdef _WIN32
  std::erase_if(
      notes, [](const std::string& n) { return n.starts_with("both folders resolve to the same volume"); });
#endif
  return notes;
}

std::string native_separators(std::string text) {
  std::replace(text.begin(), text.end(), '/', static_cast<char>(fs::path::preferred_separator));
  return text;
}

const char* kind_name(CompareRowKind k) {
  switch (k) {
    case CompareRowKind::Missing:
      return "missing";
    case CompareRowKind::Duplicate:
      return "duplicate";
    case CompareRowKind::Unverified:
      return "unverified";
  }
  return "?";
}

// Every list of a report as short lines, in the report's order.
std::vector<std::string> describe(const CompareReport& r) {
  std::vector<std::string> out;
  for (const SyncedPair& p : r.in_sync) out.push_back("same " + p.relative.string());
  for (const ChangedPair& p : r.changed)
    out.push_back("changed " + p.relative.string() + " " + std::to_string(p.left_size) + "/" +
                  std::to_string(p.right_size));
  for (const auto* rows : {&r.only_left, &r.only_right})
    for (const CompareRow& row : *rows) {
      std::string line =
          std::string(rows == &r.only_left ? "A " : "B ") + kind_name(row.kind) + " " + row.relative.string();
      if (row.other_relative) line += " -> " + row.other_relative->string();
      // Where names are matched without regard to case: a clash on the row's own side, and the other
      // side's name that takes its place.
      if (row.case_clash) line += " [clash]";
      if (row.case_twin) line += " [taken by " + row.case_twin->string() + "]";
      out.push_back(line);
    }
  return out;
}

std::string missing_text(const std::string& label, const fs::path& p) {
  return label + " folder " + p.string() +
         " does not exist or is locked. For an encrypted vault, unlock it first (for example, Cryptomator: "
         "unlock the vault so its drive is mounted), then paste the mounted path. If it is a normal folder, "
         "check the spelling.";
}

TEST(CompareFolders, RefusesBadRootsWithTheirTextsAndTouchesNothing) {
  CompareFixture fx;
  fx.put("A/x.txt", "x");
  fx.put("plain.txt", "p");
  fs::create_directories(fx.tmp / "A" / "sub");
#ifndef _WIN32  // MinGW's std::filesystem cannot make a symbolic link (nor can Wine)
  fs::create_directory_symlink(fx.a(), fx.tmp / "link-to-A");
#endif
  const fs::path real_a = fs::canonical(fx.a());
  const std::string same =
      "both sides point at the same folder (" + real_a.string() +
      "). Pick two different folders — or two separately mounted vaults — so a file is not "
      "compared with itself.";
  auto inside = [](const fs::path& l, const fs::path& r) {
    return "one side is inside the other (" + l.string() + " and " + r.string() +
           "). Pick two separate folders, or the comparison would count the same file twice.";
  };
  struct Case {
    const char* name;
    fs::path left, right;
    std::string expected;
  };
  const Case cases[] = {
#ifndef _WIN32  // the rows through a symbolic link
      {"the same folder through a link", fx.a(), fx.tmp / "link-to-A", same},
      {"A inside B, as typed", fx.tmp / "link-to-A" / "sub", fx.a(),
       inside(fx.tmp / "link-to-A" / "sub", fx.a())},
#endif
      {"the same folder in another form", fx.a(), fx.tmp / "B" / ".." / "A" / ".", same},
      {"B inside A", fx.a(), fx.tmp / "A" / "sub", inside(fx.a(), fx.tmp / "A" / "sub")},
      {"A missing before B is looked at", fx.tmp / "nope", fx.tmp / "plain.txt",
       missing_text("A", fx.tmp / "nope")},
      {"B missing", fx.a(), fx.tmp / "gone", missing_text("B", fx.tmp / "gone")},
      {"a file as A", fx.tmp / "plain.txt", fx.b(),
       "A side " + (fx.tmp / "plain.txt").string() +
           " is a file, not a folder. Pick the folder that contains it."},
      {"a file as B", fx.a(), fx.tmp / "plain.txt",
       "B side " + (fx.tmp / "plain.txt").string() +
           " is a file, not a folder. Pick the folder that contains it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanProgress progress;
    auto r = compare_folders(CompareRequest{c.left, c.right, false}, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.expected);
    EXPECT_EQ(read_shared_text(progress), "");
    EXPECT_EQ(progress.phase.load(), 0);
    EXPECT_EQ(progress.listed.load(), 0u);
    EXPECT_FALSE(progress.finished.load());
  }
  EXPECT_FALSE(fs::exists(fx.tmp / "data" / "hash-cache.bin"));
}

TEST(CompareFolders, ResolveFailureCarriesTheSystemCause) {
  TempDir tmp;
  auto r = resolve_compare_root(tmp / "absent", "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not resolve B folder " + (tmp / "absent").string() +
                                     ". If it is an encrypted vault, unlock it again and retry; if another "
                                     "program is holding it, close that program first.");
  ASSERT_EQ(r.error().layers().size(), 2u);
  EXPECT_EQ(r.error().layers()[1], "No such file or directory");
}

// Under the case-blind rule (Windows): names that differ only in letter case match.
TEST(CompareFolders, PairsRowsAndCountersOfAMixedTree) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux letter case: see tests/windows-not-yet-ported.txt";
#endif
  NameCaseOverride folded(NameCase::Folded);
  CompareFixture fx;
  const std::string big(200000, 'q');
  fx.put("A/Docs/Report.TXT", "quarterly");
  fx.put("B/docs/report.txt", "quarterly");
  fx.put("A/case/a.txt", "one");  // two A entries share a key: only the name B holds alike pairs
  fx.put("A/case/A.txt", "two");
  fx.put("B/case/a.txt", "one");
  fx.put("A/grown.txt", "short");
  fx.put("B/grown.txt", "a longer text");
  fx.put("A/edited.bin", big);
  fx.put("B/edited.bin", big.substr(0, 199999) + "r");  // differs in a sampled region
  fx.put("A/empty", "");
  fx.put("B/empty", "");
  fx.put("A/moved/here.txt", "moved bytes");
  fx.put("B/there/here-too.txt", "moved bytes");
  fx.put("A/only-a.txt", "nothing like it");
  fx.put("B/only-b.txt", "alone in B, 21 bytes");
  CompareReport r = fx.run_ok();
  // B holds case/a.txt under that very name, with A's bytes: in sync, not a duplicate under another path.
  const std::vector<std::string> expected = {
      "same Docs/Report.TXT",
      "same case/a.txt",
      "same empty",
      "changed edited.bin 200000/200000",
      "changed grown.txt 5/13",
      "A missing case/A.txt [clash] [taken by case/a.txt]",
      "A duplicate moved/here.txt -> there/here-too.txt",
      "A missing only-a.txt",
      "B missing only-b.txt",
      "B duplicate there/here-too.txt -> moved/here.txt",
  };
  EXPECT_EQ(describe(r), expected);
  EXPECT_EQ(r.left_root, fx.a());
  ASSERT_EQ(r.only_left.size(), 3u);
  ASSERT_EQ(r.only_right.size(), 2u);
  ASSERT_EQ(r.in_sync.size(), 3u);
  EXPECT_EQ(r.only_left[1].other_path, fx.tmp / "B" / "there" / "here-too.txt");
  EXPECT_EQ(r.only_right[1].path, fx.tmp / "B" / "there" / "here-too.txt");
  EXPECT_EQ(r.in_sync[0].right_path, fx.tmp / "B" / "docs" / "report.txt");
  EXPECT_EQ(r.in_sync[1].right_path, fx.tmp / "B" / "case" / "a.txt");
  EXPECT_EQ(r.left_files, 8u);
  EXPECT_EQ(r.left_bytes, 9u + 3 + 3 + 5 + 200000 + 0 + 11 + 15);
  EXPECT_EQ(r.right_files, 7u);
  EXPECT_EQ(r.aligned_files, 3u);
  EXPECT_EQ(r.aligned_bytes, 9u + 3);
  EXPECT_EQ(r.changed_files, 2u);
  EXPECT_EQ(r.only_left_paths, 3u);
  EXPECT_EQ(r.only_left_missing, 2u);
  EXPECT_EQ(r.only_left_missing_bytes, 3u + 15);
  EXPECT_EQ(r.only_left_duplicates, 1u);
  EXPECT_EQ(r.only_right_paths, 2u);
  EXPECT_EQ(r.only_right_missing, 1u);
  EXPECT_EQ(r.only_right_missing_bytes, 20u);
  EXPECT_EQ(r.only_right_duplicates, 1u);
  // Only A's name that B does not hold alike is left flagged; B's file is paired and counts nowhere else.
  EXPECT_EQ(r.case_clash_paths, 1u);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "1 path(s) differ from another path of the same side only in letter case. A folder "
                         "that ignores letter case holds one name of each: they are not paired, a copy "
                         "places at most one of each, and a mirror is refused until one of each is "
                         "renamed."});
  EXPECT_FALSE(r.same_volume);
}

#ifndef _WIN32
// Names that differ only in letter case cannot both live in one Windows folder, so this case exists only
// where file names keep their case.
// Which side holds a key more than once must not matter: the name the other side holds letter for letter
// pairs, the others stay one-sided, flagged and told which name takes their place there; with no name spelled
// alike nothing pairs. Keys held once on each side still pair, and a key on one side only stays one-sided.
TEST(CompareFolders, AKeyHeldTwiceOnOneSidePairsOnlyTheNameSpelledAlike) {
  NameCaseOverride folded(NameCase::Folded);
  struct Case {
    std::vector<std::string> a, b;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"k/X.txt", "k/x.txt"},
       {"k/x.txt"},
       {"changed k/x.txt 9/9", "A missing k/X.txt [clash] [taken by k/x.txt]"}},
      {{"k/x.txt"},
       {"k/X.txt", "k/x.txt"},
       {"changed k/x.txt 9/9", "B missing k/X.txt [clash] [taken by k/x.txt]"}},
      {{"Pair.txt", "k/x.txt", "left.txt"},
       {"PAIR.TXT", "k/X.txt", "k/x.txt", "right.txt"},
       {"changed Pair.txt 10/10", "changed k/x.txt 9/9", "A missing left.txt",
        "B missing k/X.txt [clash] [taken by k/x.txt]", "B missing right.txt"}},
      {{"k/Ab.txt", "k/aB.txt"},
       {"k/ab.txt"},
       {"A missing k/Ab.txt [clash] [taken by k/ab.txt]", "A missing k/aB.txt [clash] [taken by k/ab.txt]",
        "B missing k/ab.txt [taken by k/Ab.txt]"}},
  };
  for (const Case& c : cases) {
    CompareFixture fx;
    // Every file's bytes are its own, so nothing is a duplicate of anything.
    for (const std::string& rel : c.a) fx.put("A/" + rel, "A:" + rel);
    for (const std::string& rel : c.b) fx.put("B/" + rel, "B:" + rel);
    CompareReport r = fx.run_ok();
    EXPECT_EQ(describe(r), c.expected);
  }
}

// Where names keep their case (this system's own rule), a name is matched by its exact bytes: Report.txt and
// report.txt are two paths, never one pair in sync, and two names of one side never clash.
TEST(CompareFolders, ExactCaseRuleKeepsNamesThatDifferOnlyInCaseApart) {
  EXPECT_EQ(compare_name_case(), NameCase::Exact);
  struct Case {
    const char* name;
    NameCase rule;
    std::vector<std::pair<std::string, std::string>> a, b;  // relative path, bytes
    std::vector<std::string> expected;
    uint64_t clashes;
  };
  const Case cases[] = {
      {"same bytes, other case, exact",
       NameCase::Exact,
       {{"Report.txt", "quarterly"}},
       {{"report.txt", "quarterly"}},
       {"A duplicate Report.txt -> report.txt", "B duplicate report.txt -> Report.txt"},
       0},
      {"same bytes, other case, folded",
       NameCase::Folded,
       {{"Report.txt", "quarterly"}},
       {{"report.txt", "quarterly"}},
       {"same Report.txt"},
       0},
      {"two source names, one target name, exact",
       NameCase::Exact,
       {{"a.txt", "source a"}, {"A.txt", "source A"}},
       {{"a.txt", "target a"}},
       {"changed a.txt 8/8", "A missing A.txt"},
       0},
      {"two source names, one target name, folded",
       NameCase::Folded,
       {{"a.txt", "source a"}, {"A.txt", "source A"}},
       {{"a.txt", "target a"}},
       {"changed a.txt 8/8", "A missing A.txt [clash] [taken by a.txt]"},
       1},
  };
  for (const Case& c : cases) {
    NameCaseOverride rule(c.rule);
    CompareFixture fx;
    for (const auto& [rel, bytes] : c.a) fx.put("A/" + rel, bytes);
    for (const auto& [rel, bytes] : c.b) fx.put("B/" + rel, bytes);
    CompareReport r = fx.run_ok();
    EXPECT_EQ(describe(r), c.expected) << c.name;
    EXPECT_EQ(r.case_clash_paths, c.clashes) << c.name;
    // The mirror of A onto B: a clashing name is neither copied nor removed, only held back.
    const MirrorPlan plan = build_mirror_plan(r, 0, false);
    EXPECT_EQ(plan.case_clashes.size(), c.clashes) << c.name;
    for (const CompareRow& extra : plan.extras) EXPECT_FALSE(extra.case_clash) << c.name;
  }
}
#endif

TEST(CompareFolders, ReadsOnlyWhatCouldMatch) {
  CompareFixture fx;
  fx.put("A/grown.txt", "short");
  fx.put("B/grown.txt", "a longer text");
  fx.put("A/lonely.bin", std::string(5000, 'l'));
  fx.put("B/other.bin", std::string(7000, 'o'));
  fx.put("A/samples-differ", std::string(300000, 'a'));
  fx.put("B/samples-differ", std::string(300000, 'b'));
  // Every file is locked: a read of any of them would turn it unreadable and show in the first note.
  platform::FaultGuard locked_a("open", fx.tmp / "A" / "grown.txt", EACCES);
  platform::FaultGuard locked_b("open", fx.tmp / "B" / "grown.txt", EACCES);
  platform::FaultGuard locked_c("open", fx.tmp / "A" / "lonely.bin", EACCES);
  platform::FaultGuard locked_d("open", fx.tmp / "B" / "other.bin", EACCES);
  ScanProgress progress;
  auto r = fx.run(progress);
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r),
            (std::vector<std::string>{"changed grown.txt 5/13", "changed samples-differ 300000/300000",
                                      "A missing lonely.bin", "B missing other.bin"}));
  EXPECT_TRUE(notes_of(*r).empty());
  EXPECT_EQ(progress.opened.load(), 2u);  // the two samples, never a whole file
  EXPECT_EQ(r->bytes_read, 2u * 131072);
  EXPECT_EQ(locked_a.hits() + locked_b.hits() + locked_c.hits() + locked_d.hits(), 0);
}

TEST(CompareFolders, UnreadableFilesMakePairsAndRowsUnverified) {
  CompareFixture fx;
  fx.put("A/locked.txt", "same length!");
  fx.put("B/locked.txt", "same length?");
  fx.put("A/only-a.txt", "twelve bytes");  // as long as B's unreadable file
  fx.put("B/unreadable-b.txt", "TWELVE BYTES");
  fx.put("A/fine.txt", "fine");
  fx.put("B/fine.txt", "fine");
  platform::FaultGuard l1("open", fx.tmp / "A" / "locked.txt", EACCES);
  platform::FaultGuard l2("open", fx.tmp / "B" / "unreadable-b.txt", EACCES);
  CompareReport r = fx.run_ok();
  EXPECT_EQ(describe(r), (std::vector<std::string>{"same fine.txt", "A unverified only-a.txt",
                                                   "B unverified unreadable-b.txt"}));
  EXPECT_EQ(r.changed_files, 0u);
  EXPECT_EQ(r.only_left_unverified, 1u);
  EXPECT_EQ(r.only_right_unverified, 1u);
  ASSERT_EQ(notes_of(r).size(), 1u);
  EXPECT_EQ(
      notes_of(r)[0],
      "2 file(s) could not be read (1 same-path pair(s) are therefore unverified, not changed). Unlock the "
      "vault again or close whatever is holding the file, then compare.");
  // The pair itself is listed with why it stayed unproven.
  EXPECT_EQ(r.unverified_pairs, 1u);
  ASSERT_EQ(r.unverified.size(), 1u);
  EXPECT_EQ(r.unverified[0].relative, "locked.txt");
  EXPECT_EQ(r.unverified[0].left_path, fx.tmp / "A" / "locked.txt");
  EXPECT_EQ(r.unverified[0].right_path, fx.tmp / "B" / "locked.txt");
  EXPECT_EQ(r.unverified[0].size, 12u);
  EXPECT_EQ(r.unverified[0].reason, "A could not be read: Permission denied");
}

// A same-path pair of equal length whose one side cannot be read is neither in sync nor changed, whichever
// stage's read fails and whichever side it is; the report says so in its counter and list.
TEST(CompareFolders, AnUnreadablePairIsCountedAndListedWithItsReadError) {
  struct Case {
    const char* name;
    std::string a, b;  // the bytes of x.bin on each side
    const char* side;  // the side whose open fails ("A", "B" or "AB")
    std::string reason;
  };
  const std::string big_a(300000, 'A'), big_b(300000, 'B');
  const Case cases[] = {
      {"small, A locked", "AAAAAAAAAA", "BBBBBBBBBB", "A", "A could not be read: Permission denied"},
      {"small, B locked", "AAAAAAAAAA", "AAAAAAAAAA", "B", "B could not be read: Permission denied"},
      {"large, both locked", big_a, big_b, "AB",
       "A could not be read: Permission denied; B could not be read: Permission denied"},
  };
  for (const Case& c : cases) {
    CompareFixture fx;
    fx.put("A/x.bin", c.a);
    fx.put("B/x.bin", c.b);
    fx.put("A/same.txt", "same");
    fx.put("B/same.txt", "same");
    std::optional<platform::FaultGuard> fa, fb;
    if (std::string_view(c.side).find('A') != std::string_view::npos)
      fa.emplace("open", fx.tmp / "A" / "x.bin", EACCES);
    if (std::string_view(c.side).find('B') != std::string_view::npos)
      fb.emplace("open", fx.tmp / "B" / "x.bin", EACCES);
    CompareReport r = fx.run_ok();
    EXPECT_EQ(describe(r), std::vector<std::string>{"same same.txt"}) << c.name;
    EXPECT_EQ(r.unverified_pairs, 1u) << c.name;
    ASSERT_EQ(r.unverified.size(), 1u) << c.name;
    EXPECT_EQ(r.unverified[0].reason, c.reason) << c.name;
    EXPECT_EQ(r.aligned_files + r.changed_files, 1u) << c.name;
  }
}

// Hidden files the switch leaves out were not failures to list: the note says why they are missing and
// claims no unreadable path.
TEST(CompareFolders, HiddenFilesLeftOutByTheSwitchAreNotCalledUnlisted) {
  CompareFixture fx;
  fx.put("A/.one", "1");
  fx.put("A/.two", "2");
  fx.put("B/.three", "3");
  fx.put("A/keep.txt", "k");
  fx.put("B/keep.txt", "k");
  auto noted = [](const CompareReport& report, std::string_view part) {
    return std::any_of(report.notes.begin(), report.notes.end(),
                       [&](const std::string& note) { return note.find(part) != std::string::npos; });
  };
  CompareReport r = fx.run_ok();
  EXPECT_TRUE(noted(
      r, "3 hidden file(s) (2 on A, 1 on B) were left out because the \"hidden files\" switch is off."));
  EXPECT_FALSE(noted(r, "could not be listed"));
  EXPECT_EQ(r.left_listing_gaps + r.right_listing_gaps, 0u);
  CompareReport with_hidden = fx.run_ok(true);
  EXPECT_FALSE(noted(with_hidden, "hidden file(s)"));
  EXPECT_FALSE(noted(with_hidden, "could not be listed"));
}

// A file named like a verified copy's temporary file is never compared, whatever the hidden switch says, but
// it is counted per side and the first is named; a name only close to that form is an ordinary hidden file.
TEST(CompareFolders, FilesNamedLikeACopysTemporaryAreCountedAndTheFirstNamed) {
  CompareFixture fx;
  fx.put("A/notes.txt", "n");
  fx.put("A/.tarvo-copy-1-2-3.tmp", "the user's own file");
  fx.put("A/sub/.tarvo-copy-7-8-9.tmp", "another");
  fx.put("A/.tarvo-copy-1-2.tmp", "not quite the form");
  fx.put("B/.tarvo-copy-4-5-6.tmp", "on B");
  const std::string note =
      "3 file(s) named like Tarvo's own temporary copies (.tarvo-copy-\xE2\x80\xA6.tmp) were "
      "left out (2 on A, 1 on B); the first is " +
      path_text(fx.a() / ".tarvo-copy-1-2-3.tmp") +
      ". They are neither compared nor copied, since a copy could take such a file for a "
      "leftover of its own; rename them to include them.";
  struct Case {
    bool hidden;
    uint64_t left_hidden;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {false, 1, {"A missing notes.txt"}},
      {true, 0, {"A missing .tarvo-copy-1-2.tmp", "A missing notes.txt"}},
  };
  for (const Case& c : cases) {
    CompareReport r = fx.run_ok(c.hidden);
    EXPECT_EQ(describe(r), c.rows) << c.hidden;
    EXPECT_EQ(r.left_hidden, c.left_hidden) << c.hidden;
    EXPECT_EQ(r.right_hidden, 0u) << c.hidden;
    std::vector<std::string> left, right;
    for (const CompareRow& row : r.left_name_skipped) left.push_back(row.relative.string());
    for (const CompareRow& row : r.right_name_skipped) right.push_back(row.relative.string());
    EXPECT_EQ(left, (std::vector<std::string>{".tarvo-copy-1-2-3.tmp",
                                              native_separators("sub/.tarvo-copy-7-8-9.tmp")}))
        << c.hidden;
    EXPECT_EQ(right, std::vector<std::string>{".tarvo-copy-4-5-6.tmp"}) << c.hidden;
    EXPECT_EQ(r.left_files, c.hidden ? 2u : 1u);
    EXPECT_EQ(r.right_files, 0u);
    const std::vector<std::string> notes = notes_of(r);
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << ::testing::PrintToString(notes);
  }
}

TEST(CompareFolders, WalkerSkipsOwnAndTrashFoldersHiddenFilesAndLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  CompareFixture fx;
  fx.put("A/keep.txt", "k");
  fx.put("A/.tarvo/receipt.json", "r");
  fx.put("A/.tarvo-quarantine/q.txt", "q");
  fx.put("A/.Tarvo/compared.txt", "c");  // only the exact names are ours
  fx.put("A/.secret", "hidden file");
  fx.put("A/.hidden-folder/visible.txt", "v");
  fx.put("A/.Trash-1000/files/not-at-a-mount-top.txt", "t");
  fx.put("B/keep.txt", "k");
  fs::create_directory_symlink(fx.tmp / "data", fx.a() / "linked-folder");
  fs::create_symlink(fx.tmp / "A" / "keep.txt", fx.a() / "linked-file");
  CompareReport r = fx.run_ok();
  EXPECT_EQ(describe(r), (std::vector<std::string>{"same keep.txt", "A missing .Tarvo/compared.txt",
                                                   "A missing .Trash-1000/files/not-at-a-mount-top.txt",
                                                   "A missing .hidden-folder/visible.txt"}));
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "1 hidden file(s) (1 on A, 0 on B) were left out because the \"hidden files\" switch is off.");

  CompareReport with_hidden = fx.run_ok(true);
  EXPECT_TRUE(with_hidden.notes.empty());
  EXPECT_EQ(with_hidden.only_left_paths, 4u);
  EXPECT_EQ(with_hidden.only_left[0].relative, ".Tarvo/compared.txt");
  EXPECT_EQ(with_hidden.only_left[1].relative, ".Trash-1000/files/not-at-a-mount-top.txt");
  EXPECT_EQ(with_hidden.only_left[2].relative, ".hidden-folder/visible.txt");
  EXPECT_EQ(with_hidden.only_left[3].relative, ".secret");
}

TEST(CompareFolders, NeverWalksATrashFolderInsideARoot) {
  CompareFixture fx;
  EnvGuard env;
  // The home trash and the data folder's quarantine both lie inside folder A here.
  env.set("XDG_DATA_HOME", (fx.tmp / "A" / "share").c_str());
  env.set("TARVO_DATA_DIR", (fx.tmp / "A" / "tarvo-data").c_str());
  fx.put("A/share/Trash/files/report.txt", "deleted copy");
  fx.put("A/share/Trash/info/report.txt.trashinfo", "[Trash Info]");
  fx.put("A/share/notes.txt", "kept");
  fx.put("A/tarvo-data/quarantine/ab12_report.txt", "quarantined copy");
  fx.put("A/mnt/.Trash-1000/files/f.txt", "trash of a mount");
  fx.put("A/mnt/.Trash/1000/files/g.txt", "shared trash of a mount");
  fx.put("A/mnt/data.txt", "data");
  fx.put("A/mnt/deeper/.Trash-1000/x.txt", "a folder of that name below a mount's top");
  TrashFolders trash = TrashFolders::current();
  trash.mount_tops.push_back(fx.tmp / "A" / "mnt");
  ScanProgress progress;
  CompareListing listing = list_compare_side_with(fx.a(), false, progress, trash);
  std::vector<std::string> listed;
  for (const CompareEntry& e : listing.entries) listed.push_back(std::string(e.relative()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = {"mnt/data.txt", "mnt/deeper/.Trash-1000/x.txt", "share/notes.txt"};
  for (std::string& w : want) w = native_separators(w);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(listing.unlisted, 0u);

  // The real entry point finds the home trash and the quarantine on its own.
  CompareReport r = fx.run_ok();
  for (const CompareRow& row : r.only_left) {
    EXPECT_NE(row.relative.string().find("share/Trash"), 0u) << row.relative;
    EXPECT_NE(row.relative.string().find("tarvo-data/quarantine"), 0u) << row.relative;
  }
  EXPECT_EQ(r.left_files, 5u);  // both mount-top trash folders are walked when "mnt" is no mount
}

TEST(CompareFolders, UnlistableFolderIsCountedAndItsCounterpartIsOneSided) {
  CompareFixture fx;
  fx.put("A/locked/a.txt", "a");
  fx.put("B/locked/a.txt", "a");
  fx.put("A/open.txt", "o");
  fx.put("B/open.txt", "o");
  platform::FaultGuard no_list("open", fx.tmp / "B" / "locked", EACCES);
  CompareReport r = fx.run_ok();
  EXPECT_EQ(describe(r),
            (std::vector<std::string>{"same open.txt", "A missing " + native_separators("locked/a.txt")}));
  ASSERT_EQ(notes_of(r).size(), 1u) << ::testing::PrintToString(r.notes);
  // The first one is named with the reason, so it can be mended.
  EXPECT_EQ(notes_of(r)[0], "1 path(s) could not be listed (0 on A, 1 on B); the first is " +
                                path_text(fx.tmp / "B" / "locked") + " (" + errno_text(EACCES) +
                                "). Nothing is claimed about them.");
}

#ifndef _WIN32
// A file swapped after the listing for a link (even to the very bytes of the other side's file) or for a FIFO
// is never read through it: it gives no sample and no digest, so no pair can be counted as the same by them.
TEST(CompareFolders, FileSwappedAfterListingIsNeverReadThroughALink) {
  CompareFixture fx;
  fx.put("A/f.txt", "listed bytes");
  fx.put("A/g.txt", "listed bytes");
  fx.put("A/h.txt", "listed bytes");
  fx.put("B/f.txt", "other bytes!");
  ScanProgress progress;
  const std::vector<CompareEntry> left = list_compare_side(fx.a(), false, progress).entries;
  const std::vector<CompareEntry> right = list_compare_side(fx.b(), false, progress).entries;
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(right.size(), 1u);
  fs::remove(fx.a() / "f.txt");
  fs::create_symlink(fx.b() / "f.txt", fx.a() / "f.txt");
  fs::remove(fx.a() / "g.txt");
  ASSERT_EQ(::mkfifo((fx.a() / "g.txt").c_str(), 0600), 0);
  const std::vector<CompareCandidate> candidates = {
      {FileSide::Left, 0}, {FileSide::Left, 1}, {FileSide::Left, 2}, {FileSide::Right, 0}};
  const std::vector<bool> read = {false, false, true, true};  // f.txt, g.txt, h.txt, B's f.txt
  auto samples = hash_compare_candidates_sample(candidates, left, right, progress);
  auto digests = hash_compare_candidates_full(candidates, left, right, progress);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const CompareEntry& e = candidates[i].side == FileSide::Left ? left[candidates[i].index] : right[0];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(samples[i].has_value(), read[i]);
    EXPECT_EQ(digests[i].has_value(), read[i]);
  }
  EXPECT_EQ(*digests[2], *hash_file_full(fx.a() / "h.txt"));
}
#endif

// The swap below needs renameat2 with RENAME_EXCHANGE, which only Linux has.
#ifndef _WIN32
// A folder swapped for a link between its parent's listing and its own is never listed through the link:
// another thread keeps exchanging a real folder and a link to a folder outside the root while the side is
// listed over and over, and no file from outside may ever appear.
TEST(CompareFolders, FolderSwappedForALinkWhileListedIsNeverFollowed) {
  CompareFixture fx;
  fx.put("A/sub/inside.txt", "i");
  fx.put("elsewhere/outside.txt", "o");
  fs::create_directory_symlink(fx.tmp / "elsewhere", fx.a() / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path one = fx.a() / "sub", two = fx.a() / "swap";
    while (!stop.load()) ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(), RENAME_EXCHANGE);
  });
  std::vector<std::string> escaped;
  for (int round = 0; round < 3000 && escaped.empty(); ++round) {
    ScanProgress progress;
    CompareListing listing = list_compare_side_with(fx.a(), false, progress, TrashFolders{});
    for (const CompareEntry& e : listing.entries)
      if (e.relative().ends_with("outside.txt")) escaped.push_back(std::string(e.relative()));
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(escaped.empty()) << escaped.front();
}
#endif

TEST(CompareFolders, RootGivenAsALinkIsFollowedAndKeptAsPassed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  CompareFixture fx;
  fx.put("A/x.txt", "x");
  fx.put("B/x.txt", "x");
  fs::create_directory_symlink(fx.a(), fx.tmp / "via-link");
  ScanProgress progress;
  auto r = compare_folders(CompareRequest{fx.tmp / "via-link", fx.b(), false}, progress);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->left_root, fx.tmp / "via-link");
  ASSERT_EQ(r->in_sync.size(), 1u);
  EXPECT_EQ(r->in_sync[0].left_path, fx.tmp / "via-link" / "x.txt");
}

TEST(CompareFolders, ListingNamesEvery512thFile) {
  struct Case {
    int files;
    std::string stage;
  };
  const Case cases[] = {{511, ""}, {1023, "listed 512 files"}, {1024, "listed 1024 files"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    TempDir tmp;
    for (int i = 0; i < c.files; ++i)
      write_file(tmp / ("d" + std::to_string(i % 7)) / std::to_string(i), "x");
    ScanProgress progress;
    CompareListing listing = list_compare_side(tmp.path(), false, progress);
    EXPECT_EQ(listing.entries.size(), static_cast<size_t>(c.files));
    EXPECT_EQ(progress.listed.load(), static_cast<uint64_t>(c.files));
    EXPECT_EQ(read_shared_text(progress), c.stage);
  }
}

TEST(CompareFolders, ListingIsDepthFirstInNameOrder) {
  TempDir tmp;
  // Folders deep enough to be walked both by the parallel upper levels and by a single walker below them.
  for (const char* rel : {"c.txt", "a.txt", "b/z.txt", "b/a/deep.txt", "b/m.txt", "d/x.txt", "e.txt",
                          "d/1/2/3/4/5/y.txt", "d/1/2/3/4/5.txt", "d/1/2/3/4/6/z.txt", "d/1/2/3/0.txt"})
    write_file(tmp / rel, rel);
  ScanProgress progress;
  CompareListing listing = list_compare_side(tmp.path(), false, progress);
  std::vector<std::string> order;
  for (const CompareEntry& e : listing.entries) {
    order.push_back(std::string(e.relative()));
    EXPECT_EQ(e.path, native_utf8(tmp / e.relative()));
  }
  std::vector<std::string> want = {
      "a.txt",         "b/a/deep.txt",      "b/m.txt",         "b/z.txt",           "c.txt",
      "d/1/2/3/0.txt", "d/1/2/3/4/5/y.txt", "d/1/2/3/4/5.txt", "d/1/2/3/4/6/z.txt", "d/x.txt",
      "e.txt"};
  for (std::string& w : want) w = native_separators(w);
  EXPECT_EQ(order, want);
}

TEST(CompareFolders, StagesAndPhaseOfAWholeRun) {
  CompareFixture fx;
  for (int i = 0; i < 1024; ++i) fx.put("A/f" + std::to_string(i), std::to_string(i));
  ScanProgress progress;
  auto r = fx.run(progress);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_shared_text(progress), "hashing 0 file(s) with matching lengths and samples");
  EXPECT_TRUE(progress.finished.load());
  EXPECT_EQ(progress.phase.load(), 0);
  EXPECT_EQ(progress.listed.load(), 1024u);
  EXPECT_EQ(r->only_left_missing, 1024u);
}

TEST(CompareFolders, SecondRunTakesEveryValueFromTheCache) {
  CompareFixture fx;
  const std::string big(400000, 'z');
  fx.put("A/same.bin", big);
  fx.put("B/same.bin", big);
  fx.put("A/sample-differs", std::string(300000, 'a'));
  fx.put("B/sample-differs", std::string(300000, 'b'));
  fx.put("A/moved.txt", "moved");
  fx.put("B/elsewhere.txt", "moved");
  fx.put("A/alone.txt", "lonely!");
  ScanProgress first_progress;
  auto first = fx.run(first_progress);
  ASSERT_TRUE(first);
  EXPECT_GT(first_progress.opened.load(), 0u);
  EXPECT_EQ(first->cache_hits, 0u);

  ScanProgress progress;
  auto second = fx.run(progress);
  ASSERT_TRUE(second);
  EXPECT_EQ(progress.opened.load(), 0u);
  EXPECT_EQ(second->bytes_read, 0u);
  // Six samples and four digests (same.bin twice, moved.txt and elsewhere.txt), all reused.
  EXPECT_EQ(second->cache_hits, 10u);
  EXPECT_EQ(describe(*second), describe(*first));
  EXPECT_EQ(describe(*second),
            (std::vector<std::string>{"same same.bin", "changed sample-differs 300000/300000",
                                      "A missing alone.txt", "A duplicate moved.txt -> elsewhere.txt",
                                      "B duplicate elsewhere.txt -> moved.txt"}));
}

TEST(CompareFolders, AFileRewrittenBetweenRunsIsReadAgain) {
  CompareFixture fx;
  const std::string big(400000, 'z');
  fx.put("A/same.bin", big);
  fx.put("B/same.bin", big);
  fx.put("A/kept.bin", std::string(300000, 'k'));
  fx.put("B/kept.bin", std::string(300000, 'k'));
  ScanProgress first;
  ASSERT_TRUE(fx.run(first));

  // B's copy gets other bytes of the same length (in the last sampled piece) and a later write time.
  std::string other = big;
  other.back() = 'y';
  fx.put("B/same.bin", other);
  const fs::path rewritten = fx.b() / "same.bin";
  fs::last_write_time(rewritten, fs::last_write_time(rewritten) + std::chrono::seconds(1));
  ScanProgress second;
  auto r = fx.run(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r), (std::vector<std::string>{"same kept.bin", "changed same.bin 400000/400000"}));
  // Only the rewritten file is read (its sample differs, so not whole); three samples and two digests are
  // the cache's.
  EXPECT_EQ(second.opened.load(), 1u);
  EXPECT_EQ(r->cache_hits, 5u);

  // Its new sample was stored: a third run reads nothing.
  ScanProgress third;
  auto again = fx.run(third);
  ASSERT_TRUE(again);
  EXPECT_EQ(third.opened.load(), 0u);
  EXPECT_EQ(again->cache_hits, 6u);
  EXPECT_EQ(describe(*again), describe(*r));
}

TEST(CompareFolders, ListsSortByComponentsThenBytes) {
  CompareFixture fx;
  for (const char* rel : {"ab", "a.d", "a-c", "a/z", "B"}) fx.put(std::string("A/") + rel, rel);
  CompareReport r = fx.run_ok();
  std::vector<std::string> order;
  for (const CompareRow& row : r.only_left) order.push_back(row.relative.string());
  EXPECT_EQ(order, (std::vector<std::string>{"B", native_separators("a/z"), "a-c", "a.d", "ab"}));
}

TEST(CompareFolders, SameVolumeNoteFollowsTheDriveLetters) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux drive table: see tests/windows-not-yet-ported.txt";
#endif
  struct Case {
    const char* name;
    bool separate_mounts;
    bool same;
  };
  for (const Case& c : {Case{"one drive", false, true}, Case{"two drives", true, false}}) {
    SCOPED_TRACE(c.name);
    CompareFixture fx;
    fx.put("A/x", "x");
    std::string table = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    if (c.separate_mounts) {
      table += "40 22 8:17 / " + fx.a().string() + " rw - ext4 /dev/sdb1 rw\n";
      table += "41 22 8:33 / " + fx.b().string() + " rw - ext4 /dev/sdc1 rw\n";
    }
    fx.drives.set(table);
    CompareReport r = fx.run_ok();
    EXPECT_EQ(r.same_volume, c.same);
    const std::string note =
        "both folders resolve to the same volume; identical content is still a copy, but it is not a second "
        "copy on another disk.";
    EXPECT_EQ(r.notes, c.same ? std::vector<std::string>{note} : std::vector<std::string>{});
  }
}

TEST(CompareFolders, MatchingKeyFoldsUnicodeAndSeparators) {
  constexpr NameCase kFolded = NameCase::Folded;
  EXPECT_EQ(compare_key("Docs/ÄRGER.TXT", kFolded), "docs/ärger.txt");
  EXPECT_EQ(compare_key("a\\B", kFolded), "a/b");
  EXPECT_EQ(compare_key("\u039f\u0394\u039f\u03a3", kFolded), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(compare_key(std::string("bad\xff") + "X", kFolded), "bad\xef\xbf\xbdx");
  // The exact rule keeps the path's bytes: letter case, a backslash inside a name and invalid text alike.
  constexpr NameCase kExact = NameCase::Exact;
  EXPECT_EQ(compare_key("Docs/ÄRGER.TXT", kExact), "Docs/ÄRGER.TXT");
  EXPECT_EQ(compare_key("a\\B", kExact), "a\\B");
  EXPECT_NE(compare_key(std::string("bad\xff"), kExact), compare_key(std::string("bad\xfe"), kExact));
}

}  // namespace
}  // namespace tarvo
