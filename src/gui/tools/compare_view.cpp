// The Compare view's frame: the A/B inputs, the header naming their volumes, the counts and verdict of the
// stored comparison, the copy and mirror panel, the filter row and the lists with their detail.
#include "gui/tools/compare_view.hpp"

#include <algorithm>
#include <utility>

#include "gui/review/columns.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/helpers.hpp"

namespace tarvo {

namespace {

// Width of the A and B path fields; the filter field uses the narrower kFilterWidth.
constexpr float kFieldWidth = 440;
constexpr float kFilterWidth = 240;
constexpr float kNoteSize = 10.5f;
constexpr float kVerdictSize = 11.0f;
constexpr float kIntroTitleSize = 20.0f;
constexpr float kIntroGap = 60;
// Unverified pairs named under the verdict; the rest are counted.
constexpr size_t kUnverifiedShown = 3;
// Floor for the results pane height, so the lists stay usable when the panels above leave little
// room.
constexpr float kPaneMinHeight = 120;
// Frame drawn around the copy and mirror panel in draw_compare_view.
constexpr ui::FrameStyle kPanelFrame{.margin = {8, 8, 6, 6},
                                     .fill = ui::colors::dark_fill,
                                     .stroke = ui::colors::rule,
                                     .stroke_width = 1,
                                     .radius = 4};

// Hover shown on the clear and swap buttons while they are disabled because state.copy_job is set.
constexpr const char* kCopyRunning = "a copy is running - let it finish first";
constexpr const char* kDot = "\xC2\xB7";

// Marks only slot 2 because draw_compare_view tests only that slot before rebuilding; the next
// frame that has a report then refills all three summaries from it.
void invalidate_copy_plans(AppState& state) {
  state.copy_plan_summaries[2].direction = kNoCopyDirection;
}

// Returns nothing for text that is empty once cleaned; otherwise it asks the platform for the
// volume of the cleaned path.
std::optional<char> letter_of(const std::string& typed) {
  const std::string cleaned = clean_compare_text(typed);
  if (cleaned.empty()) return std::nullopt;
  return platform::volume_root_of(path_from_utf8(cleaned));
}

// A known letter becomes that letter with a colon, so X gives "X:"; an unknown one gives "not
// set".
std::string letter_text(std::optional<char> letter) {
  return letter ? std::string(1, *letter) + ":" : std::string("not set");
}

// The grey separator mark between the counts in one row, with wrapping off so it stays beside its
// neighbours.
void dot() {
  ui::label(kDot, {.color = ui::colors::grey, .wrap = false});
}

// The three copy plans of the report, reduced to their summaries; the plans themselves are dropped.
void rebuild_copy_plans(AppState& state, const CompareReport& report) {
  // The index doubles as the CopyDirection, so each slot of copy_plan_summaries holds the summary
  // for the direction of the same number.
  for (uint8_t d = 0; d < 3; ++d)
    state.copy_plan_summaries[d] =
        summarize_copy_plan(build_copy_plan(report, static_cast<CopyDirection>(d)));
}

// A merge headline when anything is missing, a green all-clear when nothing differs at all, and no
// headline when only changed files or duplicate paths remain; the letter-case and unverified
// notices are added in every case.
void draw_verdict(const CompareReport& r) {
  const uint64_t missing = r.only_left_missing + r.only_right_missing;
  // Sums the missing files of both sides; for example 3 only in A and 2 only in B gives "5 file(s)
  // exist on only one side".
  if (missing > 0) {
    ui::label(
        strprintf("MERGE NEEDED \xE2\x80\x94 %llu file(s) exist on only one side. Use Merge folders (copy "
                  "both ways) to make both folders contain the union; nothing is deleted.",
                  static_cast<unsigned long long>(missing)),
        {.size = kVerdictSize, .color = ui::colors::orange});
  } else if (r.changed.empty() && r.only_left.empty() && r.only_right.empty() && r.unverified_pairs == 0) {
    // Reached only when no changed pair, no one-sided path and no unverified pair exists, so any
    // duplicate path already suppresses this line.
    ui::label("Both folders already contain the same paths with the same bytes. No folder merge is needed.",
              {.size = kVerdictSize, .color = ui::colors::green});
  }
  // Names a folder that ignores letter case cannot hold side by side: a copy leaves them out, so the missing
  // count above is not what a merge would close.
  if (r.case_clash_paths > 0)
    ui::label(
        strprintf("LETTER CASE \xE2\x80\x94 %s path(s) differ from another path of the same side only in "
                  "letter case. A folder that ignores letter case holds one name of each, so a copy "
                  "places at most one of each and leaves the others out. Fix: rename one of each, then "
                  "press Refresh comparison.",
                  format_grouped(r.case_clash_paths).c_str()),
        {.size = kVerdictSize, .color = ui::colors::orange});
  // A pair whose read failed is neither in sync nor changed: say so, and why, rather than stay silent.
  if (r.unverified_pairs > 0) {
    ui::label(
        strprintf("NOT VERIFIED \xE2\x80\x94 %s same-path pair(s) could not be read, so Tarvo cannot say "
                  "whether they hold the same bytes. Fix: unlock the vault or close whatever holds the "
                  "file, then press Refresh comparison.",
                  format_grouped(r.unverified_pairs).c_str()),
        {.size = kVerdictSize, .color = ui::colors::orange});
    // At most kUnverifiedShown names, and fewer if the report listed fewer entries than its count.
    const size_t shown = std::min(r.unverified.size(), kUnverifiedShown);
    for (size_t i = 0; i < shown; ++i)
      ui::label(path_text(r.unverified[i].relative) + " \xE2\x80\x94 " + r.unverified[i].reason,
                {.size = kNoteSize, .color = ui::colors::grey});
    // The remainder is taken from the count, not from the list; for example 7 unverified pairs
    // show 3 names and "and 4 more".
    if (r.unverified_pairs > shown)
      ui::label("\xE2\x80\xA6 and " + format_grouped(r.unverified_pairs - shown) + " more",
                {.size = kNoteSize, .color = ui::colors::grey});
  }
}

}  // namespace

// List sizes become counts (items, conflicts, case_skips), while bytes, duplicates and unverified
// are taken from the plan as they are.
CopyPlanSummary summarize_copy_plan(const CopyPlan& plan) {
  return CopyPlanSummary{.files = plan.items.size(),
                         .bytes = plan.bytes,
                         .conflicts = plan.conflicts.size(),
                         .duplicates = plan.duplicates,
                         .unverified = plan.unverified,
                         .direction = static_cast<uint8_t>(plan.direction),
                         .case_skips = plan.case_skips.size()};
}

// For example "X:\" and "Y:\" give "Reviewing A [X:]  <->  B [Y:]" followed by the
// different-volumes note; an empty A gives "[not set]" and no note, since the note needs both
// letters.
std::string compare_header_text(const std::string& left, const std::string& right) {
  const std::optional<char> a = letter_of(left);
  const std::optional<char> b = letter_of(right);
  std::string note;
  if (a && b)
    note = *a == *b
               ? " \xC2\xB7 same volume"
               : " \xC2\xB7 different volumes \xE2\x80\x94 duplicate paths are backup copies, not deletion "
                 "candidates";
  return "Reviewing A [" + letter_text(a) + "]  <->  B [" + letter_text(b) + "]" + note;
}

// The text fields stay editable during a copy; only the buttons that drop the report or swap the
// sides are disabled.
void draw_compare_inputs(AppState& state) {
  const bool copying = state.copy_job.has_value();
  ui::begin_row();
  ui::label("A", {.color = ui::colors::blue, .wrap = false});
  ui::text_field(state.compare_left,
                 {.id = "compare-a", .hint = "first open vault, e.g. X:\\", .width = kFieldWidth});
  // Clearing a side drops the report, which sends the view back to its intro on the next frame,
  // and marks the copy summaries for rebuild.
  if (ui::button("x", {.id = "compare-clear-a",
                       .enabled = !copying,
                       .hover = "clear A",
                       .disabled_hover = kCopyRunning,
                       .small = true})) {
    state.compare_left.clear();
    state.compare_report.reset();
    invalidate_copy_plans(state);
  }
  ui::space(4);
  ui::label("B", {.color = ui::colors::blue, .wrap = false});
  ui::text_field(state.compare_right,
                 {.id = "compare-b", .hint = "second open vault, e.g. Y:\\", .width = kFieldWidth});
  if (ui::button("x", {.id = "compare-clear-b",
                       .enabled = !copying,
                       .hover = "clear B",
                       .disabled_hover = kCopyRunning,
                       .small = true})) {
    state.compare_right.clear();
    state.compare_report.reset();
    invalidate_copy_plans(state);
  }
  // Swapping also drops the selection, because a selected row names a side that now means the
  // other folder.
  if (ui::button("Swap", {.enabled = !copying,
                          .hover = "compare the same two folders in the other direction",
                          .disabled_hover = kCopyRunning})) {
    std::swap(state.compare_left, state.compare_right);
    state.compare_report.reset();
    state.compare_selection.reset();
    invalidate_copy_plans(state);
  }
  ui::end_row();
}

void draw_compare_intro() {
  ui::label("Two folders, one answer", {.size = kIntroTitleSize, .color = ui::colors::grey});
  ui::space(8);
  ui::label(
      "Unlock both vaults (for example, Cryptomator: open each vault so its drive letter is mounted), paste "
      "the "
      "two mounted paths, then press Compare.",
      {.color = ui::colors::grey});
  ui::space(4);
  ui::label(
      "Tarvo reports same-path changes, files only on one side, and identical content that merely moved to a "
      "different name \xE2\x80\x94 so a moved file is not mistaken for a missing one.",
      {.color = ui::colors::grey});
}

// One wrapping row: in sync, changed, missing with its size, duplicate paths, the file totals of
// each side, and a same-volume mark only when the report says so.
void draw_compare_counts(const CompareReport& r) {
  ui::begin_row({.wrap = true});
  ui::label(format_grouped(r.aligned_files) + " in sync", {.color = ui::colors::green, .wrap = false});
  dot();
  ui::label(format_grouped(r.changed_files) + " changed", {.color = ui::colors::red, .wrap = false});
  dot();
  // Missing counts and bytes of both sides are added together; the per-side split appears only in
  // the copy plan table.
  ui::label(format_grouped(r.only_left_missing + r.only_right_missing) + " missing (" +
                format_size(r.only_left_missing_bytes + r.only_right_missing_bytes) + ")",
            {.color = ui::colors::orange, .wrap = false});
  dot();
  ui::label(format_grouped(r.only_left_duplicates + r.only_right_duplicates) +
                " duplicate path(s) \xE2\x80\x94 content exists elsewhere",
            {.color = ui::colors::blue,
             .wrap = false,
             .hover = "A duplicate path is a path difference, not a spare copy. Compare never deletes; the "
                      "content already exists on the other side. On two backup volumes this is usually "
                      "redundancy."});
  dot();
  ui::label(format_grouped(r.left_files) + " A files / " + format_grouped(r.right_files) + " B files",
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  if (r.same_volume) {
    dot();
    ui::label(
        "same volume",
        {.size = kNoteSize,
         .color = ui::colors::orange,
         .wrap = false,
         .hover = "both paths resolve to one volume: an identical file is a copy, but not a second copy "
                  "on another disk"});
  }
  ui::end_row();
}

void draw_compare_notes(const CompareReport& report) {
  // Here and not only in the activity area, whose two lines show the newest notes and push the others out.
  for (const std::string& note : report.notes)
    ui::label("note: " + note, {.size = kNoteSize, .color = ui::colors::orange});
}

// The filter text is held in state and read by the results pane; the read volume and elapsed time
// of the comparison sit beside it.
void draw_compare_filter(AppState& state, const CompareReport& report) {
  ui::begin_row();
  ui::text_field(state.compare_filter,
                 {.id = "compare-filter", .hint = "filter relative paths", .width = kFilterWidth});
  // Enabled at all times, even while a copy runs, since the filter only narrows the lists.
  if (ui::button("Clear filter")) state.compare_filter.clear();
  ui::label(format_size(report.bytes_read) + " read \xC2\xB7 " + format_duration_ms(report.elapsed_ms),
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  ui::end_row();
}

// Draws inputs and header, then either the intro (no report) or counts, verdict, notes, last merge
// lines, copy panel, filter and results, in that order.
void draw_compare_view(AppState& state, const ui::Context& ctx) {
  ui::space(6);
  draw_compare_inputs(state);
  ui::label(compare_header_text(state.compare_left, state.compare_right),
            {.size = kNoteSize,
             .color = ui::colors::grey,
             .hover = "These are the two roots and volumes currently under review. A duplicate path across "
                      "volumes is a path difference, not a spare copy."});
  ui::label(
      "Both encrypted folders must be open/unlocked first: Tarvo compares the mounted, decrypted view. "
      "Comparing only reads; the Copy missing row writes only when dry run is off, and never replaces a "
      "file.",
      {.size = kNoteSize, .color = ui::colors::grey});
  ui::separator();

  // Held for the whole frame: a refresh or a copy request below may drop the state's reference.
  const std::shared_ptr<const CompareReport> report = state.compare_report;
  // Without a report only the intro is drawn; clearing or swapping the inputs leads here.
  if (!report) {
    ui::space(kIntroGap);
    // Both sizes are held at 1 or more so the column never gets a zero or negative size.
    begin_column("compare-intro", std::max(1.0f, ui::available_width()),
                 std::max(1.0f, ui::available_height()), false);
    draw_compare_intro();
    end_column();
    return;
  }

  draw_compare_counts(*report);
  ui::space(6);
  draw_verdict(*report);
  draw_compare_notes(*report);
  // Only the outcome of this view's own work: after a removal or a union merge in the Duplicates workspace
  // the last merge and failure lines tell of those, not of the folders compared here.
  const bool folder_merge_last = state.last_action && state.last_action->starts_with("folder merge:");
  // Shown only when the last action recorded in state began with "folder merge:".
  if (folder_merge_last && state.last_merge)
    ui::label("Last merge: " + *state.last_merge, {.size = kNoteSize, .color = ui::colors::green});
  if (folder_merge_last && state.last_failure)
    ui::label("Last failure: " + *state.last_failure, {.size = kNoteSize, .color = ui::colors::red});

  // Slot 2 carries the marker set by invalidate_copy_plans, so summaries are rebuilt once after
  // each clear or swap, not every frame.
  if (state.copy_plan_summaries[2].direction == kNoCopyDirection) rebuild_copy_plans(state, *report);

  CopyPanelRequests requests;
  // The summaries array is copied into the inputs; a filter made only of Unicode spaces counts as
  // inactive.
  const CopyPanelInputs inputs{
      .dry_run_at_start = state.dry_run,
      .summaries = state.copy_plan_summaries,
      .copy_running = state.copy_job.has_value(),
      .stale = state.compare_stale,
      .report = report,
      .filter_active = !trim_unicode_space(state.compare_filter).empty(),
  };
  ui::begin_frame(kPanelFrame);
  draw_copy_plan_grid(state, inputs, requests, ctx);
  ui::end_frame();
  // Requests are acted on after the panel's frame is closed, so anything the action draws or
  // changes lands outside that frame; a copy request is handled before a refresh.
  if (requests.copy_request) act_on_copy_request(state, *requests.copy_request, ctx);
  if (requests.refresh_requested) start_compare(state, ctx);

  ui::space(4);
  draw_compare_filter(state, *report);
  ui::space(4);
  // The pane takes the rest of the height, but never less than kPaneMinHeight.
  draw_compare_results_pane(state, report, std::max(ui::available_height(), kPaneMinHeight));
}

}  // namespace tarvo
