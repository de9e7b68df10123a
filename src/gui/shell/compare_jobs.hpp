// The jobs of the Compare view: the read-only comparison of folder A with folder B, the verified copy of
// what one side lacks, and the frame's intake of the comparison, copy and mirror outcomes (a mirror is
// followed at once by a fresh comparison). The mirror job's body lives with the dispatch that starts it
// (pending.hpp). Launchers and intake run on the window thread; the bodies on job threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// A folder text as the launcher reads it: white space trimmed at both ends, then every double quote at either
// end removed, so a path pasted with quotes around it works. The field itself keeps what was typed.
std::string clean_compare_text(std::string_view text);

// Starts the comparison of `compare_left` with `compare_right`. Refuses through a failed status, changing
// nothing else, while a copy runs, when a cleaned text is empty, and when a side (A first) is not reachable
// or is a file. On success the old report, selection and copy plans are gone, the stale mark is cleared and
// "comparing A {} against B {} (read-only)" is logged.
void start_compare(AppState& state, const ui::Context& ctx);

// Compares the two folders and sends the report or the error in chain form; then repaints.
void run_compare_job(JobSender<JobResult<CompareReport>> sender, CompareRequest request,
                     ScanProgressPtr progress, ui::Context ctx);

// Copies the plan's items with verification, journal and (when `receipt` is given) a receipt, and sends the
// outcome or the error in chain form; then repaints. The window may set `progress->cancel` meanwhile.
void run_copy_missing_job(JobSender<JobResult<CopyRunResult>> sender, std::shared_ptr<const CopyPlan> plan,
                          std::optional<fs::path> receipt, ScanProgressPtr progress, ui::Context ctx);

// Polls the compare channel once: a report is logged with its notes, recorded as `compare_completed`, stored
// with its first row selected and the copy plans marked for rebuilding; an error becomes "compare failed:
// {}". A channel that closed without a word is dropped silently.
void take_compare_result(AppState& state);

// Polls the copy job once: logs the first failures and the totals, writes the log-file line, records
// `copy_applied`, sets the status (cancelled, copied nothing, some failed, or done) and, for a copy both
// ways, the last action, failure and merge lines. Every end of a copy marks the comparison stale.
void take_copy_result(AppState& state);
// After the window's close has stopped the jobs: writes to the log file how a copy still running then ended
// (the file it stopped in, with its temporary file removed, or that it ended between files or finished).
void log_copy_ended_at_close(AppState& state);
// What a copy run did: "{n} copied ({size of the copied files})", then ", {m} failed" (left out when a cancel
// left files untried and none failed), then ", {k} not copied (cancelled)" for the untried ones.
std::string copy_counts_text(uint64_t copied, uint64_t failed, uint64_t untried, uint64_t bytes);

// Polls the mirror channel once: reports the outcome, clears `mirror_running`, marks the comparison stale
// and starts a fresh comparison of the two folders (whose refusal leaves the old report and the mark).
void take_mirror_result(AppState& state, const ui::Context& ctx);

// Marks the shown comparison stale when `written` (a file or folder something wrote into, removed or
// replaced) lies inside either compared folder or holds one of them, so its plans are not offered again
// until the folders are compared afresh. Compares absolute normal forms; reads nothing from the disk.
void mark_compare_stale_if_touched(AppState& state, const fs::path& written);

// "A -> B", "B -> A", "both ways" for a direction byte; "copy" for any other value.
const char* copy_direction_label(uint8_t direction);

}  // namespace tarvo
