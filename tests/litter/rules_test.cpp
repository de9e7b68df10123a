// The litter rules on walks built in memory: how names pair, each rule's positive and negative cases, the
// incident order and the three byte totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "litter/litter.hpp"

namespace tarvo {
namespace {

// A fixed clock makes ages exact. Test files are dated in whole days before it, and kNow / kDay =
// 20833 whole days reaches back to time 0.
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kDay = 86400;

// A path of the platform's form from '/'-separated parts.
fs::path P(std::string_view text) {
  fs::path p;
  size_t start = 0;
  // Using <= lets a final empty part after a trailing '/' be seen and skipped. An empty first part
  // means the text began with '/', which becomes the platform's root separator. Empty parts from
  // doubled slashes are dropped.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    if (start == 0 && part.empty())
      p = fs::path(std::string(1, fs::path::preferred_separator));
    else if (!part.empty())
      p /= part;
    start = end + 1;
  }
  return p;
}

InspectedFile file(std::string_view path, uint64_t size, std::optional<uint64_t> days_old,
                   bool hidden = false, bool system = false) {
  std::optional<uint64_t> mtime;
  // With no age the time stays unset; otherwise it is kNow minus that many whole days, so the
  // rules see exactly that age.
  if (days_old) mtime = kNow - *days_old * kDay;
  return InspectedFile{mtime, P(path), size, hidden, system};
}

// Runs only the rules on a walk made in memory, with no roots and the fixed clock. age_days
// defaults to 180, the age the installer and truncation cases test around.
LitterReport review(std::vector<InspectedFile> files, uint64_t age_days = 180) {
  LitterWalk walk;
  walk.files = std::move(files);
  return litter_report_from_walk({}, std::move(walk), LitterOptions{.age_days = age_days}, kNow);
}

TEST(LitterNamesTest, NormalizeCopyName) {
  // Each call removes at most one trailing marker: " - Copy" or " copy" in any case, or "
  // (digits)" or " ()" after a space. "(2a)" and "(2)" with no space stay as they are, a name that
  // is only the marker stays, and surrounding spaces are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"report - Copy", "report"},
      {"report (2)", "report"},
      {"report - Copy (2)", "report - Copy"},
      {"report copy", "report"},
      {"report - COPY", "report"},
      {"  report  ", "report"},
      {"report ()", "report"},
      {"report (2a)", "report (2a)"},
      {"report(2)", "report(2)"},
      {"copy", "copy"},
      {" copy", "copy"},
      {"a - copy copy", "a - copy"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_copy_name(in), want) << in;
}

TEST(LitterNamesTest, PairingNameAndExtensions) {
  // Copy markers go from the stem, and lower-case partial extensions go repeatedly, so
  // "x.part.part" becomes "x". "X.PART" keeps its upper-case extension. A marker followed by
  // another dot, as in "archive (3).tar.gz", is kept.
  const std::pair<const char*, const char*> pairs[] = {
      {"/d/report - Copy.docx", "report.docx"},
      {"/d/report (2).docx", "report.docx"},
      {"/d/Movie.mkv.part", "Movie.mkv"},
      {"/d/x.part.part", "x"},
      {"/d/X.PART", "X.PART"},
      {"/d/a.zip.crdownload", "a.zip"},
      {"/d/README", "README"},
      {"/d/archive (3).tar.gz", "archive (3).tar.gz"},
  };
  for (auto [in, want] : pairs) EXPECT_EQ(pairing_name(P(in)), want) << in;

  // Extensions come back lower-cased without the dot. A name that starts with a dot (.env,
  // .ds_store), a trailing dot, "..", and the root all have none.
  const std::pair<const char*, const char*> exts[] = {
      {"/d/Setup.EXE", "exe"}, {"/d/.env", ""}, {"/d/name.", ""}, {"/d/noext", ""},
      {"/d/a.b.Part", "part"}, {"/d/..", ""},   {"/", ""},        {"/d/.ds_store", ""},
  };
  for (auto [in, want] : exts) EXPECT_EQ(lowercase_extension(P(in)), want) << in;
  // Only ASCII letters are folded: ÄÖ keeps its case while the rest is lowered.
  EXPECT_EQ(lowercase_text(P("/D/Ab/ÄÖ.TXT")), P("/d/ab/ÄÖ.txt").string());
}

TEST(LitterRulesTest, PartialDownloads) {
  struct Case {
    const char* name;
    std::vector<InspectedFile> files;
    std::string title;
    LitterConfidence confidence;
    LitterKind kind;
    std::vector<std::string> evidence;
    uint64_t bytes;
  };
  const std::string none = "no completed file with the same target exists in the scanned roots";
  const std::string here = "a completed file with the same target exists in this folder";
  // Only the first incident of each case is checked. Partials with one target in one folder form a
  // group whose bytes add up (100 + 50 = 150) and whose age is the newest attempt (8 days, not
  // 30). A completed file counts only in the same folder and matches regardless of case; it makes
  // the group an abandoned download. The two-attempt group is also high-confidence abandoned with
  // none completed. Under seven days a group is low-confidence recent, and a missing time counts
  // as kNow / kDay days.
  const Case cases[] = {
      {"alone, 10 days",
       {file("/dl/Movie.mkv.part", 500, 10)},
       "Orphaned partial: Movie.mkv",
       LitterConfidence::Medium,
       LitterKind::OrphanedPartial,
       {"1 partial file(s) share the target name \"Movie.mkv\"", none, "newest attempt is 10 day(s) old"},
       500},
      {"completed beside it, any case",
       {file("/dl/Movie.mkv.part", 500, 10), file("/dl/movie.mkv", 9000, 10)},
       "Abandoned download: Movie.mkv",
       LitterConfidence::High,
       LitterKind::AbandonedDownload,
       {"1 partial file(s) share the target name \"Movie.mkv\"", here, "newest attempt is 10 day(s) old"},
       500},
      {"completed in another folder does not count",
       {file("/dl/Movie.mkv.part", 500, 10), file("/other/Movie.mkv", 9000, 10)},
       "Orphaned partial: Movie.mkv",
       LitterConfidence::Medium,
       LitterKind::OrphanedPartial,
       {"1 partial file(s) share the target name \"Movie.mkv\"", none, "newest attempt is 10 day(s) old"},
       500},
      {"two attempts form one group, newest decides the age",
       {file("/dl/a.zip.crdownload", 100, 30), file("/dl/a.zip.part", 50, 8)},
       "Abandoned download: a.zip",
       LitterConfidence::High,
       LitterKind::AbandonedDownload,
       {"2 partial file(s) share the target name \"a.zip\"", none, "newest attempt is 8 day(s) old"},
       150},
      {"recent",
       {file("/dl/a.iso.part", 7, 3)},
       "Recent partial: a.iso (may be in progress)",
       LitterConfidence::Low,
       LitterKind::OrphanedPartial,
       {"1 partial file(s) share the target name \"a.iso\"", none, "newest attempt is 3 day(s) old"},
       7},
      {"no modification time counts as old",
       {file("/dl/a.iso.part", 7, std::nullopt)},
       "Orphaned partial: a.iso",
       LitterConfidence::Medium,
       LitterKind::OrphanedPartial,
       {"1 partial file(s) share the target name \"a.iso\"", none,
        "newest attempt is " + std::to_string(kNow / kDay) + " day(s) old"},
       7},
      {"upper-case extension keeps its target and finds no completed file",
       {file("/dl/X.PART", 1, 20), file("/dl/X", 1, 20)},
       "Orphaned partial: X.PART",
       LitterConfidence::Medium,
       LitterKind::OrphanedPartial,
       {"1 partial file(s) share the target name \"X.PART\"", none, "newest attempt is 20 day(s) old"},
       1},
  };
  for (const Case& c : cases) {
    LitterReport r = review(c.files);
    ASSERT_FALSE(r.incidents.empty()) << c.name;
    const LitterIncident& in = r.incidents.front();
    EXPECT_EQ(in.title, c.title) << c.name;
    EXPECT_EQ(in.confidence, c.confidence) << c.name;
    EXPECT_EQ(in.kind, c.kind) << c.name;
    EXPECT_EQ(in.evidence, c.evidence) << c.name;
    EXPECT_EQ(in.bytes, c.bytes) << c.name;
    // None of these partial incidents is report-only, and every file carries the same single note.
    EXPECT_FALSE(in.report_only) << c.name;
    for (const LitterFile& f : in.files)
      EXPECT_EQ(f.notes, std::vector<std::string>{"partial-download extension"}) << c.name;
  }
  // Within one seven-day boundary: exactly 7 days is no longer recent.
  EXPECT_EQ(review({file("/dl/a.part", 1, 7)}).incidents[0].title, "Orphaned partial: a");
}

TEST(LitterRulesTest, PossibleTruncatedCopies) {
  struct Case {
    const char* name;
    std::vector<InspectedFile> files;
    uint64_t age_days;
    std::optional<LitterConfidence> confidence;  // none: no incident
    uint64_t bytes = 0;
  };
  // Namesakes in different folders pair when the smaller is both old enough and much smaller.
  // 40970 is exactly ten times 4097 and does not pair, while 40971 does. Targets of 4096 and 10
  // bytes pair at medium confidence; 4097 and 102400 pair at low. The target must be at least
  // age_days old (179 against 180 fails), and a missing time fails unless age_days is 0. In the
  // last row the ratio is only 5, so a match could only come from a product that wrapped past 64
  // bits.
  const Case cases[] = {
      {"2 MiB against 100 KiB",
       {file("/d/a/report.pdf", 2 << 20, 400), file("/e/b/report (1).pdf", 102400, 400)},
       180,
       LitterConfidence::Low,
       102400},
      {"small target, any larger size",
       {file("/d/a/x.doc", 4097, 400), file("/e/b/x.doc", 4096, 400)},
       180,
       LitterConfidence::Medium,
       4096},
      {"ratio not exceeded",
       {file("/d/a/x.doc", 40970, 400), file("/e/b/x.doc", 4097, 400)},
       180,
       std::nullopt},
      {"ratio exceeded",
       {file("/d/a/x.doc", 40971, 400), file("/e/b/x.doc", 4097, 400)},
       180,
       LitterConfidence::Low,
       4097},
      {"same folder",
       {file("/d/a/x.doc", 90000, 400), file("/d/a/x - copy.doc", 10, 400)},
       180,
       std::nullopt},
      {"equal sizes", {file("/d/a/x.doc", 10, 400), file("/d/b/x.doc", 10, 400)}, 180, std::nullopt},
      {"smaller too young", {file("/d/a/x.doc", 90000, 400), file("/d/b/x.doc", 10, 179)}, 180, std::nullopt},
      {"smaller without time",
       {file("/d/a/x.doc", 90000, 400), file("/d/b/x.doc", 10, std::nullopt)},
       180,
       std::nullopt},
      {"smaller without time, no age asked",
       {file("/d/a/x.doc", 90000, 400), file("/d/b/x.doc", 10, std::nullopt)},
       0,
       LitterConfidence::Medium,
       10},
      {"largest product does not overflow into a match",
       {file("/d/a/x.doc", UINT64_MAX, 400), file("/d/b/x.doc", UINT64_MAX / 5, 400)},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    LitterReport r = review(c.files, c.age_days);
    std::vector<const LitterIncident*> found;
    for (const LitterIncident& in : r.incidents)
      if (in.kind == LitterKind::PossibleTruncatedCopy) found.push_back(&in);
    if (!c.confidence) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0]->confidence, *c.confidence) << c.name;
    EXPECT_EQ(found[0]->bytes, c.bytes) << c.name;
  }

  LitterReport r =
      review({file("/d/a/report.pdf", 2 << 20, 400), file("/e/b/Report (1).pdf", 102400, 200, true)});
  ASSERT_EQ(r.incidents.size(), 1u);
  const LitterIncident& in = r.incidents[0];
  EXPECT_EQ(in.title, "Possible truncated copy: report.pdf");
  // Sizes print to one decimal in KiB or MiB (102400 bytes is 100.0 KiB, 2 << 20 is 2.0 MiB). Both
  // paths, the target's age and a caution follow, with the hidden attribute last.
  EXPECT_EQ(in.evidence, (std::vector<std::string>{
                             "same normalized name \"report.pdf\" in two folders, with very different sizes",
                             "target 100.0 KiB is " + P("/e/b/Report (1).pdf").string() +
                                 " versus source 2.0 MiB at " + P("/d/a/report.pdf").string(),
                             "target is 200 day(s) old",
                             "content was not read; this is a pairing candidate, not proof of a failed copy",
                             "hidden attribute"}));
  ASSERT_EQ(in.files.size(), 2u);
  // The larger namesake is listed first, each file with its own note.
  EXPECT_EQ(in.files[0].path, P("/d/a/report.pdf"));
  EXPECT_EQ(in.files[0].notes, std::vector<std::string>{"larger namesake"});
  EXPECT_EQ(in.files[1].notes, std::vector<std::string>{"much smaller namesake; possibly truncated"});

  // Three namesakes in three folders: one incident, smallest against largest; the middle one stays free.
  r = review({file("/a/x.iso", 5000, 400), file("/b/x.iso", 100, 400), file("/c/x.iso", 90000, 400),
              file("/c/x.tmp", 1, 400)});
  ASSERT_EQ(r.incidents.size(), 2u);
  EXPECT_EQ(r.incidents[0].files[0].path, P("/c/x.iso"));
  EXPECT_EQ(r.incidents[0].files[1].path, P("/b/x.iso"));
}

TEST(LitterRulesTest, SingleFileLitter) {
  struct Case {
    InspectedFile f;
    std::string title;  // empty: no incident
    LitterConfidence confidence = LitterConfidence::High;
    std::string reason;
  };
  // Thumbnail stores, Finder metadata and crash files match by name or extension in any case, at
  // any age and even with no time. Installers and temporary names need a known time of at least
  // age_days: 180 days matches, while 179 days or no time does not.
  const Case cases[] = {
      {file("/d/Thumbs.db", 10, 0), "Windows thumbnail store", LitterConfidence::High,
       "generated by Explorer; not user content"},
      {file("/d/ehthumbs.db", 10, std::nullopt), "Windows thumbnail store", LitterConfidence::High,
       "generated by Explorer; not user content"},
      {file("/d/.DS_Store", 10, 0), "macOS Finder metadata", LitterConfidence::High,
       "created by Finder; not user content"},
      {file("/d/app.DMP", 10, 0), "Crash report", LitterConfidence::High,
       "crash dump or Windows Error Reporting file"},
      {file("/d/report.wer", 10, 0), "Crash report", LitterConfidence::High,
       "crash dump or Windows Error Reporting file"},
      {file("/d/setup.EXE", 10, 200), "Old installer", LitterConfidence::Medium,
       "installer extension .exe, older than 180 days"},
      {file("/d/setup.msi", 10, 180), "Old installer", LitterConfidence::Medium,
       "installer extension .msi, older than 180 days"},
      {file("/d/setup.exe", 10, 179), ""},
      {file("/d/setup.exe", 10, std::nullopt), ""},
      {file("/d/~$budget.xlsx", 10, 200), "Old temporary file", LitterConfidence::Medium,
       "temporary name and old modification time"},
      {file("/d/~$budget.xlsx", 10, 100), ""},
      {file("/d/a.TEMP", 10, 365), "Old temporary file", LitterConfidence::Medium,
       "temporary name and old modification time"},
      {file("/d/a.tmp", 10, 3), ""},
      {file("/d/notes.txt", 10, 3000), ""},
  };
  for (const Case& c : cases) {
    LitterReport r = review({c.f});
    const std::string name = c.f.path.string();
    if (c.title.empty()) {
      EXPECT_TRUE(r.incidents.empty()) << name;
      continue;
    }
    ASSERT_EQ(r.incidents.size(), 1u) << name;
    const LitterIncident& in = r.incidents[0];
    EXPECT_EQ(in.title, c.title) << name;
    EXPECT_EQ(in.confidence, c.confidence) << name;
    EXPECT_EQ(in.evidence, std::vector<std::string>{c.reason}) << name;
    ASSERT_EQ(in.files.size(), 1u) << name;
    // A single-file incident copies its one reason into the file's notes.
    EXPECT_EQ(in.files[0].notes, in.evidence) << name;
    EXPECT_EQ(in.bytes, 10u) << name;
  }

  // Hidden and system attributes each add one evidence line after the reason.
  LitterReport r = review({file("/d/thumbs.db", 10, 0, true, true)});
  EXPECT_EQ(r.incidents[0].evidence, (std::vector<std::string>{"generated by Explorer; not user content",
                                                               "hidden attribute", "system attribute"}));

  // Files a partial or truncated-copy incident holds never stand alone, even when a row would match.
  r = review(
      {file("/d/setup.exe.part", 10, 400), file("/a/old.tmp", 90000, 400), file("/b/old.tmp", 10, 400)});
  for (const LitterIncident& in : r.incidents) {
    EXPECT_NE(in.kind, LitterKind::OldInstaller);
    EXPECT_NE(in.kind, LitterKind::OldTemporaryFile);
  }
  // Only two incidents arise: the setup.exe.part partial group, and the old.tmp pair as a medium
  // truncated copy (90000 against 10, which is under 4096). None of the three files also shows up
  // as an installer or temporary incident.
  EXPECT_EQ(r.incidents.size(), 2u);
}

TEST(LitterRulesTest, BrowserProfilesEmptyFoldersOrderAndTotals) {
  LitterWalk walk;
  walk.files = {file("/d/Thumbs.db", 300, 1), file("/d/z.dmp", 300, 1), file("/d/a.dmp", 300, 1),
                file("/d/setup.exe", 5000, 400), file("/d/x.part", 20, 1)};
  // The profile map is keyed by the lower-cased root path text, while the profile itself keeps the
  // path as written.
  walk.profiles["/h/google/chrome"] = BrowserProfile{"chrome", P("/h/Google/Chrome"), 100000, 1700000000};
  walk.empty_folders = {P("/d/zz"), P("/d/aa")};
  walk.notes = {"/gone does not exist; skipped"};
  walk.files_inspected = 9;
  walk.unreadable = 2;
  const std::vector<fs::path> roots{P("/d"), P("/gone")};
  LitterReport r = litter_report_from_walk(roots, walk, LitterOptions{}, kNow);

  std::vector<std::string> titles;
  for (const LitterIncident& in : r.incidents) titles.push_back(in.title);
  // Incidents run largest bytes first: profile 100000, installer 5000, the three 300-byte files,
  // the partial at 20, then the empty folders at 0. Equal bytes fall back to title, so "Crash
  // report" comes before "Windows thumbnail store" and /d/aa before /d/zz.
  EXPECT_EQ(titles,
            (std::vector<std::string>{
                "chrome profile data: " + P("/h/Google/Chrome").string(), "Old installer", "Crash report",
                "Crash report", "Windows thumbnail store", "Recent partial: x (may be in progress)",
                "Empty folder: " + P("/d/aa").string(), "Empty folder: " + P("/d/zz").string()}));
  // Equal bytes and equal titles keep the order the rules made them in (the walk's order here).
  EXPECT_EQ(r.incidents[2].files[0].path, P("/d/z.dmp"));
  EXPECT_EQ(r.incidents[3].files[0].path, P("/d/a.dmp"));

  const LitterIncident& browser = r.incidents[0];
  EXPECT_TRUE(browser.report_only);
  EXPECT_EQ(browser.confidence, LitterConfidence::ReportOnly);
  EXPECT_EQ(browser.kind, LitterKind::BrowserProfileData);
  EXPECT_TRUE(browser.files.empty());
  // The profile's newest time appears as raw seconds.
  EXPECT_EQ(browser.evidence,
            (std::vector<std::string>{"browser-managed cache, cookies and local storage",
                                      "last modified 1700000000",
                                      "use the browser's own clear-data screen; Tarvo does not touch this"}));

  const LitterIncident& empty = r.incidents[6];
  EXPECT_EQ(empty.kind, LitterKind::EmptyFolder);
  EXPECT_EQ(empty.confidence, LitterConfidence::Low);
  ASSERT_EQ(empty.files.size(), 1u);
  // An empty folder is reported with no time.
  EXPECT_FALSE(empty.files[0].mtime);
  EXPECT_EQ(empty.files[0].notes, std::vector<std::string>{"directory contains no entries"});
  EXPECT_EQ(empty.evidence,
            (std::vector<std::string>{"directory contains no files or subdirectories",
                                      "empty folders are sometimes intentional; no action is implied"}));

  // identified_bytes sums every incident: 100000 + 5000 + 3 * 300 + 20 = 105920.
  // high_confidence_bytes counts only the three 300-byte files (the installer is medium and the
  // partial low), and the profile's bytes are the report-only total.
  EXPECT_EQ(r.identified_bytes, 100000u + 5000 + 900 + 20);
  EXPECT_EQ(r.high_confidence_bytes, 900u);
  EXPECT_EQ(r.report_only_bytes, 100000u);
  // Roots, notes and both counters pass through unchanged; files_inspected is 9 even though the
  // walk holds 5 files, so it is not recounted.
  EXPECT_EQ(r.roots, roots);
  EXPECT_EQ(r.notes, walk.notes);
  EXPECT_EQ(r.files_inspected, 9u);
  EXPECT_EQ(r.unreadable, 2u);
}

TEST(LitterRulesTest, LabelsOfKindsAndConfidences) {
  // Labels are lower-case words, and ReportOnly becomes "report only".
  EXPECT_EQ(litter_kind_label(LitterKind::AbandonedDownload), "abandoned download");
  EXPECT_EQ(litter_kind_label(LitterKind::PossibleTruncatedCopy), "possible truncated copy");
  EXPECT_EQ(litter_kind_label(LitterKind::EmptyFolder), "empty folder");
  EXPECT_EQ(litter_confidence_label(LitterConfidence::ReportOnly), "report only");
  EXPECT_EQ(litter_confidence_label(LitterConfidence::Medium), "medium");
}

}  // namespace
}  // namespace tarvo
