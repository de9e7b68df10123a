/*
 * Forwards each review-screen launcher unchanged to the shell's matching start function, so the
 * review screens reach every job starter through these five functions. The library and litter
 * launchers also pass on their option.
 */
#include "gui/review/launchers.hpp"

#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/library_jobs.hpp"
#include "gui/shell/litter_job.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo {

void launch_scan(AppState& state, const ui::Context& ctx) {
  start_scan(state, ctx);
}

void launch_near_match(AppState& state, const ui::Context& ctx) {
  start_near_match(state, ctx);
}

void launch_compare(AppState& state, const ui::Context& ctx) {
  start_compare(state, ctx);
}

void launch_library_job(AppState& state, bool accept, const ui::Context& ctx) {
  start_library_job(state, accept, ctx);
}

void launch_litter_job(AppState& state, const LitterOptions& options, const ui::Context& ctx) {
  start_litter_job(state, options, ctx);
}

}  // namespace tarvo
