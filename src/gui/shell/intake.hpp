// Where the outcomes of background jobs enter the window: once per frame every result channel is polled
// without blocking, in a fixed order, and what arrived is applied: status, activity and log-file lines, usage
// events, the new result, the end of the job's running state and the follow-up work (a checkpoint save after
// each scan, the near-duplicate phase after an exact scan when that switch is on). Window thread only.
#pragma once

#include <string>
#include <string_view>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// Takes a volume list read off the window thread, then polls the drive channel (holder probe and eject)
// once and applies what arrived; an eject outcome starts a fresh read of the volume list.
void take_drive_event(AppState& state);

// Polls the scan and near-duplicate channels, writes the scan heartbeat, then the other jobs' channels and
// the feedback slot, in that order; a scan result starts its checkpoint save and, with `near_enabled`, the
// near-duplicate phase in the same frame.
void take_job_results(AppState& state, const ui::Context& ctx);

// The holder report as stored: a report that says no external drive was found is wrapped in the text that
// explains why nobody is named.
std::string holder_report_text(std::string text);

}  // namespace tarvo
