// The copy and mirror panel under the comparison: the dry-run switch, the plan table of the three copy
// directions, the two mirror directions, the running copy's progress with its cancel, and the way back to a
// fresh comparison once a copy or mirror has made this one outdated. It changes no file: a copy button raises
// a request the view acts on in this frame, a mirror button stores the pending action the dialog confirms.
#include <algorithm>
#include <array>
#include <memory>

#include "gui/review/columns.hpp"
#include "gui/review/stage_links.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/tools/compare_view.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

constexpr float kTitleSize = 11.0f;
constexpr float kNoteSize = 10.0f;
constexpr float kStaleSize = 10.5f;
constexpr float kCellSize = 11.0f;
// Width of the copy progress bar.
constexpr float kProgressWidth = 230;
constexpr float kSpinnerSize = 13;

// Why the copy buttons wait while a mirror runs.
constexpr const char* kCopyDuringMirror =
    "a mirror is running - wait for it to finish: a copy now would write into the folders it is making "
    "match";

// Indexed by a summary's direction, so the order must follow the CopyDirection numbers 0 to 2 used
// for the summary slots.
constexpr const char* kCopyButtons[] = {"Copy missing A -> B", "Copy missing B -> A",
                                        "Merge folders (copy both ways)"};

struct HeaderCell {
  const char* text;
  const char* hover;
};
// Six headers for the six table columns: the button, then files, bytes, conflicts, duplicates and
// unverified, in the order the cells are drawn.
constexpr HeaderCell kHeader[] = {
    {"action", "the direction Tarvo would copy in"},
    {"files", "missing files that would be copied - nothing else is"},
    {"bytes", "the total size of those files"},
    {"conflicts",
     "same relative path, different bytes: a damaged pair. Never copied, because that would replace one "
     "version "
     "with the other."},
    {"duplicates",
     "paths only on one side whose bytes already exist on the other side under another name: never copied, "
     "the "
     "content is not missing."},
    {"unverified",
     "paths only on one side that could not be read, so their absence was never proven: never copied."},
};

// The title row of the panel: what a copy promises, the dry-run switch, and a warning while dry
// run is on.
void draw_copy_safety_row(AppState& state, const CopyPanelInputs& in) {
  ui::begin_row({.wrap = true});
  ui::label("COPY MISSING", {.size = kTitleSize, .color = ui::colors::blue, .wrap = false});
  ui::label(
      "copies only \xC2\xB7 never replaces a file",
      {.size = kNoteSize,
       .color = ui::colors::grey,
       .wrap = false,
       .hover = "Each file is hashed at the source, written under a temporary name beside the target, "
                "hashed again, and only then adopted. An existing target is reported, never replaced. A "
                "changed same-path file is never copied: Tarvo will not pick a winner between two "
                "versions of one document."});
  row_rule();
  ui::checkbox(
      "dry run", state.dry_run,
      {.id = "compare-dry-run",
       .hover = "On: the direction buttons show the plan and write nothing. Off: the copy runs in the "
                "background - undo journal first, receipt after the last file."});
  // Uses the dry-run value taken before this frame's checkbox, so the warning follows a toggle one
  // frame later than the button hovers, which read state.dry_run.
  if (in.dry_run_at_start)
    ui::label("plan only - nothing will be written",
              {.size = kNoteSize, .color = ui::colors::orange, .wrap = false});
  ui::end_row();
}

// Three wordings: nothing to copy, a dry-run plan, or a real copy with its size; the case note is
// added to each when case_skips is above zero.
std::string copy_button_hover(const CopyPlanSummary& s, bool dry_run) {
  const char* label = copy_direction_label(s.direction);
  // Files the destination cannot take beside a name that differs only in letter case are missing there all
  // the same: the hover says so rather than calling the side complete.
  const std::string case_note =
      s.case_skips == 0 ? std::string()
                        : " " + format_grouped(s.case_skips) +
                              " missing file(s) are left out: the destination ignores letter case and "
                              "another name that differs from theirs only in it takes their place.";
  // With no files, the wording depends on case skips; for example files 0 and case_skips 2 gives
  // "nothing can be copied." plus the note about 2 files left out.
  if (s.files == 0)
    return s.case_skips == 0
               ? std::string(label) +
                     ": nothing is missing on the destination side. The columns to the right count what "
                     "was deliberately not copied."
               : std::string(label) + ": nothing can be copied." + case_note;
  // For example 12 files under dry run gives "dry run: show the plan for 12 file(s) into" followed
  // by the direction label.
  if (dry_run)
    return "dry run: show the plan for " + format_grouped(s.files) + " file(s) into " + label +
           ". Nothing is written." + case_note;
  return "copy " + format_grouped(s.files) + " file(s) (" + format_size(s.bytes) + ") " + label +
         ". Runs in the background; nothing that exists is replaced." + case_note;
}

// Moves to the next table column and writes one monospaced, unwrapped value in it.
void cell(const std::string& text, ui::Color color) {
  ui::table_next_column();
  ui::label(text, {.size = kCellSize, .color = color, .mono = true, .wrap = false});
}

// Greys out a zero, so only non-zero counts keep their warning colour.
ui::Color when_above_zero(uint64_t n, ui::Color color) {
  return n > 0 ? color : ui::colors::grey;
}

void draw_copy_plan_table(const CopyPanelInputs& in, CopyPanelRequests& out, bool dry_run,
                          bool mirror_running) {
  // When the table is not begun, nothing of it is drawn and no copy request can be raised this
  // frame.
  if (!ui::begin_table("compare-copy-grid", 6, {.striped = true, .spacing_x = 12, .spacing_y = 3})) return;
  ui::table_next_row();
  for (const HeaderCell& h : kHeader) {
    ui::table_next_column();
    ui::label(h.text, {.size = kNoteSize, .color = ui::colors::grey, .wrap = false, .hover = h.hover});
  }
  // One reason for all three disabled buttons, by priority: a running copy, then a running mirror,
  // then a stale comparison.
  const char* disabled_hover = in.copy_running
                                   ? "a copy is already running - wait for it to finish, or cancel it below"
                               : mirror_running ? kCopyDuringMirror
                                                : "this comparison predates the last copy - press Refresh "
                                                  "comparison so the plan matches the folders";
  for (const CopyPlanSummary& s : in.summaries) {
    // Stops at the first slot whose direction is not 0, 1 or 2, which keeps the index into
    // kCopyButtons in range.
    if (s.direction > 2) break;
    ui::table_next_row();
    ui::table_next_column();
    const std::string hover = copy_button_hover(s, dry_run);
    // Enabled only with no copy, no mirror and a fresh comparison; a click records the direction
    // for the view to act on after the panel.
    if (ui::button(kCopyButtons[s.direction], {.enabled = !in.copy_running && !mirror_running && !in.stale,
                                               .hover = hover,
                                               .disabled_hover = disabled_hover}))
      out.copy_request = static_cast<CopyDirection>(s.direction);
    cell(format_grouped(s.files), when_above_zero(s.files, ui::colors::light));
    cell(format_size(s.bytes), when_above_zero(s.bytes, ui::colors::light));
    cell(format_grouped(s.conflicts), when_above_zero(s.conflicts, ui::colors::red));
    cell(format_grouped(s.duplicates), when_above_zero(s.duplicates, ui::colors::orange));
    cell(format_grouped(s.unverified), when_above_zero(s.unverified, ui::colors::orange));
  }
  ui::end_table();
}

void draw_mirror_row(AppState& state, const CopyPanelInputs& in, const ui::Context& ctx) {
  ui::begin_row({.wrap = true});
  ui::label("MIRROR", {.size = kTitleSize, .color = ui::colors::blue, .wrap = false});
  ui::label("one-way \xC2\xB7 copies missing, removes target extras",
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  // The counts come from a cache keyed on the report and the hidden-files switch, so the mirror
  // plans are not rebuilt each frame.
  const std::array<MirrorCounts, 2>& counts = mirror_counts_for(in.report, state.compare_include_hidden);
  // While a copy runs the buttons say nothing: the copy row below shows what is going on.
  const char* disabled_hover = in.copy_running ? ""
                               : state.mirror_running
                                   ? "a mirror is already running - wait for it to finish"
                                   : "this comparison predates the last copy or mirror - press "
                                     "Refresh comparison so the plan matches the folders";
  // Index 0 is A to B (ToRight), index 1 is B to A (ToLeft), matching the order of the cached
  // counts.
  for (uint8_t d = 0; d < 2; ++d) {
    const char* source = d == 0 ? "A" : "B";
    const char* target = d == 0 ? "B" : "A";
    const std::string hover = mirror_hover_text(source, target, counts[d]);
    if (ui::button(strprintf("Mirror %s -> %s", source, target),
                   {.enabled = !in.copy_running && !state.mirror_running && !in.stale,
                    .hover = hover,
                    .disabled_hover = disabled_hover})) {
      // A click starts nothing: it stores the pending mirror for the confirmation dialog and
      // resets its frame count.
      state.pending = Mirror{d == 0 ? CopyDirection::ToRight : CopyDirection::ToLeft};
      state.pending_frames = 0;
    }
  }
  // Shown while state.mirror_running is set, next to the two disabled buttons.
  if (state.mirror_running) {
    ui::spinner(kSpinnerSize, ui::colors::orange);
    ui::label("mirror running\xE2\x80\xA6", {.size = kStaleSize, .color = ui::colors::orange, .wrap = false});
  }
  row_rule();
  // Enabled whatever the copy or mirror state; the request goes through
  // review::request_anonymous_diagnosis with the state and context.
  if (ui::button(
          "This result looks wrong \xE2\x80\x94 send anonymous diagnosis",
          {.id = "compare-diagnosis",
           .hover = "Writes a JSON diagnosis to the operator inbox. It contains the view, options, and "
                    "counts \xE2\x80\x94 no file names, paths, contents, hashes, screenshot or log. This "
                    "is how a wrong verdict gets fixed without guessing."}))
    review::request_anonymous_diagnosis(state, ctx);
  ui::end_row();
}

void draw_copy_progress_row(AppState& state) {
  // Nothing is drawn without a copy job or its progress object.
  if (!state.copy_job || !state.copy_job->progress) return;
  ScanProgress& p = *state.copy_job->progress;
  const uint64_t done = p.done.load(std::memory_order_relaxed);
  const uint64_t total = p.total.load(std::memory_order_relaxed);
  ui::space(3);
  ui::begin_row({.wrap = true});
  // Clamped so a done count above the total stays a full bar; a total of 0 gives 0 and an animated
  // bar with a starting text instead. For example 30 of 120 gives 0.25.
  const float fraction =
      total == 0 ? 0.0f : std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
  ui::progress_bar(fraction,
                   total == 0
                       ? std::string("starting the copy")
                       : strprintf("copying %llu / %llu file(s)", static_cast<unsigned long long>(done),
                                   static_cast<unsigned long long>(total)),
                   {.width = kProgressWidth, .animate = total == 0});
  // Once cancel is set, the button turns into a disabled "Cancelling" label, so the request is
  // raised once and logged once.
  if (p.cancelled()) {
    ui::button("Cancelling\xE2\x80\xA6", {.enabled = false});
  } else if (ui::button("Cancel copy",
                        {.hover = "stops after the file being copied now. Files already adopted stay: the "
                                  "journal records each one and the receipt lists them."})) {
    // Only sets the flag the copy job reads; the job itself decides where to stop.
    p.cancel.store(true);
    push_log_str(state, "cancelling the copy - stopping after the file being copied now");
    telemetry::append_log_line_str("copy: cancel requested");
  }
  // The job's current stage text, appended after the direction label only when it is not empty.
  const std::string stage = read_shared_text(p);
  std::string text = copy_direction_label(state.copy_direction);
  if (!stage.empty()) text += " \xC2\xB7 " + stage;
  ui::label(text, {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  ui::end_row();
}

// Raises refresh_requested, which draw_compare_view turns into a new comparison after the panel
// closes.
void draw_stale_compare_row(StaleCause cause, CopyPanelRequests& out) {
  ui::space(3);
  ui::begin_row({.wrap = true});
  ui::label(stale_compare_text(cause), {.size = kStaleSize, .color = ui::colors::orange});
  if (ui::button("Refresh comparison",
                 {.hover = "re-read both folders (read-only) so the plan matches what is actually there"}))
    out.refresh_requested = true;
  ui::end_row();
}

}  // namespace

// Safety row, plan table, a rule, mirror row, then the optional progress, stale and filter rows,
// in that order.
void draw_copy_plan_grid(AppState& state, const CopyPanelInputs& in, CopyPanelRequests& out,
                         const ui::Context& ctx) {
  draw_copy_safety_row(state, in);
  draw_copy_plan_table(in, out, state.dry_run, state.mirror_running);
  // A rule of the panel's own width (the toolkit's separator would run past the frame's border).
  ui::space(2);
  ui::paint_rect(ui::allocate(0, 1), ui::colors::rule, 0);
  ui::space(2);
  draw_mirror_row(state, in, ctx);
  // The progress row only while the inputs say a copy runs; it also returns early if the job has
  // no progress.
  if (in.copy_running) draw_copy_progress_row(state);
  // The cause comes from state, while the stale flag comes from the inputs built at the start of
  // this frame.
  if (in.stale) draw_stale_compare_row(state.compare_stale_cause, out);
  if (in.filter_active)
    ui::label("The filter only narrows the list below - the plan covers the whole comparison.",
              {.size = kNoteSize, .color = ui::colors::grey});
}

// Any cause not named here, including CopyAdopted, gets the default wording about adopted files
// still listed as missing.
const char* stale_compare_text(StaleCause cause) {
  switch (cause) {
    case StaleCause::CopyAdoptedNothing:
      return "This comparison predates the last copy, which adopted no file: the lists below still show what "
             "it found.";
    case StaleCause::CopyUnfinished:
      return "This comparison predates the last copy, which could not finish: any file it adopted is "
             "still listed as missing.";
    case StaleCause::Mirror:
      return "This comparison predates the last mirror: what it copied and removed is still listed.";
    case StaleCause::OtherWrite:
      return "This comparison predates changes made since inside these folders: the lists below do not "
             "show them.";
    case StaleCause::CopyAdopted:
    default:
      return "This comparison predates the last copy: the files adopted since are still listed as missing.";
  }
}

std::string mirror_hover_text(const char* source, const char* target, const MirrorCounts& c) {
  // Conflicts take priority: with any conflict the hover only refuses and gives no copy or extra
  // counts.
  if (c.conflicts > 0)
    return strprintf(
        "Cannot mirror: %llu same-path file(s) differ. A mirror never overwrites a changed file. "
        "Resolve those paths first.",
        static_cast<unsigned long long>(c.conflicts));
  // For example source A, target B, 4 copies and 2 extras reads "Make B an exact copy of A", then
  // copy 4 into B and remove 2 from B.
  return strprintf(
      "Make %s an exact copy of %s.\n\nCopy %llu missing path(s) into %s, then remove %llu path(s) that "
      "exist "
      "only in %s. Copy first; each copy is verified. Extras go to the Recycle Bin after "
      "confirmation.\n\nThis "
      "is one-way: %s is truth. Conflicts stop the whole run.",
      target, source, static_cast<unsigned long long>(c.copies), target,
      static_cast<unsigned long long>(c.extras), target, source);
}

const std::array<MirrorCounts, 2>& mirror_counts_for(const std::shared_ptr<const CompareReport>& report,
                                                     bool include_hidden) {
  // One report at a time is shown, so one entry is enough; the weak reference never keeps an old report
  // alive and never mistakes a new report at the same address for the old one.
  struct Entry {
    std::weak_ptr<const CompareReport> report;
    bool include_hidden = false;
    std::array<MirrorCounts, 2> counts{};
  };
  // A single static entry shared by every call; a call with another report or switch value
  // overwrites it, changing what an earlier returned reference shows.
  static Entry entry;
  static const std::array<MirrorCounts, 2> none{};
  // A null report gets all-zero counts from a separate static, leaving the cached entry untouched.
  if (!report) return none;
  // Same owner means neither pointer is owner_before the other; the expired test comes first so a
  // released report never counts as a match.
  const bool same = !entry.report.expired() && !entry.report.owner_before(report) &&
                    !report.owner_before(entry.report) && entry.include_hidden == include_hidden;
  if (!same) {
    entry.report = report;
    entry.include_hidden = include_hidden;
    for (uint8_t d = 0; d < 2; ++d) {
      // Both directions are rebuilt together, as full mirror plans reduced to their three list
      // sizes.
      const MirrorPlan plan = build_mirror_plan(*report, d, include_hidden);
      entry.counts[d] = MirrorCounts{
          .copies = plan.items.size(), .extras = plan.extras.size(), .conflicts = plan.conflicts.size()};
    }
  }
  return entry.counts;
}

// Clauses are added in a fixed order: conflicts, duplicates, unverified, case skips; zero counts
// add nothing.
std::string describe_copy_skips(const CopyPlanSummary& s) {
  std::string text;
  // Puts the separator only before the second and later clauses; for example 2 conflicts and 1
  // unverified path give two clauses with one separator between them.
  auto add = [&](std::string part) {
    if (!text.empty()) text += " \xC2\xB7 ";
    text += part;
  };
  if (s.conflicts > 0)
    add(format_grouped(s.conflicts) +
        " changed same-path file(s) are a conflict: never copied, never overwritten");
  if (s.duplicates > 0)
    add(format_grouped(s.duplicates) +
        " duplicate path(s) already have those bytes on the other side under another name");
  if (s.unverified > 0)
    add(format_grouped(s.unverified) + " path(s) could not be read, so their absence was not proven");
  if (s.case_skips > 0)
    add(format_grouped(s.case_skips) +
        " missing path(s) are left out because the destination ignores letter case and another name that "
        "differs from theirs only in it takes their place");
  // With all four counts at zero, the fixed text replaces the empty result.
  return text.empty() ? std::string("nothing was skipped") : text;
}

}  // namespace tarvo
