// The litter job: a read-only review of the folders on a thread of its own, with no progress record and no
// cancel; the window shows "Inspecting metadata…" until the report arrives over the litter channel.
#pragma once

#include <functional>
#include <vector>

#include "gui/shell/app_state.hpp"
#include "gui/shell/jobs.hpp"
#include "gui/ui/ui.hpp"
#include "litter/litter.hpp"

namespace tarvo {

// Starts the review of a copy of `roots` with `options`. The top bar's Litter strip has already refused
// without folders and while a review runs. Once the thread runs: the receiver goes into `litter_channel`,
// `litter_running` is on, `litter_report` is emptied and the activity log says that nothing is changed.
void start_litter_job(AppState& state, const LitterOptions& options, const ui::Context& ctx);

// The job body: reviews the roots and sends the report (or, should the review throw, the error text) on the
// litter channel, then asks for a repaint.
void run_litter_job(JobSender<JobResult<LitterReport>> sender, std::vector<fs::path> roots,
                    LitterOptions options, ui::Context ctx);

// Polls the litter channel once and applies what arrived: the report and the completion status, the failure
// status, or "litter review stopped unexpectedly" when the thread ended without a word. Every outcome ends
// the running state.
void take_litter_result(AppState& state);

// ---- test seam ----

using LitterEngine = std::function<LitterReport(const std::vector<fs::path>&, const LitterOptions&)>;

// Replaces the review the litter job calls while it lives.
class LitterEngineOverride {
 public:
  explicit LitterEngineOverride(LitterEngine engine);
  ~LitterEngineOverride();
  LitterEngineOverride(const LitterEngineOverride&) = delete;
  LitterEngineOverride& operator=(const LitterEngineOverride&) = delete;
};

}  // namespace tarvo
