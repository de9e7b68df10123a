// The jobs of the main road: the exact scan of the chosen folders, the near-duplicate phase on a finished
// exact result, and the checkpoint save after either. Launchers run on the window thread and refuse through
// the status message; bodies run on job threads and talk to the window only through their channel, their
// progress record and a repaint request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"
#include "pipeline/pipeline.hpp"

namespace tarvo {

// ---- launchers (window thread) ----

// Starts the exact scan of `roots`. Refuses with "add a folder first" without folders, and with "{} folder(s)
// do not exist - remove them and retry" (after one "not found: {}" activity line per missing folder). A run
// still going is abandoned: its outcome, and that of a running near-duplicate phase, is never taken in.
void start_scan(AppState& state, const ui::Context& ctx);

// The most near-duplicate findings one phase keeps (the best ones); more may have been found.
inline constexpr uint64_t kMaxNearFindings = 5000;
// " (showing the first 5,000 pairs; more may exist)" when `pairs` reached that limit, else empty.
std::string near_cap_note(uint64_t pairs);
// Whether the near-duplicate phase has run on `result`: it chunked files or holds near findings. A result
// restored from a checkpoint keeps this, whatever the near-duplicates switch says now.
bool near_phase_done(const ScanResult& result);
// What the scan could not read, naming the first place and why: "{path} could not be read ({cause}); its
// files were not compared", or "{path} and {n} more could not be read ({cause}); their files were not
// compared". Empty when the walk read everything (or the result was restored, which keeps no such list).
std::string unreadable_note(const ScanResult& result);
// Whether the shown texts treat `result` as checked for near-duplicates: the phase ran on it, or the switch
// is on (the phase ran or is queued on every result made while it is on) and no phase stopped on it.
bool near_checked(const AppState& state, const ScanResult& result);

// Starts the near-duplicate phase on the current result and turns `near_enabled` on. Refuses a cached
// result, a missing result, a phase already running and a running scan or removal, each with its status.
void start_near_match(AppState& state, const ui::Context& ctx);

// What the scan strip's "Cancel scan" does: sets the running scan's cancel flag, which the engine honours at
// its next file boundary, and says so in the activity log, the log file and the status. Nothing without a
// running scan.
void cancel_scan(AppState& state);

// Starts the checkpoint save of `result` on its own thread. Saves are ordered: one started earlier never
// replaces the checkpoint written by one started later for the same folders.
void start_checkpoint_save(AppState& state, std::shared_ptr<const ScanResult> result);

// ---- bodies (job threads) ----

// Runs the exact scan and sends its result, or the error in chain form, tagged with `generation`.
void run_scan_job(JobSender<ScanJobMessage> sender, uint64_t generation, ScanOptions options,
                  ScanProgressPtr progress, ui::Context ctx);

// Runs the near-duplicate phase on a deep copy of `base` and sends the changed copy, or the error in chain
// form, tagged with `generation`. `base` itself is never changed.
void run_near_match_job(JobSender<ScanJobMessage> sender, uint64_t generation, ScanOptions options,
                        ScanProgressPtr progress, std::shared_ptr<const ScanResult> base, ui::Context ctx);

// Saves `result` as the checkpoint of its folders unless a later save has been claimed for them; sends,
// logs and repaints nothing, and a failed save is silent (the previous checkpoint stays).
void run_checkpoint_save_job(std::shared_ptr<const ScanResult> result, uint64_t claim);

// Claims the next place in the save order of `result`'s folders; the save with the latest claim wins.
uint64_t claim_checkpoint_save(const ScanResult& result);

// How many checkpoint saves have been started and not yet ended.
size_t checkpoint_saves_running();

// ---- test seam ----

using ScanEngine = std::function<Result<ScanResult>(const ScanOptions&, ScanProgress&)>;
using NearEngine = std::function<Status(ScanResult&, const ScanOptions&, ScanProgress&)>;

// Replaces the engines the bodies call while it lives, so a test can hold a run, fail it or make it throw.
class ScanEnginesOverride {
 public:
  ScanEnginesOverride(ScanEngine scan, NearEngine near);
  ~ScanEnginesOverride();
  ScanEnginesOverride(const ScanEnginesOverride&) = delete;
  ScanEnginesOverride& operator=(const ScanEnginesOverride&) = delete;
};

}  // namespace tarvo
