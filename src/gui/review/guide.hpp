// The "What now?" guide: a modal window that explains the program stage by stage and offers the next step
// from wherever the user is. The frame update shows the window and owns its open flag; everything here draws
// the body into it and writes what the user asked for into the application state, the guide's close request
// or its working copy of the stage. Nothing here changes a file.
#pragma once

#include <string>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// The guide's fixed body width in points (the window adds its inner margin around it).
inline constexpr float kGuideBodyWidth = 620.0f;

// The line under the guide's title: "{folders} · {work} · near-duplicates {on|off} · dry run {on|off}".
std::string guide_summary(const AppState& state);

// The body of the guide for one frame: header row, explanation, `summary`, the stage row, the card of
// `stage` and the footer. Controls that close the guide set `close_requested`; controls that move it to
// another card write `stage`, which the caller stores back after the window.
void draw_what_now_guide(std::string summary, bool& close_requested, GuideStage& stage, AppState& state,
                         const ui::Context& ctx);

// "WHAT NOW?" with "Close" at the right edge of the row.
void draw_guide_close_row(bool& close_requested);
void draw_guide_close_button(bool& close_requested);

// One selectable per stage in value order, wrapping onto further lines; a click writes `stage`, so the card
// drawn after it in the same frame is already the new one.
void draw_stage_jump_buttons(GuideStage& stage);

// ---- the next-step rows that end five of the cards (each inside a horizontal row of its own) ----

// Folders card: "Open duplicates", "Scan these folders".
void draw_guide_duplicates_row(AppState& state, bool& close_requested, const ui::Context& ctx);
// Scan card while a scan runs: "See live counts", "Cancel scan".
void draw_guide_scan_row(bool& close_requested, ScanProgress& progress, AppState& state);
// Review card with a result: "Open findings", "Compare two folders", "Scan another folder".
void draw_guide_review_row(View& view, bool& close_requested, GuideStage& stage);
// Library card: "Open Library", "Check now".
void draw_guide_library_row(AppState& state, bool& close_requested, const ui::Context& ctx);
// Drives card: "Open Drives", "Refresh volume list".
void draw_guide_drives_row(AppState& state, bool& close_requested, const ui::Context& ctx);

}  // namespace tarvo
