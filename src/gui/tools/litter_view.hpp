// The Litter view: the latest litter report as a list of incidents, or a waiting or how-to message when
// there is none. It is read-only: its one action puts a file's path on the clipboard.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "litter/litter.hpp"

namespace tarvo {

// At most this many incidents are drawn, and at most this many files of one incident.
inline constexpr size_t kLitterIncidentsShown = 200;
inline constexpr size_t kLitterFilesShown = 12;

// The colour of an incident's header by how sure the review is.
ui::Color litter_confidence_color(LitterConfidence confidence);

// The whole view, top to bottom: heading, note, then the report's summary line, notes and incident list
// (scroll area "litter-report"), or the pane without a report; the status toast last.
void host_litter_view(AppState& state, const ui::Context& ctx);

// The message without a report: "Inspecting metadata…" while a review runs, else the how-to.
void draw_litter_pane(bool running);
// The first 200 incidents in boxes, then a line naming how many more there are.
void draw_litter_report(const LitterReport& report);
// One incident's box contents: header row, evidence lines, the first 12 files and how many more.
void draw_litter_incident(const LitterIncident& incident, ui::Color color, size_t index);
void draw_litter_incident_header(const LitterIncident& incident, ui::Color color);
// One file row; its "Copy path" button (id `copy_id`) puts the path as shown on the clipboard.
void draw_litter_incident_files(const LitterFile& file, std::string_view copy_id);

}  // namespace tarvo
