// Confirmation and dispatch of the one file-changing action that waits in `AppState::pending`, and the
// removal of extra copies it leads to: one group inside the frame, every group on a job thread. Window
// thread only, except the job body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compare/compare.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "journal/journal.hpp"
#include "merge/merge.hpp"
#include "model/progress.hpp"
#include "reclaim/reclaim.hpp"

namespace tarvo {

// Once per frame after the views: while an action is pending, shows the "tarvo-confirm" dialog over a dimmed
// backdrop; Cancel, Escape or a click on the backdrop drops the action, Apply drops it, turns dry run off and
// carries it out. From the dialog's second frame on, Enter acts as the focused button does (Apply unless the
// user moved the focus to a Cancel).
void apply_pending_action(AppState& state, const ui::Context& ctx, const ui::FrameInput& input);

// Drops a pending action that was made from the scan result, because that result is being replaced: its
// finding ids and file indexes would describe other files. A pending mirror stays.
void drop_result_actions(AppState& state);

// One line on a written union: method and added size, the counters that are not zero, the verdict.
std::string format_union_summary(const UnionResult& result);

// The name of a mode in log and last-action texts: "Quarantine", "Hardlink", "Recycle".
const char* removal_mode_name(RemovalMode mode);

// What the removal of one group inside the frame did.
// " {n} of them went to quarantine, not the Recycle Bin: {first copy} is now {where}." (", and {n-1} more
// (see the activity log)." for more than one); empty when none did.
std::string quarantined_instead_text(uint64_t quarantined, const std::optional<ExtraCopyResult>& first);

// "removed {n} leftover link(s) of interrupted hard-link runs, each another name of the file beside it
// (first: {path})", for the activity log and the log file; empty when none went.
std::string swept_links_text(uint64_t swept, const fs::path& first);

// "removed {n} name(s) that stopped hard-link runs had left beside copies (first: {path})", for the status,
// the activity log and the log file; empty when none went.
std::string settled_names_text(uint64_t removed, const fs::path& first);

// What the settling of stopped runs found: its full lines (every path, every Fix) and the count of names
// it removed go to the log file, its short lines to the activity log.
void log_stopped_runs(AppState& state, const std::vector<std::string>& lines,
                      const std::vector<SettleLine>& brief, const std::string& settled);
// Shows the short lines under the status just set, apart from it, for as long as that status is shown.
void show_stopped_runs(AppState& state, std::vector<SettleLine> brief);

struct GroupRemovalCounts {
  uint64_t removed = 0;
  uint64_t failed = 0;
  std::optional<std::string> first_failure;  // one line, paths replaced by "<path>"
  // Recycle Bin removals that fell back to a quarantine folder, and the first of them.
  uint64_t quarantined = 0;
  std::optional<ExtraCopyResult> first_quarantined;
  // Leftover links of interrupted hard-link runs that the removal took away, and the first of them.
  uint64_t swept_links = 0;
  fs::path first_swept_link;
  // What the removal did first with the names stopped runs had left beside copies, one line each, and how
  // many of those names it removed, with the first.
  std::vector<std::string> stopped_runs;
  // The same, short, for the window apart from the status.
  std::vector<SettleLine> stopped_runs_brief;
  uint64_t settled_names = 0;
  fs::path first_settled_name;
  // The removal recorded nothing, and its empty journal is gone again.
  bool journal_removed = false;
};

// Removes the extra copies of one exact group inside the frame (kept copy re-hashed first, every copy
// re-hashed before it is touched), logging "ok: {}" or "failed: {}" per copy. Touches nothing when an index
// of the finding lies outside `files` or the kept file was never hashed.
GroupRemovalCounts remove_group_extras(AppState& state, const std::vector<FileRec>& files,
                                       const Finding& finding, RemovalMode mode, const UndoJournal& journal);

// Takes the finding `id` out of a new copy of the shared result and lowers its counters (never below zero);
// a hard link keeps the files and their bytes counted. Nothing happens when the id is not in the result.
void clear_finding(AppState& state, uint64_t id, RemovalMode mode);

// The work of the removal job: opens its own undo journal and removes the groups' extra copies one after
// another, reading `cancel` before each group and each copy; counts go to `progress` and `observe` sees each
// copy after it was handled. A group the cancel stopped part-way is reported; later ones are left out. Fails
// only when no journal can be created, with nothing touched.
JobResult<RemovalOutcome> remove_groups(const std::vector<RemovalGroup>& groups, RemovalProgress& progress,
                                        RemovalMode mode,
                                        const std::function<void(const ExtraCopyResult&)>& observe = {});

// The body of the removal job: opens its own undo journal, removes the groups' extra copies one after
// another (reading `cancel` before each group and each copy), and sends one RemovalOutcome or error text.
void run_removal_job(JobSender<JobResult<RemovalOutcome>> sender, ui::Context ctx,
                     std::vector<RemovalGroup> groups, RemovalProgressPtr progress, RemovalMode mode);

// The mirror engine as the window reaches it: the compare's mirror plan and the verified mirror, unless a
// test puts another in place. While either part is empty a confirmed mirror is refused and the dialog says
// why.
struct MirrorEngine {
  std::function<MirrorPlan(const CompareReport& report, uint8_t direction, bool include_hidden)> plan;
  std::function<JobResult<MirrorResult>(const MirrorPlan& plan, ScanProgress& progress)> run;
};
MirrorEngine& mirror_engine();

// The body of the mirror job: runs the wired engine on `plan` and sends its result or error text.
void run_mirror_job(JobSender<JobResult<MirrorResult>> sender, MirrorPlan plan, ScanProgressPtr progress,
                    ui::Context ctx);

}  // namespace tarvo
