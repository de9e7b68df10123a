// The guide's body: header, explanation, summary, the stage row, one card, the footer. Each card explains its
// stage, shows a few lines read from the application state and offers the buttons that lead on from there.
#include "gui/review/guide.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "gui/review/screens.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "gui/tools/privacy_card.hpp"
#include "gui/tools/runbook_card.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

constexpr ui::Color kTitle = ui::colors::blue;
constexpr ui::Color kNote = ui::colors::grey;
constexpr ui::Color kWarning = ui::colors::orange;
constexpr float kTitleSize = 18.0f;
constexpr float kCardHeadingSize = 16.0f;  // the heading style of the cards
constexpr float kIntroSize = 12.0f;
constexpr float kSmallSize = 11.0f;
constexpr float kNoteSize = 10.5f;
constexpr float kFooterSize = 10.0f;

// Indexed by the numeric value of GuideStage in draw_stage_jump_buttons, so this order must follow
// the enum's order. A name out of place would jump to the wrong card.
constexpr const char* kStageNames[] = {"Folders", "Scan",   "Review",  "Compare",
                                       "Library", "Drives", "Runbook", "Privacy"};

void heading(std::string_view text) {
  ui::label(text, {.size = kCardHeadingSize, .strong = true});
}

void plain(std::string_view text) {
  ui::label(text);
}

// Secondary text at a caller-chosen size, grey unless another colour is given.
void note(std::string_view text, float size, ui::Color color = kNote) {
  ui::label(text, {.size = size, .color = color});
}

std::string on_off(bool on) {
  return on ? "on" : "off";
}

// ---- cards ----

void draw_folders_card(bool& close_requested, GuideStage& stage, AppState& state, const ui::Context& ctx) {
  // The duplicates row under the folder list is drawn whatever the list holds; its own scan button
  // is disabled while no folder is chosen.
  heading("Choose what to search");
  plain(
      "Start with a folder that holds documents, photos or project files. A whole drive works, but it can be "
      "very large — a subfolder is the better first scan.");
  if (state.roots.empty()) {
    note("No folders chosen yet.", ui::kBodySize, kWarning);
  } else {
    for (const fs::path& root : state.roots)
      ui::label("• " + path_text(root), {.size = kNoteSize, .color = kNote, .mono = true});
  }
  ui::space(4);
  if (ui::button("Choose a folder…")) {
    // An empty result, as when the picker is dismissed, leaves the roots, the log and the stage
    // unchanged.
    if (std::optional<fs::path> picked = pick_folder(state.last_picked_folder)) {
      state.last_picked_folder = *picked;
      push_log(state, "added " + path_text(*picked));
      // A folder already in the list is not added twice, but it is still logged and still moves
      // the guide to Scan.
      const bool listed = std::ranges::any_of(state.roots, [&](const fs::path& r) { return r == *picked; });
      if (!listed) state.roots.push_back(*picked);
      // This frame's card is already drawn, so the Scan card appears from the next frame.
      stage = GuideStage::Scan;
    }
  }
  ui::begin_row();
  draw_guide_duplicates_row(state, close_requested, ctx);
  ui::end_row();
}

void draw_scan_card(bool& close_requested, GuideStage& stage, AppState& state, const ui::Context& ctx) {
  heading("Scan");
  // While a scan runs, the card shows its live counters and returns early, so no second scan can
  // be started from here.
  if (const ScanProgressPtr progress = state.scan_progress) {
    // The counters are read one by one with relaxed loads. Each is a display snapshot, and they
    // may come from slightly different moments of the scan.
    const char* phase = scan_phase_label(progress->phase.load(std::memory_order_relaxed));
    const uint64_t opened = progress->opened.load(std::memory_order_relaxed);
    const uint64_t bytes_read = progress->bytes_read.load(std::memory_order_relaxed);
    const uint64_t done = progress->done.load(std::memory_order_relaxed);
    const uint64_t total = progress->total.load(std::memory_order_relaxed);
    plain("Scanning now: " + std::string(phase) + " · " + std::to_string(opened) + " opened · " +
          format_size(bytes_read) + " read");
    // A phase that has not reported a total yet shows no "done / total" line, rather than "0 / 0".
    if (total > 0) plain(std::to_string(done) + " / " + std::to_string(total) + " files in this phase");
    ui::begin_row();
    draw_guide_scan_row(close_requested, *progress, state);
    ui::end_row();
    return;
  }
  if (state.roots.empty()) {
    plain("Choose a folder first.");
    if (ui::button("Go to Folders")) stage = GuideStage::Folders;
    return;
  }
  plain("Scanning " + std::to_string(state.roots.size()) + " folder(s). Near-duplicates is " +
        (state.near_enabled ? "ON — every eligible file is read" : "off") + ".");
  // The promise about dry run holds only while it is on; with it off the scan still only reads.
  note(state.dry_run ? "The first pass is safe: it only reads. Dry run is on, so nothing is changed."
                     : "The first pass is safe: it only reads.",
       kSmallSize);
  ui::space(4);
  // Each start button writes the near-duplicates switch into the state before calling start_scan.
  // The choice therefore stays set for later scans and for the summary line.
  if (ui::button("Scan exact duplicates (faster)", {.hover = "turn near-duplicates off, then scan"})) {
    state.near_enabled = false;
    start_scan(state, ctx);
    // Starting a scan also asks the guide to close.
    close_requested = true;
  }
  if (ui::button("Scan with near-duplicates",
                 {.hover = "also reads every eligible file; right for a targeted folder, slow on a whole "
                           "drive"})) {
    state.near_enabled = true;
    start_scan(state, ctx);
    close_requested = true;
  }
  // The button is drawn only when an earlier result exists.
  if (state.result && ui::button("Review last result")) stage = GuideStage::Review;
}

void draw_review_card(bool& close_requested, GuideStage& stage, AppState& state, const ui::Context& ctx) {
  heading("Review what was found");
  // Without a result, the card offers only a way back to Scan.
  if (!state.result) {
    plain("There is no result to review yet.");
    if (ui::button("Go to Scan")) stage = GuideStage::Scan;
    return;
  }
  const Stats& stats = state.result->stats;
  plain(format_grouped(stats.total_files) + " files · " + format_grouped(stats.exact_groups) +
        " exact group(s) · " + format_grouped(stats.near_pairs) + " near-duplicate pair(s)");
  note(
      "Select a finding to see the two paths and the chunk map. Exact copies can be removed to the Recycle "
      "Bin in a batch, or hard-linked/quarantined. Near-misses can be merged. Every action asks first.",
      kSmallSize);
  ui::begin_row();
  draw_guide_review_row(state.view, close_requested, stage);
  ui::end_row();
  // A result the phase ran on (a restored checkpoint with the switch off) was checked.
  if (near_checked(state, *state.result)) return;
  ui::space(4);
  note(
      "Near-matches have not been checked. If the files are similar rather than identical, turn on "
      "near-duplicates to find what needs merging.",
      kNoteSize, kWarning);
  // Turns the switch on and rescans the current roots, like the Scan card's near-duplicates
  // button.
  if (ui::button("Check for near-duplicates",
                 {.hover = "Runs the deep pass on the same roots. It reads every eligible file, so use it on "
                           "a folder rather than a whole drive."})) {
    state.near_enabled = true;
    start_scan(state, ctx);
    close_requested = true;
  }
}

void draw_compare_card(bool& close_requested, AppState& state) {
  heading("Compare two folders");
  plain(
      "For two open encrypted vaults, unlock both first so their mounted folders exist. Compare is exact and "
      "read-only until you apply: it reports in sync, changed, missing and duplicated-under-another-name. "
      "Copy missing writes only absent files, never overwrites. Mirror A -> B makes B an exact copy of A: "
      "copy missing, then remove B-only paths.");
  if (ui::button("Open Compare")) {
    state.view = View::Compare;
    close_requested = true;
  }
  // With fewer than two folders, the shortcut is replaced by a hint. With more, only the first two
  // are used, in list order.
  if (state.roots.size() >= 2) {
    if (ui::button("Use the first two chosen folders",
                   {.hover = "fill A and B from the folders already listed"})) {
      // Both folder paths are written into Compare's text fields as text, replacing whatever they
      // held.
      state.compare_left = path_text(state.roots[0]);
      state.compare_right = path_text(state.roots[1]);
      state.view = View::Compare;
      close_requested = true;
    }
  } else {
    note("Add two folders in the Folders stage, or paste the mounted paths directly in Compare.", kNoteSize);
  }
}

void draw_library_card(bool& close_requested, AppState& state, const ui::Context& ctx) {
  heading("Library");
  plain(
      "The library remembers content by hash, so a document that moved is an alias — not new work. A drive "
      "that is not attached is reported ABSENT, never LOST.");
  ui::begin_row();
  draw_guide_library_row(state, close_requested, ctx);
  ui::end_row();
  // The hint follows the row; the row's "Check now" button is itself disabled while no folder is
  // chosen.
  if (state.roots.empty()) note("Add at least one folder first.", kNoteSize, kWarning);
}

void draw_drives_card(bool& close_requested, AppState& state, const ui::Context& ctx) {
  heading("Drives");
  plain(
      "See what is mounted, what is holding it, and eject safely. The system drive is never ejected. “What's "
      "holding it?” asks Windows' Restart Manager and labels a guess as a guess.");
  ui::begin_row();
  draw_guide_drives_row(state, close_requested, ctx);
  ui::end_row();
}

void draw_runbook_card(bool& close_requested, AppState& state, const ui::Context& ctx) {
  heading("Runbook — several safe steps, one result");
  plain(
      "Pick the steps that belong together. They run in order on one background thread and produce one "
      "report. Copy stays a plan unless dry run is off. There is no delete step.");
  // The section greys itself out while a runbook runs, without greying the rest of the card.
  draw_guide_runbook_section(!state.runbook_progress, state, ctx, close_requested);
  // Shown under the greyed section, so the user sees why its controls do not respond.
  if (state.runbook_progress) plain("runbook running — the result will appear as one report.");
  if (state.runbook_report && ui::button("Open last runbook report")) {
    state.runbook_report_open = true;
    close_requested = true;
  }
  // The note's colour follows dry run: it takes the warning colour once Copy would really write.
  if (state.dry_run)
    note("dry run is ON: Copy plans only, nothing is written.", kNoteSize);
  else
    note("dry run is OFF: Copy will write and leave a receipt.", kNoteSize, kWarning);
}

}  // namespace

// Folders and work come first, then both switches. A running scan takes precedence over an older
// result, e.g. "2 folder(s) chosen · 14 finding(s) ready · near-duplicates off · dry run on".
std::string guide_summary(const AppState& state) {
  std::string folders =
      state.roots.empty() ? "no folders chosen" : std::to_string(state.roots.size()) + " folder(s) chosen";
  std::string work;
  if (state.scan_progress)
    work = std::string("scanning · ") +
           scan_phase_label(state.scan_progress->phase.load(std::memory_order_relaxed));
  else if (state.result)
    work = std::to_string(state.result->findings.size()) + " finding(s) ready";
  else
    work = "no scan yet";
  return folders + " · " + work + " · near-duplicates " + on_off(state.near_enabled) + " · dry run " +
         on_off(state.dry_run);
}

void draw_guide_close_button(bool& close_requested) {
  if (ui::button("Close", {.id = "guide-close"})) close_requested = true;
}

void draw_guide_close_row(bool& close_requested) {
  ui::begin_row();
  ui::label("WHAT NOW?", {.size = kTitleSize, .color = kTitle, .strong = true, .wrap = false});
  // Measures the button under the same id it is drawn with, so the reserved width matches and
  // Close ends flush at the right edge.
  ui::align_right(ui::button_width("Close", {.id = "guide-close"}));
  draw_guide_close_button(close_requested);
  ui::end_row();
}

void draw_stage_jump_buttons(GuideStage& stage) {
  ui::begin_row({.wrap = true});
  for (size_t i = 0; i < std::size(kStageNames); ++i) {
    const auto value = static_cast<GuideStage>(i);
    // Each id carries the stage name, so the eight selectables stay distinct widgets.
    if (ui::selectable(
            kStageNames[i], stage == value,
            {.id = std::string("guide-stage-") + kStageNames[i], .hover = "jump straight to this stage"}))
      stage = value;
  }
  ui::end_row();
}

void draw_what_now_guide(std::string summary, bool& close_requested, GuideStage& stage, AppState& state,
                         const ui::Context& ctx) {
  // Fixes the body to kGuideBodyWidth, so every card wraps at the same width.
  ui::fix_content_width(kGuideBodyWidth);
  draw_guide_close_row(close_requested);
  note(
      "Start at any stage. These are several doors into the same app, not a checklist you have to finish in "
      "order.",
      kIntroSize);
  note(summary, kNoteSize);
  ui::space(6);
  // Drawn before the card, so a click in this frame already decides which card the switch below
  // draws.
  draw_stage_jump_buttons(stage);
  ui::separator();
  // Exactly one card is drawn per frame, chosen from the working copy of the stage.
  switch (stage) {
    case GuideStage::Folders:
      draw_folders_card(close_requested, stage, state, ctx);
      break;
    case GuideStage::Scan:
      draw_scan_card(close_requested, stage, state, ctx);
      break;
    case GuideStage::Review:
      draw_review_card(close_requested, stage, state, ctx);
      break;
    case GuideStage::Compare:
      draw_compare_card(close_requested, state);
      break;
    case GuideStage::Library:
      draw_library_card(close_requested, state, ctx);
      break;
    case GuideStage::Drives:
      draw_drives_card(close_requested, state, ctx);
      break;
    case GuideStage::Runbook:
      draw_runbook_card(close_requested, state, ctx);
      break;
    // Any stage value past Runbook also lands on the Privacy card.
    case GuideStage::Privacy:
    default:
      // The whole Privacy card, switch and report block included, is the tool screen's.
      draw_privacy_card(state, ctx);
      break;
  }
  ui::separator();
  note("F1 opens this anywhere. You can switch stages without losing a scan.", kFooterSize);
}

}  // namespace tarvo
