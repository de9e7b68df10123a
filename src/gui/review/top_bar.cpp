/*
 * Draws the top bar: the name, the view tabs, the guide and feedback buttons, and a strip of
 * controls for the current view. Each strip copies its job's progress pointer once per frame.
 * While the job runs it shows a greyed-out busy button; otherwise it shows a launch button that
 * hands over to launch_scan, launch_compare, launch_library_job or start_litter_review.
 * Checkboxes, sliders and combos edit AppState fields in place, so the next launch uses them as
 * they stand. The Drives view gets no strip, and any view not named in the switch falls back to
 * the Duplicates strip.
 */
#include <algorithm>
#include <string>

#include "gui/review/launchers.hpp"
#include "gui/review/review.hpp"
#include "gui/review/screens.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/library_jobs.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Shared fills: dark while a job runs, blue for a button that starts one.
constexpr ui::Color kBusyFill = ui::colors::dark_fill;
constexpr ui::Color kIdleFill = ui::colors::blue;

// One tab: its label, the view a click selects and its hover text.
struct Tab {
  const char* text;
  View view;
  const char* hover;
};

// The tabs are drawn in this order.
constexpr Tab kTabs[] = {
    {"Duplicates", View::Duplicates,
     "Open the duplicate review pane. This tab does not clean or delete anything by itself; it shows the "
     "funnel, findings and the actions you can choose. The batch action is labelled Remove all … inside the "
     "pane."},
    {"Compare", View::Compare,
     "Open the side-by-side folder comparison. Comparing is read-only; Copy missing and Mirror are explicit "
     "actions inside the pane."},
    {"Library", View::Library,
     "Open the content catalogue: what is new, changed, moved or absent across the drives you have added."},
    {"Litter", View::Litter,
     "Read-only litter identification: abandoned downloads, partial copies, old installers, crash dumps and "
     "generated stores. It never deletes or moves."},
    {"Drives", View::Drives, "Open the volume list: what is mounted, what is holding it, and safe eject."},
};

constexpr const char* kPolicyLabels[] = {"layout", "oldest", "shortest"};

// Policy values above 2 are clamped to the last label. For example, policy 7 → index 2 →
// "shortest", so an out-of-range value never reads past the array.
const char* policy_label(uint8_t policy) {
  return kPolicyLabels[std::min<size_t>(policy, 2)];
}

void draw_duplicates_strip(AppState& state, const ui::Context& ctx) {
  // Read once: a scan started by this frame's click shows its progress from the next frame on.
  const ScanProgressPtr scan = state.scan_progress;
  if (scan) {
    ui::button("Scanning...",
               {.enabled = false, .disabled_hover = "a scan is already running", .fill = kBusyFill});
  } else if (ui::button("Scan", {.hover = "Scan the folders above. The scan itself is read-only; removal and "
                                          "merge actions are in the Duplicates pane after it finishes.",
                                 .fill = kIdleFill})) {
    launch_scan(state, ctx);
  }
  // The same `scan` copy is tested here, so a scan launched by this frame's click shows no bar
  // until the next frame.
  if (scan) {
    const uint64_t done = scan->done.load(std::memory_order_relaxed);
    const uint64_t total = scan->total.load(std::memory_order_relaxed);
    const char* phase = scan_phase_label(scan->phase.load(std::memory_order_relaxed));
    if (total > 0) {
      // The division is done in double and capped at 1 when `done` exceeds `total`. For example,
      // 30 of 120 gives a bar filled to 0.25.
      const float fraction = std::min(1.0f, static_cast<float>(static_cast<double>(done) / total));
      ui::progress_bar(fraction,
                       strprintf("%s · %llu/%llu", phase, static_cast<unsigned long long>(done),
                                 static_cast<unsigned long long>(total)),
                       {.width = 210});
    } else {
      // Before a phase reports a total, the bar stays at 0 and animates, labelled with the phase
      // alone.
      ui::progress_bar(0, phase, {.width = 210, .animate = true});
    }
  }
  ui::checkbox(
      "near-duplicates", state.near_enabled,
      {.hover = "Off for a fast exact pass: sizes come from the directory listing, so only same-size "
                "candidates are sampled and fully hashed. Turn it on to compare small text by line "
                "and larger files by content chunks for merge candidates; that is the part that can "
                "run for a long time."});
  if (state.near_enabled)
    ui::label("reads every file", {.size = 10, .color = ui::colors::orange, .wrap = false});
  // The similarity threshold can be set from 0.35 to 0.95 and is shown with two decimals.
  ui::slider("threshold", state.similarity, 0.35f, 0.95f, "%.2f");
  ui::checkbox("dry run", state.dry_run);
  if (state.dry_run) ui::label("nothing will change", {.size = 11, .color = ui::colors::grey, .wrap = false});
}

void draw_compare_strip(AppState& state, const ui::Context& ctx) {
  const ScanProgressPtr compare = state.compare_progress;
  if (compare) {
    ui::button("Comparing...", {.enabled = false, .fill = kBusyFill});
  } else if (ui::button("Compare", {.fill = kIdleFill})) {
    launch_compare(state, ctx);
  }
  if (compare)
    ui::progress_bar(0, scan_phase_label(compare->phase.load(std::memory_order_relaxed)),
                     {.width = 140, .animate = true});
  ui::checkbox("hidden files", state.compare_include_hidden);
  ui::label("compare reads only · copy writes only when applied · unlock both vaults",
            {.size = 10.5f, .color = ui::colors::grey, .wrap = false});
}

void draw_library_strip(AppState& state, const ui::Context& ctx) {
  const ScanProgressPtr library = state.library_progress;
  // An accept writes the catalogue: it is named as such while it runs, not as a check.
  const bool accepting = library && state.library_accepting;
  if (library) {
    ui::button(accepting ? "Accepting..." : "Checking...", {.enabled = false, .fill = kBusyFill});
  } else if (ui::button("Check", {.fill = kIdleFill})) {
    launch_library_job(state, false, ctx);
  }
  // Accept stays disabled while any library job runs, checking or accepting, so only one job is in
  // flight.
  if (ui::button("Accept (record)",
                 {.enabled = !library,
                  .hover = "records this arrangement; the next check reports it as stable instead of asking "
                           "again"}))
    launch_library_job(state, true, ctx);
  if (library) {
    // The job's phase label comes first whatever the phase, so "hashing · hashing" can show.
    const uint8_t phase_value = library->phase.load(std::memory_order_relaxed);
    const char* phase = scan_phase_label(phase_value);
    // The listing ends in the idle phase; what follows is the hashing.
    const std::string bar = !accepting         ? strprintf("%s · hashing", phase)
                            : phase_value == 0 ? std::string("accept · hashing")
                                               : strprintf("accept · %s", phase);
    ui::progress_bar(0, bar, {.width = 130, .animate = true});
    // `cancelled()` is read each frame, so after a click the button turns greyed-out
    // "Cancelling..." until the job ends.
    const bool asked = library->cancelled();
    // The button has a fixed id while its text switches between "Cancel" and "Cancelling...".
    if (ui::button(asked ? "Cancelling..." : "Cancel",
                   {.id = "library-cancel",
                    .enabled = !asked,
                    .hover = "stop the library pass; nothing is reported or recorded"}))
      cancel_library_job(state);
  }
  // The combo's closed label shows the current policy, for example "canonical: oldest".
  if (ui::begin_combo("library-policy", std::string("canonical: ") + policy_label(state.library_policy))) {
    draw_library_policy_choices(state.library_policy);
    ui::end_combo();
  }
}

void draw_litter_strip(AppState& state, const ui::Context& ctx) {
  const bool running = state.litter_running;
  if (running) {
    ui::button("Inspecting...", {.enabled = false, .fill = kBusyFill});
  } else if (ui::button(
                 "Inspect litter",
                 {.hover = "Metadata-only scan for abandoned downloads, partial copies, old installers, "
                           "crash dumps and generated stores. It never reads contents and never deletes "
                           "or moves.",
                  .fill = kIdleFill})) {
    start_litter_review(state, ctx);
  }
  // The age threshold is stored directly in `litter_age_days` and is read when the next litter
  // review starts.
  ui::drag_u64("litter-age", state.litter_age_days, 5, 7, 3650, "%llu days old",
               {.hover = "Age threshold for installers and temporary files."});
  ui::checkbox("include hidden/system", state.litter_include_hidden,
               {.hover = "Hidden and system are labels, not evidence. They are included in the report but "
                         "never treated as litter by themselves."});
  if (running) ui::spinner(13);
}

}  // namespace

// A click on the entry already chosen leaves `policy` unchanged and returns false. Only a
// different entry writes it and reports a change.
bool draw_library_policy_choices(uint8_t& policy) {
  bool changed = false;
  for (uint8_t i = 0; i < 3; ++i) {
    if (ui::selectable(kPolicyLabels[i], policy == i, {.width = -1}) && policy != i) {
      policy = i;
      changed = true;
    }
  }
  return changed;
}

// The folder check comes first and is reported as a failure. A review already running gets a plain
// status instead, and no second job starts.
void start_litter_review(AppState& state, const ui::Context& ctx) {
  if (state.roots.empty()) {
    set_status_str(state, "add a folder first", true);
    return;
  }
  if (state.litter_channel) {
    set_status_str(state, "the litter report is already running", false);
    return;
  }
  launch_litter_job(
      state, LitterOptions{.age_days = state.litter_age_days, .include_hidden = state.litter_include_hidden},
      ctx);
}

// Draws the whole top bar in one wrapping row: name, tabs, guide and feedback buttons, then the
// current view's strip.
void draw_top_bar(AppState& state, const ui::Context& ctx) {
  // At the window's minimum width the Duplicates strip does not fit beside the tabs: it wraps onto a second
  // line instead of running off the right edge.
  ui::begin_row({.wrap = true});
  ui::label("TARVO", {.size = 17, .color = ui::colors::blue, .strong = true, .wrap = false});
  ui::label("duplicates  +  merges", {.size = 11, .color = ui::colors::grey, .wrap = false});
  ui::space(14);
  for (const Tab& tab : kTabs) {
    // A tab click sets `state.view` before the switch below reads it, so the newly chosen view's
    // strip is drawn in the same frame.
    if (ui::selectable(tab.text, state.view == tab.view, {.hover = tab.hover})) state.view = tab.view;
  }
  ui::space(6);
  if (ui::button("What now?", {.hover = "A guided next step — start at any stage (F1)",
                               .fill = ui::colors::guide_fill,
                               .strong = true})) {
    // Opens (or keeps open) the guide on the stage of the work at hand; only F1 closes it from here.
    state.guide_stage = guide_stage_for(state);
    state.what_now_open = true;
    telemetry::append_log_line(std::string("what-now: open stage=") + guide_stage_name(state.guide_stage));
  }
  if (ui::button("Feedback", {.hover = "Send a message, a screenshot and optionally the log",
                              .fill = ui::colors::feedback_fill})) {
    state.feedback_open = true;
    state.feedback_focused = false;  // each opening puts the cursor into the message field again
    state.what_now_open = false;     // the guide gives way to the feedback window
  }
  ui::space(10);
  // Drives has no strip, and every view not named here gets the Duplicates strip.
  switch (state.view) {
    case View::Compare:
      draw_compare_strip(state, ctx);
      break;
    case View::Library:
      draw_library_strip(state, ctx);
      break;
    case View::Litter:
      draw_litter_strip(state, ctx);
      break;
    case View::Drives:
      break;
    default:
      draw_duplicates_strip(state, ctx);
      break;
  }
  ui::end_row();
}

}  // namespace tarvo
