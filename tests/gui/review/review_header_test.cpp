/*
 * Checks the header of the review pane drawn over a scan result: the near-match status line and
 * its colour, the note shown when no merge verdict exists, the copyable plain-text report, the
 * scope line with drive letters, and the findings intro. Each test builds an AppState around a
 * fixture result, draws it once through StageHarness and looks up drawn items by their exact text,
 * so any change of wording or number format breaks the match. The status cases check the drawn
 * pane and review::build_scan_report against the same string from review::near_status_text, so the
 * pane and the report must keep one wording.
 */
#include <gtest/gtest.h>

#include "../../support/fs_fixture.hpp"
#include "gui/review/review_parts.hpp"
#include "platform/platform.hpp"
#include "review_fixture.hpp"

namespace tarvo::review_test {
namespace {

// Expected only in the case with the switch off, no pairs and no running phase; it is found by
// exact text, so its wording must match the pane word for word.
const char* const kNoVerdict =
    "No merge verdict has been produced yet: the near-duplicate phase has not run.";

// An exact-only result: the near phase never ran on it.
std::shared_ptr<ScanResult> exact_only_result() {
  // Copies the shared fixture, so the erase and the zeroed counters below change only this copy
  // and leave mixed_result() as other tests expect it.
  auto result = std::make_shared<ScanResult>(*mixed_result());
  std::erase_if(result->findings, [](const Finding& f) { return f.kind != FindingKind::Exact; });
  // Both counters are zeroed so the stats agree with findings that now hold only exact kinds.
  result->stats.near_pairs = result->stats.chunked_files = 0;
  return result;
}

TEST(ReviewHeaderTest, MergeStatusFollowsWhatTheResultHoldsAndItsColourFollowsThePairs) {
  // One row per status: the switch, whether a near phase is live, the counters written into the
  // result, and the expected text, colour and whether the no-verdict note is drawn.
  struct Case {
    const char* name;
    bool near_enabled;
    bool phase_running;
    uint64_t near_pairs;
    uint64_t gain_bytes;
    const char* status;
    ui::Color colour;
    bool no_verdict_note;
  };
  // With 1536 gain bytes the status shows 1.5 KiB (1536 / 1024); at 5,000 pairs, the phase limit,
  // a note about the cut list is appended, while 4,999 gets none.
  const Case cases[] = {
      {"off, no pairs", false, false, 0, 0, "not checked \xE2\x80\x94 exact results only", ui::colors::grey,
       true},
      // A result the phase ran on (a restored checkpoint) reads as checked whatever the switch says.
      {"off after pairs were found", false, false, 4, 900,
       "MERGE NEEDED \xE2\x80\x94 4 pair(s), 900 B recoverable", ui::colors::red, false},
      {"on, pairs", true, false, 3, 1536, "MERGE NEEDED \xE2\x80\x94 3 pair(s), 1.5 KiB recoverable",
       ui::colors::red, false},
      {"on, many pairs", true, false, 4999, 0, "MERGE NEEDED \xE2\x80\x94 4,999 pair(s), 0 B recoverable",
       ui::colors::red, false},
      // The phase keeps at most 5,000 pairs; a list cut there says so.
      {"on, at the limit", true, false, 5000, 0,
       "MERGE NEEDED \xE2\x80\x94 5,000 pair(s), 0 B recoverable (showing the first 5,000 pairs; more may "
       "exist)",
       ui::colors::red, false},
      {"on, none", true, false, 0, 0, "checked \xE2\x80\x94 no file-content merge candidates",
       ui::colors::grey, false},
      {"phase running", false, true, 0, 0, "running\xE2\x80\xA6", ui::colors::grey, false},
  };
  for (const Case& c : cases) {
    // Cases with pairs start from the mixed fixture and the rest from the exact-only copy; either
    // way the two counters are then overwritten with the case's numbers.
    auto result = c.near_pairs > 0 ? std::make_shared<ScanResult>(*mixed_result()) : exact_only_result();
    result->stats.near_pairs = c.near_pairs;
    result->stats.gain_bytes = c.gain_bytes;
    AppState state;
    state.result = result;
    state.near_enabled = c.near_enabled;
    std::optional<JobSender<ScanJobMessage>> sender;
    // A live phase is modelled by keeping the sender in this scope through the draw and storing
    // the receiver and a fresh progress object in the state; the status then reads as running
    // whatever the switch says.
    if (c.phase_running) {
      auto [tx, rx] = make_job_channel<ScanJobMessage>();
      sender.emplace(std::move(tx));
      state.near_channel.emplace(std::move(rx));
      state.near_progress = std::make_shared<ScanProgress>();
    }
    StageHarness s(state);
    // The pane prefixes the status with this label; the same status must also appear as its own
    // line in the report checked below.
    const ui::Item* near = s.h.find(std::string("Near matches: ") + c.status);
    ASSERT_NE(near, nullptr) << c.name;
    EXPECT_EQ(near->color, c.colour) << c.name;
    EXPECT_TRUE(near->strong) << c.name;
    EXPECT_FLOAT_EQ(near->size, 10.5f) << c.name;
    EXPECT_EQ(s.h.find(kNoVerdict) != nullptr, c.no_verdict_note) << c.name;
    // The report is searched for the status with a newline on both sides, so the status must make
    // up the whole near line.
    EXPECT_NE(review::build_scan_report(state, *result, review::near_status_text(state, *result))
                  .find(std::string("\nnear: ") + c.status + "\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(ReviewHeaderTest, CopyReportPutsThePlainTextReportOnTheClipboard) {
  AppState state;
  state.result = mixed_result();
  // Differs from the result's roots so the stored report shows which of the two lists the report
  // prints.
  state.roots = {"/elsewhere"};  // added after the scan: the report keeps the result's own roots
  state.near_enabled = true;
  state.last_action = "removed 3 extra file(s) via Recycle Bin";
  state.last_merge = "merged into /data/a/notes.union.md";
  state.last_failure = "/data/b/todo.txt: changed since the scan";
  StageHarness s(state);
  ASSERT_TRUE(s.h.click("Copy report"));
  // Compared byte for byte with a stored text file, so any change to the report layout must update
  // that file too.
  EXPECT_EQ(s.h.clipboard(), testing::read_all(fs::path(TARVO_TEST_DATA_DIR) / "review" / "scan_report.txt"));
  EXPECT_FALSE(state.status_text.has_value()) << "copying the report sets no status";

  // The last texts appear in the pane as they are set, each in its colour.
  EXPECT_EQ(s.h.find("Last action: removed 3 extra file(s) via Recycle Bin")->color, ui::colors::light);
  EXPECT_EQ(s.h.find("Last merge: merged into /data/a/notes.union.md")->color, ui::colors::green);
  EXPECT_EQ(s.h.find("Last failure: /data/b/todo.txt: changed since the scan")->color, ui::colors::red);
}

TEST(ReviewHeaderTest, ReportWithoutLastTextsEndsWithTheNearLineAndKeepsCountsUngrouped) {
  auto result = exact_only_result();
  // Empty roots give the bare roots line with nothing after the colon, as the expected text shows.
  result->roots.clear();
  result->stats.exact_groups = 12345;
  result->stats.exact_dupe_files = 23456;
  result->stats.cross_volume_groups = 1000;
  AppState state;
  state.result = result;
  // With no last texts set the report stops after the near line, and its counts carry no thousands
  // separators.
  EXPECT_EQ(
      review::build_scan_report(state, *result, review::near_status_text(state, *result)),
      "Tarvo scan report\n"
      "roots: \n"
      "exact: 12345 group(s), 23456 duplicate file(s), 7.0 KiB same-volume reclaimable, 1000 cross-volume "
      "protected\n"
      "near: not checked \xE2\x80\x94 exact results only\n");
  StageHarness s(state);
  // The pane groups 12345 as 12,345 but prints the protected count as 1000, unlike the report's
  // plain 12345.
  EXPECT_NE(s.h.find("exact 12,345 group(s) \xC2\xB7 7.0 KiB same-volume \xC2\xB7 1000 protected"), nullptr);
}

TEST(ReviewHeaderTest, ScopeLineListsTheCurrentFoldersAndTheirDriveLetters) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux drive table: see tests/windows-not-yet-ported.txt";
#endif
  testing::EnvGuard system_drive("SystemDrive", static_cast<const char*>(nullptr));
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<fs::path> roots;
    const char* want;
  };
  // Two mounts, one at / and one at /mnt/usb; the first case expects D: for /mnt/usb/x and C: for
  // both /data paths, so each root takes the letter of the mount it lies under.
  const char* const kDisks =
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "43 22 8:33 / /mnt/usb rw - ext4 /dev/sdc1 rw\n";
  // Without a mount at /, a root such as /net/share matches no entry and adds no letter.
  const char* const kNoRoot = "43 22 8:33 / /mnt/usb rw - ext4 /dev/sdc1 rw\n";
  const Case cases[] = {
      {"repeats kept, in root order",
       kDisks,
       {"/mnt/usb/x", "/data", "/data/b"},
       "Reviewing 3 root(s) [D:, C:, C:] \xC2\xB7 12,345 exact group(s) \xC2\xB7 2 same-volume \xC2\xB7 "
       "1,000 "
       "cross-volume protected"},
      {"a root without a letter adds nothing",
       kNoRoot,
       {"/net/share"},
       "Reviewing 1 root(s) [] \xC2\xB7 12,345 exact group(s) \xC2\xB7 2 same-volume \xC2\xB7 1,000 "
       "cross-volume "
       "protected"},
      {"no folders",
       kDisks,
       {},
       "Reviewing 0 root(s) [] \xC2\xB7 12,345 exact group(s) \xC2\xB7 2 same-volume \xC2\xB7 1,000 "
       "cross-volume "
       "protected"},
  };
  for (const Case& c : cases) {
    // The override is scoped to this iteration, so each case reads only its own table.
    platform::MountinfoOverride table(c.mountinfo);
    auto result = std::make_shared<ScanResult>(*mixed_result());
    result->stats.exact_groups = 12345;
    result->stats.cross_volume_groups = 1000;
    AppState state;
    state.result = result;
    state.roots = c.roots;
    StageHarness s(state);
    const ui::Item* scope = s.h.find(c.want);
    ASSERT_NE(scope, nullptr) << c.name;
    EXPECT_EQ(scope->color, ui::colors::grey);
    EXPECT_FLOAT_EQ(scope->size, 10.5f);
  }
}

TEST(ReviewHeaderTest, IntroCountsVisibleFindingsWithItsExplanations) {
  AppState state;
  state.result = mixed_result();
  // A filter that leaves one of the fixture's findings visible, so the intro counts 1.
  state.findings_filter = "REPORT";
  StageHarness s(state);
  const ui::Item* intro = s.h.find("1 findings");
  ASSERT_NE(intro, nullptr);
  EXPECT_TRUE(intro->strong);
  EXPECT_FLOAT_EQ(intro->size, 12.0f);
  EXPECT_EQ(
      intro->hover,
      "A finding is one relationship between two or more files: an exact copy set, or a near-miss pair that "
      "needs a decision. It is not one file per row.");
  const ui::Item* hint = s.h.find("click a row to decide");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->color, ui::colors::grey);
  ASSERT_NE(s.h.find("This result looks wrong \xE2\x80\x94 send anonymous diagnosis"), nullptr);
}

}  // namespace
}  // namespace tarvo::review_test
