// The confirmation dialog and what a confirmed action does: texts of every action, the ways to cancel and to
// confirm, the refusals, and removals of real files in one group (inside the frame) and in all groups (the
// removal job and its intake).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <functional>

#include "gui/review/confirm.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/shell/intake.hpp"
#include "gui/shell/pending.hpp"
#include "hash/hash.hpp"
#include "merge/merge.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::ShellEnv;
using testing::write_file;

// Drawn in yellow as the last label of every dialog opened while dry_run is on, and absent
// otherwise; confirming any action turns dry_run off, so this note is the only warning that files
// will change.
constexpr const char* kDryRunNote =
    "DRY RUN IS ON. Choosing Apply turns it off; that is the only way this button changes a file.";
// Drawn in orange; the expected labels carry it for both Recycle Bin actions, one group and all
// groups, and for none of the quarantine or hard-link ones.
constexpr const char* kCaution =
    "Recycle Bin is best-effort. On a network or encrypted mount with no bin, Windows can delete "
    "permanently; "
    "use Quarantine if that is not acceptable.";
// The failed status set when a removal or a merge is confirmed on a result with cached set; the
// action is dropped and no file is touched.
constexpr const char* kCheckpointRefusal =
    "this result came from a saved checkpoint. Rescan before changing files.";

// Journals go to ".tarvo" of the current folder: each test works in a folder of its own.
class CwdGuard {
 public:
  // Changes the process-wide working folder for the guard's lifetime and restores the previous one
  // on destruction, even when a failed assertion returns early from the test.
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts a fake mirror engine in place for one test.
class MirrorEngineGuard {
 public:
  // Swaps the engine held by reference in mirror_engine() with the given one and restores the
  // saved engine on destruction; an empty MirrorEngine{} is how these tests meet a build with no
  // mirroring.
  explicit MirrorEngineGuard(MirrorEngine engine)
      : saved_(std::exchange(mirror_engine(), std::move(engine))) {}
  ~MirrorEngineGuard() { mirror_engine() = std::move(saved_); }

 private:
  MirrorEngine saved_;
};

// Draws a stand-in workspace, then the confirmation host, every frame.
struct DialogHarness {
  DialogHarness() {
    // Each frame draws the main window first and apply_pending_action after it, so the dialog is
    // drawn over the workspace, and its items come after the workspace's in the item list.
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& input) {
      ui::begin_main_window();
      ui::label("workspace");
      ui::end_main_window();
      apply_pending_action(state, ctx, input);
    });
  }
  // The labels drawn inside the dialog, after the heading.
  std::vector<std::string> body_labels() const {
    // Items are read in draw order; everything from the first modal item onward counts as part of
    // the dialog, so the workspace label is never collected, and the CONFIRM heading is skipped by
    // its text.
    std::vector<std::string> out;
    bool inside = false;
    for (const ui::Item& item : h.items()) {
      if (item.kind == ui::ItemKind::Modal) inside = true;
      if (inside && item.kind == ui::ItemKind::Label && item.text != "CONFIRM") out.push_back(item.text);
    }
    return out;
  }
  // Shows the dialog, then presses Enter on its second frame.
  void confirm() {
    // Enter comes between two frames, because the dialog must be up for a whole frame before Enter
    // confirms, as the Enter test below shows.
    h.frame();
    h.press_key(ui::Key::Enter);
    h.frame();
  }
  AppState state;
  ui::Harness h;
};

Finding exact(uint64_t id, uint64_t keep, std::vector<uint64_t> others, uint64_t reclaim = 0,
              bool cross = false) {
  // An exact group with similarity 1; reclaim defaults to 0, and cross sets cross_volume, which
  // makes a one-group removal refuse the finding.
  return Finding{.id = id,
                 .kind = FindingKind::Exact,
                 .keep = keep,
                 .others = std::move(others),
                 .similarity = 1.0f,
                 .reclaim_bytes = reclaim,
                 .cross_volume = cross};
}

FileRec rec(const fs::path& path, bool hashed = true) {
  FileRec f;
  f.path = path;
  f.volume = U'C';
  // With hashed=false the hash stays empty: this is the never-hashed kept file that keeps finding
  // 3 out of the removable count.
  if (hashed) f.hash = Digest{};
  return f;
}

// Finding 1: a same-volume group of three; 2: cross-volume; 3: kept file never hashed; 4: a near pair.
std::shared_ptr<const ScanResult> paper_result() {
  auto r = std::make_shared<ScanResult>();
  r->files = {rec("/data/a/report.txt"), rec("/data/b/report.txt"), rec("/data/c/report.txt"),
              rec("/data/a/notes.md"),   rec("/data/b/notes.md"),   rec("/data/a/x.bin", false),
              rec("/data/b/x.bin")};
  // Indexes into files: finding 1 keeps 0 with copies 1 and 2; finding 2 is cross-volume over 0
  // and 1; finding 3 keeps 5, the unhashed x.bin; finding 4 keeps notes.md at 3 with 4 beside it.
  r->findings = {exact(1, 0, {1, 2}), exact(2, 0, {1}, 0, true), exact(3, 5, {6}),
                 Finding{.id = 4,
                         .kind = FindingKind::Extends,
                         .keep = 3,
                         .others = {4},
                         .similarity = 0.8f,
                         .keep_only_bytes = 100,
                         .gain_bytes = 2048}};
  return r;
}

std::shared_ptr<const CompareReport> report_ab() {
  // A comparison with roots only and no entries: /a on the left and /b on the right, the names the
  // mirror texts use.
  auto r = std::make_shared<CompareReport>();
  r->left_root = "/a";
  r->right_root = "/b";
  return r;
}

MirrorEngine fake_mirror(size_t conflicts) {
  // Every plan has 2 items of 1536 bytes in all (shown as 1.5 KiB), one target-only extra of 10
  // bytes, and `conflicts` differing same-path files. Direction 0 makes the left root the source.
  // A run reports 2 copied into the plan's target.
  return MirrorEngine{.plan =
                          [conflicts](const CompareReport& report, uint8_t direction, bool) {
                            MirrorPlan p;
                            p.source_root = direction == 0 ? report.left_root : report.right_root;
                            p.target_root = direction == 0 ? report.right_root : report.left_root;
                            p.items.resize(2);
                            p.copy_bytes = 1536;
                            p.extras.resize(1);
                            p.extra_bytes = 10;
                            p.conflicts.assign(conflicts, fs::path("same.txt"));
                            return p;
                          },
                      .run = [](const MirrorPlan& plan, ScanProgress&) -> JobResult<MirrorResult> {
                        return MirrorResult{
                            .source = plan.source_root, .target = plan.target_root, .copied = 2};
                      }};
}

struct TextCase {
  const char* name;
  PendingAction action;
  bool dry_run;
  std::vector<std::string> labels;
  const char* primary;
  size_t mirror_conflicts = SIZE_MAX;  // SIZE_MAX: no mirror engine
  // When true, the state gets report_ab before the action is set.
  bool report = false;
};

// For each row: the engine guard, a new harness, paper_result, the row's dry_run and action, then
// two frames. The dialog's labels must match the row exactly and in order, and the primary button
// must be an enabled blue button.
TEST(ConfirmDialogTest, EveryActionSaysWhatItDoesWithTheDryRunNoteOnlyWhileDryRunIsOn) {
  const std::string path = "/data/a/report.txt";
  // The row with kept index 99 has no path label, because 99 is outside paper_result's seven
  // files. The all-groups rows say 1 group because only finding 1 is exact, same-volume and kept
  // hashed. A Mirror with no report asks for a comparison first.
  const std::vector<TextCase> cases = {
      {"one group to quarantine",
       RemoveGroup{exact(1, 0, {1, 2}), RemovalMode::Quarantine},
       false,
       {"Move to quarantine 2 extra copy(ies) of:", path,
        "This is reversible, but it does not free space until you empty .tarvo-quarantine."},
       "Move to quarantine"},
      {"one group hard-linked",
       RemoveGroup{exact(1, 0, {1, 2}), RemovalMode::Hardlink},
       true,
       {"Hard-link 2 extra copy(ies) of:", path,
        "Both paths keep working; only one copy of the bytes is stored.", kDryRunNote},
       "Hard-link the copies"},
      {"one group to the bin",
       RemoveGroup{exact(1, 0, {1, 2}), RemovalMode::Recycle},
       false,
       {"Send to the Recycle Bin 2 extra copy(ies) of:", path,
        "The kept copy is untouched. The extras stay restorable in the Windows Recycle Bin.", kCaution},
       "Remove to Recycle Bin"},
      {"one group whose kept index is gone",
       RemoveGroup{exact(1, 99, {1}), RemovalMode::Quarantine},
       false,
       {"Move to quarantine 1 extra copy(ies) of:",
        "This is reversible, but it does not free space until you empty .tarvo-quarantine."},
       "Move to quarantine"},
      {"all groups to quarantine",
       RemoveAllGroups{RemovalMode::Quarantine},
       true,
       {"Apply quarantine to every exact group (1 group(s))?", kDryRunNote},
       "Move these groups to quarantine"},
      {"all groups hard-linked",
       RemoveAllGroups{RemovalMode::Hardlink},
       false,
       {"Apply hard-link to every exact group (1 group(s))?",
        "Groups whose copies are on different volumes will fail and stay in place."},
       "Hard-link these groups"},
      {"all groups to the bin",
       RemoveAllGroups{RemovalMode::Recycle},
       true,
       {"Apply Recycle Bin to every exact group (1 group(s))?",
        "Every extra is re-hashed immediately before it is sent to the Recycle Bin. A file that changed "
        "since "
        "the scan is refused, not removed.",
        kCaution, kDryRunNote},
       "Remove these groups to Recycle Bin"},
      {"one merge",
       MergeGroup{paper_result()->findings[3]},
       false,
       {"Write the union of these two files?\n100 B unique to this side, 2.0 KiB to recover",
        "The union is written beside the kept file as a new .union file. Neither original is modified or "
        "deleted."},
       "Write the .union file"},
      {"all merges",
       MergeAllGroups{},
       true,
       {"Write a .union file for all 1 near-duplicate group(s)?",
        "Originals are not modified or deleted. Review each union before removing anything.", kDryRunNote},
       "Write the .union files"},
      {"mirror without a comparison",
       Mirror{},
       false,
       {"Compare the two folders first."},
       "Apply the mirror"},
      {"mirror before the engine is there",
       Mirror{CopyDirection::ToLeft},
       false,
       {"Make /a an exact mirror of /b?", "Mirroring is not available in this build. Apply changes nothing."},
       "Apply the mirror",
       SIZE_MAX,
       true},
      {"mirror with differing same-path files",
       Mirror{CopyDirection::ToRight},
       true,
       {"Make /b an exact mirror of /a?",
        "Copy 2 missing path(s) (1.5 KiB), then remove 1 path(s) that exist only in the target (10 B).",
        "1 same-path file(s) differ. A mirror never overwrites; those paths must be resolved first.",
        kDryRunNote},
       "Apply the mirror",
       1,
       true},
      {"mirror without conflicts",
       Mirror{CopyDirection::ToRight},
       false,
       {"Make /b an exact mirror of /a?",
        "Copy 2 missing path(s) (1.5 KiB), then remove 1 path(s) that exist only in the target (10 B).",
        "Copies are verified first. Target-only paths are then sent to the Recycle Bin. This is one-way: the "
        "source is truth and is not changed."},
       "Apply the mirror",
       0,
       true},
  };
  for (const TextCase& c : cases) {
    // SIZE_MAX leaves the engine empty, so the dialog says mirroring is not available and that
    // Apply changes nothing.
    MirrorEngineGuard engine(c.mirror_conflicts == SIZE_MAX ? MirrorEngine{}
                                                            : fake_mirror(c.mirror_conflicts));
    DialogHarness d;
    d.state.result = paper_result();
    d.state.dry_run = c.dry_run;
    if (c.report) d.state.compare_report = report_ab();
    d.state.pending = c.action;
    d.h.frames(2);
    EXPECT_EQ(d.body_labels(), c.labels) << c.name;
    const ui::Item* primary = d.h.find(c.primary);
    ASSERT_NE(primary, nullptr) << c.name;
    EXPECT_EQ(primary->kind, ui::ItemKind::Button) << c.name;
    EXPECT_TRUE(primary->enabled) << c.name;
    EXPECT_EQ(primary->fill, ui::colors::blue) << c.name;
    const ui::Item* heading = d.h.find("CONFIRM");
    ASSERT_NE(heading, nullptr);
    // The heading has size 18 and is strong in every dialog.
    EXPECT_EQ(heading->size, 18.0f);
    EXPECT_TRUE(heading->strong);
    // Styles by text: the dry-run note in yellow, the caution in orange, the file path in mono at
    // size 11 in grey, and the conflict line in red.
    for (const ui::Item& item : d.h.items()) {
      if (item.text == kDryRunNote) {
        EXPECT_EQ(item.color, ui::colors::yellow) << c.name;
      } else if (item.text == kCaution) {
        EXPECT_EQ(item.color, ui::colors::orange) << c.name;
      } else if (item.text == path) {
        EXPECT_TRUE(item.mono && item.size == 11.0f && item.color == ui::colors::grey) << c.name;
      } else if (item.text.find("same-path file(s) differ") != std::string::npos) {
        EXPECT_EQ(item.color, ui::colors::red) << c.name;
      }
    }
    EXPECT_TRUE(d.state.pending.has_value()) << c.name << ": drawing the dialog never acts";
  }
}

TEST(ConfirmDialogTest, AllGroupsCountIsWhatTheRemovalWillTake) {
  // Counts the exact findings the removal would take: finding 1 of paper_result and the added
  // finding 5. Finding 6 names file 99 and is left out, as are the cross-volume finding and the
  // one whose kept file is unhashed.
  auto r = std::make_shared<ScanResult>(*paper_result());
  r->findings.push_back(exact(5, 1, {2}));
  r->findings.push_back(exact(6, 1, {99}));  // an index outside the files: never taken
  struct Case {
    std::unordered_set<uint64_t> handled;
    uint64_t expected;
  };
  // With nothing handled, 2 count (ids 1 and 5); handling 1 leaves 1; handling both leaves 0.
  for (const Case& c : {Case{{}, 2}, Case{{1}, 1}, Case{{1, 5}, 0}}) {
    EXPECT_EQ(removable_group_count(r.get(), c.handled), c.expected);
  }
  // With no result the count is 0.
  EXPECT_EQ(removable_group_count(nullptr, {}), 0u);
}

TEST(ConfirmDialogTest, BothCancelButtonsTheBackdropAndEscapeDropTheAction) {
  // Four ways: a Cancel found by its text, the button with id confirm-cancel, a click at (4, 4)
  // outside the dialog, and Escape followed by the frame that handles it.
  const std::function<void(DialogHarness&)> ways[] = {
      [](DialogHarness& d) { EXPECT_TRUE(d.h.click("Cancel")); },
      [](DialogHarness& d) { EXPECT_TRUE(d.h.click("confirm-cancel")); },
      [](DialogHarness& d) { d.h.click_at(4, 4); },
      [](DialogHarness& d) {
        d.h.press_key(ui::Key::Escape);
        d.h.frame();
      },
  };
  for (const auto& cancel : ways) {
    DialogHarness d;
    d.state.pending = RemoveAllGroups{RemovalMode::Quarantine};
    d.h.frames(2);
    // Each way is tried after two frames, with the dialog fully up.
    cancel(d);
    // Cancelling drops the action, leaves dry_run on and sets no status.
    EXPECT_FALSE(d.state.pending.has_value());
    EXPECT_TRUE(d.state.dry_run);
    EXPECT_FALSE(d.state.status_text.has_value());
    // One more frame must draw no dialog at all.
    d.h.frame();
    EXPECT_EQ(d.h.find("CONFIRM"), nullptr);
  }
}

TEST(ConfirmDialogTest, EnterConfirmsOnlyFromTheDialogsSecondFrame) {
  DialogHarness d;
  d.state.pending = RemoveGroup{exact(1, 0, {1}), RemovalMode::Quarantine};
  d.h.press_key(ui::Key::Enter);  // the press that stored the action
  // On its first frame the dialog does not act on the Enter that arrived with it, so the action
  // and dry_run both stay.
  d.h.frame();
  ASSERT_TRUE(d.state.pending.has_value());
  EXPECT_TRUE(d.state.dry_run);
  d.h.press_key(ui::Key::Enter);
  d.h.frame();
  // The second Enter confirms: the action is gone and dry_run is off, as after every confirmation.
  EXPECT_FALSE(d.state.pending.has_value());
  EXPECT_FALSE(d.state.dry_run);
  // A new action after a confirmation starts over at its first frame.
  d.state.dry_run = true;
  d.state.pending = RemoveGroup{exact(1, 0, {1}), RemovalMode::Quarantine};
  d.h.press_key(ui::Key::Enter);
  d.h.frame();
  EXPECT_TRUE(d.state.pending.has_value());
}

// No result is set, so there is no group to act on: the action is still dropped and dry_run turned
// off, but no status appears.
TEST(ConfirmDialogTest, ApplyDropsTheActionAndTurnsDryRunOffEvenWhenNothingCanHappen) {
  DialogHarness d;
  d.state.pending = RemoveGroup{exact(1, 0, {1}), RemovalMode::Recycle};
  d.h.frames(2);
  ASSERT_TRUE(d.h.click("Remove to Recycle Bin"));
  EXPECT_FALSE(d.state.pending.has_value());
  EXPECT_FALSE(d.state.dry_run);
  EXPECT_FALSE(d.state.status_text.has_value()) << "no result: nothing happens";
}

TEST(ConfirmDialogTest, ACheckpointResultRefusesEveryActionButTheMirror) {
  // Four actions that work on the scan's files; on a cached result each is refused with the same
  // failed status.
  const PendingAction actions[] = {RemoveGroup{exact(1, 0, {1, 2})}, RemoveAllGroups{},
                                   MergeGroup{paper_result()->findings[3]}, MergeAllGroups{}};
  for (const PendingAction& action : actions) {
    DialogHarness d;
    d.state.result = paper_result();
    d.state.cached = true;
    d.state.pending = action;
    d.confirm();
    EXPECT_EQ(d.state.status_text, kCheckpointRefusal);
    EXPECT_TRUE(d.state.status_failed);
  }
  // Mirror works on the comparison, so it gets past the checkpoint check and is refused only
  // because there is no comparison.
  DialogHarness d;
  d.state.result = paper_result();
  d.state.cached = true;
  d.state.pending = Mirror{};
  d.confirm();
  EXPECT_EQ(d.state.status_text, "compare the two folders first");
}

TEST(ConfirmDialogTest, RefusalsOfTheRemovalsAndTheMirror) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    PendingAction action;
    std::string status;
    bool failed;
  };
  const std::string spans =
      "this exact match spans drives. Tarvo treats a copy on another volume as a backup, not a spare, and "
      "will "
      "not remove it from this screen. Use Mirror if you intend to make one side match the other.";
  // Opens a removal channel and keeps its sender in a function-level static that outlives the
  // case, so the receiver never reports Disconnected and the state reads as a removal still
  // running.
  auto running_removal = [](AppState& s) {
    auto [tx, rx] = make_job_channel<JobResult<RemovalOutcome>>();
    s.removal_channel.emplace(std::move(rx));
    static std::vector<JobSender<JobResult<RemovalOutcome>>> keep;
    keep.push_back(std::move(tx));
  };
  // Only the cross-volume group and the four mirror refusals after the busy one mark the status
  // failed; a removal or mirror already running, and nothing to reclaim or merge, are plain
  // notices.
  const std::vector<Case> cases = {
      {"cross-volume group", [](AppState&) {}, RemoveGroup{exact(2, 0, {1}, 0, true)}, spans, true},
      {"one group while a removal runs", running_removal, RemoveGroup{exact(1, 0, {1, 2})},
       "a removal is already running", false},
      {"all groups while a removal runs", running_removal, RemoveAllGroups{}, "a removal is already running",
       false},
      {"nothing left", [](AppState& s) { s.handled_findings = {1}; }, RemoveAllGroups{},
       "no exact duplicate groups left to reclaim", false},
      {"no near pairs",
       [](AppState& s) {
         // Copies the shared result, drops its last finding (the only near pair) and puts the copy
         // in the state, leaving paper_result's own value untouched.
         auto r = std::make_shared<ScanResult>(*s.result);
         r->findings.pop_back();
         s.result = r;
       },
       MergeAllGroups{}, "no near-duplicate groups to merge", false},
      {"mirror running",
       [](AppState& s) {
         s.compare_report = report_ab();
         s.mirror_running = true;
       },
       Mirror{}, "a mirror is already running", false},
      {"mirror from a stale comparison",
       [](AppState& s) {
         s.compare_report = report_ab();
         s.compare_stale = true;
       },
       Mirror{},
       "mirror refused: the comparison is out of date since the last copy or mirror. Refresh the comparison "
       "first.",
       true},
      {"mirror while a copy runs",
       [](AppState& s) {
         s.compare_report = report_ab();
         // An empty copy_job is enough to count as a copy still running.
         s.copy_job.emplace();
       },
       Mirror{},
       "mirror refused: a copy is still running. Wait for it to finish, then refresh the comparison.", true},
      {"mirror while a runbook's copy runs",
       [](AppState& s) {
         s.compare_report = report_ab();
         // A runbook with progress and a write root outside both /a and /b still blocks the
         // mirror.
         s.runbook_progress = std::make_shared<ScanProgress>();
         s.runbook_write_roots = {"/elsewhere/B"};
       },
       Mirror{},
       "mirror refused: a runbook's copy step is still running. Wait for the runbook to finish, then refresh "
       "the comparison.",
       true},
      {"mirror without its engine", [](AppState& s) { s.compare_report = report_ab(); }, Mirror{},
       "mirror refused: mirroring is not available in this build; nothing changed.", true},
  };
  for (const Case& c : cases) {
    // The other mirror cases are refused before the engine is reached.
    MirrorEngineGuard no_engine(MirrorEngine{});
    DialogHarness d;
    d.state.result = paper_result();
    c.setup(d.state);
    d.state.pending = c.action;
    // confirm lets the dialog open and then presses Enter, so each refusal comes from the
    // confirmation itself.
    d.confirm();
    EXPECT_EQ(d.state.status_text, c.status) << c.name;
    EXPECT_EQ(d.state.status_failed, c.failed) << c.name;
    // No refusal may start a removal or leave a mirror marked running, except in the row that set
    // it running beforehand.
    EXPECT_FALSE(d.state.removal_progress) << c.name;
    EXPECT_FALSE(d.state.mirror_running && c.status != "a mirror is already running") << c.name;
  }
}

TEST(ConfirmDialogTest, MirrorWithDifferingFilesIsRefusedBeforeAnyThreadAndOtherwiseStartsItsJob) {
  {
    // With 2 conflicts the plan is refused within the frame: no channel is made and mirror_running
    // stays false.
    MirrorEngineGuard engine(fake_mirror(2));
    DialogHarness d;
    d.state.compare_report = report_ab();
    d.state.pending = Mirror{};
    d.confirm();
    EXPECT_EQ(d.state.status_text, "mirror refused: 2 same-path file(s) differ. Resolve them first.");
    EXPECT_FALSE(d.state.mirror_running);
    EXPECT_FALSE(d.state.mirror_channel);
  }
  MirrorEngineGuard engine(fake_mirror(0));
  DialogHarness d;
  d.state.compare_report = report_ab();
  // ToLeft makes /a the target, so the log reads B -> A and the result names /a; the counts 2 and
  // 1 come from the plan.
  d.state.pending = Mirror{CopyDirection::ToLeft};
  d.confirm();
  EXPECT_TRUE(d.state.mirror_running);
  ASSERT_TRUE(d.state.mirror_channel);
  EXPECT_EQ(d.state.activity_log.back(),
            "mirror B -> A: copying 2 file(s), then removing 1 target-only path(s)");
  std::optional<JobResult<MirrorResult>> message;
  // The run happens on a worker thread, so the channel is polled until its one message arrives;
  // take_job_results is not called, which leaves the message for this read.
  ASSERT_TRUE(testing::wait_until(
      [&] { return d.state.mirror_channel->try_receive(message) == ChannelPoll::Message; }));
  ASSERT_TRUE(message->has_value());
  EXPECT_EQ((*message)->target, fs::path("/a"));
}

TEST(UnionSummaryTest, PiecesAppearOnlyWhenTheyCount) {
  struct Case {
    UnionResult r;
    const char* text;
  };
  // Parts are joined by one separator. The added bytes always show, 1023 as B and 1024 as 1.0 KiB,
  // while conflicts, trimmed bytes and relocated chunks show only when they are not zero. A
  // verified union adds the every-chunk clause; an unverified one lists the donor and then the
  // base chunks that are absent.
  const Case cases[] = {
      {UnionResult{.added_bytes = 1023, .verified = true, .method = MergeMethod::LineUnion},
       "line union \xC2\xB7 +1023 B \xC2\xB7 verified: every input chunk present"},
      {UnionResult{.added_bytes = 1024, .verified = true, .method = MergeMethod::LineUnion},
       "line union \xC2\xB7 +1.0 KiB \xC2\xB7 verified: every input chunk present"},
      {UnionResult{.added_bytes = 0,
                   .conflicts = 2,
                   .relocated_chunks = 3,
                   .trimmed_bytes = 2048,
                   .base_chunks_absent = 1,
                   .donor_chunks_absent = 4,
                   .method = MergeMethod::ChunkSplice},
       "chunk splice \xC2\xB7 +0 B \xC2\xB7 2 conflicts marked \xC2\xB7 2.0 KiB duplicate bytes trimmed "
       "\xC2\xB7 "
       "3 relocated chunks \xC2\xB7 UNVERIFIED: 4 donor / 1 base chunks absent from the output"},
      {UnionResult{.verified = true, .method = MergeMethod::Identical},
       "already contained \xC2\xB7 +0 B \xC2\xB7 verified: every input chunk present"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_union_summary(c.r), c.text);
}

// ---- clear_finding ----

TEST(ClearFindingTest, CountersFallByTheRemovedGroupAndAHardLinkKeepsTheFilesCounted) {
  struct Case {
    RemovalMode mode;
    bool cross;
    Stats expected;
  };
  // A base where every counter the removed group touches is larger than what the group takes, so
  // each drop is exact.
  Stats base;
  base.total_files = 100;
  base.total_bytes = 10000;
  base.exact_dupe_files = 20;
  base.exact_groups = 5;
  base.exact_wasted_bytes = 5000;
  base.same_volume_groups = 3;
  base.same_volume_bytes = 3000;
  base.cross_volume_groups = 2;
  base.cross_volume_bytes = 2000;
  base.near_pairs = 7;
  base.size_candidate_files = 30;
  base.size_candidate_bytes = 8000;
  base.partial_candidate_files = 25;
  auto with = [&](std::function<void(Stats&)> change) {
    Stats s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      // The removed copies leave every funnel step they had passed: listed, length, sample, identical.
      {RemovalMode::Quarantine, false, with([](Stats& s) {
         // Finding 9 has two extras and 600 reclaim bytes: files and candidates fall by 2 and
         // bytes by 600, exact_dupe_files falls by 3 (the group with its kept file), and one group
         // and 600 bytes leave the same-volume counters.
         s.total_files = 98, s.total_bytes = 9400, s.exact_dupe_files = 17, s.exact_groups = 4;
         s.exact_wasted_bytes = 4400, s.same_volume_groups = 2, s.same_volume_bytes = 2400;
         s.size_candidate_files = 28, s.size_candidate_bytes = 7400, s.partial_candidate_files = 23;
       })},
      {RemovalMode::Recycle, true, with([](Stats& s) {
         // The same group spread across volumes: the cross-volume counters fall instead of the
         // same-volume ones.
         s.total_files = 98, s.total_bytes = 9400, s.exact_dupe_files = 17, s.exact_groups = 4;
         s.exact_wasted_bytes = 4400, s.cross_volume_groups = 1, s.cross_volume_bytes = 1400;
         s.size_candidate_files = 28, s.size_candidate_bytes = 7400, s.partial_candidate_files = 23;
       })},
      {RemovalMode::Hardlink, false, with([](Stats& s) {
         // A hard link keeps every name and file, so only the group count and the wasted and
         // same-volume bytes fall.
         s.exact_groups = 4, s.exact_wasted_bytes = 4400, s.same_volume_groups = 2,
         s.same_volume_bytes = 2400;
       })},
  };
  for (const Case& c : cases) {
    auto r = std::make_shared<ScanResult>();
    // Finding 9 sits between ids 1 and 3, so the order of what remains is checked as well.
    r->findings = {exact(1, 0, {1}), exact(9, 0, {1, 2}, 600, c.cross), exact(3, 0, {2})};
    r->stats = base;
    // before keeps the old result alive, so the test can see that clear_finding replaced the
    // pointer instead of changing the shared value.
    const std::shared_ptr<const ScanResult> before = r;
    AppState s;
    s.result = before;
    clear_finding(s, 9, c.mode);
    ASSERT_NE(s.result, before) << "a new shared value replaces the old one";
    EXPECT_EQ(before->findings.size(), 3u) << "whoever holds the old result keeps seeing it";
    ASSERT_EQ(s.result->findings.size(), 2u);
    EXPECT_EQ(s.result->findings[0].id, 1u);
    EXPECT_EQ(s.result->findings[1].id, 3u);
    EXPECT_EQ(s.result->stats, c.expected) << static_cast<int>(c.mode);
    // clear_finding itself leaves handled_findings alone.
    EXPECT_TRUE(s.handled_findings.empty());
  }
}

TEST(ClearFindingTest, CountersStopAtZeroAndAnUnknownIdChangesNothing) {
  auto r = std::make_shared<ScanResult>();
  // One group of three extras and 1 MiB, taken from counters that hold less.
  r->findings = {exact(1, 0, {1, 2, 3}, 1 << 20)};
  r->stats.total_files = 2;
  r->stats.exact_groups = 0;
  r->stats.same_volume_bytes = 5;
  AppState s;
  s.result = r;
  // Id 42 matches nothing: the very same pointer stays, and no copy is made.
  clear_finding(s, 42, RemovalMode::Quarantine);
  EXPECT_EQ(s.result, r);
  clear_finding(s, 1, RemovalMode::Quarantine);
  // Every counter stops at zero: total_files is 2 minus 3, same_volume_bytes is 5 minus 1 MiB, and
  // exact_groups is already 0.
  EXPECT_EQ(s.result->stats, Stats{});
  AppState none;
  // A state with no result is left with none.
  clear_finding(none, 1, RemovalMode::Quarantine);
  EXPECT_FALSE(none.result);
}

// ---- the removal progress row ----

struct RowHarness {
  // The row reads removal_label from the state and its counters from a shared RemovalProgress,
  // whose total the constructor sets.
  RowHarness(uint64_t total) : progress(std::make_shared<RemovalProgress>(total)) {
    state.removal_label = "Removing 8 extra file(s) via quarantine";
    h.set_update([this](const ui::Context&, const ui::FrameInput&) {
      ui::begin_main_window();
      draw_removal_progress(state, *progress);
      ui::end_main_window();
    });
  }
  const ui::Item* of_kind(ui::ItemKind kind) const {
    // Returns the first item of the kind in draw order, or null.
    for (const ui::Item& item : h.items())
      if (item.kind == kind) return &item;
    return nullptr;
  }
  AppState state;
  RemovalProgressPtr progress;
  ui::Harness h;
};

TEST(RemovalRowTest, ShowsTheCountersAndItsBarAgainstATotalOfAtLeastOne) {
  struct Case {
    uint64_t total, processed, removed, failed;
    const char* counters;
    float fraction;
  };
  // 3 of 8 fills 0.375. A total of 0 is shown as 1 and used as 1 for the division. 5 of 2 is shown
  // as it is, while the bar stops at 1.
  const Case cases[] = {
      {8, 3, 2, 1, "3 / 8 \xC2\xB7 2 removed \xC2\xB7 1 failed", 0.375f},
      {0, 0, 0, 0, "0 / 1 \xC2\xB7 0 removed \xC2\xB7 0 failed", 0.0f},
      {2, 5, 5, 0, "5 / 2 \xC2\xB7 5 removed \xC2\xB7 0 failed", 1.0f},
  };
  for (const Case& c : cases) {
    RowHarness row(c.total);
    row.progress->processed = c.processed;
    row.progress->removed = c.removed;
    row.progress->failed = c.failed;
    row.h.frames(2);
    ASSERT_NE(row.h.find(c.counters), nullptr) << c.counters;
    const ui::Item* label = row.h.find("Removing 8 extra file(s) via quarantine");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->strong);
    EXPECT_EQ(label->color, ui::colors::blue);
    const ui::Item* bar = row.of_kind(ui::ItemKind::Progress);
    ASSERT_NE(bar, nullptr);
    EXPECT_FLOAT_EQ(bar->value, c.fraction);
    // The bar has a fixed width of 180.
    EXPECT_FLOAT_EQ(bar->rect.width(), 180.0f);
    EXPECT_NE(row.of_kind(ui::ItemKind::Spinner), nullptr);
  }
}

TEST(RemovalRowTest, CancelAsksTheJobToStopAndTheNextFrameDropsSpinnerAndButton) {
  RowHarness row(4);
  row.h.frames(2);
  // The click only raises the job's cancel flag and sets a status that is not a failure.
  ASSERT_TRUE(row.h.click("Cancel removal"));
  EXPECT_TRUE(row.progress->cancel.load());
  EXPECT_EQ(row.state.status_text, "stopping after the current file");
  EXPECT_FALSE(row.state.status_failed);
  // The next frame drops the spinner and the Cancel button but keeps the bar.
  row.h.frame();
  EXPECT_EQ(row.h.find("Cancel removal"), nullptr);
  EXPECT_EQ(row.of_kind(ui::ItemKind::Spinner), nullptr);
  EXPECT_NE(row.of_kind(ui::ItemKind::Progress), nullptr);
}

// ---- removals of real files ----

// Real files in a folder of their own, a result whose findings describe them, journals in ".tarvo" there.
class RealFiles {
 public:
  // The Trash of this test lies in its own folder too.
  RealFiles() : cwd_(env_.dir()), trash_("XDG_DATA_HOME", (env_.dir() / "xdg").c_str()) {}
  fs::path dir() const { return env_.dir() / "files"; }

  // Adds an exact group: `keep` and the copies, all with `content`; returns the finding.
  Finding add_group(const std::string& name, size_t copies, const std::string& content) {
    // The finding id counts up from 1 for each RealFiles; keep is the index the kept file is about
    // to get, and reclaim is content size times copies. For add_group("a.txt", 2, ...) on an empty
    // set: keep 0 and others 1 and 2, in keep/, copy0/ and copy1/.
    Finding f = exact(next_id_++, files_.size(), {}, content.size() * copies);
    files_.push_back(hashed(dir() / "keep" / name, content));
    for (size_t i = 0; i < copies; ++i) {
      f.others.push_back(files_.size());
      files_.push_back(hashed(dir() / ("copy" + std::to_string(i)) / name, content));
    }
    findings_.push_back(f);
    return f;
  }
  std::shared_ptr<const ScanResult> result() const {
    auto r = std::make_shared<ScanResult>();
    r->roots = {dir()};
    r->files = files_;
    r->findings = findings_;
    r->stats.exact_groups = findings_.size();
    r->stats.same_volume_groups = findings_.size();
    r->stats.total_files = files_.size();
    return r;
  }
  fs::path path(uint64_t index) const { return files_[index].path; }
  std::vector<RemovalGroup> groups() const {
    std::vector<RemovalGroup> out;
    // Builds each finding's group in the form remove_groups takes, with an empty handled set.
    for (const Finding& f : findings_) out.push_back(*make_removal_group(f, files_, {}));
    return out;
  }
  // Counts newline-ended lines across every file in .tarvo, or 0 when the folder was never made;
  // the tests expect one line per record plus one that closes a run.
  size_t journal_lines() const {
    size_t n = 0;
    if (!fs::exists(env_.dir() / ".tarvo")) return 0;
    for (const auto& entry : fs::directory_iterator(env_.dir() / ".tarvo")) {
      const std::string text = read_all(entry.path());
      n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return n;
  }
  const ShellEnv& env() const { return env_; }

 private:
  static FileRec hashed(const fs::path& path, const std::string& content) {
    // Writes the content, then hashes the file on disk, so the record matches until a test writes
    // the file again.
    write_file(path, content);
    FileRec f;
    f.path = path;
    f.size = content.size();
    f.volume = U'C';
    f.hash = hash_file_full(path).value();
    return f;
  }
  // env_ is declared first, so it is built before cwd_ and trash_ use its folder, and it is
  // destroyed after they restore the working folder and XDG_DATA_HOME.
  ShellEnv env_;
  CwdGuard cwd_;
  testing::EnvGuard trash_;
  std::vector<FileRec> files_;
  std::vector<Finding> findings_;
  uint64_t next_id_ = 1;
};

// The keyboard road: the dialog opens with the focus on its primary button, Enter acts on the button the
// focus ring is on, and Escape cancels. Only the primary button changes files.
TEST(ConfirmKeyboardTest, EnterFollowsTheFocusAndEscapeCancels) {
  struct Move {
    Move(ui::Key k, bool s = false) : key(k), shift(s) {}  // NOLINT: a bare key is a move without Shift
    ui::Key key;
    bool shift;
  };
  const Move shift_tab{ui::Key::Tab, true};
  struct Case {
    const char* name;
    std::vector<Move> moves;  // pressed one a frame once the dialog is up
    const char* focused;      // the button holding the focus before the last key
    ui::Key last;
    bool applied;
  };
  const Case cases[] = {
      {"Enter on the primary button it opened with", {}, "Move to quarantine", ui::Key::Enter, true},
      {"focus moved to the Cancel beside it", {ui::Key::Right}, "confirm-cancel", ui::Key::Enter, false},
      {"focus moved to the heading's Cancel", {ui::Key::Up}, "confirm-cancel-top", ui::Key::Enter, false},
      {"back from Cancel to the primary button",
       {ui::Key::Right, ui::Key::Left},
       "Move to quarantine",
       ui::Key::Enter,
       true},
      {"Escape", {}, "Move to quarantine", ui::Key::Escape, false},
      // Tab goes round the buttons in the order drawn: the heading's Cancel, the primary, the Cancel beside.
      {"Tab to the Cancel beside it", {ui::Key::Tab}, "confirm-cancel", ui::Key::Enter, false},
      {"Tab twice wraps to the heading's Cancel",
       {ui::Key::Tab, ui::Key::Tab},
       "confirm-cancel-top",
       ui::Key::Enter,
       false},
      {"Tab three times comes back to the primary button",
       {ui::Key::Tab, ui::Key::Tab, ui::Key::Tab},
       "Move to quarantine",
       ui::Key::Enter,
       true},
      {"Shift+Tab to the heading's Cancel", {shift_tab}, "confirm-cancel-top", ui::Key::Enter, false},
      {"Shift+Tab twice to the Cancel beside",
       {shift_tab, shift_tab},
       "confirm-cancel",
       ui::Key::Enter,
       false},
      {"Tab then Shift+Tab", {ui::Key::Tab, shift_tab}, "Move to quarantine", ui::Key::Enter, true},
  };
  // Each case gets new files and a new harness, so focus and journals never carry over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealFiles files;
    const Finding f = files.add_group("a.txt", 1, "same bytes\n");
    DialogHarness d;
    // One frame is drawn, then keyboard navigation is enabled and the action set, so the dialog
    // opens with navigation already on.
    d.h.frame();
    ui::enable_keyboard_navigation();
    d.state.result = files.result();
    d.state.pending = RemoveGroup{f, RemovalMode::Quarantine};
    d.h.frames(2);
    // The ring shows from the start, where Enter goes.
    EXPECT_FALSE(GImGui->NavDisableHighlight) << "no focus ring when the dialog opened";
    // Each move gets two frames, so the focus has settled before the next key.
    for (const Move& m : c.moves) {
      d.h.press_key(m.key, false, m.shift);
      d.h.frames(2);
      EXPECT_FALSE(GImGui->NavDisableHighlight) << "no focus ring after a move";
    }
    // Exactly the case's button holds the focus; the other two do not.
    for (const char* button : {"Move to quarantine", "confirm-cancel", "confirm-cancel-top"}) {
      const ui::Item* item = d.h.find(button);
      ASSERT_NE(item, nullptr) << button;
      EXPECT_EQ(item->focused, std::string_view(button) == c.focused) << button;
    }
    // The last key decides: only Enter on the primary button removes the copy, turns dry_run off
    // and sets a status.
    d.h.press_key(c.last);
    d.h.frame();
    EXPECT_FALSE(d.state.pending.has_value()) << "the dialog is closed either way";
    EXPECT_EQ(fs::exists(files.path(f.others[0])), !c.applied);
    EXPECT_EQ(d.state.dry_run, !c.applied);
    EXPECT_EQ(d.state.status_text.has_value(), c.applied);
    // One record, and the line that closes the run's journal.
    EXPECT_EQ(files.journal_lines(), c.applied ? 2u : 0u);
    d.h.frame();
    EXPECT_EQ(d.h.find("CONFIRM"), nullptr);
  }
}

TEST(RemoveOneGroupTest, AllCopiesHardLinkedClearsTheFindingAndKeepsTheFilesCounted) {
  RealFiles files;
  // Two copies hard-linked to the kept file, giving one journal record per relink.
  const Finding f = files.add_group("a.txt", 2, "same bytes\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.selected_finding = f.id;
  d.state.pending = RemoveGroup{f, RemovalMode::Hardlink};
  d.confirm();
  EXPECT_FALSE(d.state.status_failed) << *d.state.status_text;
  // The status names the journal between these two fixed parts.
  EXPECT_TRUE(d.state.status_text->starts_with("2 extra copy(ies) removed, 0 failed (journal: "));
  EXPECT_TRUE(d.state.status_text->ends_with("). One copy per group is kept; totals updated."));
  EXPECT_EQ(d.state.last_action, "reclaim Hardlink: 2 removed, 0 failed");
  EXPECT_FALSE(d.state.last_failure);
  EXPECT_TRUE(d.state.result->findings.empty());
  EXPECT_EQ(d.state.result->stats.exact_groups, 0u);
  // All three files are still counted, because a hard link keeps every name.
  EXPECT_EQ(d.state.result->stats.total_files, 3u);
  EXPECT_TRUE(d.state.handled_findings.contains(f.id));
  EXPECT_FALSE(d.state.selected_finding);
  EXPECT_TRUE(fs::equivalent(files.path(f.keep), files.path(f.others[1])));
  // Two relinks, and the line that says no name of the run is left beside a copy.
  EXPECT_EQ(files.journal_lines(), 3u);
  // The last log line names the second copy with the ok prefix; the copies are logged in order.
  EXPECT_TRUE(d.state.activity_log.back().starts_with("ok: " + path_text(files.path(f.others[1])) + ": "));
}

TEST(RemoveOneGroupTest, OneSuccessOneFailureKeepsTheFindingAndSaysTryQuarantine) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 2, "same bytes\n");
  // The second copy is rewritten after hashing, so it is refused while the first goes to
  // quarantine, and the one failure keeps the finding.
  write_file(files.path(f.others[1]), "edited after the scan\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.pending = RemoveGroup{f, RemovalMode::Quarantine};
  d.confirm();
  EXPECT_TRUE(d.state.status_failed);
  // The status shows <path> where the copy's path would go; the activity log names it in full.
  EXPECT_TRUE(d.state.status_text->starts_with("1 failed: <path>")) << *d.state.status_text;
  EXPECT_TRUE(d.state.status_text->ends_with(" Try Quarantine if the Recycle Bin is unavailable."));
  EXPECT_EQ(d.state.last_action, "reclaim Quarantine: 1 removed, 1 failed");
  EXPECT_EQ(d.state.result->findings.size(), 1u);
  EXPECT_TRUE(d.state.handled_findings.empty());
  EXPECT_FALSE(fs::exists(files.path(f.others[0])));
  EXPECT_TRUE(fs::exists(files.path(f.others[1])));
  // The quarantine folder sits beside the kept file, in keep/.tarvo-quarantine, and holds exactly
  // the one moved copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(files.dir() / "keep" / ".tarvo-quarantine"), {}), 1);
  const std::string failed_line = d.state.activity_log.back();
  EXPECT_TRUE(failed_line.starts_with("failed: " + path_text(files.path(f.others[1])))) << failed_line;
}

TEST(RemoveOneGroupTest, AKeptCopyEditedSinceTheScanLeavesTheWholeGroupAndSaysSo) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 2, "same bytes\n");
  // With the kept copy changed, both extras are refused, each with a failed line of its own, and
  // nothing is journalled.
  write_file(files.path(f.keep), "the kept copy was edited\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.pending = RemoveGroup{f, RemovalMode::Recycle};
  d.confirm();
  EXPECT_TRUE(d.state.status_failed);
  EXPECT_NE(d.state.status_text->find("kept file <path> content changed since the scan"), std::string::npos)
      << *d.state.status_text;
  for (uint64_t i : f.others) EXPECT_EQ(read_all(files.path(i)), "same bytes\n");
  size_t refusals = 0;
  for (const std::string& line : d.state.activity_log)
    refusals +=
        line.starts_with("failed: ") && line.find("content changed since the scan") != std::string::npos;
  EXPECT_EQ(refusals, 2u);
  EXPECT_EQ(files.journal_lines(), 0u);
}

TEST(RemoveOneGroupTest, AKeptFileNeverHashedTouchesNothingAndBothStatusesReachTheLog) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 1, "same bytes\n");
  auto r = std::make_shared<ScanResult>(*files.result());
  // Only the kept file's hash is removed, in a copy of the result.
  r->files[f.keep].hash.reset();
  DialogHarness d;
  d.state.result = r;
  d.state.pending = RemoveGroup{f, RemovalMode::Quarantine};
  d.confirm();
  // The group is refused: the copy stays, and the log file gets both the file's refusal and the
  // summary.
  EXPECT_EQ(d.state.status_text,
            "1 failed: the kept file was never hashed Try Quarantine if the Recycle Bin is unavailable.");
  EXPECT_TRUE(fs::exists(files.path(f.others[0])));
  EXPECT_TRUE(files.env().logged("ui: FAIL this file was never hashed; rescan first"));
  EXPECT_TRUE(files.env().logged("ui: FAIL 1 failed: the kept file was never hashed"));
}

TEST(RemoveOneGroupTest, AnActionFromAReplacedResultIsRefusedAndTouchesNothing) {
  RealFiles files;
  const Finding a = files.add_group("a.txt", 1, "first\n");
  const Finding b = files.add_group("b.txt", 1, "second\n");
  // After a rescan the id 1 names another group: same id, other indexes.
  auto rescanned = std::make_shared<ScanResult>(*files.result());
  rescanned->findings = {exact(1, b.keep, b.others)};
  // Three actions that no longer match the result's finding 1: a's indexes, a merge over indexes 0
  // and 1, and a removal whose second extra, 40, is not in the result. Each one is refused.
  for (const PendingAction& action :
       {PendingAction(RemoveGroup{a, RemovalMode::Quarantine}), PendingAction(MergeGroup{exact(1, 0, {1})}),
        PendingAction(RemoveGroup{exact(1, b.keep, {b.others[0], 40})})}) {
    DialogHarness d;
    d.state.result = rescanned;
    d.state.pending = action;
    d.confirm();
    EXPECT_EQ(d.state.status_text,
              "the scan result changed since this action was chosen; nothing was touched. Choose it again in "
              "the current result.");
    EXPECT_TRUE(d.state.status_failed);
  }
  // All four files, the kept files and copies of both groups, are still there.
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(files.path(i)));
  EXPECT_EQ(files.journal_lines(), 0u);
}

TEST(RemoveOneGroupTest, ARescanDropsAPendingRemovalButNotAPendingMirror) {
  ShellEnv env;
  testing::write_duplicates(env.dir() / "photos");
  ui::Harness h;
  // The rescan drops a pending removal and keeps a pending Mirror.
  for (const PendingAction& action : {PendingAction(RemoveAllGroups{}), PendingAction(Mirror{})}) {
    AppState state;
    state.roots = {env.dir() / "photos"};
    state.pending = action;
    state.pending_frames = 3;
    start_scan(state, h.context());
    // The scan runs on a worker; each frame takes in results until the scan channel is dropped.
    ASSERT_TRUE(testing::pump_until(h, [&] {
      take_job_results(state, h.context());
      return !state.scan_channel;
    }));
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.pending.has_value(), std::holds_alternative<Mirror>(action));
  }
}

// ---- removal of every group: the job and its intake ----

TEST(RemovalJobTest, OneSuccessAndOneFailureAreCountedPerGroup) {
  RealFiles files;
  files.add_group("a.txt", 1, "alpha\n");
  const Finding b = files.add_group("b.txt", 1, "beta\n");
  write_file(files.path(b.others[0]), "beta, edited\n");
  RemovalProgress progress(2);
  // The job runs here, on this thread, without the dialog.
  JobResult<RemovalOutcome> out = remove_groups(files.groups(), progress, RemovalMode::Quarantine);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->groups.size(), 2u);
  EXPECT_EQ(out->groups[0].id, 1u);
  EXPECT_EQ(out->groups[0].removed, 1u);
  EXPECT_EQ(out->groups[0].failed, 0u);
  EXPECT_EQ(out->groups[1].removed, 0u);
  EXPECT_EQ(out->groups[1].failed, 1u);
  ASSERT_EQ(out->failures.size(), 1u);
  // A failure text is the copy's full path, a colon, and then the reason.
  EXPECT_TRUE(out->failures[0].starts_with(path_text(files.path(b.others[0])) + ": "));
  EXPECT_EQ(progress.processed.load(), 2u);
  EXPECT_EQ(progress.removed.load(), 1u);
  EXPECT_EQ(progress.failed.load(), 1u);
  EXPECT_EQ(out->mode, RemovalMode::Quarantine);
  EXPECT_TRUE(fs::exists(out->journal));
  // Two lines: a's quarantine record and the closing line.
  EXPECT_EQ(files.journal_lines(), 2u);
}

TEST(RemovalJobTest, TwentyFiveFailuresKeepTheFirstTwentyTexts) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 25, "same\n");
  // All 25 copies change after hashing, so each one is refused.
  for (uint64_t i : f.others) write_file(files.path(i), "changed\n");
  RemovalProgress progress(25);
  JobResult<RemovalOutcome> out = remove_groups(files.groups(), progress, RemovalMode::Hardlink);
  ASSERT_TRUE(out);
  // Only the first 20 texts are kept, the twentieth being copy 19's; the group still counts all
  // 25, and progress counts each as processed.
  ASSERT_EQ(out->failures.size(), 20u);
  EXPECT_TRUE(out->failures[19].starts_with(path_text(files.path(f.others[19]))));
  EXPECT_EQ(out->groups.at(0).failed, 25u);
  EXPECT_EQ(progress.processed.load(), 25u);
}

TEST(RemovalJobTest, CancelBeforeTheFirstGroupAndInTheMiddleOfAGroup) {
  {
    RealFiles files;
    files.add_group("a.txt", 2, "same\n");
    RemovalProgress progress(2);
    // Cancelled before the start: no group is entered, the journal made for the run is removed,
    // and no journal is named.
    progress.cancel = true;
    JobResult<RemovalOutcome> out = remove_groups(files.groups(), progress, RemovalMode::Quarantine);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->groups.empty());
    EXPECT_TRUE(out->failures.empty());
    // Nothing was recorded: the run's journal is gone again and the outcome names none.
    EXPECT_EQ(out->journal, fs::path());
    EXPECT_TRUE(fs::is_empty(files.env().dir() / ".tarvo"));
  }
  RealFiles files;
  const Finding a = files.add_group("a.txt", 3, "same\n");
  const Finding b = files.add_group("b.txt", 1, "other\n");
  RemovalProgress progress(4);
  // The callback runs after each extra copy; raising cancel there stops the job in the middle of a
  // group after one removal, and only that partial group is reported.
  JobResult<RemovalOutcome> out = remove_groups(files.groups(), progress, RemovalMode::Quarantine,
                                                [&](const ExtraCopyResult&) { progress.cancel = true; });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->groups.size(), 1u);
  EXPECT_EQ(out->groups[0].removed, 1u);
  EXPECT_EQ(progress.processed.load(), 1u);
  EXPECT_FALSE(fs::exists(files.path(a.others[0])));
  EXPECT_TRUE(fs::exists(files.path(a.others[1])));
  EXPECT_TRUE(fs::exists(files.path(a.others[2])));
  EXPECT_TRUE(fs::exists(files.path(b.others[0])));
}

TEST(RemovalJobTest, NoJournalMeansNothingIsTouched) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 1, "same\n");
  const std::vector<RemovalGroup> groups = files.groups();
  RemovalProgress progress(1);
  // The guard lives only inside the lambda, so every open fails while the job starts, but the
  // checks below read files freely.
  JobResult<RemovalOutcome> out = [&] {
    platform::FaultGuard no_files("open", "", ENOSPC);
    return remove_groups(groups, progress, RemovalMode::Quarantine);
  }();
  ASSERT_FALSE(out);
  // The job returns an error before any file is processed.
  EXPECT_TRUE(out.error().starts_with("cannot create the undo journal (")) << out.error();
  EXPECT_TRUE(fs::exists(files.path(f.others[0])));
  EXPECT_EQ(progress.processed.load(), 0u);
}

TEST(RemovalJobTest, RemoveAllFromTheDialogRunsTheJobAndTheIntakeClearsTheHandledRows) {
  RealFiles files;
  // Three groups with four extras; b's copy is changed, so groups a and c clear and b stays as the
  // only finding.
  files.add_group("a.txt", 2, "alpha\n");
  const Finding b = files.add_group("b.txt", 1, "beta\n");
  files.add_group("c.txt", 1, "gamma\n");
  write_file(files.path(b.others[0]), "beta, edited\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.pending = RemoveAllGroups{RemovalMode::Quarantine};
  d.confirm();
  // The label and the total count extra files, not groups.
  EXPECT_EQ(d.state.removal_label, "Removing 4 extra file(s) via quarantine");
  ASSERT_TRUE(d.state.removal_progress);
  EXPECT_EQ(d.state.removal_progress->total, 4u);
  EXPECT_EQ(d.state.activity_log.back(), "removal started: 3 group(s), 4 extra file(s) via quarantine");
  // Frames take in results until the intake drops the removal channel.
  ASSERT_TRUE(testing::pump_until(d.h, [&] {
    take_job_results(d.state, d.h.context());
    return !d.state.removal_channel;
  }));
  EXPECT_FALSE(d.state.removal_progress);
  // One failure marks the status failed even though it reports 2 cleared rows.
  EXPECT_EQ(
      d.state.status_text,
      "3 extra copy(ies) removed, 1 failed; 2 group(s) cleared, one kept copy in each. Totals updated.");
  EXPECT_TRUE(d.state.status_failed);
  EXPECT_EQ(d.state.last_action, "batch Quarantine: 3 removed, 1 failed");
  ASSERT_EQ(d.state.result->findings.size(), 1u);
  EXPECT_EQ(d.state.result->findings[0].id, b.id);
  // The ids of the cleared groups go into handled_findings.
  EXPECT_EQ(d.state.handled_findings, (std::unordered_set<uint64_t>{1, 3}));
  EXPECT_EQ(d.state.result->stats.exact_groups, 1u);
  // Three records and the closing line.
  EXPECT_EQ(files.journal_lines(), 4u);
  EXPECT_TRUE(files.env().logged("reclaim: done removed=3 failed=1 rows=2 journal="));
}

#ifndef _WIN32  // needs the Linux trash for the other copies; see tests/windows-not-yet-ported.txt
// A copy the Recycle Bin cannot take goes to the quarantine beside its kept copy: the batch still counts
// it as removed, and says it went to quarantine and where, so nobody looks for it in the bin.
TEST(RemovalJobTest, RecycleBatchNamesTheCopiesThatWentToQuarantineInstead) {
  RealFiles files;
  const Finding a = files.add_group("a.txt", 1, "alpha\n");
  const Finding b = files.add_group("b.txt", 1, "beta\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.pending = RemoveAllGroups{RemovalMode::Recycle};
  // Trashing b's copy fails, so that copy falls back to the quarantine beside its kept file, while
  // a's copy goes to the trash.
  platform::FaultGuard no_trash_for_b("trash", "*/b.txt", ENAMETOOLONG);
  d.confirm();
  ASSERT_TRUE(testing::pump_until(d.h, [&] {
    take_job_results(d.state, d.h.context());
    return !d.state.removal_channel;
  }));
  // The quarantined name joins the short hex of the group's hash, two underscores and the file
  // name.
  const fs::path quarantined =
      files.dir() / "keep" / ".tarvo-quarantine" / (short_hash_hex(files.groups()[1].hash) + "__b.txt");
  EXPECT_EQ(read_all(quarantined), "beta\n");
  EXPECT_FALSE(fs::exists(files.path(a.others[0])));
  EXPECT_EQ(files.journal_lines(), 2u)
      << "only the quarantine move is journalled, and the line that closes the journal";
  EXPECT_EQ(d.state.last_action, "batch Recycle: 2 removed (1 to quarantine, not the Recycle Bin), 0 failed");
  EXPECT_EQ(
      d.state.status_text,
      "2 extra copy(ies) removed, 0 failed; 2 group(s) cleared, one kept copy in each. Totals updated. 1 "
      "of them went to quarantine, not the Recycle Bin: " +
          path_text(files.path(b.others[0])) + " is now " + path_text(quarantined) + ".");
  EXPECT_FALSE(d.state.status_failed);
  // The activity log is copied into a vector so it can be searched.
  const std::vector<std::string> log(d.state.activity_log.begin(), d.state.activity_log.end());
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& line) {
                           return line.starts_with("moved to quarantine instead of the Recycle Bin: " +
                                                   path_text(files.path(b.others[0])) +
                                                   ": Recycle Bin unavailable");
                         }),
            log.end());
}
#endif

#ifndef _WIN32  // needs the Linux trash for the other copies; see tests/windows-not-yet-ported.txt
// The same for the removal of one group, done inside the frame.
TEST(RemoveOneGroupTest, RecycleNamesTheCopyThatWentToQuarantineInstead) {
  RealFiles files;
  const Finding f = files.add_group("a.txt", 2, "alpha\n");
  DialogHarness d;
  d.state.result = files.result();
  d.state.pending = RemoveGroup{f, RemovalMode::Recycle};
  const fs::path refused = files.path(f.others[1]);
  // The trash is refused for the second copy only.
  platform::FaultGuard no_trash("trash", refused, ENAMETOOLONG);
  d.confirm();
  const fs::path quarantined =
      files.dir() / "keep" / ".tarvo-quarantine" / (short_hash_hex(files.groups()[0].hash) + "__a.txt");
  EXPECT_EQ(read_all(quarantined), "alpha\n");
  EXPECT_FALSE(d.state.status_failed);
  EXPECT_TRUE(
      d.state.status_text->ends_with("One copy per group is kept; totals updated. 1 of them went to "
                                     "quarantine, not the Recycle Bin: " +
                                     path_text(refused) + " is now " + path_text(quarantined) + "."))
      << *d.state.status_text;
}
#endif

#ifndef _WIN32  // needs the Linux trash; see tests/windows-not-yet-ported.txt
// A copy sent to the Recycle Bin has no journal record, so a Recycle Bin run leaves no journal behind and
// names none; a run that recorded a move keeps its journal and names it.
TEST(RemovalJournalTest, ARunThatRecordedNothingLeavesNoJournalAndNamesNone) {
  struct Case {
    const char* name;
    RemovalMode mode;
    bool every_finding;  // the removal job, else one finding inside the frame
    bool journal_kept;
  };
  const Case cases[] = {
      {"Recycle Bin, one finding", RemovalMode::Recycle, false, false},
      {"Recycle Bin, every finding", RemovalMode::Recycle, true, false},
      {"quarantine, one finding", RemovalMode::Quarantine, false, true},
      {"quarantine, every finding", RemovalMode::Quarantine, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealFiles files;
    const Finding f = files.add_group("a.txt", 1, "alpha\n");
    DialogHarness d;
    d.state.result = files.result();
    if (c.every_finding)
      d.state.pending = RemoveAllGroups{c.mode};
    else
      d.state.pending = RemoveGroup{f, c.mode};
    d.confirm();
    ASSERT_TRUE(testing::pump_until(d.h, [&] {
      take_job_results(d.state, d.h.context());
      return !d.state.removal_channel;
    }));
    EXPECT_FALSE(fs::exists(files.path(f.others[0])));
    EXPECT_FALSE(d.state.status_failed) << *d.state.status_text;
    std::vector<fs::path> journals;
    // Counts the files left in .tarvo: one when a quarantine move was recorded, none for the
    // Recycle Bin.
    for (const auto& e : fs::directory_iterator(files.env().dir() / ".tarvo")) journals.push_back(e.path());
    ASSERT_EQ(journals.size(), c.journal_kept ? 1u : 0u);
    // The expected lines end with the journal path, or with nothing when no journal was kept.
    const std::string journal = c.journal_kept ? path_text(journals[0]) : "";
    if (c.every_finding) {
      const std::vector<std::string> log = files.env().log_lines();
      EXPECT_NE(
          std::find(log.begin(), log.end(), "reclaim: done removed=1 failed=0 rows=1 journal=" + journal),
          log.end());
    } else {
      EXPECT_EQ(d.state.status_text, "1 extra copy(ies) removed, 0 failed" +
                                         (c.journal_kept ? " (journal: " + journal + ")" : "") +
                                         ". One copy per group is kept; totals updated.");
    }
  }
}
#endif

// Confirms a hard-link removal of the finding `f` alone (inside the frame) or of all groups (as a job, whose
// end is waited for); false when the job did not end.
bool confirm_hard_link_removal(DialogHarness& d, const Finding& f, bool one_group) {
  if (one_group)
    d.state.pending = RemoveGroup{f, RemovalMode::Hardlink};
  else
    d.state.pending = RemoveAllGroups{RemovalMode::Hardlink};
  d.confirm();
  // A one-group removal finishes within the confirming frame; only the batch has a job to wait
  // for.
  return one_group || testing::pump_until(d.h, [&] {
           take_job_results(d.state, d.h.context());
           return !d.state.removal_channel;
         });
}

// A link a killed hard-link run left beside a copy, which the next removal takes away: the status, the
// activity log and the log file say how many went and name the first, for a removal of all groups and for
// one group removed inside the frame.
TEST(RemovalJobTest, LeftoverLinksTheRunRemovedAreCountedAndNamed) {
  for (bool one_group : {false, true}) {
    SCOPED_TRACE(one_group ? "one group" : "all groups");
    RealFiles files;
    const Finding f = files.add_group("a.txt", 1, "alpha\n");
    // A second name of the copy, made in the name form of a leftover from an interrupted hard-link
    // run: the copy's name, a pair of numbers and .tarvo-tmp.
    const fs::path copy = files.path(f.others[0]);
    fs::path left = copy;
    left += ".999999999-3.tarvo-tmp";
    fs::create_hard_link(copy, left);
    const std::string said =
        "removed 1 leftover link(s) of interrupted hard-link runs, each another name of the file beside it "
        "(first: " +
        path_text(left) + ")";
    DialogHarness d;
    d.state.result = files.result();
    ASSERT_TRUE(confirm_hard_link_removal(d, f, one_group));
    EXPECT_FALSE(fs::exists(left));
    // The copy itself was relinked to the kept file.
    EXPECT_TRUE(fs::equivalent(copy, files.path(f.keep)));
    ASSERT_TRUE(d.state.status_text);
    // The status ends with an Also clause; the activity log holds the line on its own, and the log
    // file holds it with the reclaim prefix.
    EXPECT_TRUE(d.state.status_text->ends_with(" Also " + said + ".")) << *d.state.status_text;
    EXPECT_NE(std::find(d.state.activity_log.begin(), d.state.activity_log.end(), said),
              d.state.activity_log.end());
    EXPECT_TRUE(files.env().logged("reclaim: " + said));
  }
}

// A hard-link run killed after it had relinked two copies left its links of the kept file beside them,
// each a second name of that file. The next removal takes them away first, by that run's record: a line
// of its own under the removal's status and the activity log say how many went and where the log file is,
// and the log file names the first, for a removal of all groups and for one group removed inside the frame.
TEST(RemovalJobTest, NamesAStoppedRunLeftThatTheNextRunRemovedAreCountedAndNamed) {
  constexpr uint32_t kGone = 4000000000u;  // a process id no process has
  for (bool one_group : {false, true}) {
    SCOPED_TRACE(one_group ? "one group" : "all groups");
    RealFiles files;
    const Finding f = files.add_group("a.txt", 1, "alpha\n");
    const fs::path other = files.env().dir() / "other";
    const fs::path keep = other / "keep.txt";
    write_file(keep, "kept bytes\n");
    // A handle on the other folder, used below to read each name's state.
    auto dir = platform::open_dir_below(other, {});
    ASSERT_TRUE(dir);
    // Reads the device, inode, size and modification time of a name in other, the marks an undo
    // record stores.
    auto mark = [&](const fs::path& name) {
      const platform::FileState st = platform::state_at(*dir, name).value();
      return UndoFileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
    };
    std::string journal;
    std::vector<fs::path> links;
    // For f1 and f2, the name and its leftover link are both hard links of keep.txt, and one
    // Relink record per name, with the process id kGone, goes into the journal text.
    for (const char* name : {"f1.txt", "f2.txt"}) {
      const std::string pid = std::to_string(kGone);
      links.push_back(other / (std::string(name) + "." + pid + "-1.tarvo-tmp"));
      fs::create_hard_link(keep, other / name);
      fs::create_hard_link(keep, links.back());
      const UndoRecord record{UndoRecord::Relink{
          other / name, keep, short_hash_hex(hash_file_full(keep).value()), kGone,
          path_text(links.back().filename()), std::string(name) + "." + pid + "-2.tarvo-tmp",
          mark("keep.txt"), UndoFileMark{}}};
      journal += undo_record_json(record).value() + "\n";
    }
    // The records are written into .tarvo as an earlier run's journal, which the next removal
    // reads first.
    write_file(files.env().dir() / ".tarvo" / "undo-1000000000.jsonl", journal);
    const std::string said = "removed 2 name(s) that stopped hard-link runs had left beside copies (first: " +
                             path_text(links[0]) + ")";
    DialogHarness d;
    d.state.result = files.result();
    ASSERT_TRUE(confirm_hard_link_removal(d, f, one_group));
    // Both leftover links are gone, while f1 and f2 keep the kept bytes.
    for (const fs::path& link : links) EXPECT_FALSE(fs::exists(link));
    EXPECT_EQ(read_all(other / "f1.txt"), "kept bytes\n");
    EXPECT_EQ(read_all(other / "f2.txt"), "kept bytes\n");
    ASSERT_TRUE(d.state.status_text);
    EXPECT_FALSE(d.state.status_failed) << *d.state.status_text;
    EXPECT_TRUE(d.state.status_text->ends_with("otals updated.")) << *d.state.status_text;
    const std::string brief =
        "Before it: removed 2 name(s) that stopped removals had left (details in the log file " +
        path_text(files.env().dir() / "tarvo.log") + ").";
    // The brief line sits in status_notes, not marked failed, and also in the activity log; the
    // log file has the full line naming the first link.
    EXPECT_EQ(d.state.status_notes, (std::vector<SettleLine>{{brief, false}}));
    EXPECT_NE(std::find(d.state.activity_log.begin(), d.state.activity_log.end(), brief),
              d.state.activity_log.end());
    EXPECT_TRUE(files.env().logged("reclaim: " + said));
  }
}

// Ten failures from one group: the log keeps the first eight texts, then one line for the other
// two, then the summary.
TEST(RemovalIntakeTest, TenFailureTextsLogEightAndCountTheRest) {
  ShellEnv env;
  AppState s;
  ui::Harness h;
  RemovalOutcome outcome;
  outcome.groups = {{.id = 1, .removed = 0, .failed = 10}};
  for (int i = 0; i < 10; ++i) outcome.failures.push_back("/data/copy" + std::to_string(i) + ": refused");
  outcome.journal = "/j/undo-1.jsonl";
  outcome.mode = RemovalMode::Recycle;
  auto [tx, rx] = make_job_channel<JobResult<RemovalOutcome>>();
  // Sent before the receiver is stored, so the first intake finds the message waiting.
  tx.send(outcome);
  s.removal_channel.emplace(std::move(rx));
  s.removal_progress = std::make_shared<RemovalProgress>(10);
  s.selected_finding = 1;
  take_job_results(s, h.context());
  std::vector<std::string> log(s.activity_log.begin(), s.activity_log.end());
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[0], "removal failed: /data/copy0: refused");
  EXPECT_EQ(log[7], "removal failed: /data/copy7: refused");
  EXPECT_EQ(log[8], "... and 2 more removal errors; rows with failures stay in place");
  EXPECT_EQ(log[9], "removal complete: 0 removed, 10 failed, 0 row(s) cleared");
  // last_failure keeps the first failure, with its path shown as <path> and the colon dropped.
  EXPECT_EQ(s.last_failure, "<path> refused");
  EXPECT_EQ(s.last_action, "batch Recycle: 0 removed, 10 failed");
  EXPECT_TRUE(s.status_failed);
  // The intake clears the selection, the channel and the progress.
  EXPECT_FALSE(s.selected_finding);
  EXPECT_FALSE(s.removal_channel);
  EXPECT_FALSE(s.removal_progress);

  // An error sent before the sender is released, or a sender released with nothing sent: both end
  // in a failed status and no log line.
  for (bool error : {true, false}) {
    AppState t;
    auto [tx2, rx2] = make_job_channel<JobResult<RemovalOutcome>>();
    if (error) tx2.send(std::unexpected(std::string("cannot create the undo journal (disk full)")));
    { auto gone = std::move(tx2); }
    t.removal_channel.emplace(std::move(rx2));
    take_job_results(t, h.context());
    EXPECT_EQ(t.status_text, error ? "removal failed: cannot create the undo journal (disk full)"
                                   : "removal stopped without a report");
    EXPECT_TRUE(t.status_failed);
    EXPECT_TRUE(t.activity_log.empty());
  }
}

// A removal or a merge that writes into a compared folder leaves the shown comparison stale; one that
// writes elsewhere does not.
TEST(RemoveOneGroupTest, WritesIntoAComparedFolderMarkTheComparisonStale) {
  struct Case {
    const char* name;
    std::function<void(DialogHarness&, RealFiles&)> act;
    std::string compared;  // folder A of the comparison, below the files' folder
    bool stale;
  };
  const Case cases[] = {
      {"one group, a copy inside A",
       [](DialogHarness& d, RealFiles& files) {
         const Finding f = files.add_group("a.txt", 1, "same\n");
         d.state.result = files.result();
         d.state.pending = RemoveGroup{f, RemovalMode::Quarantine};
       },
       "copy0", true},
      {"one group, A elsewhere",
       [](DialogHarness& d, RealFiles& files) {
         const Finding f = files.add_group("a.txt", 1, "same\n");
         d.state.result = files.result();
         d.state.pending = RemoveGroup{f, RemovalMode::Quarantine};
       },
       "elsewhere", false},
      {"every group, the kept copy inside A",
       [](DialogHarness& d, RealFiles& files) {
         files.add_group("a.txt", 1, "same\n");
         d.state.result = files.result();
         d.state.pending = RemoveAllGroups{RemovalMode::Quarantine};
       },
       "keep", true},
      {"a merge beside the kept file inside A",
       [](DialogHarness& d, RealFiles& files) {
         write_file(files.dir() / "keep" / "notes.txt", "one\ntwo\n");
         write_file(files.dir() / "other" / "notes.txt", "one\ntwo\nthree\n");
         auto r = std::make_shared<ScanResult>();
         r->files = {rec(files.dir() / "keep" / "notes.txt"), rec(files.dir() / "other" / "notes.txt")};
         const Finding f{.id = 1, .kind = FindingKind::Extends, .keep = 0, .others = {1}, .similarity = 0.8f};
         r->findings = {f};
         d.state.result = r;
         d.state.pending = MergeGroup{f};
       },
       "keep", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealFiles files;
    DialogHarness d;
    auto report = std::make_shared<CompareReport>();
    // Folder A is a subfolder of the files' folder, chosen per case: copy0 and keep hold the
    // group's files, elsewhere holds none of them.
    report->left_root = files.dir() / c.compared;
    report->right_root = files.dir() / "B";
    d.state.compare_report = report;
    c.act(d, files);
    d.confirm();
    EXPECT_EQ(d.state.compare_stale, c.stale) << d.state.status_text.value_or("");
    // A batch removal runs as a job; waiting for its end means no job is still writing when the
    // case's files are destroyed.
    if (d.state.removal_channel) {
      ASSERT_TRUE(testing::pump_until(d.h, [&] {
        take_job_results(d.state, d.h.context());
        return !d.state.removal_channel;
      }));
    }
  }
}

// ---- merges ----

TEST(MergeActionTest, OneMergeWritesTheUnionBesideTheKeptFileAndReportsIt) {
  RealFiles files;
  // The kept file a/notes.txt is the base; b/notes.txt adds a fourth line.
  write_file(files.dir() / "a" / "notes.txt", "one\ntwo\nthree\n");
  write_file(files.dir() / "b" / "notes.txt", "one\ntwo\nthree\nfour\n");
  auto r = std::make_shared<ScanResult>();
  r->files = {rec(files.dir() / "a" / "notes.txt"), rec(files.dir() / "b" / "notes.txt")};
  const Finding f{.id = 1, .kind = FindingKind::Extends, .keep = 0, .others = {1}, .similarity = 0.8f};
  r->findings = {f};
  DialogHarness d;
  d.state.result = r;
  d.state.pending = MergeGroup{f};
  d.confirm();
  // The union takes the kept file's stem, with .union placed before its extension.
  const fs::path out = files.dir() / "a" / "notes.union.txt";
  ASSERT_TRUE(fs::exists(out)) << *d.state.status_text;
  EXPECT_EQ(d.state.status_text, "merged into " + path_text(out));
  EXPECT_EQ(d.state.last_action, "merge: wrote " + path_text(out) + "; originals kept");
  ASSERT_TRUE(d.state.last_merge);
  EXPECT_TRUE(d.state.last_merge->ends_with("verified: every input chunk present; originals kept"));
  EXPECT_EQ(read_all(files.dir() / "a" / "notes.txt"), "one\ntwo\nthree\n");
  // The same result pointer: a merge neither clears the finding nor marks it handled.
  EXPECT_EQ(d.state.result, r) << "a merge changes neither the result nor the handled set";

  // The same merge again: its union name is taken now, and the file there is never replaced.
  write_file(out, "edited by the user\n");
  d.state.pending = MergeGroup{f};
  d.confirm();
  EXPECT_EQ(d.state.status_text,
            path_text(out) + " already exists \xE2\x80\x94 refusing to overwrite a file you may care about");
  EXPECT_TRUE(d.state.status_failed);
  EXPECT_EQ(d.state.last_action, "merge failed");
  EXPECT_EQ(read_all(out), "edited by the user\n");
}

// Counts the entries in dir, folders included.
size_t files_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Findings that share a kept file all name the same union: the first one is written, the others are refused
// because the name is taken, and a second run over the same findings writes nothing at all.
TEST(MergeActionTest, MergeAllWritesOneUnionPerNameAndRefusesTheTakenOnes) {
  RealFiles files;
  const fs::path dir = files.dir() / "plans";
  const std::string kept_text = "alpha\nbeta\ngamma\ndelta\n";
  write_file(dir / "plan.txt", kept_text);
  write_file(dir / "plan-v1.txt", "alpha\nbeta\ngamma\none\n");
  write_file(dir / "plan-v2.txt", "alpha\nbeta\ngamma\ntwo\n");
  write_file(dir / "plan-v3.txt", "alpha\nbeta\ngamma\nthree\n");
  auto r = std::make_shared<ScanResult>();
  r->files = {rec(dir / "plan.txt"), rec(dir / "plan-v1.txt"), rec(dir / "plan-v2.txt"),
              rec(dir / "plan-v3.txt")};
  // Three findings share kept file 0, so all three want plan.union.txt: the first writes it, and
  // the next two find the name taken.
  for (uint64_t k = 1; k <= 3; ++k)
    r->findings.push_back(
        Finding{.id = k, .kind = FindingKind::Diverged, .keep = 0, .others = {k}, .similarity = 0.6f});
  DialogHarness d;
  d.state.result = r;
  d.state.pending = MergeAllGroups{};
  d.confirm();

  const fs::path out = dir / "plan.union.txt";
  const std::string first = read_all(out);
  // The union holds the first finding's line one and not the second finding's line two.
  EXPECT_NE(first.find("one\n"), std::string::npos) << "the first finding's union";
  EXPECT_EQ(first.find("two\n"), std::string::npos);
  EXPECT_EQ(files_in(dir), 5u) << "one union file and nothing else";
  EXPECT_EQ(read_all(dir / "plan.txt"), kept_text);
  EXPECT_TRUE(d.state.status_text->starts_with(
      "1 union file(s) written, 2 failed, 2 of them refused because the union name is taken (journal: "));
  EXPECT_TRUE(d.state.status_text->ends_with("). Originals were not removed."));
  EXPECT_TRUE(d.state.status_failed);
  EXPECT_EQ(d.state.last_action, "merge all: 1 union(s) written, 2 failed; originals kept");
  EXPECT_EQ(d.state.last_failure, "one or more unions failed or were unverified");
  EXPECT_EQ(
      d.state.last_merge,
      "1 .union file(s) written; originals kept; verification failures: 0; failed: 2, 2 of them refused "
      "because the union name is taken; written: " +
          path_text(out));
  const std::string refusal = "merge failed: " + path_text(out) +
                              " already exists \xE2\x80\x94 refusing to overwrite a file you may care about";
  EXPECT_EQ(std::count(d.state.activity_log.begin(), d.state.activity_log.end(), refusal), 2);

  // On the second run all three are refused; with nothing recorded, this run's journal is removed
  // and the status names none.
  d.state.pending = MergeAllGroups{};
  d.confirm();
  EXPECT_EQ(files_in(dir), 5u) << "a second run writes no new file";
  EXPECT_EQ(read_all(out), first);
  EXPECT_EQ(d.state.status_text,
            "0 union file(s) written, 3 failed, 3 of them refused because the union name is taken. Originals "
            "were not removed.")
      << "nothing recorded: no journal left and none named";
  EXPECT_EQ(std::distance(fs::directory_iterator(files.env().dir() / ".tarvo"), {}), 1)
      << "only the first run's journal";
  EXPECT_FALSE(d.state.last_merge) << "nothing written: no last merge";
}

// A pair that cannot be read fails without counting as a taken name; an unverified union counts as written
// and as failed.
TEST(MergeActionTest, MergeAllCountsEachKindOfFailure) {
  RealFiles files;
  const fs::path dir = files.dir() / "d";
  write_file(dir / "a.txt", "one\ntwo\n");
  write_file(dir / "b.txt", "one\ntwo\nthree\n");
  write_file(dir / "e.txt", "five\nsix\n");
  write_file(dir / "f.txt", "five\nseven\n");
  write_file(dir / "e.union.txt", "taken\n");
  auto r = std::make_shared<ScanResult>();
  // Index 2 is gone.txt, which is never written, so finding 2 fails to read; finding 3's union
  // name was written above, so it is taken.
  r->files = {rec(dir / "a.txt"), rec(dir / "b.txt"), rec(dir / "gone.txt"), rec(dir / "e.txt"),
              rec(dir / "f.txt")};
  r->findings = {Finding{.id = 1, .kind = FindingKind::Diverged, .keep = 0, .others = {1}},
                 Finding{.id = 2, .kind = FindingKind::Diverged, .keep = 2, .others = {1}},
                 Finding{.id = 3, .kind = FindingKind::Diverged, .keep = 3, .others = {4}}};
  DialogHarness d;
  d.state.result = r;
  d.state.pending = MergeAllGroups{};
  d.confirm();
  EXPECT_TRUE(fs::exists(dir / "a.union.txt"));
  EXPECT_FALSE(fs::exists(dir / "gone.union.txt"));
  EXPECT_EQ(read_all(dir / "e.union.txt"), "taken\n");
  // One written and 2 failed, of which only finding 3's counts as a taken name.
  EXPECT_TRUE(d.state.status_text->starts_with(
      "1 union file(s) written, 2 failed, 1 of them refused because the union name is taken (journal: "));
  ASSERT_TRUE(d.state.last_merge);
  EXPECT_EQ(
      *d.state.last_merge,
      "1 .union file(s) written; originals kept; verification failures: 0; failed: 2, 1 of them refused "
      "because the union name is taken; written: " +
          path_text(dir / "a.union.txt"));
  EXPECT_TRUE(d.state.activity_log.back().starts_with("merge failed: " + path_text(dir / "e.union.txt")));
}

// A merge stopped while it wrote left its unfinished union, with the records that name it. A day later the
// next merge or removal run removes it first, by those records, and says so in its status, the activity log
// and the log file.
TEST(MergeActionTest, AStoppedMergesUnfinishedUnionGoesFirstInTheNextRunAndIsSaid) {
  struct Case {
    const char* name;
    bool removal;  // the next run is a removal (else a merge)
    std::function<PendingAction(const Finding& near, const Finding& exact)> action;
  };
  const Case cases[] = {
      {"one merge", false,
       [](const Finding& near, const Finding&) { return PendingAction(MergeGroup{near}); }},
      {"every merge", false, [](const Finding&, const Finding&) { return PendingAction(MergeAllGroups{}); }},
      {"one removal", true,
       [](const Finding&, const Finding& exact) {
         return PendingAction(RemoveGroup{exact, RemovalMode::Quarantine});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealFiles files;
    const Finding same = files.add_group("a.txt", 1, "alpha\n");
    const fs::path p = files.dir() / "p";
    write_file(p / "x.txt", "one\ntwo\n");
    write_file(p / "y.txt", "one\ntwo\nthree\n");
    write_file(files.dir() / "n" / "notes.txt", "five\n");
    write_file(files.dir() / "n" / "notes2.txt", "five\nsix\n");
    // The exact group plus a near pair of notes files, whose union the merge runs write.
    auto r = std::make_shared<ScanResult>(*files.result());
    const uint64_t first = r->files.size();
    r->files.push_back(rec(files.dir() / "n" / "notes.txt"));
    r->files.push_back(rec(files.dir() / "n" / "notes2.txt"));
    const Finding near{
        .id = 99, .kind = FindingKind::Extends, .keep = first, .others = {first + 1}, .similarity = 0.8f};
    r->findings.push_back(near);

    // The earlier merge, stopped with its union under the unfinished name; its process is gone since.
    const fs::path part = p / "x.union.txt.tarvo-part";
    {
      ScanResult earlier;
      earlier.files = {rec(p / "x.txt"), rec(p / "y.txt")};
      auto journal = open_undo_journal();
      ASSERT_TRUE(journal) << journal.error().chain();
      // Placing the union and removing its part both fail, so the earlier merge stops with the
      // .tarvo-part file left behind and named in its journal.
      platform::FaultGuard no_placing("rename_noreplace", p / "x.union.txt", EIO);
      platform::FaultGuard no_removal("unlink", part, EIO);
      ASSERT_FALSE(write_union_merge(earlier, Finding{.id = 1, .keep = 0, .others = {1}}, p / "x.union.txt",
                                     *journal));
      // Every pid in the journal is replaced by a fixed other id, so the records no longer name
      // this process.
      std::string text = read_all(journal->path);
      const std::string own = "\"pid\":\"" + std::to_string(platform::process_id()) + "\"";
      const std::string gone = "\"pid\":\"999999999\"";
      // After each replacement the search resumes past the inserted text.
      for (size_t at = 0; (at = text.find(own, at)) != std::string::npos; at += gone.size())
        text.replace(at, own.size(), gone);
      write_file(journal->path, text);
    }
    ASSERT_TRUE(fs::exists(part));
    auto written = platform::stat_path(part, false);
    ASSERT_TRUE(written);
    // The clock stands 25 hours after the part's modification time, more than a day later.
    platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(written->mtime_sec) +
                              std::chrono::hours(25));
    platform::ClockOverride use_clock(clock);

    // The next run, whether one merge, every merge or one removal, first clears the part by its
    // journal records.
    DialogHarness d;
    d.state.result = r;
    d.state.pending = c.action(near, same);
    d.confirm();
    const std::string said =
        "removed 1 unfinished union file(s) (*.tarvo-part) that an interrupted merge had left, each named in "
        "that merge's undo journal; the first was " +
        path_text(part);
    // The part is gone while x.txt keeps its text.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_all(p / "x.txt"), "one\ntwo\n");
    if (c.removal)
      EXPECT_FALSE(fs::exists(files.path(same.others[0]))) << "the copy went to quarantine";
    else
      EXPECT_TRUE(fs::exists(files.dir() / "n" / "notes.union.txt"));
    ASSERT_TRUE(d.state.status_text);
    if (c.removal) {
      // A removal's own status stays as it is; what its first step did is a line of its own under it.
      EXPECT_EQ(d.state.status_text->find("Before it"), std::string::npos) << *d.state.status_text;
      EXPECT_EQ(d.state.status_notes, (std::vector<SettleLine>{{"Before it: " + said + ".", false}}));
      // The note carries the same time as the status it belongs to.
      EXPECT_EQ(d.state.status_notes_at, d.state.status_set_at);
      EXPECT_NE(
          std::find(d.state.activity_log.begin(), d.state.activity_log.end(), "Before it: " + said + "."),
          d.state.activity_log.end());
    } else {
      EXPECT_TRUE(d.state.status_text->ends_with(" Before it: " + said + ".")) << *d.state.status_text;
      EXPECT_NE(std::find(d.state.activity_log.begin(), d.state.activity_log.end(), said),
                d.state.activity_log.end());
    }
    // The log file line carries the run's own prefix.
    EXPECT_TRUE(files.env().logged((c.removal ? "reclaim: " : "merge: ") + said));
  }
}

}  // namespace
}  // namespace tarvo
