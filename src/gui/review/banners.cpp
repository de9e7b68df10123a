/*
 * Draws the review header's banners for dry run, a cached result, a running near-match phase and
 * ready exact results. Their buttons change AppState or start a scan or near pass. The draw_*
 * helpers hold a banner's content and the show_* wrappers put it in a wrapping row.
 * draw_header_banners adds the frames and spacing and decides which banners this frame shows.
 */
#include "gui/review/banners.hpp"

#include "gui/review/launchers.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

constexpr float kNoteSize = 10.5f;

void draw_dry_run_banner(AppState& state) {
  ui::label("DRY RUN IS ON — no duplicate is removed and no merge is written.",
            {.color = ui::colors::yellow, .strong = true});
  if (ui::button("Turn it off now")) {
    state.dry_run = false;
    set_status_str(state, "dry run is off; the next action applies", false);
  }
  ui::label("Actions ask for confirmation before changing anything.",
            {.size = kNoteSize, .color = ui::colors::grey});
}

void draw_cached_result_banner(AppState& state, const ui::Context& ctx) {
  ui::label(
      "CACHED RESULT — loaded from the last checkpoint. Files may have changed; actions are disabled "
      "until a fresh scan.",
      {.color = ui::colors::yellow, .strong = true});
  if (ui::button("Rescan now")) launch_scan(state, ctx);
}

void draw_near_phase_banner(ScanProgress& progress) {
  ui::spinner(13);
  ui::label("NEAR-MATCH PHASE — exact results are kept; only candidates are being read.",
            {.color = ui::colors::orange, .strong = true});
  // Relaxed loads suffice because the counts are only displayed and are read again next frame;
  // while total is 0 the count is hidden.
  const uint64_t done = progress.done.load(std::memory_order_relaxed);
  const uint64_t total = progress.total.load(std::memory_order_relaxed);
  if (total != 0)
    ui::label(std::to_string(done) + "/" + std::to_string(total),
              {.size = kNoteSize, .color = ui::colors::grey});
  // The shell reports how the phase ended; the banner only asks it to stop, and says it has asked.
  if (progress.cancelled()) {
    // Same id as the active button, but disabled, so the button keeps its place and cannot be
    // pressed a second time.
    ui::button("Cancelling\xE2\x80\xA6", {.id = "near-cancel", .enabled = false});
  } else if (ui::button("Cancel phase", {.id = "near-cancel"})) {
    progress.cancel.store(true, std::memory_order_relaxed);
  }
}

void draw_exact_ready_banner(AppState& state, const ui::Context& ctx) {
  ui::label(
      "EXACT RESULTS READY — sizes and hashes are done. Near-duplicates that need merging have not been "
      "checked.",
      {.color = ui::colors::orange, .strong = true});
  if (ui::button(
          "Find merge candidates (slower)",
          {.hover = "Runs the deep pass against the existing exact result: small text files by line, "
                    "larger files by content chunks. It does not walk the folders again and skips files "
                    "already proven identical. This is the part that can run for a long time."})) {
    // Switched on first, so a scan started instead queues the near phase after its exact phase.
    state.near_enabled = true;
    // With a result in hand the near pass runs against it; without one a full scan starts, which
    // the flag set above extends.
    if (state.result)
      launch_near_match(state, ctx);
    else
      launch_scan(state, ctx);
  }
}

}  // namespace

void show_dry_run_banner(AppState& state) {
  ui::begin_row({.wrap = true});
  draw_dry_run_banner(state);
  ui::end_row();
}

void show_cached_result_banner(AppState& state, const ui::Context& ctx) {
  ui::begin_row({.wrap = true});
  draw_cached_result_banner(state, ctx);
  ui::end_row();
}

void show_near_phase_banner(ScanProgress& progress) {
  ui::begin_row({.wrap = true});
  draw_near_phase_banner(progress);
  ui::end_row();
}

static bool near_stopped_on_result(const AppState& state) {
  const std::shared_ptr<const ScanResult> stopped = state.near_stopped_result.lock();
  // True only while the result the near phase stopped on is still alive and is the very object
  // shown; once a new result replaces it, or the old one is freed, the phase no longer counts as
  // stopped.
  return stopped && stopped == state.result;
}

void show_exact_ready_banner(AppState& state, const ui::Context& ctx) {
  ui::begin_row({.wrap = true});
  draw_exact_ready_banner(state, ctx);
  ui::end_row();
}

void draw_header_banners(AppState& state, const ui::Context& ctx) {
  // The cached banner comes first, so it sits above whichever near banner follows.
  if (state.cached) {
    ui::begin_frame(kCachedBannerFrame);
    show_cached_result_banner(state, ctx);
    ui::end_frame();
    ui::space(5);
  }
  // A running phase takes the slot; otherwise the exact-ready banner appears when near_checked
  // says this result was not checked, or, with no result, when near_enabled is off, or when the
  // phase stopped on this result.
  if (const ScanProgressPtr near = state.near_progress) {
    ui::begin_frame(kNearBannerFrame);
    show_near_phase_banner(*near);
    ui::end_frame();
    ui::space(5);
  } else if (!(state.result ? near_checked(state, *state.result) : state.near_enabled) ||
             near_stopped_on_result(state)) {
    // A phase cancelled (or failed) on this result checked nothing: the way to run it stays offered.
    ui::begin_frame(kNearBannerFrame);
    show_exact_ready_banner(state, ctx);
    ui::end_frame();
    ui::space(5);
  }
}

}  // namespace tarvo
