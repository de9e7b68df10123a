// The single application object: everything the window knows, created once when the window opens and owned by
// the frame until it closes. Only the window thread touches it, so it has no lock; jobs share with it only
// their progress records, the feedback slot, the screenshot flag and the shared (never changed in place)
// results.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/catalog.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "feedback/feedback.hpp"
#include "gui/shell/actions.hpp"
#include "gui/shell/job_group.hpp"
#include "gui/shell/jobs.hpp"
#include "gui/shell/launch.hpp"
#include "litter/litter.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "platform/platform.hpp"
#include "runbook/runbook.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo {

// The central view. Values above 4 are drawn as the Duplicates workspace.
enum class View : uint8_t { Duplicates = 0, Compare = 1, Library = 2, Litter = 3, Drives = 4 };

// The name a view is written under: "Clean", "Compare", "Library", "Litter" or "Drives".
const char* view_name(View view);

// The card of the "What now?" guide.
enum class GuideStage : uint8_t {
  Folders = 0,
  Scan = 1,
  Review = 2,
  Compare = 3,
  Library = 4,
  Drives = 5,
  Runbook = 6,
  Privacy = 7
};

// The name a stage is written under in log lines ("Folders", "Scan", ...).
const char* guide_stage_name(GuideStage stage);

using MonoTime = platform::MonoTime;
template <class T>
using Receiver = std::optional<JobReceiver<T>>;  // absent while no job of that kind is waited for

// The selected row of the compare lists.
struct CompareSelection {
  int64_t section = -1;  // -1: none
  uint64_t row = 0;
};

// What made the shown comparison outdated: a copy that adopted files, one that adopted none, one that ended
// in an error or without a word, a mirror, or another write inside the compared folders.
enum class StaleCause : uint8_t { CopyAdopted, CopyAdoptedNothing, CopyUnfinished, Mirror, OtherWrite };

// The running copy job: its result receiver and its progress record.
struct CopyJob {
  Receiver<JobResult<CopyRunResult>> receiver;
  ScanProgressPtr progress;
};

// The message of the scan and near-duplicate channels: the job's outcome with the generation of the run it
// belongs to, so an outcome of a run that has since been replaced can never overwrite a newer state.
struct ScanJobMessage {
  uint64_t generation = 0;
  JobResult<ScanResult> result;
};

struct AppState {
  // Folders, scan and review.
  std::vector<fs::path> roots;
  std::string folder_input;
  std::optional<fs::path> last_picked_folder;
  std::shared_ptr<const ScanResult> result;
  bool cached = false;  // `result` came from a checkpoint; file-changing actions are refused
  std::optional<uint64_t> checkpoint_saved_at;
  bool near_enabled = false;
  float similarity = 0.55f;
  bool dry_run = true;
  Receiver<ScanJobMessage> scan_channel;
  Receiver<ScanJobMessage> near_channel;
  uint64_t scan_generation = 0;  // bumped by each scan launch
  uint64_t near_generation =
      0;  // bumped by each near-duplicate launch, and by a scan launch, which abandons it
  ScanProgressPtr scan_progress;
  ScanProgressPtr near_progress;
  // The result whose near-duplicate phase ended without findings of its own (cancelled or failed), so the
  // review does not read that result as checked. A later result makes it stale by itself.
  std::weak_ptr<const ScanResult> near_stopped_result;
  bool near_stopped_cancelled = false;
  // When the status was set by a button of the guide's Privacy card, which then shows it too.
  std::optional<MonoTime> privacy_status_at;
  std::optional<MonoTime> scan_started_at;
  std::optional<MonoTime> scan_progress_logged_at;
  std::unordered_set<uint64_t> handled_findings;
  std::optional<uint64_t> selected_finding;
  std::string findings_filter;
  uint8_t findings_pivot = 0;  // 0 Nothing, 1 Kind, 2 Folder, 3 Extension

  // Actions.
  std::optional<PendingAction> pending;
  // Frames the confirmation of `pending` has been shown for; Enter confirms only once it is above zero, so
  // the key press that stored an action cannot also confirm it.
  uint32_t pending_frames = 0;
  Receiver<JobResult<RemovalOutcome>> removal_channel;
  RemovalProgressPtr removal_progress;
  std::string removal_label;
  Receiver<JobResult<MirrorResult>> mirror_channel;
  bool mirror_running = false;
  std::optional<std::string> last_action;
  std::optional<std::string> last_failure;
  std::optional<std::string> last_merge;

  // Compare and copy.
  std::string compare_left;
  std::string compare_right;
  std::string compare_filter;
  bool compare_include_hidden = false;
  Receiver<JobResult<CompareReport>> compare_channel;
  ScanProgressPtr compare_progress;
  std::shared_ptr<const CompareReport> compare_report;
  std::optional<CompareSelection> compare_selection;
  bool compare_stale = false;
  // What made the comparison stale, for the words of the Compare view's stale row.
  StaleCause compare_stale_cause = StaleCause::CopyAdopted;
  std::optional<CopyJob> copy_job;
  uint8_t copy_direction = kNoCopyDirection;  // direction of the running copy
  // The copy plan table: to-right, to-left, both. Not built while the third row's direction is
  // kNoCopyDirection.
  std::array<CopyPlanSummary, 3> copy_plan_summaries{CopyPlanSummary{}, CopyPlanSummary{},
                                                     CopyPlanSummary{.direction = kNoCopyDirection}};

  // Library, drives and litter.
  Receiver<JobResult<LibraryOutcome>> library_channel;
  ScanProgressPtr library_progress;
  bool library_accepting = false;  // the running library pass is an accept, not a check
  std::shared_ptr<const LibraryOutcome> library_outcome;
  uint8_t library_policy = 0;  // a CanonicalPolicy value
  std::vector<platform::VolumeInfo> drive_list;
  Receiver<DriveEvent> drive_channel;
  // The volume list being read off the window thread (Refresh, after an eject); replaces `drive_list`.
  Receiver<std::vector<platform::VolumeInfo>> volume_channel;
  std::optional<std::string> drive_activity;
  std::string holder_report;
  std::optional<char> holders_letter;  // asked for on the command line; taken by the first frame
  Receiver<JobResult<LitterReport>> litter_channel;
  bool litter_running = false;
  std::optional<LitterReport> litter_report;
  uint64_t litter_age_days = 180;
  bool litter_include_hidden = true;

  // Runbook.
  Receiver<RunbookReport> runbook_channel;
  ScanProgressPtr runbook_progress;
  // The folders the running runbook's copy steps write into; empty when it writes none.
  std::vector<fs::path> runbook_write_roots;
  std::shared_ptr<const RunbookReport> runbook_report;
  bool runbook_report_open = false;
  bool runbook_scan = true;
  bool runbook_compare = true;
  bool runbook_copy = false;
  uint8_t runbook_copy_direction = 0;  // a CopyDirection value
  bool runbook_verify = false;
  std::string runbook_receipt;
  bool runbook_retire = false;
  std::string runbook_retire_drive;

  // Feedback, usage metrics and windows.
  View view = View::Duplicates;
  bool what_now_open = false;
  GuideStage guide_stage = GuideStage::Folders;
  bool usage_opt_in = false;
  std::optional<telemetry::UsageSummary> usage_summary;
  bool feedback_open = false;
  std::string feedback_message;
  uint64_t feedback_kind = 0;  // 0 bug, 1 idea, 2 praise, larger question
  bool feedback_screenshot = true;
  bool feedback_diagnostics = true;
  bool feedback_focused = false;
  std::optional<std::string> feedback_status;
  bool feedback_status_failed = false;
  std::optional<FeedbackRequest> pending_feedback;
  MonoTime screenshot_requested_at{};
  FeedbackSlot feedback_slot = std::make_shared<FeedbackSlotData>();
  std::shared_ptr<std::atomic<bool>> screenshot_done = std::make_shared<std::atomic<bool>>(false);

  // Status, log and one-shot starts.
  std::optional<std::string> status_text;
  MonoTime status_set_at{};
  bool status_failed = false;
  // Lines shown under the status while it is the one they came with (`status_notes_at` is its time): what
  // the settling of stopped runs found, a warning where something waits for the user.
  std::vector<SettleLine> status_notes;
  MonoTime status_notes_at{};
  std::deque<std::string> activity_log;  // oldest first, at most 200 lines
  bool auto_scan = false;
  bool auto_compare = false;
  bool auto_library = false;
  bool auto_library_accept = false;

  // The job threads started for this state. Last, so it is destroyed first: the state's end stops its jobs
  // and waits for them while everything else here still exists.
  JobGroup jobs;
};

// Builds the application state from the command line: restores the checkpoint of exactly the command-line
// folders, reads the usage opt-in, lists the volumes, picks the first view, writes the start line to the log
// file, greets in the activity log and records `app_started`. Cannot fail.
std::unique_ptr<AppState> create_app_state(LaunchOptions options);

}  // namespace tarvo
