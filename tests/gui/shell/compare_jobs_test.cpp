/*
 * Tests the shell's compare, copy and mirror results as the window takes them in. `start_compare`
 * is checked for its refusals and for a started comparison, and `take_compare_result`,
 * `take_copy_result` and `take_mirror_result` each for the texts and state each outcome leaves.
 * Most results are fed by making a job channel, sending one `JobResult` and calling the take
 * function. A sender dropped without a message stands for a job that ended without a report. Tests
 * that start real jobs use `Frames` and pump frames until the channel is gone, which means the
 * result has been taken in.
 */
#include "gui/shell/compare_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/frame.hpp"
#include "gui/shell/pending.hpp"
#include "shell_env.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;
using testing::write_file;

// Runs `update_jobs_and_views` inside the main window on every harness frame, so results posted by
// started jobs are taken in just by pumping `h`.
struct Frames {
  Frames() {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& input) {
      ui::begin_main_window();
      update_jobs_and_views(state, ctx, input);
      ui::end_main_window();
    });
  }
  // Declared before `h`, so `h` is destroyed first and its callback, which holds `this`, can never
  // run against a destroyed `state`.
  AppState state;
  ui::Harness h;
};

// Matches whole lines only. The activity log also holds lines before and after the one a case
// expects, so `back()` would not find it.
bool contains(const std::deque<std::string>& log, std::string_view line) {
  for (const std::string& l : log)
    if (l == line) return true;
  return false;
}

// Each refusal must leave the old report, the stale mark, the channel and the progress untouched.
// The table order also fixes which check wins: a running copy beats good folders, an empty or
// quotes-only field beats reachability, and A is tested before B, so a missing B is never reported
// when A already fails.
TEST(StartCompareTest, RefusesInItsOrderAndChangesNothingElse) {
  ShellEnv env;
  const fs::path a = env.dir() / "A";
  const fs::path b = env.dir() / "B";
  fs::create_directories(a);
  write_file(env.dir() / "file.txt", "x");
  const std::string missing_a = (env.dir() / "gone-a").string();
  const std::string missing_b = (env.dir() / "gone-b").string();
  const std::string file = (env.dir() / "file.txt").string();
  struct Case {
    const char* name;
    std::string left, right;
    bool copying;
    std::string status;
    bool logged;  // the refusal also reaches the activity log
  };
  // Shared by the blank-B and quotes-only-A cases: a field that cleans to nothing asks for paths
  // before any folder is looked at.
  const std::string paste =
      "paste both mounted folder paths first - for two encrypted vaults, unlock each one so its drive letter "
      "appears";
  const Case cases[] = {
      {"copy running, even with good folders", a.string(), a.string(), true,
       "a copy is still running - wait for it to finish, or cancel it in the Copy missing row, then compare",
       false},
      {"B empty", a.string(), "  ", false, paste, false},
      {"A only quotes", "\"\"", a.string(), false, paste, false},
      {"both missing: A is named", missing_a, missing_b, false,
       "folder A is not reachable: " + missing_a +
           ". If it is an encrypted vault, unlock it first so the mounted folder appears, then press Compare "
           "again.",
       true},
      {"A a file: B not tested", file, missing_b, false,
       "folder A is a file, not a folder: " + file + ". Pick the folder that contains it.", true},
      {"B missing", a.string(), missing_b, false,
       "folder B is not reachable: " + missing_b +
           ". If it is an encrypted vault, unlock it first so the mounted folder appears, then press Compare "
           "again.",
       true},
  };
  // A fresh `Frames` per case, so the activity log's size counts only that case's lines.
  for (const Case& c : cases) {
    Frames f;
    auto old = std::make_shared<const CompareReport>();
    f.state.compare_report = old;
    f.state.compare_selection = CompareSelection{.section = 1, .row = 0};
    f.state.compare_stale = true;
    f.state.compare_left = c.left;
    f.state.compare_right = c.right;
    // An emplaced but empty copy job is enough for `start_compare` to treat a copy as running.
    if (c.copying) f.state.copy_job.emplace();
    start_compare(f.state, f.h.context());
    EXPECT_EQ(f.state.status_text, c.status) << c.name;
    EXPECT_TRUE(f.state.status_failed) << c.name;
    // Only refusals that name a folder are copied into the activity log; the copy-running and
    // paste refusals stay in the status line alone.
    EXPECT_EQ(f.state.activity_log.size(), c.logged ? 1u : 0u) << c.name;
    EXPECT_EQ(f.state.compare_report, old) << c.name;
    EXPECT_TRUE(f.state.compare_stale) << c.name;
    EXPECT_FALSE(f.state.compare_channel) << c.name;
    EXPECT_FALSE(f.state.compare_progress) << c.name;
  }
}

TEST(StartCompareTest, CleansQuotedTextsAndTakesTheReportIn) {
  ShellEnv env;
  // Without the opt-in, no `compare_completed` event would reach `usage.jsonl`, and the check at
  // the end would fail.
  ASSERT_TRUE(telemetry::write_usage_opt_in(true));
  const fs::path a = env.dir() / "A";
  const fs::path b = env.dir() / "B";
  write_file(a / "same.txt", "same");
  write_file(b / "same.txt", "same");
  write_file(b / "only-b.txt", "only on B");
  // Outer whitespace goes first, leaving `""/x/y"`, and then the quotes at both ends, leaving
  // `/x/y`.
  EXPECT_EQ(clean_compare_text("  \"\"/x/y\" \t"), "/x/y");

  Frames f;
  f.state.compare_left = " \"" + a.string() + "\" ";
  f.state.compare_right = b.string();
  f.state.compare_report = std::make_shared<const CompareReport>();
  f.state.compare_selection = CompareSelection{.section = 0, .row = 0};
  f.state.compare_stale = true;
  // Starting a comparison resets every plan summary's direction to `kNoCopyDirection`; slot 2 is
  // set here only so the reset can be seen.
  f.state.copy_plan_summaries[2].direction = 2;
  start_compare(f.state, f.h.context());
  ASSERT_TRUE(f.state.compare_channel);
  EXPECT_EQ(f.state.compare_left, " \"" + a.string() + "\" ");  // the field keeps what was typed
  // A started comparison clears the old report, the selection and the stale mark at once, before
  // any result arrives.
  EXPECT_FALSE(f.state.compare_report);
  EXPECT_FALSE(f.state.compare_selection);
  EXPECT_FALSE(f.state.compare_stale);
  EXPECT_EQ(f.state.copy_plan_summaries[2].direction, kNoCopyDirection);
  EXPECT_EQ(f.state.activity_log.back(),
            "comparing A " + a.string() + " against B " + b.string() + " (read-only)");

  // The channel is dropped only once the result has been taken, so this waits for the job's end
  // rather than for a fixed time.
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.compare_channel; }));
  ASSERT_TRUE(f.state.compare_report);
  EXPECT_FALSE(f.state.compare_progress);
  EXPECT_EQ(f.state.compare_report->left_root, a);
  // Only B has a one-sided row: the first row of ONLY IN B is selected.
  ASSERT_TRUE(f.state.compare_selection);
  EXPECT_EQ(f.state.compare_selection->section, 1);
  EXPECT_EQ(f.state.compare_selection->row, 0u);
  // Only the prefix is fixed, because the tail of the completion line is not checked. The counts
  // come from `same.txt`, which is in sync, and `only-b.txt`, which is missing.
  bool complete = false;
  for (const std::string& line : f.state.activity_log)
    complete |= line.starts_with("compare complete: 1 in sync, 0 changed, 1 missing, 0 duplicate path(s), ");
  EXPECT_TRUE(complete);
  EXPECT_FALSE(f.state.status_text);
  const std::string usage = testing::read_all(env.data() / "usage.jsonl");
  EXPECT_NE(usage.find("\"compare_completed\""), std::string::npos) << usage;
}

// "--compare A B": the Compare view opens and the first frame compares the pair.
TEST(StartCompareTest, CommandLinePairIsComparedByTheFirstFrame) {
  ShellEnv env;
  const fs::path a = env.dir() / "A";
  const fs::path b = env.dir() / "B";
  write_file(a / "only-a.txt", "a");
  fs::create_directories(b);
  // A command-line pair opens the Compare view and sets `auto_compare`, which the first frame
  // consumes.
  std::unique_ptr<AppState> state = create_app_state(LaunchOptions{.compare = std::pair{a, b}});
  EXPECT_EQ(state->view, View::Compare);
  ui::Harness h;
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput& input) {
    ui::begin_main_window();
    update_jobs_and_views(*state, ctx, input);
    ui::end_main_window();
  });
  h.frame();
  // Cleared by the first frame, so later frames do not start the same comparison again.
  EXPECT_FALSE(state->auto_compare);
  // Started by this frame; a comparison this small may also have ended and been taken in by it.
  EXPECT_TRUE(state->compare_channel || state->compare_report);
  EXPECT_NE(std::find(state->activity_log.begin(), state->activity_log.end(),
                      "comparing A " + a.string() + " against B " + b.string() + " (read-only)"),
            state->activity_log.end());
  ASSERT_TRUE(testing::pump_until(h, [&] { return state->compare_report != nullptr; }));
  // `only-a.txt` exists only under A, so the report has one row in `only_left`.
  EXPECT_EQ(state->compare_report->only_left.size(), 1u);
  h.frame();
  // That row is the one selected, and the view labels it as missing from B.
  EXPECT_NE(h.find("MISSING FROM B"), nullptr);  // the view shows the selected row
}

// Each case checks which section gets the selection. It goes to the first non-empty section in the
// order only in A (0), only in B (1), changed (2), in sync (3); an empty report gets none, shown
// as -1.
TEST(CompareResultTest, SelectionNotesAndFailures) {
  ShellEnv env;
  struct Case {
    const char* name;
    std::function<void(CompareReport&)> fill;
    int64_t section;
  };
  const Case cases[] = {
      {"only in A first", [](CompareReport& r) { r.only_left.resize(1), r.only_right.resize(2); }, 0},
      {"changed before in sync", [](CompareReport& r) { r.changed.resize(1), r.in_sync.resize(3); }, 2},
      {"in sync only", [](CompareReport& r) { r.in_sync.resize(1); }, 3},
      {"nothing at all", [](CompareReport&) {}, -1},
  };
  for (const Case& c : cases) {
    AppState state;
    // The sender stays alive until `send`, so `take_compare_result` finds a message waiting rather
    // than a closed channel.
    auto [tx, rx] = make_job_channel<JobResult<CompareReport>>();
    state.compare_channel.emplace(std::move(rx));
    state.compare_stale = true;
    CompareReport report;
    c.fill(report);
    report.notes = {"first note", "second note"};
    tx.send(std::move(report));
    take_compare_result(state);
    EXPECT_FALSE(state.compare_channel) << c.name;
    ASSERT_TRUE(state.compare_report) << c.name;
    EXPECT_EQ(state.compare_selection ? state.compare_selection->section : -1, c.section) << c.name;
    EXPECT_FALSE(state.compare_stale);
    // Index 0 holds a line logged before the notes. Each note follows it in order, prefixed with
    // `note: `.
    ASSERT_GE(state.activity_log.size(), 3u);
    EXPECT_EQ(state.activity_log[1], "note: first note");
    EXPECT_EQ(state.activity_log[2], "note: second note");
  }

  // A failed comparison gives the same `compare failed: ` text in the status and the activity log.
  AppState failed;
  auto old = std::make_shared<const CompareReport>();
  failed.compare_report = old;
  auto [tx, rx] = make_job_channel<JobResult<CompareReport>>();
  failed.compare_channel.emplace(std::move(rx));
  tx.send(std::unexpected(std::string("folder B is locked")));
  take_compare_result(failed);
  EXPECT_EQ(failed.status_text, "compare failed: folder B is locked");
  EXPECT_TRUE(failed.status_failed);
  EXPECT_EQ(failed.activity_log.back(), "compare failed: folder B is locked");

  AppState silent;
  {
    // The sender is destroyed at the end of this block, so the receiver sees a closed channel with
    // no message.
    auto [gone_tx, gone_rx] = make_job_channel<JobResult<CompareReport>>();
    silent.compare_channel.emplace(std::move(gone_rx));
  }
  // A job that ended without a result is dropped without a word: no status and no log line.
  take_compare_result(silent);
  EXPECT_FALSE(silent.compare_channel);
  EXPECT_FALSE(silent.status_text);
  EXPECT_TRUE(silent.activity_log.empty());
}

// Every failure carries the same message, so each expected line ends with the same fix. `side`
// picks the `A:` or `B:` prefix of its log line.
CopyFailure failure(FileSide side, const char* relative) {
  return CopyFailure{
      .relative = relative, .destination = {}, .message = "disk full. Fix: free space", .side = side};
}

TEST(CopyResultTest, TextsOfEveryOutcome) {
  ShellEnv env;
  ASSERT_TRUE(telemetry::write_usage_opt_in(true));
  CopyRunResult five_failures;
  five_failures.copied.resize(4);
  five_failures.bytes = 2048;
  five_failures.journal = "/B/.tarvo/undo-1.jsonl";
  five_failures.receipt = "/B/.tarvo/receipt-1.json";
  // Only `x/1.txt` is on side A, so the first failure is logged as `failed A:` and the rest as
  // `failed B:`.
  for (const char* rel : {"x/1.txt", "2.txt", "3.txt", "4.txt", "5.txt"})
    five_failures.failures.push_back(failure(rel[0] == 'x' ? FileSide::Left : FileSide::Right, rel));
  CopyRunResult nothing;
  CopyRunResult clean;
  clean.copied.resize(3);
  clean.bytes = 3000;
  clean.journal = "/B/.tarvo/undo-2.jsonl";
  clean.receipt = "/B/.tarvo/receipt-2.json";
  // A cancel after 969 files: the rest were never tried, and one of the tried ones failed.
  CopyRunResult cut = clean;
  cut.copied.resize(969);
  // 53,477,376 bytes, shown as 51.0 MiB. Likewise 3000 bytes show as 2.9 KiB (3000 / 1024 ≈ 2.93),
  // and 2048 bytes as 2.0 KiB.
  cut.bytes = 51 * 1024 * 1024;
  cut.failures.push_back(failure(FileSide::Right, "bad.txt"));
  for (int i = 0; i < 23031; ++i) {
    CopyFailure untried = failure(FileSide::Right, "later.txt");
    untried.message = "cancelled before this file was copied";
    untried.cancelled = true;
    cut.failures.push_back(untried);
  }

  // `direction` 0 is A -> B (logged `to-right`), 1 is B -> A (`to-left`) and 2 is both ways
  // (`both`). `last_merge` and `last_failure` are checked only for a both-ways result that holds a
  // value.
  struct Case {
    const char* name;
    uint8_t direction;
    bool cancel;
    JobResult<CopyRunResult> message;
    std::string status;
    bool failed;
    std::vector<std::string> log;
    std::optional<std::string> last_merge;
    std::optional<std::string> last_failure;
  };
  // Only the clean both-ways copy clears `status_failed`. Copying nothing, a cancel and every
  // failure leave it set. With five failures the first two are logged one by one and the other
  // three in a single summary line.
  const std::vector<Case> cases = {
      {"five failures",
       0,
       false,
       five_failures,
       "copy A -> B: 4 copied, 5 failed: x/1.txt - disk full. Fix: free space (and 4 more in the activity "
       "log)",
       true,
       {"failed A:x/1.txt - disk full. Fix: free space", "failed B:2.txt - disk full. Fix: free space",
        "... and 3 more failed file(s); each one names its own fix, and none of them is in the receipt",
        "copy A -> B: 4 copied (2.0 KiB), 5 failed - journal /B/.tarvo/undo-1.jsonl - receipt "
        "/B/.tarvo/receipt-1.json"},
       std::nullopt},
      {"copied nothing, no failures",
       1,
       false,
       nothing,
       "copy B -> A copied nothing",
       true,
       {"copy B -> A: 0 copied (0 B), 0 failed - journal (no journal: nothing was copied) - receipt (no "
        "receipt "
        "was written)"},
       std::nullopt},
      {"cancelled after some copies",
       0,
       true,
       clean,
       "copy A -> B cancelled: 3 copied (2.9 KiB), 0 failed - press Refresh comparison, then run it again "
       "to include what is still missing",
       true,
       {"copy A -> B: 3 copied (2.9 KiB), 0 failed - journal /B/.tarvo/undo-2.jsonl - receipt "
        "/B/.tarvo/receipt-2.json"},
       std::nullopt},
      // Files a cancel left untried are not counted as failed.
      {"cancelled with files left untried",
       0,
       true,
       cut,
       "copy A -> B cancelled: 969 copied (51.0 MiB), 1 failed, 23,031 not copied (cancelled) - press "
       "Refresh "
       "comparison, then run it again to include what is still missing: bad.txt - disk full. Fix: free space",
       true,
       {"failed B:bad.txt - disk full. Fix: free space",
        "copy A -> B: 969 copied (51.0 MiB), 1 failed, 23,031 not copied (cancelled) - journal "
        "/B/.tarvo/undo-2.jsonl - receipt /B/.tarvo/receipt-2.json"},
       std::nullopt},
      {"both ways, clean",
       2,
       false,
       clean,
       "copy both ways: 3 file(s) copied and re-hashed, 2.9 KiB - receipt written",
       false,
       {"copy both ways: 3 copied (2.9 KiB), 0 failed - journal /B/.tarvo/undo-2.jsonl - receipt "
        "/B/.tarvo/receipt-2.json"},
       "3 file(s) copied both ways from A/B; every copied file re-hashed at the destination; originals were "
       "not "
       "deleted"},
      // The first failure's path and fix are in the status, and so in the log file both lines send the user
      // to.
      {"both ways, five failures",
       2,
       false,
       five_failures,
       "copy both ways: 4 copied, 5 failed: x/1.txt - disk full. Fix: free space (and 4 more in the "
       "activity log)",
       true,
       {"failed A:x/1.txt - disk full. Fix: free space", "failed B:2.txt - disk full. Fix: free space",
        "... and 3 more failed file(s); each one names its own fix, and none of them is in the receipt",
        "copy both ways: 4 copied (2.0 KiB), 5 failed - journal /B/.tarvo/undo-1.jsonl - receipt "
        "/B/.tarvo/receipt-1.json"},
       "4 file(s) copied both ways from A/B; 5 failed \xE2\x80\x94 see the log; originals were not deleted",
       "5 folder-merge file(s) failed; see the log for the first path and fix"},
      {"error",
       2,
       false,
       std::unexpected(std::string("refusing to copy: no journal")),
       "copy both ways could not finish - the line below names the next step",
       true,
       {"copy both ways could not finish: refusing to copy: no journal"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    AppState state;
    state.last_merge = "older merge";
    auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
    state.copy_job.emplace();
    state.copy_job->receiver.emplace(std::move(rx));
    // The cancel flag on the progress record is how `take_copy_result` tells a cancelled copy from
    // one that ran out of items.
    state.copy_job->progress = std::make_shared<ScanProgress>();
    state.copy_job->progress->cancel = c.cancel;
    state.copy_direction = c.direction;
    tx.send(c.message);
    take_copy_result(state);
    // Whatever the outcome, the copy job and its direction are cleared and the comparison is
    // marked stale, since files may have landed in it.
    EXPECT_FALSE(state.copy_job) << c.name;
    EXPECT_EQ(state.copy_direction, kNoCopyDirection) << c.name;
    EXPECT_TRUE(state.compare_stale) << c.name;
    EXPECT_EQ(state.status_text, c.status) << c.name;
    EXPECT_EQ(state.status_failed, c.failed) << c.name;
    EXPECT_EQ(std::vector<std::string>(state.activity_log.begin(), state.activity_log.end()), c.log)
        << c.name;
    if (c.direction == 2 && c.message) {
      EXPECT_EQ(state.last_merge, c.last_merge) << c.name;
      EXPECT_EQ(state.last_failure, c.last_failure) << c.name;
    } else {
      // Only a both-ways copy that returned a result rewrites `last_merge`; these cases keep the
      // `older merge` set above.
      EXPECT_EQ(state.last_merge, "older merge") << c.name;  // a one-way copy or an error leaves it
    }
  }
  // `env.logged` reads the one log all the cases wrote to, so each direction's line is checked
  // once here, after the loop.
  EXPECT_TRUE(
      env.logged("copy: done direction=to-right copied=4 failed=5 bytes=2048 journal=/B/.tarvo/undo-1.jsonl "
                 "receipt=/B/.tarvo/receipt-1.json"));
  EXPECT_TRUE(env.logged("copy: done direction=to-left copied=0 failed=0 bytes=0 journal= receipt="));
  EXPECT_TRUE(env.logged("copy: failed direction=both error=refusing to copy: no journal"));
  const std::string usage = testing::read_all(env.data() / "usage.jsonl");
  // The cancelled cases must reach the usage events too.
  EXPECT_NE(usage.find("\"cancelled\":true"), std::string::npos) << usage;

  AppState gone;
  gone.copy_job.emplace();
  {
    // A copy job whose sender vanished still clears the job and marks the comparison stale. The
    // status then asks for a refresh, because what arrived is unknown.
    auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
    gone.copy_job->receiver.emplace(std::move(rx));
  }
  gone.copy_direction = 0;
  take_copy_result(gone);
  EXPECT_FALSE(gone.copy_job);
  EXPECT_TRUE(gone.compare_stale);
  EXPECT_EQ(gone.status_text,
            "the copy stopped unexpectedly - press Refresh comparison to see what actually arrived");
}

// The copy job's receipt name was free when it was chosen; a file that appeared there since stays untouched
// and the job reports why no receipt was written.
TEST(CopyJobTest, KeepsAFileThatTookTheReceiptNameMeanwhile) {
  ShellEnv env;
  const fs::path a = env.dir() / "a", b = env.dir() / "b";
  write_file(a / "f.txt", "abc");
  fs::create_directories(b);
  auto plan = std::make_shared<const CopyPlan>(
      CopyPlan{.left_root = a,
               .right_root = b,
               .items = {{"f.txt", a / "f.txt", b / "f.txt", 3, FileSide::Right}},
               .bytes = 3,
               .direction = CopyDirection::ToRight});
  // The receipt path is passed in as if chosen earlier, and a foreign file is put there before the
  // job runs.
  const fs::path receipt = b / ".tarvo" / "receipt-20240305-120409.json";
  write_file(receipt, "made by another program");

  auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
  // Called directly on this thread with a default `Context`. Its one message is already queued
  // when it returns, so `try_receive` must get `Message`.
  run_copy_missing_job(std::move(tx), plan, receipt, std::make_shared<ScanProgress>(), ui::Context{});
  std::optional<JobResult<CopyRunResult>> got;
  ASSERT_EQ(rx.try_receive(got), ChannelPoll::Message);
  // `got` holds an error, not a result: the job refuses to replace the receipt.
  ASSERT_TRUE(got && !*got);
  EXPECT_NE(got->error().find("the receipt name " + receipt.string() + " was taken by another file"),
            std::string::npos)
      << got->error();
  // The foreign file keeps its bytes, while `f.txt` still arrives whole in B: only the receipt is
  // given up.
  EXPECT_EQ(testing::read_all(receipt), "made by another program");
  EXPECT_EQ(testing::read_all(b / "f.txt"), "abc");
}

// A write marks the comparison stale when it lands inside a compared folder or holds one; a sibling whose
// name merely begins the same way does not.
TEST(CompareStaleTest, AWriteInsideOrAboveAComparedFolderMarksItStale) {
  struct Case {
    const char* written;
    bool stale;
  };
  // `/data/A/../A/x` is stale, so paths are resolved before they are compared. `/data/AB/x` and
  // `/mnt/usb/Backup` only share a leading string with a root and are not stale, so roots match by
  // whole path parts. `/data` holds a root and is stale; an empty path is not.
  const Case cases[] = {
      {"/data/A/docs/new.txt", true}, {"/data/A", true}, {"/data/A/", true},    {"/data/A/../A/x", true},
      {"/mnt/usb/B/x", true},         {"/data", true},   {"/data/AB/x", false}, {"/data/other/x", false},
      {"/mnt/usb/Backup", false},     {"", false},
  };
  for (const Case& c : cases) {
    AppState state;
    auto report = std::make_shared<CompareReport>();
    report->left_root = "/data/A";
    report->right_root = "/mnt/usb/B";
    state.compare_report = report;
    mark_compare_stale_if_touched(state, c.written);
    EXPECT_EQ(state.compare_stale, c.stale) << c.written;
  }
  // Without a report there is nothing the write could make stale.
  AppState none;  // nothing shown, nothing to mark
  mark_compare_stale_if_touched(none, "/data/A/x");
  EXPECT_FALSE(none.compare_stale);
}

TEST(MirrorResultTest, StartsAFreshComparisonOrKeepsTheOldReportWhenThatIsRefused) {
  ShellEnv env;
  const fs::path a = env.dir() / "A";
  const fs::path b = env.dir() / "B";
  write_file(a / "one.txt", "1");
  write_file(b / "one.txt", "1");
  MirrorResult exact;
  exact.copied = 2;
  exact.removed = 1;
  exact.exact = true;
  // Logged as `B -> A`. The other results keep the default direction and are logged as `A -> B`.
  exact.direction = CopyDirection::ToLeft;
  MirrorResult partial;
  partial.copied = 1;
  partial.copy_failed = 1;
  partial.only_source = 1;
  partial.only_target = 2;
  partial.changed = 3;
  // Files exact, with a folder the removals emptied left behind.
  MirrorResult leftovers = exact;
  // The files are exact, but the removals emptied two folders, which the mirror leaves for the
  // user.
  leftovers.empty_folders = {a / "old", a / "older"};
  // Nothing left over by count, but a same-path pair the check could not read.
  MirrorResult unread;
  unread.unverified_pairs = 1;
  // Exact for what was compared, with hidden files the switch left out.
  MirrorResult hidden = exact;
  hidden.hidden_target = 1;
  // A source file left out for its name: never copied, so not exact.
  MirrorResult named;
  named.copied = 1;
  // A source file whose name has the temporary-copy form is neither copied nor compared, so the
  // result is not exact even with no counts left over.
  named.name_skipped = {a / ".tarvo-copy-1-2-3.tmp"};
  named.failures = {path_text(a / ".tarvo-copy-1-2-3.tmp") + " was not copied: its name has the form"};

  struct Case {
    const char* name;
    JobResult<MirrorResult> message;
    bool folders_exist;
    std::string status;
    bool failed;
    // When set, the case expects this log line and a fresh comparison started in the same frame.
    // Left empty, for the error, the case expects an empty log and the old report kept.
    std::optional<std::string> log;
  };
  const Case cases[] = {
      {"exact, then a fresh comparison", exact, true, "mirror complete: 2 copied, 1 removed; target is exact",
       false, "mirror B -> A: copied 2 (0 failed), removed 1 (0 failed), exact=true"},
      {"incomplete", partial, true, "mirror incomplete: 1 only in source, 2 only in target, 3 changed", true,
       "mirror A -> B: copied 1 (1 failed), removed 0 (0 failed), exact=false"},
      {"exact, a folder left", leftovers, true,
       "mirror complete: 2 copied, 1 removed; target is exact; 2 empty folder(s) left", false,
       "mirror B -> A: 2 empty folder(s) left in the target, first " + (a / "old").string() +
           " - the mirror removes files only; delete them by hand if they are not wanted"},
      {"an unread pair", unread, true,
       "mirror incomplete: 0 only in source, 0 only in target, 0 changed; 1 same-path pair(s) could not be "
       "read, so they are not proven the same",
       true,
       "mirror A -> B: 1 same-path pair(s) could not be read after the mirror - the Compare view names each "
       "one and why"},
      {"exact, with hidden files not compared", hidden, true,
       "mirror complete: 2 copied, 1 removed; target is exact; 1 hidden file(s) were not compared (0 in "
       "source, 1 in target) because the \"hidden files\" switch is off",
       false,
       "mirror B -> A: 1 hidden file(s) were not compared - turn on \"hidden files\" and compare again to "
       "see them"},
      {"a file named like a temporary copy", named, true,
       "mirror incomplete: 0 only in source, 0 only in target, 0 changed; 1 file(s) named like a temporary "
       "copy were neither copied nor compared, the first " +
           path_text(a / ".tarvo-copy-1-2-3.tmp") + "; first failure: " +
           path_text(a / ".tarvo-copy-1-2-3.tmp") + " was not copied: its name has the form",
       true,
       "mirror A -> B: " + path_text(a / ".tarvo-copy-1-2-3.tmp") + " was not copied: its name has the form"},
      {"error", std::unexpected(std::string("2 same-path file(s) differ")), true,
       "mirror failed: 2 same-path file(s) differ", true, std::nullopt},
  };
  for (const Case& c : cases) {
    Frames f;
    // Both folders exist, so the comparison that follows each result is allowed to start.
    f.state.compare_left = a.string();
    f.state.compare_right = b.string();
    auto old = std::make_shared<const CompareReport>();
    f.state.compare_report = old;
    f.state.mirror_running = true;
    auto [tx, rx] = make_job_channel<JobResult<MirrorResult>>();
    f.state.mirror_channel.emplace(std::move(rx));
    tx.send(c.message);
    take_mirror_result(f.state, f.h.context());
    // Every outcome clears the running flag and drops the channel, whether or not a comparison
    // follows.
    EXPECT_FALSE(f.state.mirror_running) << c.name;
    EXPECT_FALSE(f.state.mirror_channel) << c.name;
    EXPECT_EQ(f.state.status_text, c.status) << c.name;
    EXPECT_EQ(f.state.status_failed, c.failed) << c.name;
    if (c.log) {
      EXPECT_TRUE(contains(f.state.activity_log, *c.log)) << c.name;
      // The fresh comparison started in the same frame: the old report is gone and the mark cleared.
      EXPECT_TRUE(f.state.compare_channel) << c.name;
      EXPECT_FALSE(f.state.compare_report) << c.name;
      EXPECT_FALSE(f.state.compare_stale) << c.name;
      // That comparison ends before the next case starts one of its own: two comparisons of one pair of
      // folders at once would share the hash cache and outlive the test's folders.
      EXPECT_TRUE(testing::pump_until(f.h, [&] { return !f.state.compare_channel; })) << c.name;
    } else {
      EXPECT_TRUE(f.state.activity_log.empty()) << c.name;
      EXPECT_EQ(f.state.compare_report, old) << c.name;
    }
  }
  // The exact result's direction is written into the log file as `B -> A`.
  EXPECT_TRUE(env.logged("mirror: done direction=B -> A copied=2 removed=1 exact=true"));

  // The folders went away meanwhile: the refused comparison leaves the old report and the stale mark.
  Frames f;
  // Folder A no longer exists, so the comparison started after the mirror is refused.
  f.state.compare_left = (env.dir() / "gone").string();
  f.state.compare_right = b.string();
  auto old = std::make_shared<const CompareReport>();
  f.state.compare_report = old;
  f.state.mirror_running = true;
  auto [tx, rx] = make_job_channel<JobResult<MirrorResult>>();
  f.state.mirror_channel.emplace(std::move(rx));
  tx.send(exact);
  take_mirror_result(f.state, f.h.context());
  EXPECT_EQ(f.state.compare_report, old);
  EXPECT_TRUE(f.state.compare_stale);
  EXPECT_FALSE(f.state.compare_channel);
  // The refusal's text replaces the mirror's status, and the old report and stale mark stay as
  // they were before `take_mirror_result`.
  EXPECT_TRUE(f.state.status_text->starts_with("folder A is not reachable: "));

  Frames lost;
  lost.state.mirror_running = true;
  {
    auto [gone_tx, gone_rx] = make_job_channel<JobResult<MirrorResult>>();
    lost.state.mirror_channel.emplace(std::move(gone_rx));
  }
  take_mirror_result(lost.state, lost.h.context());
  EXPECT_FALSE(lost.state.mirror_running);
  EXPECT_EQ(lost.state.status_text, "mirror stopped without a report");
}

// The whole road of a confirmed mirror: the real plan and the real mirror job, then the comparison that
// follows it.
TEST(MirrorResultTest, AConfirmedMirrorMakesTheTargetExactAndComparesAgain) {
  ShellEnv env;
  testing::EnvGuard xdg;
  xdg.set("XDG_DATA_HOME", (env.dir() / "xdg").c_str());
  const fs::path a = env.dir() / "A";
  const fs::path b = env.dir() / "B";
  write_file(a / "keep.txt", "kept");
  write_file(b / "keep.txt", "kept");
  // A has `new.txt` and B has `extra.txt`, so an A -> B mirror must copy one file and remove one.
  write_file(a / "new.txt", "new on A");
  write_file(b / "extra.txt", "only on B");
  Frames f;
  f.state.compare_left = a.string();
  f.state.compare_right = b.string();
  start_compare(f.state, f.h.context());
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return f.state.compare_report != nullptr; }));
  f.state.pending = Mirror{CopyDirection::ToRight};
  // The mirror starts as a dry run; pressing the dialog's primary button has to clear `dry_run`
  // before anything is written.
  f.state.dry_run = true;
  // Apply, as the dialog's primary button does.
  f.h.set_update([&](const ui::Context& ctx, const ui::FrameInput& input) {
    ui::begin_main_window();
    update_jobs_and_views(f.state, ctx, input);
    ui::end_main_window();
    // Runs after the views each frame, as the window does, so the pending mirror is applied once
    // the dialog's button was pressed.
    apply_pending_action(f.state, ctx, input);
  });
  f.h.frames(2);
  ASSERT_TRUE(f.h.click("Apply the mirror"));
  EXPECT_FALSE(f.state.dry_run);
  // Waits for the mirror and then for the comparison it starts, so the report checked below is the
  // fresh one.
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return !f.state.mirror_running && !f.state.compare_channel; }));
  EXPECT_EQ(f.state.status_text, "mirror complete: 1 copied, 1 removed; target is exact");
  EXPECT_EQ(testing::read_all(b / "new.txt"), "new on A");
  EXPECT_FALSE(fs::exists(b / "extra.txt"));
  ASSERT_TRUE(f.state.compare_report);
  EXPECT_TRUE(f.state.compare_report->only_left.empty());
  EXPECT_TRUE(f.state.compare_report->only_right.empty());
  // `keep.txt` and the copied `new.txt` now line up on both sides, and nothing is one-sided.
  EXPECT_EQ(f.state.compare_report->aligned_files, 2u);
}

}  // namespace
}  // namespace tarvo
