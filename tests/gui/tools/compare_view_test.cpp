/*
 * Tests for the Compare view and for the copy request it leads to. The view tests draw
 * draw_compare_view alone in a ScreenHarness over a hand-made CompareReport, where A sits on the
 * system disk and B on a USB disk of the faked mount table. They then check labels, colours,
 * enablement and hover texts. The frame also fills AppState's copy_plan_summaries cache, clears an
 * out-of-range selection and acts on clicks. The copy-request tests call act_on_copy_request,
 * choose_receipt_path and take_copy_result with real folders under a ShellEnv and read the status,
 * the activity log and the files left on disk.
 */
#include "gui/tools/compare_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../support/fs_fixture.hpp"
#include "../review/review_harness.hpp"
#include "../shell/shell_env.hpp"
#include "custody/custody.hpp"
#include "gui/shell/compare_jobs.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

// C: is the system disk, D: a USB disk mounted on /mnt/usb.
constexpr const char* kDisks =
    "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
    "43 22 8:33 / /mnt/usb rw - ext4 /dev/sdc1 rw\n";

// A path written with "/" in the platform's own form ("\\" separators on Windows), as the program makes them.
fs::path native(const char* text) {
  // make_preferred turns each '/' into the platform separator and changes nothing where '/'
  // already is the separator, so the sample paths compare equal to paths the program joins itself.
  return fs::path(text).make_preferred();
}
std::string native_text(std::string text) {
  // For expected strings rather than paths: a clipboard text or a typed filter, whose '/' becomes
  // the platform separator so the same case text works on every platform.
  if (fs::path::preferred_separator != '/')
    std::ranges::replace(text, '/', char(fs::path::preferred_separator));
  return text;
}

// Builds a row of only_left or only_right: its path is root joined with rel, and other_path names
// where a Duplicate's bytes lie on the other side. rel and other are made preferred first, so a
// caller may pass plain "misc/b.txt" and still get native separators.
CompareRow one_sided(const fs::path& root, fs::path rel, uint64_t size, CompareRowKind kind,
                     std::optional<fs::path> other = std::nullopt) {
  rel.make_preferred();
  if (other) other->make_preferred();
  return CompareRow{.relative = rel,
                    .path = root / rel,
                    .other_path = std::move(other),
                    .other_relative = std::nullopt,
                    .size = size,
                    .kind = kind};
}

// A on the system disk, B on the USB disk: two missing rows and a duplicate in A, a missing row and an
// unverified one in B, one changed pair and one pair in sync.
std::shared_ptr<CompareReport> sample_report() {
  // The rows cover each kind the view draws. The totals set after them are what the count labels
  // read, not sums the view makes from the rows.
  auto r = std::make_shared<CompareReport>();
  r->left_root = native("/data/A");
  r->right_root = native("/mnt/usb/B");
  r->only_left = {one_sided(native("/data/A"), native("Docs/a.txt"), 100, CompareRowKind::Missing),
                  one_sided(native("/data/A"), "misc/b.txt", 2048, CompareRowKind::Missing),
                  one_sided(native("/data/A"), native("Docs/moved.txt"), 5, CompareRowKind::Duplicate,
                            native("/mnt/usb/B/old/moved.txt"))};
  r->only_right = {one_sided(native("/mnt/usb/B"), "docs/c.txt", 7, CompareRowKind::Missing),
                   one_sided(native("/mnt/usb/B"), "locked.db", 9, CompareRowKind::Unverified),
                   one_sided(native("/mnt/usb/B"), "old/moved2.txt", 3, CompareRowKind::Duplicate,
                             native("/data/A/new/moved2.txt"))};
  r->changed = {ChangedPair{.relative = native("Docs/d.txt"),
                            .left_path = native("/data/A/Docs/d.txt"),
                            .right_path = native("/mnt/usb/B/Docs/d.txt"),
                            .left_size = 10,
                            .right_size = 4096}};
  r->in_sync = {SyncedPair{.relative = native("x.txt"),
                           .left_path = native("/data/A/x.txt"),
                           .right_path = native("/mnt/usb/B/x.txt"),
                           .size = 1}};
  // left_files 1234 is there to show the "1,234" grouping. only_left_missing_bytes 2148 is 100 +
  // 2048 from A's two missing rows. bytes_read 3 << 20 renders as "3.0 MiB" and elapsed_ms 1500 as
  // "1.5 s".
  r->left_files = 1234;
  r->right_files = 5;
  r->aligned_files = 1;
  r->changed_files = 1;
  r->only_left_missing = 2;
  r->only_left_missing_bytes = 2148;
  r->only_left_duplicates = 1;
  r->only_right_missing = 1;
  r->only_right_missing_bytes = 7;
  r->only_right_duplicates = 1;
  r->only_right_unverified = 1;
  r->bytes_read = 3 << 20;
  r->elapsed_ms = 1500;
  return r;
}

// The harness draws only the Compare view at 1320 x 860. disks is declared before t, so the fake
// mount table exists before the harness is built and outlives it.
struct View {
  View() : t([](AppState& s, const ui::Context& ctx) { draw_compare_view(s, ctx); }, 1320, 860) {}
  AppState& s() { return *t.state; }
  // Exact text match: a label that merely contains the text is not found.
  const ui::Item* label(std::string_view text) const { return t.find(ItemKind::Label, text); }
  const ui::Item* button(std::string_view text) const { return t.find(ItemKind::Button, text); }
  bool has_label(std::string_view text) const { return label(text) != nullptr; }
  platform::MountinfoOverride disks{kDisks};
  ScreenHarness t;
};

// The header is built from the two texts as typed, not from a report. A blank or whitespace-only
// text reads "[not set]", and surrounding blanks and quotes are stripped before the disk is looked
// up, as the second case shows.
TEST(CompareViewTest, HeaderNamesTheVolumesOfTheTextsAsTypedNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux drive table: see tests/windows-not-yet-ported.txt";
#endif
  // Needed here as well as in View, because compare_header_text is called before any View exists.
  platform::MountinfoOverride disks(kDisks);
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"", "", "Reviewing A [not set]  <->  B [not set]"},
      {"/data/x", " \"/data/y\" ", "Reviewing A [C:]  <->  B [C:] \xC2\xB7 same volume"},
      {"/data/x", "/mnt/usb/y",
       "Reviewing A [C:]  <->  B [D:] \xC2\xB7 different volumes \xE2\x80\x94 duplicate paths are backup "
       "copies, "
       "not deletion candidates"},
      {"/data/x", "  ", "Reviewing A [C:]  <->  B [not set]"},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_header_text(c.a, c.b), c.want) << c.a << " | " << c.b;

  View v;
  v.s().compare_left = "/data/x";
  v.s().compare_right = "/mnt/usb/y";
  // The report's roots differ from the typed texts, so finding the typed-text header proves the
  // header ignores the report.
  v.s().compare_report = sample_report();  // a report of other roots does not change the header
  v.t.h.frame();
  const ui::Item* header = v.label(compare_header_text("/data/x", "/mnt/usb/y"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->color, ui::colors::grey);
  EXPECT_FLOAT_EQ(header->size, 10.5f);
}

// Without a report the view shows its introduction and no copy grid. With one, the introduction
// goes and the verdict depends on the rows.
TEST(CompareViewTest, IntroWithoutAReportCountsAndVerdictWithOne) {
  View v;
  v.t.h.frame();
  EXPECT_TRUE(v.has_label("Two folders, one answer"));
  EXPECT_EQ(v.t.find(ItemKind::Table, "compare-copy-grid"), nullptr);

  const std::string merge_needed =
      "MERGE NEEDED \xE2\x80\x94 3 file(s) exist on only one side. Use Merge folders (copy both ways) to "
      "make "
      "both folders contain the union; nothing is deleted.";
  const std::string same =
      "Both folders already contain the same paths with the same bytes. No folder merge is needed.";
  // verdict nullopt means neither verdict label may appear; colour is then never read.
  struct Case {
    const char* name;
    std::function<void(CompareReport&)> change;
    std::optional<std::string> verdict;
    ui::Color colour;
  };
  // The sample has 2 missing rows in A and 1 in B, hence "3 file(s)" in merge_needed; duplicates
  // and the unverified row are not counted. A report holding only duplicates gets neither verdict.
  const Case cases[] = {
      {"missing rows", [](CompareReport&) {}, merge_needed, ui::colors::orange},
      {"no rows at all", [](CompareReport& r) { r = CompareReport{}; }, same, ui::colors::green},
      {"only duplicates left",
       [](CompareReport& r) {
         r = CompareReport{};
         r.only_left = {one_sided("/data/A", "d.txt", 1, CompareRowKind::Duplicate)};
         r.only_left_duplicates = 1;
       },
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    View w;
    auto r = sample_report();
    c.change(*r);
    SCOPED_TRACE(c.name);
    w.s().compare_report = r;
    w.t.h.frame();
    EXPECT_FALSE(w.has_label("Two folders, one answer")) << c.name;
    EXPECT_EQ(w.has_label(merge_needed), c.verdict == merge_needed) << c.name;
    EXPECT_EQ(w.has_label(same), c.verdict == same) << c.name;
    if (c.verdict) {
      // Only dereferenced when a verdict is expected, so a missing label fails above rather than
      // crashing here.
      EXPECT_EQ(w.label(*c.verdict)->color, c.colour) << c.name;
    }
  }

  // Each count is worked from the sample: 2 + 1 missing rows make "3 missing", and 2148 + 7 = 2155
  // bytes is about 2.10 KiB, so "2.1 KiB". One duplicate per side gives "2 duplicate path(s)".
  // same_volume true adds the "same volume" label.
  View counts;
  auto r = sample_report();
  r->same_volume = true;
  counts.s().compare_report = r;
  counts.s().last_action = "folder merge: 1 file(s) copied, 2 failed; receipt r.json";
  counts.s().last_failure = "2 folder-merge file(s) failed";
  counts.t.h.frame();
  for (const char* text :
       {"1 in sync", "1 changed", "3 missing (2.1 KiB)",
        "2 duplicate path(s) \xE2\x80\x94 content exists elsewhere", "1,234 A files / 5 B files",
        "same volume", "Last failure: 2 folder-merge file(s) failed", "3.0 MiB read \xC2\xB7 1.5 s"})
    EXPECT_TRUE(counts.has_label(text)) << text;

  // A union merge of the Duplicates workspace is no outcome of this view.
  View merged;
  // With last_action from a union merge of another workspace rather than a folder merge, neither a
  // "Last merge" nor a "Last failure" line is drawn, not even the older failure the state still
  // holds.
  merged.s().compare_report = sample_report();
  merged.s().last_action = "merge: wrote notes.union.md; originals kept";
  merged.s().last_merge = "notes.union.md \xE2\x80\x94 3 lines; originals kept";
  merged.s().last_failure = "an older removal failure";
  merged.t.h.frame();
  EXPECT_TRUE(merged.t.h.find_all_containing("Last merge").empty());
  EXPECT_TRUE(merged.t.h.find_all_containing("Last failure").empty());
}

// A same-path pair that could not be read keeps the "same bytes" verdict away, and the view says how many
// such pairs there are and why.
TEST(CompareViewTest, UnverifiedPairsAreNamedAndNeverCalledTheSame) {
  const std::string same =
      "Both folders already contain the same paths with the same bytes. No folder merge is needed.";
  // Every pair shares the same paths; only relative differs (x0.bin, x1.bin, …). unverified_pairs
  // is set to n by hand, and n = 0 gives a report with no unverified pairs.
  auto unverified = [](int n) {
    auto r = std::make_shared<CompareReport>();
    r->left_root = "/data/A";
    r->right_root = "/mnt/usb/B";
    for (int i = 0; i < n; ++i)
      r->unverified.push_back(UnverifiedPair{.relative = "x" + std::to_string(i) + ".bin",
                                             .left_path = "/data/A/x.bin",
                                             .right_path = "/mnt/usb/B/x.bin",
                                             .size = 10,
                                             .reason = "A could not be read: Permission denied"});
    r->unverified_pairs = n;
    return r;
  };
  View one;
  one.s().compare_report = unverified(1);
  one.t.h.frame();
  EXPECT_FALSE(one.has_label(same));
  const ui::Item* verdict = one.label(
      "NOT VERIFIED \xE2\x80\x94 1 same-path pair(s) could not be read, so Tarvo cannot say whether they "
      "hold "
      "the same bytes. Fix: unlock the vault or close whatever holds the file, then press Refresh "
      "comparison.");
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->color, ui::colors::orange);
  EXPECT_TRUE(one.has_label("x0.bin \xE2\x80\x94 A could not be read: Permission denied"));

  // Three are named, the rest counted.
  View many;
  many.s().compare_report = unverified(5);
  many.t.h.frame();
  for (const char* name : {"x0.bin", "x1.bin", "x2.bin"})
    EXPECT_TRUE(many.has_label(std::string(name) + " \xE2\x80\x94 A could not be read: Permission denied"));
  EXPECT_FALSE(many.has_label("x3.bin \xE2\x80\x94 A could not be read: Permission denied"));
  EXPECT_TRUE(many.has_label("\xE2\x80\xA6 and 2 more"));

  // With no unverified pairs and no other rows, the "same bytes" verdict comes back.
  View none;
  none.s().compare_report = unverified(0);
  none.t.h.frame();
  EXPECT_TRUE(none.has_label(same));
}

// Swap exchanges the two texts and drops what belonged to the old pair: the report, the selection
// and the plan cache. It keeps the stale mark and starts no comparison.
TEST(CompareViewTest, SwapAndClearDropTheReportButKeepTheStaleMark) {
  {
    View v;
    v.s().compare_left = "/data/A";
    v.s().compare_right = "/mnt/usb/B";
    v.s().compare_report = sample_report();
    v.s().compare_selection = CompareSelection{.section = 0, .row = 1};
    v.s().compare_stale = true;
    v.t.h.frame();
    // The first frame built the plan cache from the report; Swap must reset it to
    // kNoCopyDirection.
    ASSERT_NE(v.s().copy_plan_summaries[2].direction, kNoCopyDirection);  // built for the report
    ASSERT_TRUE(v.t.h.click("Swap"));
    EXPECT_EQ(v.s().compare_left, "/mnt/usb/B");
    EXPECT_EQ(v.s().compare_right, "/data/A");
    EXPECT_FALSE(v.s().compare_report);
    EXPECT_FALSE(v.s().compare_selection);
    EXPECT_EQ(v.s().copy_plan_summaries[2].direction, kNoCopyDirection);
    EXPECT_TRUE(v.s().compare_stale);
    EXPECT_FALSE(v.s().compare_channel);  // Swap starts no comparison
    EXPECT_TRUE(v.has_label("Two folders, one answer"));
  }
  View v;
  v.s().compare_left = "/data/A";
  v.s().compare_right = "/mnt/usb/B";
  v.s().compare_report = sample_report();
  v.s().compare_selection = CompareSelection{.section = 0, .row = 1};
  v.t.h.frame();
  // The "x" button of B empties only that text and drops the report, but, unlike Swap, leaves the
  // selection.
  ASSERT_TRUE(v.t.h.click("compare-clear-b"));
  EXPECT_EQ(v.s().compare_left, "/data/A");
  EXPECT_EQ(v.s().compare_right, "");
  EXPECT_FALSE(v.s().compare_report);
  EXPECT_TRUE(v.s().compare_selection);  // the "x" buttons leave the selection
}

// A copy job with progress 3 of 10 gives the bar 0.3 and the label "copying 3 / 10 file(s)".
// copy_direction 1 reads as "B -> A" in the phase line.
TEST(CompareViewTest, WhileACopyRunsEveryChangingButtonIsDisabledWithItsReason) {
  View v;
  v.s().compare_report = sample_report();
  v.s().copy_job.emplace();
  v.s().copy_job->progress = std::make_shared<ScanProgress>();
  v.s().copy_direction = 1;
  v.s().copy_job->progress->total = 10;
  v.s().copy_job->progress->done = 3;
  set_job_phase(*v.s().copy_job->progress, "copying docs/c.txt");
  v.t.h.frame();
  // The path "x" buttons and Swap carry one reason, and the copy and merge buttons another. The
  // mirror buttons are disabled with no hover text at all.
  for (const char* id : {"compare-clear-a", "compare-clear-b", "Swap"}) {
    const ui::Item* b = v.t.h.find(id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_FALSE(b->enabled) << id;
    EXPECT_EQ(b->hover, "a copy is running - let it finish first") << id;
  }
  for (const char* text : {"Copy missing A -> B", "Copy missing B -> A", "Merge folders (copy both ways)"}) {
    ASSERT_NE(v.button(text), nullptr) << text;
    EXPECT_FALSE(v.button(text)->enabled) << text;
    EXPECT_EQ(v.button(text)->hover, "a copy is already running - wait for it to finish, or cancel it below");
  }
  for (const char* text : {"Mirror A -> B", "Mirror B -> A"}) {
    ASSERT_NE(v.button(text), nullptr) << text;
    EXPECT_FALSE(v.button(text)->enabled) << text;
    EXPECT_EQ(v.button(text)->hover, "") << text;
  }
  const ui::Item* bar = v.t.find(ItemKind::Progress, "copying 3 / 10 file(s)");
  ASSERT_NE(bar, nullptr);
  EXPECT_FLOAT_EQ(bar->value, 0.3f);
  EXPECT_TRUE(v.has_label("B -> A \xC2\xB7 copying docs/c.txt"));

  // Cancel only marks the progress cancelled and logs it; the job keeps running. On the next frame
  // the button becomes a disabled "Cancelling…".
  ASSERT_TRUE(v.t.h.click("Cancel copy"));
  EXPECT_TRUE(v.s().copy_job->progress->cancelled());
  EXPECT_EQ(v.s().activity_log.back(), "cancelling the copy - stopping after the file being copied now");
  v.t.h.frame();
  EXPECT_EQ(v.button("Cancel copy"), nullptr);
  ASSERT_NE(v.button("Cancelling\xE2\x80\xA6"), nullptr);
  EXPECT_FALSE(v.button("Cancelling\xE2\x80\xA6")->enabled);

  // A fresh ScanProgress with no total yet shows "starting the copy" instead of a count.
  v.s().copy_job->progress = std::make_shared<ScanProgress>();
  v.t.h.frame();
  EXPECT_NE(v.t.find(ItemKind::Progress, "starting the copy"), nullptr);
}

// Slot 2's direction is the cache's validity mark. While it is set, the three summaries are drawn
// as stored (77, 79). Once it is kNoCopyDirection, the frame rebuilds all three from the report,
// slot 0 included.
TEST(CompareViewTest, PlanRowsComeFromTheCacheUntilItIsInvalid) {
  View v;
  v.s().compare_report = sample_report();
  v.s().copy_plan_summaries = {CopyPlanSummary{.files = 77, .bytes = 1, .direction = 0},
                               CopyPlanSummary{.files = 78, .direction = 1},
                               CopyPlanSummary{.files = 79, .direction = 2}};
  v.t.h.frame();
  EXPECT_TRUE(v.has_label("77"));
  EXPECT_TRUE(v.has_label("79"));
  EXPECT_EQ(v.s().copy_plan_summaries[0].files, 77u);

  // Rebuilt values traced from the sample: slot 0 (A -> B) has 2 files of 2148 bytes, A's one
  // duplicate and the one changed pair as a conflict. Slot 1 (B -> A) has 1 file and B's
  // unverified row. Slot 2 (both ways) has 2 + 1 = 3 files.
  v.s().copy_plan_summaries[2].direction = kNoCopyDirection;
  v.t.h.frame();
  EXPECT_FALSE(v.has_label("77"));
  const auto& s = v.s().copy_plan_summaries;
  EXPECT_EQ(s[0].files, 2u);  // A's two missing rows
  EXPECT_EQ(s[0].bytes, 2148u);
  EXPECT_EQ(s[0].duplicates, 1u);
  EXPECT_EQ(s[0].conflicts, 1u);
  EXPECT_EQ(s[1].files, 1u);
  EXPECT_EQ(s[1].unverified, 1u);
  EXPECT_EQ(s[2].files, 3u);
  EXPECT_EQ(s[2].direction, 2);

  // A row whose direction is unset ends the table.
  v.s().copy_plan_summaries[1].direction = kNoCopyDirection;
  v.t.h.frame();
  EXPECT_NE(v.button("Copy missing A -> B"), nullptr);
  EXPECT_EQ(v.button("Copy missing B -> A"), nullptr);
  EXPECT_EQ(v.button("Merge folders (copy both ways)"), nullptr);
}

// Flattens the drawn items, in order, into lines: a section heading joined with the next item (its
// count), each Header item such as "IN SYNC (1)", each row id "cmp-<section>-<row>", and the
// empty-filter label. Row ids keep their position in the full list, so a filtered view can show
// cmp-0-2 without cmp-0-1.
std::vector<std::string> section_lines(const ScreenHarness& t) {
  std::vector<std::string> out;
  const auto& items = t.h.items();
  for (size_t i = 0; i < items.size(); ++i) {
    const ui::Item& item = items[i];
    const bool heading =
        item.kind == ItemKind::Label &&
        (item.text == "ONLY IN A" || item.text == "ONLY IN B" || item.text == "CHANGED (same path)");
    if (heading && i + 1 < items.size()) out.push_back(item.text + " " + items[i + 1].text);
    if (item.kind == ItemKind::Header) out.push_back(item.text);
    if (item.kind == ItemKind::Selectable && item.id.starts_with("cmp-")) out.push_back(item.id);
    if (item.kind == ItemKind::Label && item.text == "nothing matches that filter") out.push_back(item.text);
  }
  return out;
}

// "docs" matches Docs/a.txt, Docs/moved.txt, docs/c.txt and Docs/d.txt once lower-cased, but not
// misc/b.txt, and it hides the IN SYNC header because x.txt does not match. A lone blank matches
// nothing and does not get the hint that the filter only narrows the list; the empty filter does
// not get it either.
TEST(CompareViewTest, FilterNarrowsEverySectionAndTheHeadingsCountOnlyListedRows) {
  struct Case {
    std::string filter;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"",
       {"ONLY IN A 3", "cmp-0-0", "cmp-0-1", "cmp-0-2", "ONLY IN B 3", "cmp-1-0", "cmp-1-1", "cmp-1-2",
        "CHANGED (same path) 1", "cmp-2-0", "IN SYNC (1)"}},
      {"docs",
       {"ONLY IN A 2", "cmp-0-0", "cmp-0-2", "ONLY IN B 1", "cmp-1-0", "CHANGED (same path) 1", "cmp-2-0"}},
      {"DOCS/A", {"ONLY IN A 1", "cmp-0-0"}},  // the filter is lower-cased
      {" ", {"nothing matches that filter"}},  // a blank matches only paths with a blank
      {"x.txt", {"IN SYNC (1)"}},
  };
  for (const Case& c : cases) {
    View v;
    v.s().compare_report = sample_report();
    // Converted so that "DOCS/A" still matches on a platform whose separator is not '/'.
    v.s().compare_filter = native_text(c.filter);  // typed with the platform's separator
    v.t.h.frame();
    EXPECT_EQ(section_lines(v.t), c.lines) << "filter '" << c.filter << "'";
    EXPECT_EQ(v.has_label("The filter only narrows the list below - the plan covers the whole comparison."),
              c.filter == "docs" || c.filter == "DOCS/A" || c.filter == "x.txt")
        << c.filter;
  }

  // A selected row hidden by the filter keeps its detail; a click selects by position in the full list.
  View v;
  v.s().compare_report = sample_report();
  // Row 1 of A is misc/b.txt (2048 B, "2.0 KiB"), which "docs" hides, yet its detail stays drawn.
  // Clicking cmp-0-2 selects row 2 of the full list, the duplicate.
  v.s().compare_selection = CompareSelection{.section = 0, .row = 1};
  v.s().compare_filter = "docs";
  v.t.h.frame();
  EXPECT_TRUE(v.has_label("size  2.0 KiB"));
  ASSERT_TRUE(v.t.h.click("cmp-0-2"));
  EXPECT_EQ(v.s().compare_selection->row, 2u);
  v.t.h.frame();
  EXPECT_TRUE(v.has_label("DUPLICATE OF B"));
}

// A name with a line break or another control character is one row like any other: its marks show where
// the characters are, and nothing spills onto the next row.
TEST(CompareViewTest, ControlCharactersInANameStayOnItsRow) {
  // A line feed and a tab in a name are drawn as the marks <LF> and <TAB>. Every drawn item
  // containing either name is checked for raw characters, so no text spills into another row.
  View v;
  auto r = sample_report();
  r->only_left[1] = one_sided(native("/data/A"), "two\nlines.txt", 2048, CompareRowKind::Missing);
  r->changed[0].relative = "tab\there.txt";
  v.s().compare_report = r;
  v.t.h.frame();
  EXPECT_TRUE(v.has_label("two<LF>lines.txt"));
  EXPECT_TRUE(v.has_label("tab<TAB>here.txt"));
  for (const char* name : {"lines.txt", "here.txt"})
    for (const ui::Item* item : v.t.h.find_all_containing(name))
      EXPECT_EQ(item->text.find_first_of("\n\t"), std::string::npos) << item->text;
}

// Sections 0 and 1 are the one-sided lists, 2 the changed pairs and 3 the pairs in sync. Only the
// in-sync detail lacks "Copy both paths", and only a MISSING title comes with the "No file with
// these bytes" line.
TEST(CompareViewTest, DetailTitlesExplanationsAndPaths) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux drive table: see tests/windows-not-yet-ported.txt";
#endif
  const std::string dup =
      "same content exists on the other side under another path: a path difference, not a spare copy. "
      "Compare "
      "deletes nothing.";
  struct Case {
    int64_t section;
    uint64_t row;
    const char* title;
    ui::Color colour;
    std::string explanation;
    std::vector<std::string> more;
    bool button;
  };
  const Case cases[] = {
      {0,
       0,
       "MISSING FROM B",
       ui::colors::red,
       "content is on this side only",
       {"A [C:]", "/data/A/Docs/a.txt", "size  100 B",
        "No file with these bytes exists anywhere on B. This is the one to copy or back up."},
       true},
      {0,
       2,
       "DUPLICATE OF B",
       ui::colors::blue,
       dup,
       {"A [C:]", "same content on B", "/mnt/usb/B/old/moved.txt"},
       true},
      {1,
       0,
       "MISSING FROM A",
       ui::colors::red,
       "content is on this side only",
       {"B [D:]", "No file with these bytes exists anywhere on A. This is the one to copy or back up."},
       true},
      {1,
       1,
       "UNVERIFIED",
       ui::colors::orange,
       "a read failed; absence is not proven",
       {"B [D:]", "size  9 B"},
       true},
      {1, 2, "DUPLICATE OF A", ui::colors::blue, dup, {"same content on A"}, true},
      {2,
       0,
       "CHANGED",
       ui::colors::red,
       "same relative path, different bytes: neither side is complete",
       {"A [C:]", "B [D:]", "A is 10 B  \xC2\xB7  B is 4.0 KiB"},
       true},
      {3,
       0,
       "IN SYNC",
       ui::colors::green,
       "same relative path and same bytes",
       {"/data/A/x.txt", "size  1 B"},
       false},
  };
  for (const Case& c : cases) {
    View v;
    v.s().compare_report = sample_report();
    v.s().compare_selection = CompareSelection{.section = c.section, .row = c.row};
    v.t.h.frame();
    const ui::Item* title = v.label(c.title);
    ASSERT_NE(title, nullptr) << c.title;
    EXPECT_EQ(title->color, c.colour) << c.title;
    EXPECT_TRUE(v.has_label(c.explanation)) << c.title;
    for (const std::string& text : c.more) EXPECT_TRUE(v.has_label(text)) << c.title << ": " << text;
    EXPECT_EQ(v.button("Copy both paths") != nullptr, c.button) << c.title;
    const bool missing_line =
        v.has_label("No file with these bytes exists anywhere on B. This is the one to copy or back up.") ||
        v.has_label("No file with these bytes exists anywhere on A. This is the one to copy or back up.");
    EXPECT_EQ(missing_line, std::string(c.title).starts_with("MISSING")) << c.title;
  }

  // The sample has one changed pair, so row 1 of section 2 does not exist. The frame clears such a
  // selection and draws no detail.
  View out_of_range;
  out_of_range.s().compare_report = sample_report();
  out_of_range.s().compare_selection = CompareSelection{.section = 2, .row = 1};
  out_of_range.t.h.frame();
  EXPECT_FALSE(out_of_range.s().compare_selection);
  EXPECT_FALSE(out_of_range.has_label("CHANGED"));
}

// A one-sided missing row puts only its own side on the clipboard. A duplicate or changed pair
// gives two lines, with the selected row's side first, so section 1 starts with "B:".
TEST(CompareViewTest, CopyBothPathsPutsThePathsOnTheClipboard) {
  struct Case {
    CompareSelection selection;
    std::string clipboard;
  };
  const Case cases[] = {
      {{0, 0}, "A: /data/A/Docs/a.txt"},
      {{0, 2}, "A: /data/A/Docs/moved.txt\nB: /mnt/usb/B/old/moved.txt"},
      {{1, 2}, "B: /mnt/usb/B/old/moved2.txt\nA: /data/A/new/moved2.txt"},
      {{2, 0}, "A: /data/A/Docs/d.txt\nB: /mnt/usb/B/Docs/d.txt"},
  };
  for (const Case& c : cases) {
    View v;
    v.s().compare_report = sample_report();
    v.s().compare_selection = c.selection;
    v.t.h.frame();
    ASSERT_TRUE(v.t.h.click("Copy both paths"));
    EXPECT_EQ(v.t.h.clipboard(), native_text(c.clipboard));
    EXPECT_EQ(v.s().status_text, "paths copied");
    EXPECT_FALSE(v.s().status_failed);
  }
}

// The copy button's hover and enablement follow one precedence: a running copy, then a running
// mirror, then a stale comparison, then the plan itself. An empty plan stays clickable. 5,000,000
// bytes / 1,048,576 is about 4.77, shown as "4.8 MiB".
TEST(CompareViewTest, CopyButtonHoverFollowsTheRunningCopyStaleDryRunAndEmptyPlans) {
  const CopyPlanSummary empty{.files = 0, .duplicates = 3, .direction = 1};
  const CopyPlanSummary some{.files = 1234, .bytes = 5000000, .direction = 0};
  struct Case {
    const char* name;
    CopyPlanSummary summary;
    bool dry_run, copying, stale;
    bool enabled;
    std::string hover;
    bool mirroring = false;
  };
  const std::string mirror_runs =
      "a mirror is running - wait for it to finish: a copy now would write into the folders it is making "
      "match";
  const Case cases[] = {
      {"copy running wins over stale", some, true, true, true, false,
       "a copy is already running - wait for it to finish, or cancel it below"},
      {"mirror running wins over stale", some, false, false, true, false, mirror_runs, true},
      {"mirror running", some, false, false, false, false, mirror_runs, true},
      {"mirror running, empty plan", empty, true, false, false, false, mirror_runs, true},
      {"stale", some, true, false, true, false,
       "this comparison predates the last copy - press Refresh comparison so the plan matches the folders"},
      {"empty plan stays clickable", empty, true, false, false, true,
       "B -> A: nothing is missing on the destination side. The columns to the right count what was "
       "deliberately not copied."},
      {"dry run", some, true, false, false, true,
       "dry run: show the plan for 1,234 file(s) into A -> B. Nothing is written."},
      {"apply", some, false, false, false, true,
       "copy 1,234 file(s) (4.8 MiB) A -> B. Runs in the background; nothing that exists is replaced."},
      // Files left out for letter case are missing all the same: the side is not called complete.
      {"only files left out for letter case", CopyPlanSummary{.direction = 0, .case_skips = 2}, true, false,
       false, true,
       "A -> B: nothing can be copied. 2 missing file(s) are left out: the destination ignores letter case "
       "and another name that differs from theirs only in it takes their place."},
  };
  for (const Case& c : cases) {
    View v;
    v.s().compare_report = sample_report();
    v.s().dry_run = c.dry_run;
    v.s().compare_stale = c.stale;
    v.s().mirror_running = c.mirroring;
    if (c.copying) v.s().copy_job.emplace();
    // In the empty cases slot 0 holds direction 1 and the button found is "Copy missing B -> A",
    // so a row's label follows its direction field, not its slot. The unset slot 1 ends the table,
    // and the set slot 2 keeps the frame from rebuilding.
    v.s().copy_plan_summaries = {c.summary, CopyPlanSummary{.direction = kNoCopyDirection},
                                 CopyPlanSummary{.direction = 2}};
    v.t.h.frame();
    const ui::Item* b = v.button(c.summary.direction == 0 ? "Copy missing A -> B" : "Copy missing B -> A");
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->enabled, c.enabled) << c.name;
    EXPECT_EQ(b->hover, c.hover) << c.name;
    // The "plan only" label follows dry_run alone, whatever disables the button.
    EXPECT_EQ(v.has_label("plan only - nothing will be written"), c.dry_run) << c.name;
  }
}

TEST(CompareViewTest, MirrorButtonsStoreThePendingMirrorAndSayWhatItDoes) {
  EXPECT_EQ(
      mirror_hover_text("A", "B", {.copies = 3, .extras = 2, .conflicts = 0}),
      "Make B an exact copy of A.\n\nCopy 3 missing path(s) into B, then remove 2 path(s) that exist only in "
      "B. Copy first; each copy is verified. Extras go to the Recycle Bin after confirmation.\n\nThis is "
      "one-way: A is truth. Conflicts stop the whole run.");
  EXPECT_EQ(
      mirror_hover_text("B", "A", {.copies = 3, .extras = 2, .conflicts = 4}),
      "Cannot mirror: 4 same-path file(s) differ. A mirror never overwrites a changed file. Resolve those "
      "paths first.");

  View v;
  auto r = sample_report();
  r->changed.clear();
  v.s().compare_report = r;
  // A pending removal is stored first; the click must replace it with a Mirror in the ToLeft
  // direction.
  v.s().pending = RemoveAllGroups{RemovalMode::Recycle};
  v.t.h.frame();
  const ui::Item* to_left = v.button("Mirror B -> A");
  ASSERT_NE(to_left, nullptr);
  EXPECT_TRUE(to_left->enabled);
  // B -> A: B's missing row is copied, A's two missing rows and its duplicate are extras; the unverified row
  // and B's duplicate are not copies.
  const MirrorPlan plan = build_mirror_plan(*r, 1, false);
  EXPECT_EQ(to_left->hover,
            mirror_hover_text("B", "A",
                              {.copies = plan.items.size(), .extras = plan.extras.size(), .conflicts = 0}));
  ASSERT_TRUE(v.t.h.click("Mirror B -> A"));
  ASSERT_TRUE(v.s().pending);
  ASSERT_TRUE(std::holds_alternative<Mirror>(*v.s().pending));
  EXPECT_EQ(std::get<Mirror>(*v.s().pending).direction, CopyDirection::ToLeft);

  // While a mirror runs, its buttons are disabled and exactly one spinner is drawn.
  v.s().mirror_running = true;
  v.t.h.frame();
  EXPECT_FALSE(v.button("Mirror A -> B")->enabled);
  EXPECT_TRUE(v.has_label("mirror running\xE2\x80\xA6"));
  EXPECT_EQ(v.t.count(ItemKind::Spinner), 1u);

  // The sample's changed pair does not disable the button; the hover states the refusal, and the
  // mirror itself refuses when run.
  View conflicts;
  conflicts.s().compare_report = sample_report();
  conflicts.t.h.frame();
  EXPECT_TRUE(conflicts.button("Mirror A -> B")->enabled);  // refused by the mirror itself, said by the hover
  EXPECT_TRUE(
      conflicts.button("Mirror A -> B")->hover.starts_with("Cannot mirror: 1 same-path file(s) differ."));
}

// A stale report draws the stale row and disables mirroring. Refresh needs both texts: with them
// empty it only sets the status and leaves the old report in place.
TEST(CompareViewTest, StaleComparisonOffersRefresh) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "A");
  fs::create_directories(tmp / "B");
  View v;
  auto old = sample_report();
  v.s().compare_report = old;
  v.s().compare_stale = true;
  v.t.h.frame();
  EXPECT_TRUE(v.has_label(
      "This comparison predates the last copy: the files adopted since are still listed as missing."));
  EXPECT_FALSE(v.button("Mirror A -> B")->enabled);
  // Refused: the texts are empty, so the old report stays.
  ASSERT_TRUE(v.t.h.click("Refresh comparison"));
  EXPECT_EQ(v.s().compare_report, old);
  EXPECT_TRUE(v.s().status_text->starts_with("paste both mounted folder paths first"));

  // With two real folders typed in, Refresh drops the report and the stale mark and starts a
  // comparison, seen as an open compare_channel.
  v.s().compare_left = (tmp / "A").string();
  v.s().compare_right = (tmp / "B").string();
  v.t.h.frame();
  ASSERT_TRUE(v.t.h.click("Refresh comparison"));
  EXPECT_FALSE(v.s().compare_report);
  EXPECT_FALSE(v.s().compare_stale);
  EXPECT_TRUE(v.s().compare_channel);
}

// The parts are joined with a middle dot and counts are grouped ("1,234"). A summary with nothing
// skipped gets its own sentence.
TEST(CompareViewTest, DescribeCopySkips) {
  struct Case {
    CopyPlanSummary s;
    std::string want;
  };
  const Case cases[] = {
      {{}, "nothing was skipped"},
      {{.conflicts = 2, .unverified = 1234},
       "2 changed same-path file(s) are a conflict: never copied, never overwritten \xC2\xB7 1,234 path(s) "
       "could "
       "not be read, so their absence was not proven"},
      {{.duplicates = 1},
       "1 duplicate path(s) already have those bytes on the other side under another name"},
      {{.unverified = 1, .case_skips = 2},
       "1 path(s) could not be read, so their absence was not proven \xC2\xB7 2 missing path(s) are left out "
       "because the destination ignores letter case and another name that differs from theirs only in it "
       "takes their place"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_copy_skips(c.s), c.want);
}

// ---- the copy request ----

struct CopyRequest {
  // Real, empty A and B folders under the ShellEnv directory; the harness is used only for its
  // context.
  CopyRequest() {
    fs::create_directories(a());
    fs::create_directories(b());
  }
  fs::path a() const { return env.dir() / "A"; }
  fs::path b() const { return env.dir() / "B"; }
  testing::ShellEnv env;
  ui::Harness h;
  AppState state;
};

// Refusals are checked in their order: a running copy is reported even while a mirror runs, a
// mirror before a stale comparison, and a missing report last. Each refusal fails the status, logs
// nothing and leaves copy_job as it was.
TEST(CopyRequestTest, RefusalsInTheirOrder) {
  struct Case {
    bool copying, stale, report;
    std::string status;
    bool mirroring = false;
  };
  const Case cases[] = {
      {true, true, false,
       "a copy is already running - wait for it to finish, or cancel it in the Copy missing row", true},
      {false, true, true,
       "a mirror is running - wait for it to finish: a copy now would write into the folders it is making "
       "match. Nothing was written.",
       true},
      {false, true, true,
       "this comparison predates the last copy - press Refresh comparison, then copy, so the plan matches "
       "the "
       "folders"},
      {false, false, false, "compare two folders first - there is no result to copy from"},
  };
  for (const Case& c : cases) {
    CopyRequest t;
    if (c.copying) t.state.copy_job.emplace();
    t.state.compare_stale = c.stale;
    t.state.mirror_running = c.mirroring;
    if (c.report) t.state.compare_report = sample_report();
    t.state.dry_run = false;
    act_on_copy_request(t.state, CopyDirection::ToRight, t.h.context());
    EXPECT_EQ(t.state.status_text, c.status);
    EXPECT_TRUE(t.state.status_failed);
    EXPECT_TRUE(t.state.activity_log.empty());
    EXPECT_EQ(t.state.copy_job.has_value(), c.copying);
  }
}

// The receipt goes into the destination's ".tarvo" folder. A both-ways copy counts as landing in
// B, and a plan with nothing to copy still names its nominal destination. The name is "receipt-"
// followed by the date and time of now, to the second.
TEST(CopyRequestTest, ReceiptGoesToTheDestinationAndTakesTheFirstFreeSuffix) {
  testing::TempDir tmp;
  CompareReport r;
  r.left_root = tmp / "A";
  r.right_root = tmp / "B";
  r.only_left = {one_sided(tmp / "A", "a.txt", 1, CompareRowKind::Missing)};
  r.only_right = {one_sided(tmp / "B", "b.txt", 1, CompareRowKind::Missing)};
  CompareReport only_b = r;
  only_b.only_left.clear();
  const auto noon = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{12} +
                    std::chrono::minutes{4} + std::chrono::seconds{9};
  const platform::SystemTime now{noon};
  struct Case {
    const char* name;
    const CompareReport* report;
    CopyDirection direction;
    fs::path folder;
  };
  const Case cases[] = {
      {"both ways lands in B", &r, CopyDirection::Both, tmp / "B" / ".tarvo"},
      {"to-left with items lands in A", &r, CopyDirection::ToLeft, tmp / "A" / ".tarvo"},
      {"an empty plan names B", &only_b, CopyDirection::ToRight, tmp / "B" / ".tarvo"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_receipt_path(build_copy_plan(*c.report, c.direction), now),
              c.folder / "receipt-20240305-120409.json")
        << c.name;

  // A taken base name gets "-2", a taken "-2" gets "-3". With every suffix up to -99 taken there
  // is no name left in that second, and the next second's base name is free again.
  const CopyPlan plan = build_copy_plan(r, CopyDirection::ToRight);
  const fs::path folder = tmp / "B" / ".tarvo";
  testing::write_file(folder / "receipt-20240305-120409.json", "{}");
  EXPECT_EQ(choose_receipt_path(plan, now), folder / "receipt-20240305-120409-2.json");
  testing::write_file(folder / "receipt-20240305-120409-2.json", "{}");
  EXPECT_EQ(choose_receipt_path(plan, now), folder / "receipt-20240305-120409-3.json");
  for (int n = 3; n <= 99; ++n)
    testing::write_file(folder / ("receipt-20240305-120409-" + std::to_string(n) + ".json"), "{}");
  EXPECT_EQ(choose_receipt_path(plan, now), std::nullopt);
  EXPECT_EQ(choose_receipt_path(plan, now + std::chrono::seconds(1)),
            folder / "receipt-20240305-120410.json");
}

// An empty plan writes one activity line and never starts a job, even with dry run off. The status
// is a failure only when unread rows leave the absence unproven.
TEST(CopyRequestTest, EmptyPlansDryRunsAndAStartedCopy) {
  // An empty plan, whatever dry run says.
  struct EmptyCase {
    const char* name;
    std::function<void(CompareReport&)> fill;
    CopyDirection direction;
    std::string log;
    std::string status;
    bool failed;
  };
  const EmptyCase empties[] = {
      {"to-left, only duplicates in B",
       [](CompareReport& r) {
         r.only_right = {one_sided("/B", "x", 1, CompareRowKind::Duplicate),
                         one_sided("/B", "y", 1, CompareRowKind::Duplicate)};
       },
       CopyDirection::ToLeft,
       "nothing to copy B -> A: 0 file(s) missing - 2 duplicate path(s) already have those bytes on the "
       "other "
       "side under another name",
       "nothing to copy B -> A: no file is missing", false},
      {"to-right, nothing skipped", [](CompareReport&) {}, CopyDirection::ToRight,
       "nothing to copy A -> B: 0 file(s) missing - both folders already hold the same paths with the same "
       "bytes",
       "nothing to copy A -> B: no file is missing", false},
      {"to-right, unread rows: nothing is proven missing",
       [](CompareReport& r) { r.only_left = {one_sided("/A", "locked", 1, CompareRowKind::Unverified)}; },
       CopyDirection::ToRight,
       "nothing to copy A -> B: 0 file(s) missing - 1 path(s) could not be read, so their absence was not "
       "proven",
       "nothing was copied A -> B because 1 file(s) could not be verified - their absence is not proven. "
       "Fix: "
       "make them readable (unlock or close them), then press Refresh comparison.",
       true},
  };
  for (const EmptyCase& c : empties) {
    CopyRequest t;
    auto r = std::make_shared<CompareReport>();
    r->left_root = t.a();
    r->right_root = t.b();
    c.fill(*r);
    t.state.compare_report = r;
    t.state.dry_run = false;
    act_on_copy_request(t.state, c.direction, t.h.context());
    ASSERT_EQ(t.state.activity_log.size(), 1u) << c.name;
    EXPECT_EQ(t.state.activity_log.back(), c.log) << c.name;
    EXPECT_EQ(t.state.status_text, c.status) << c.name;
    EXPECT_EQ(t.state.status_failed, c.failed) << c.name;
    EXPECT_FALSE(t.state.copy_job) << c.name;
    EXPECT_TRUE(t.env.logged(std::string("copy: empty plan direction=") +
                             (c.direction == CopyDirection::ToLeft ? "to-left" : "to-right")))
        << c.name;
  }

  // Dry run: 1,234 files of 5,000,000 bytes, nothing written.
  CopyRequest dry;
  auto r = std::make_shared<CompareReport>();
  r->left_root = dry.a();
  r->right_root = dry.b();
  // 1233 files of 4052 bytes plus one of 3884 make exactly 5,000,000 bytes, reported as "4.8 MiB"
  // and logged as bytes=5000000.
  for (int i = 0; i < 1234; ++i)
    r->only_left.push_back(one_sided(dry.a(), ("f" + std::to_string(i)).c_str(), i < 1233 ? 4052 : 3884,
                                     CompareRowKind::Missing));
  r->only_left.push_back(one_sided(dry.a(), "locked", 1, CompareRowKind::Unverified));
  dry.state.compare_report = r;
  // dry_run keeps its default here, under which the request only shows the plan. The unread row
  // adds a first log line before the plan line.
  act_on_copy_request(dry.state, CopyDirection::ToRight, dry.h.context());
  ASSERT_EQ(dry.state.activity_log.size(), 2u);
  EXPECT_EQ(dry.state.activity_log[0],
            "dry run: A -> B - 1 path(s) could not be read, so their absence was not proven");
  const std::string prefix =
      "dry run: A -> B would copy 1,234 file(s) (4.8 MiB); nothing was written - the receipt "
      "would be " +
      (dry.b() / ".tarvo" / "receipt-").string();
  EXPECT_TRUE(dry.state.activity_log[1].starts_with(prefix)) << dry.state.activity_log[1];
  EXPECT_EQ(dry.state.status_text, "dry run: A -> B plan shown - untick dry run to apply it");
  EXPECT_FALSE(dry.state.copy_job);
  // A dry run does not even create the receipt folder.
  EXPECT_FALSE(fs::exists(dry.b() / ".tarvo"));
  EXPECT_TRUE(dry.env.logged("copy: dry-run plan direction=to-right files=1234 bytes=5000000 receipt="));

  // Dry run off: the copy runs, its receipt lands under B's ".tarvo", and its result marks the comparison
  // stale.
  CopyRequest run;
  testing::write_file(run.a() / "docs" / "note.txt", "a note");
  auto real = std::make_shared<CompareReport>();
  real->left_root = run.a();
  real->right_root = run.b();
  real->only_left = {one_sided(run.a(), "docs/note.txt", 6, CompareRowKind::Missing)};
  run.state.compare_report = real;
  run.state.dry_run = false;
  // Dry run off: the job starts in the background with copy_direction 0 for A -> B, and the status
  // stays empty until a result arrives.
  act_on_copy_request(run.state, CopyDirection::ToRight, run.h.context());
  ASSERT_TRUE(run.state.copy_job);
  EXPECT_EQ(run.state.copy_direction, 0);
  EXPECT_EQ(
      run.state.activity_log.back(),
      "copy A -> B: 1 file(s) (6 B) in the background - the undo journal is written before the first byte");
  EXPECT_FALSE(run.state.status_text);
  EXPECT_TRUE(run.env.logged("copy: start direction=to-right files=1 bytes=6 receipt=" +
                             (run.b() / ".tarvo" / "receipt-").string()));
  // A second request while it runs is refused.
  act_on_copy_request(run.state, CopyDirection::ToRight, run.h.context());
  EXPECT_EQ(run.state.status_text,
            "a copy is already running - wait for it to finish, or cancel it in the Copy missing row");
  // Polls take_copy_result until it clears copy_job. Taking the result is what writes the final
  // status and marks the comparison stale.
  ASSERT_TRUE(testing::wait_until([&] {
    take_copy_result(run.state);
    return !run.state.copy_job;
  }));
  EXPECT_EQ(testing::read_all(run.b() / "docs" / "note.txt"), "a note");
  size_t receipts = 0;
  for (const auto& e : fs::directory_iterator(run.b() / ".tarvo"))
    receipts += e.path().filename().string().starts_with("receipt-");
  EXPECT_EQ(receipts, 1u);
  EXPECT_TRUE(run.state.compare_stale);
  EXPECT_EQ(run.state.status_text, "copy A -> B: 1 file(s) copied and re-hashed, 6 B - receipt written");
}

// Files a destination that ignores letter case cannot hold are named in the activity log with their reason,
// and a plan left with nothing to copy because of them says so instead of calling nothing missing.
TEST(CopyRequestTest, FilesLeftOutForLetterCaseAreNamedWithTheirReason) {
  // With a twin, the row clashes with a name already in the destination (case_twin). Without one,
  // case_clash marks a clash between two source names that differ only in letter case.
  auto flagged = [](const fs::path& root, const char* rel, std::optional<fs::path> twin) {
    CompareRow row = one_sided(root, rel, 4, CompareRowKind::Missing);
    row.case_clash = !twin;
    row.case_twin = std::move(twin);
    return row;
  };
  CopyRequest empty;
  auto r = std::make_shared<CompareReport>();
  r->left_root = empty.a();
  r->right_root = empty.b();
  r->only_left = {flagged(empty.a(), "x.txt", fs::path("X.txt"))};
  empty.state.compare_report = r;
  empty.state.dry_run = false;
  // X.txt exists in B only as a name the row points at. Since x.txt is the only row and it is left
  // out, the plan is empty, and the failed status says why instead of calling nothing missing.
  act_on_copy_request(empty.state, CopyDirection::ToRight, empty.h.context());
  const std::vector<std::string> empty_log = {
      "nothing to copy A -> B: 0 file(s) missing - 1 missing path(s) are left out because the destination "
      "ignores letter case and another name that differs from theirs only in it takes their place",
      path_text(empty.a() / "x.txt") + " was not copied: " + path_text(empty.b() / "X.txt") +
          " already exists, and its name differs from this one only in letter case. The destination ignores "
          "letter case, so it cannot hold both, and Tarvo never overwrites a file. Fix: rename one of the "
          "two, compare again, then copy."};
  EXPECT_EQ(std::vector<std::string>(empty.state.activity_log.begin(), empty.state.activity_log.end()),
            empty_log);
  EXPECT_EQ(
      empty.state.status_text,
      "nothing was copied A -> B: 1 missing file(s) cannot be placed because the destination ignores "
      "letter case and already holds a name that differs from theirs only in it - see the activity log. "
      "Fix: rename one of each, then press Refresh comparison.");
  EXPECT_TRUE(empty.state.status_failed);
  EXPECT_FALSE(empty.state.copy_job);

  CopyRequest dry;
  r = std::make_shared<CompareReport>();
  r->left_root = dry.a();
  r->right_root = dry.b();
  // Y.txt and y.txt clash with each other: the plan copies Y.txt, and the log names y.txt between
  // the skip line and the plan line, three lines in all.
  r->only_left = {flagged(dry.a(), "Y.txt", std::nullopt), flagged(dry.a(), "y.txt", std::nullopt)};
  dry.state.compare_report = r;
  act_on_copy_request(dry.state, CopyDirection::ToRight, dry.h.context());
  ASSERT_EQ(dry.state.activity_log.size(), 3u);
  EXPECT_EQ(dry.state.activity_log[1],
            path_text(dry.a() / "y.txt") + " was not copied: its name differs from " +
                path_text(dry.a() / "Y.txt") +
                " only in letter case, and that file is copied in its place. The destination ignores letter "
                "case, so it cannot hold both. Fix: rename one of the two, compare again, then copy.");
  EXPECT_TRUE(dry.state.activity_log[2].starts_with("dry run: A -> B would copy 1 file(s) (4 B)"));
}

TEST(CopyRequestTest, NoFreeReceiptNameRefusesTheCopy) {
  CopyRequest t;
  testing::write_file(t.a() / "a.txt", "a");
  auto r = std::make_shared<CompareReport>();
  r->left_root = t.a();
  r->right_root = t.b();
  r->only_left = {one_sided(t.a(), "a.txt", 1, CompareRowKind::Missing)};
  t.state.compare_report = r;
  t.state.dry_run = false;
  // A fixed clock makes every receipt name of that second known in advance. Writing all 99 of them
  // leaves choose_receipt_path no free name.
  const auto at = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours{3};
  platform::FakeClock clock{platform::SystemTime{at}};
  platform::ClockOverride fixed(clock);
  const fs::path folder = t.b() / ".tarvo";
  testing::write_file(folder / "receipt-20300102-030000.json", "first");
  for (int n = 2; n <= 99; ++n)
    testing::write_file(folder / ("receipt-20300102-030000-" + std::to_string(n) + ".json"), "earlier");
  // The copy is refused before anything is written: no job starts, a.txt never appears in B, and
  // the existing receipt keeps its content.
  act_on_copy_request(t.state, CopyDirection::ToRight, t.h.context());
  EXPECT_EQ(t.state.status_text,
            "copy A -> B refused: every receipt name of this second is taken in " + folder.string() +
                "; nothing was written. Fix: wait a second, then press the copy button again.");
  EXPECT_TRUE(t.state.status_failed);
  EXPECT_FALSE(t.state.copy_job);
  EXPECT_FALSE(fs::exists(t.b() / "a.txt"));
  EXPECT_EQ(testing::read_all(folder / "receipt-20300102-030000.json"), "first");
}

}  // namespace
}  // namespace tarvo
