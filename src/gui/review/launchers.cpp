#include "gui/review/launchers.hpp"

namespace tarvo {

// Each body becomes one call to the shell's launcher of that job once it exists.

void launch_scan(AppState& state, const ui::Context& ctx) {
  (void)state;
  (void)ctx;
}

void launch_near_match(AppState& state, const ui::Context& ctx) {
  (void)state;
  (void)ctx;
}

void launch_compare(AppState& state, const ui::Context& ctx) {
  (void)state;
  (void)ctx;
}

void launch_library_job(AppState& state, bool accept, const ui::Context& ctx) {
  (void)state;
  (void)accept;
  (void)ctx;
}

void launch_litter_job(AppState& state, const LitterOptions& options, const ui::Context& ctx) {
  (void)state;
  (void)options;
  (void)ctx;
}

}  // namespace tarvo
