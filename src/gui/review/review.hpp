// The Duplicates workspace and the top bar: the screens the view host draws on every frame. Each entry reads
// the application state and stores what the user asked for (a view, a switch, a folder, a cancel flag); no
// screen changes a file or waits on a job, and read-only work is started through the shell's launchers.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// The one row above every view: title, view tabs, "What now?", "Feedback" and the current view's action
// strip. Call it inside a horizontal row.
void draw_top_bar(AppState& state, const ui::Context& ctx);

// The folder row of the Duplicates and Litter views: "Browse for folder…", the typed path with "Add", one
// button per folder (a click removes it), the findings filter and the "pivot" grouping combo. Draws its own
// row; the Duplicates workspace includes it.
// Without `findings_controls` (the Litter view, where they would act on nothing) the findings filter and
// the grouping are left out.
void draw_folders_stage(AppState& state, bool findings_controls = true);

// Everything of the Duplicates view under the top bar: the Folders stage, the running scan's strip (acting on
// its cancel click), the separator, then either the review stage (dry-run banner, funnel and the review
// columns) or the scan intro. The host draws the status toast after it.
void draw_duplicates_workspace(AppState& state, const ui::Context& ctx);

}  // namespace tarvo
