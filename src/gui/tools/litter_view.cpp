/*
 * Draws the Litter view: a heading and a metadata note, then either the held report or a
 * placeholder pane, with the status toast last. host_litter_view picks the branch from
 * state.litter_report. A report becomes a summary line, its notes and a scroll area. In that area
 * draw_litter_report boxes each shown incident, and draw_litter_incident draws its header,
 * evidence lines and file rows. Both the incident and file lists are capped by the header's
 * constants. The view changes no state: its only action copies a path to the clipboard, and ctx is
 * unused.
 */
#include "gui/tools/litter_view.hpp"

#include <limits>
#include <string>

#include "gui/shell/frame.hpp"

namespace tarvo {

namespace {

constexpr float kHeadingSize = 12.0f;
constexpr float kNoteSize = 10.5f;
constexpr float kSummarySize = 11.0f;
constexpr float kWarningSize = 10.0f;
constexpr float kPaneTitleSize = 18.0f;
constexpr float kEvidenceSize = 10.5f;
constexpr float kKindSize = 10.5f;
constexpr float kTagSize = 9.5f;
constexpr float kPathSize = 10.5f;
constexpr float kFileSizeSize = 10.0f;
constexpr float kMoreFilesSize = 10.0f;
constexpr float kBoxGap = 5.0f;

// The frame drawn around each incident: dark fill, a one-point rule-coloured border and rounded
// corners.
constexpr ui::FrameStyle kIncidentBox{.margin = {9, 9, 7, 7},
                                      .fill = ui::colors::dark_fill,
                                      .stroke = ui::colors::rule,
                                      .stroke_width = 1,
                                      .radius = 4};

constexpr const char* kHeading =
    "LITTER REVIEW — identification only. Tarvo does not delete, move or quarantine from this screen.";
constexpr const char* kMetadataNote =
    "Metadata only: names, paths, sizes, timestamps and attributes. File contents are never read.";
constexpr const char* kHowTo =
    "Add folders above, choose the age threshold, then Inspect litter. The report groups abandoned attempts "
    "instead of listing isolated files.";

}  // namespace

ui::Color litter_confidence_color(LitterConfidence confidence) {
  switch (confidence) {
    case LitterConfidence::High:
      return ui::colors::red;
    case LitterConfidence::Medium:
      return ui::colors::yellow;
    case LitterConfidence::Low:
      return ui::colors::grey;
    case LitterConfidence::ReportOnly:
      return ui::colors::blue;
  }
  // Reached only for a value outside the four enumerators, since every case above returns.
  return ui::colors::grey;
}

void draw_litter_pane(bool running) {
  ui::label(running ? "Inspecting metadata…" : "No litter report yet",
            {.size = kPaneTitleSize, .color = ui::colors::grey});
  ui::space(5);
  ui::label(kHowTo, {.color = ui::colors::grey});
}

// Titles and paths are often one long word (a path has no spaces to wrap at), so each takes a line of its own
// and is cut with "…" at the card's edge; the whole text is on hover.
void draw_litter_incident_header(const LitterIncident& incident, ui::Color color) {
  // The same string is the hover text, so a title cut with "…" can still be read whole.
  const std::string title =
      "[" + std::string(litter_confidence_label(incident.confidence)) + "] " + incident.title;
  ui::label(title, {.color = color, .wrap = false, .hover = title, .ellipsis = true});
  // A wrapping row, so the kind and size line and the tag move down on a narrow card instead of
  // being clipped.
  ui::begin_row({.wrap = true});
  ui::label(std::string(litter_kind_label(incident.kind)) + " · " + format_size(incident.bytes),
            {.size = kKindSize, .color = ui::colors::grey, .wrap = false});
  // The tag follows the incident's report_only flag, not its confidence level, which only sets the
  // colour.
  if (incident.report_only)
    ui::label("REPORT ONLY", {.size = kTagSize, .color = ui::colors::blue, .wrap = false});
  ui::end_row();
}

void draw_litter_incident_files(const LitterFile& file, std::string_view copy_id) {
  const std::string path = path_text(file.path);
  ui::label(path, {.size = kPathSize,
                   .color = ui::colors::light,
                   .mono = true,
                   .wrap = false,
                   .hover = path,
                   .ellipsis = true});
  ui::begin_row({.wrap = true});
  ui::label(format_size(file.size), {.size = kFileSizeSize, .color = ui::colors::grey, .wrap = false});
  if (file.hidden) ui::label("hidden", {.size = kTagSize, .color = ui::colors::grey, .wrap = false});
  if (file.system) ui::label("system", {.size = kTagSize, .color = ui::colors::grey, .wrap = false});
  // The clipboard gets the full path text, even when the label shows it cut.
  if (ui::button(
          "Copy path",
          {.id = copy_id, .hover = "puts this path on the clipboard; nothing else changes", .small = true}))
    ui::set_clipboard_text(path);
  ui::end_row();
}

void draw_litter_incident(const LitterIncident& incident, ui::Color color, size_t index) {
  draw_litter_incident_header(incident, color);
  for (const std::string& line : incident.evidence)
    ui::label("· " + line, {.size = kEvidenceSize, .color = ui::colors::grey});
  // For example, 15 files give 12 rows and then "… and 3 more file(s)".
  const size_t shown = std::min(incident.files.size(), kLitterFilesShown);
  for (size_t i = 0; i < shown; ++i)
    draw_litter_incident_files(incident.files[i], strprintf("copy-path-%zu-%zu", index, i));
  if (incident.files.size() > kLitterFilesShown)
    ui::label(strprintf("… and %zu more file(s)", incident.files.size() - kLitterFilesShown),
              {.size = kMoreFilesSize, .color = ui::colors::grey});
}

void draw_litter_report(const LitterReport& report) {
  // For example, 250 incidents give 200 boxes and then "50 more incidents not shown".
  const size_t shown = std::min(report.incidents.size(), kLitterIncidentsShown);
  for (size_t i = 0; i < shown; ++i) {
    const LitterIncident& incident = report.incidents[i];
    // begin_frame and end_frame pair around each incident, and the gap goes outside the frame.
    ui::begin_frame(kIncidentBox);
    draw_litter_incident(incident, litter_confidence_color(incident.confidence), i);
    ui::end_frame();
    ui::space(kBoxGap);
  }
  if (report.incidents.size() > kLitterIncidentsShown)
    ui::label(
        strprintf("%zu more incidents not shown; export is available from the CLI: tarvo litter … --json",
                  report.incidents.size() - kLitterIncidentsShown),
        {.color = ui::colors::grey});
}

void host_litter_view(AppState& state, const ui::Context& ctx) {
  (void)ctx;
  ui::space(6);
  ui::label(kHeading, {.size = kHeadingSize, .color = ui::colors::blue});
  ui::label(kMetadataNote, {.size = kNoteSize, .color = ui::colors::grey});
  ui::space(6);
  if (state.litter_report) {
    // Nothing in the list changes the state, so the report is drawn in place rather than copied per frame.
    const LitterReport& r = *state.litter_report;
    // The incident count is the report's full count, including incidents the list cuts off.
    ui::label(
        strprintf("%s files inspected · %zu incidents · %s identified · high-confidence %s · report-only %s",
                  format_grouped(r.files_inspected).c_str(), r.incidents.size(),
                  format_size(r.identified_bytes).c_str(), format_size(r.high_confidence_bytes).c_str(),
                  format_size(r.report_only_bytes).c_str()),
        {.size = kSummarySize, .color = ui::colors::light});
    for (const std::string& note : r.notes)
      ui::label(note, {.size = kWarningSize, .color = ui::colors::orange});
    ui::space(4);
    ui::begin_scroll("litter-report", std::numeric_limits<float>::infinity());
    draw_litter_report(r);
    ui::end_scroll();
  } else {
    ui::space(40);
    draw_litter_pane(state.litter_running);
  }
  // Drawn after either branch, so a status message shows whether or not a report is held.
  draw_status_toast(state);
}

}  // namespace tarvo
