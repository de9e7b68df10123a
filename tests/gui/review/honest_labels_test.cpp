// What the review says matches what happens: the batch button counts what the batch takes (the filter
// does not narrow it), a near phase that was cancelled is not reported as checked, and a near list cut at
// its limit says so.
#include <gtest/gtest.h>

#include "gui/review/review_parts.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "review_fixture.hpp"

namespace tarvo::review_test {
namespace {

TEST(BatchLabelTest, TheButtonCountsEveryGroupTheBatchTakesAndNamesTheFilter) {
  AppState state;
  state.result = mixed_result();
  state.findings_filter = "song";  // shows one of the two same-volume groups
  StageHarness s(state);
  const ui::Item* remove_all = s.h.find("Remove all 2 same-volume group(s) to Recycle Bin");
  ASSERT_NE(remove_all, nullptr);
  EXPECT_NE(remove_all->hover.find("this action will remove 3 extra file(s), about 7.0 KiB"),
            std::string::npos)
      << remove_all->hover;
  EXPECT_NE(
      remove_all->hover.find("The findings filter shows 1 of these groups; it does not limit this action."),
      std::string::npos)
      << remove_all->hover;
  EXPECT_EQ(remove_all->hover.find("rescans"), std::string::npos) << remove_all->hover;

  state.findings_filter.clear();
  s.h.frames(2);
  const ui::Item* unfiltered = s.h.find("Remove all 2 same-volume group(s) to Recycle Bin");
  ASSERT_NE(unfiltered, nullptr);
  EXPECT_EQ(unfiltered->hover.find("findings filter"), std::string::npos);
}

TEST(NearStatusTest, ACancelledPhaseSaysNearDuplicatesWereNotChecked) {
  AppState state;
  state.near_enabled = true;
  state.result = mixed_result();
  auto [tx, rx] = make_job_channel<ScanJobMessage>();
  state.near_channel.emplace(std::move(rx));
  state.near_progress = std::make_shared<ScanProgress>();
  state.near_progress->cancel = true;
  state.near_generation = 3;
  tx.send(ScanJobMessage{
      .generation = 3, .result = std::unexpected(std::string("scan cancelled — partial results discarded"))});
  ui::Harness h;
  take_job_results(state, h.context());
  ASSERT_FALSE(state.near_channel);
  const std::string text = review::near_status_text(state, *state.result);
  EXPECT_EQ(text, "cancelled \xE2\x80\x94 near-duplicates were not checked");
  EXPECT_NE(review::build_scan_report(state, *state.result, text)
                .find("near: cancelled \xE2\x80\x94 near-duplicates were not checked\n"),
            std::string::npos);
  EXPECT_EQ(state.status_text, "near-match phase cancelled - near-duplicates were not checked");
  EXPECT_FALSE(state.status_failed);

  // The way to run the phase stays offered for this result.
  StageHarness stage(state);
  EXPECT_NE(stage.h.find("Find merge candidates (slower)"), nullptr);
  // The phase ran and was cancelled: neither the verdict nor an empty list says it never ran or that the
  // switch is off.
  EXPECT_NE(stage.h.find("No merge verdict has been produced: the near-duplicate phase was cancelled."),
            nullptr);
  EXPECT_TRUE(stage.h.find_all_containing("has not run").empty());
  state.findings_filter = "zzz";
  stage.h.frames(2);
  EXPECT_NE(
      stage.h.find("nothing matched \xE2\x80\x94 the near-duplicate phase was cancelled, so near-matches "
                   "were not looked for. \"Find merge candidates (slower)\" above runs it again."),
      nullptr);
  EXPECT_TRUE(stage.h.find_all_containing("Turn on near-duplicates").empty());
  EXPECT_TRUE(stage.h.find_all_containing("no near-matches").empty());
  state.findings_filter.clear();

  // A new result is not covered by the old cancel.
  auto fresh = std::make_shared<ScanResult>(*state.result);
  fresh->stats.near_pairs = 0;
  EXPECT_EQ(review::near_status_text(state, *fresh), "checked \xE2\x80\x94 no file-content merge candidates");
}

TEST(NearStatusTest, ACancelThatCameAfterTheEnginesLastLookStillEndsThePhaseCancelled) {
  AppState state;
  state.near_enabled = true;
  const std::shared_ptr<const ScanResult> before = mixed_result();
  state.result = before;
  auto [tx, rx] = make_job_channel<ScanJobMessage>();
  state.near_channel.emplace(std::move(rx));
  state.near_progress = std::make_shared<ScanProgress>();
  state.near_progress->cancel = true;
  state.near_generation = 3;
  ScanResult finished = *before;
  finished.stats.near_pairs = 5000;
  tx.send(ScanJobMessage{.generation = 3, .result = std::move(finished)});
  ui::Harness h;
  take_job_results(state, h.context());
  EXPECT_EQ(state.result, before);  // the findings of a cancelled phase are not taken in
  EXPECT_EQ(state.status_text, "near-match phase cancelled - near-duplicates were not checked");
  EXPECT_EQ(review::near_status_text(state, *state.result),
            "cancelled \xE2\x80\x94 near-duplicates were not checked");
}

// A checkpoint restored with the near-duplicates switch off: the result holds near pairs, so every text says
// the phase ran, none says it has not.
TEST(NearStatusTest, ARestoredResultWithNearFindingsReadsAsCheckedEverywhere) {
  AppState state;
  state.near_enabled = false;
  state.cached = true;
  auto restored = std::make_shared<ScanResult>(*mixed_result());
  restored->stats.near_pairs = 3;
  restored->stats.gain_bytes = 1536;
  state.result = restored;
  StageHarness s(state);
  EXPECT_NE(s.h.find("Near matches: MERGE NEEDED \xE2\x80\x94 3 pair(s), 1.5 KiB recoverable"), nullptr);
  EXPECT_TRUE(s.h.find_all_containing("has not run").empty());
  EXPECT_TRUE(s.h.find_all_containing("EXACT RESULTS READY").empty());
  EXPECT_NE(s.h.find("deep pass: on"), nullptr);
  EXPECT_NE(review::build_scan_report(state, *restored, review::near_status_text(state, *restored))
                .find("near: MERGE NEEDED"),
            std::string::npos);

  // The same result without near findings never ran the phase and says so.
  auto exact = std::make_shared<ScanResult>(*restored);
  std::erase_if(exact->findings, [](const Finding& f) { return f.kind != FindingKind::Exact; });
  exact->stats.near_pairs = exact->stats.chunked_files = 0;
  state.result = exact;
  s.h.frames(2);
  EXPECT_NE(s.h.find("Near matches: not checked \xE2\x80\x94 exact results only"), nullptr);
  EXPECT_NE(s.h.find("deep pass: off"), nullptr);
  state.findings_filter = "zzz";
  s.h.frames(2);
  EXPECT_NE(s.h.find("nothing matched. Turn on near-duplicates above, or lower the threshold."), nullptr);
}

TEST(NearStatusTest, WhileThePhaseRunsAnEmptyListDoesNotSayNearMatchesWereLookedFor) {
  AppState state;
  state.near_enabled = true;
  auto empty = std::make_shared<ScanResult>();
  empty->roots = {"/data"};
  state.result = empty;
  auto [tx, rx] = make_job_channel<ScanJobMessage>();
  state.near_channel.emplace(std::move(rx));
  state.near_progress = std::make_shared<ScanProgress>();
  StageHarness s(state);
  EXPECT_TRUE(s.h.find_all_containing("no near-matches").empty());
  EXPECT_FALSE(s.h.find_all_containing("near-duplicate phase is still running").empty());
  state.near_channel.reset();
  state.near_progress.reset();
  s.h.frames(2);
  EXPECT_NE(s.h.find("nothing matched \xE2\x80\x94 no exact copies and no near-matches in this scan."),
            nullptr);
}

TEST(NearStatusTest, AListCutAtItsLimitSaysMoreMayExist) {
  AppState state;
  state.near_enabled = true;
  auto capped = std::make_shared<ScanResult>(*mixed_result());
  capped->stats.near_pairs = kMaxNearFindings;
  EXPECT_NE(review::near_status_text(state, *capped).find("(showing the first 5,000 pairs; more may exist)"),
            std::string::npos);
  capped->stats.near_pairs = kMaxNearFindings - 1;
  EXPECT_EQ(review::near_status_text(state, *capped).find("showing the first"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::review_test
