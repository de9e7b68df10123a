// The Library view's layout: what is shown where, and the verdict line of the last outcome.
#include <algorithm>

#include "gui/shell/library_jobs.hpp"
#include "gui/tools/library.hpp"

namespace tarvo {

namespace {

constexpr float kNoteSize = 10.5f;
constexpr float kVerdictSize = 11.0f;
constexpr float kPathSize = 10.0f;
constexpr float kReportReserve = 48;
constexpr float kReportMinHeight = 180;
constexpr ui::FrameStyle kIntroFrame{.margin = ui::Margin::all(16),
                                     .fill = ui::colors::dark_fill,
                                     .stroke = ui::colors::rule,
                                     .stroke_width = 1,
                                     .radius = 6};

// "1 lost content(s)", "2 absent content(s)" or "1 lost and 2 absent content(s)": the contents a pass did
// not find, which the catalogue keeps and every pass reports until they are found again, accepted or not.
std::string missing_words(const LibraryReport& r) {
  // For example, 1 lost and 2 absent give "1 lost and 2 absent content(s)", and 2 absent alone
  // give "2 absent content(s)". When neither is set the result is empty, which draw_verdict reads
  // as nothing missing.
  std::string lost = r.lost.empty() ? "" : format_grouped(r.lost.size()) + " lost";
  std::string absent = r.absent.empty() ? "" : format_grouped(r.absent.size()) + " absent";
  if (lost.empty() && absent.empty()) return {};
  if (lost.empty()) return absent + " content(s)";
  return (absent.empty() ? lost : lost + " and " + absent) + " content(s)";
}

void draw_verdict(const LibraryOutcome& o) {
  const LibraryReport& r = o.report;
  const std::string missing = missing_words(r);
  // Lost and absent contents do not count as work; only new, changed, moved and unresolved do.
  const bool work = !r.new_.empty() || !r.changed.empty() || !r.moved.empty() || !r.unresolved.empty();
  // The first matching branch wins: accepted outcomes first, then a refused accept, then the
  // dry-run cases. A refused accept therefore never mentions lost counts.
  if (o.accepted && !missing.empty()) {
    ui::label("recorded — the next check reports the contents found as stable; " + missing +
                  " stay reported until found again (the catalogue keeps them)",
              {.size = kVerdictSize, .color = ui::colors::green});
  } else if (o.accepted) {
    ui::label("recorded — the next check reports these as stable",
              {.size = kVerdictSize, .color = ui::colors::green});
  } else if (o.accept_refused) {
    ui::label("nothing was recorded — " + library_unread_text(o) +
                  "; unlock or close it, or move it out of the library folders (or remove its folder from "
                  "the roots), and Accept again",
              {.size = kVerdictSize, .color = ui::colors::red});
  } else if (work && !r.lost.empty()) {
    ui::label("dry run — press Accept (record) to stop these being reported as work; " +
                  format_grouped(r.lost.size()) +
                  " lost content(s) stay reported after it until found again (the catalogue keeps them)",
              {.size = kVerdictSize, .color = ui::colors::orange});
  } else if (!r.lost.empty()) {
    ui::label("dry run — Accept (record) records " + format_grouped(r.lost.size()) +
                  " lost content(s), but they stay reported until found again (the catalogue keeps them)",
              {.size = kVerdictSize, .color = ui::colors::orange});
  } else if (work) {
    ui::label("dry run — press Accept (record) to stop these being reported as work",
              {.size = kVerdictSize, .color = ui::colors::orange});
  } else {
    ui::label("nothing changed since the last check — the aliases are copies you already know about",
              {.size = kVerdictSize, .color = ui::colors::green});
  }
  // A check says as plainly as a refused accept that some files took no part.
  if (!o.accept_refused && o.unread > 0) {
    ui::label(library_unread_text(o) + " — left out of this pass",
              {.size = kNoteSize, .color = ui::colors::orange});
  }
}

}  // namespace

void host_library_view(AppState& state) {
  ui::space(6);
  ui::begin_row();
  draw_library_roots_input(state);
  ui::end_row();
  ui::begin_row({.wrap = true});
  draw_library_volume_list(state);
  ui::end_row();
  ui::label(
      "Both encrypted folders must be unlocked before checking: Tarvo reads the mounted, decrypted view. "
      "Checking "
      "is read-only; Accept records the arrangement.",
      {.size = kNoteSize, .color = ui::colors::grey});
  ui::separator();
  // A local shared_ptr keeps the outcome alive for the whole draw, even if the state's pointer is
  // replaced while the view is being drawn.
  const std::shared_ptr<const LibraryOutcome> outcome = state.library_outcome;
  // With no check or accept yet, only the framed intro is shown and the counts, verdict and report
  // are skipped.
  if (!outcome) {
    ui::space(40);
    ui::begin_frame(kIntroFrame);
    draw_library_intro();
    ui::end_frame();
    return;
  }
  ui::begin_row({.wrap = true});
  draw_library_status_counts(outcome->report);
  ui::end_row();
  ui::begin_row();
  draw_library_summary_line(*outcome);
  ui::end_row();
  ui::label(path_text(outcome->path), {.size = kPathSize, .color = ui::colors::grey, .mono = true});
  ui::space(4);
  draw_verdict(*outcome);
  ui::separator();
  // The report gets the remaining height minus 48 points, but at least 180; for example, 400 gives
  // 352 and 200 gives 180.
  ui::begin_scroll("library", std::max(ui::available_height() - kReportReserve, kReportMinHeight));
  draw_library_report(outcome->report);
  ui::end_scroll();
}

}  // namespace tarvo
