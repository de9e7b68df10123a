/*
 * Draws the Scan stage: the live progress strip of a running scan, the intro shown before any
 * result, and the restoring of the newest checkpoint. Each frame the caller reads the shared
 * progress counters into a ScanStripSnapshot and then draws that copy. The strip never cancels
 * anything itself; it only sets `cancel_clicked` for the caller to act on. The intro's button
 * calls restore_last_checkpoint, which puts in a cached result together with the folders it was
 * scanned from.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "gui/review/screens.hpp"
#include "gui/shell/pending.hpp"
#include "platform/platform.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

constexpr float kCountSize = 11.0f;
constexpr float kNoteSize = 10.5f;

// Digits with no grouping separators, so 12345 reads "12345".
std::string plain(uint64_t n) {
  return std::to_string(n);
}

// Draws `text` centred in the available width (wrapping when it is wider).
void centred_label(std::string_view text, const ui::LabelOptions& options) {
  // Centring sketch: with 400 available and a 100-wide text, 150 of space goes before the label. A
  // text wider than the row is capped at `avail`, which leaves 0 space and lets the label wrap.
  const float avail = ui::available_width();
  const float w = std::min(
      avail, ui::text_width(text, {.size = options.size, .strong = options.strong, .mono = options.mono}));
  ui::begin_row();
  ui::space(std::max(0.0f, (avail - w) * 0.5f));
  ui::label(text, options);
  ui::end_row();
}

}  // namespace

ScanStripSnapshot read_scan_strip_snapshot(const AppState& state, ScanProgress& progress) {
  ScanStripSnapshot s;
  s.stage = read_shared_text(progress);
  // Relaxed loads read each counter on its own, so the numbers may come from slightly different
  // moments; they are only displayed.
  s.phase = progress.phase.load(std::memory_order_relaxed);
  s.listed = progress.listed.load(std::memory_order_relaxed);
  s.opened = progress.opened.load(std::memory_order_relaxed);
  s.bytes_read = progress.bytes_read.load(std::memory_order_relaxed);
  s.done = progress.done.load(std::memory_order_relaxed);
  s.total = progress.total.load(std::memory_order_relaxed);
  s.cancel_requested = progress.cancel.load(std::memory_order_relaxed);
  s.near_enabled = state.near_enabled;
  std::chrono::nanoseconds elapsed{0};
  // Elapsed time stays 0 without a start time. The `now >` check also keeps it 0 when the clock
  // reads earlier than the start, instead of giving a negative duration.
  if (state.scan_started_at) {
    const auto now = platform::mono_now();
    if (now > *state.scan_started_at) elapsed = now - *state.scan_started_at;
  }
  // Whole seconds and the remainder are converted apart. For example, 2.345678 s gives 2 * 1000 +
  // 345678000 / 1000000 = 2345 ms.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  s.elapsed_ms = static_cast<uint64_t>(whole.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  // Within the first second the rate is simply the bytes read so far.
  s.rate = static_cast<double>(s.bytes_read) / std::max(seconds, 1.0);
  return s;
}

std::string format_rate(double bytes_per_second) {
  uint64_t whole = 0;
  // A double at or above 2^64 does not fit in uint64_t, and converting it would be undefined, so
  // it is clamped to the maximum.
  if (bytes_per_second >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
    whole = std::numeric_limits<uint64_t>::max();
  else if (bytes_per_second > 0)  // NaN and negative rates read as 0
    whole = static_cast<uint64_t>(bytes_per_second);
  return format_size(whole) + "/s";
}

void draw_scan_progress(ScanStripSnapshot& s) {
  ui::spinner(14);
  ui::label(scan_phase_label(s.phase), {.color = ui::colors::blue, .strong = true, .wrap = false});
  // While a phase has no total yet, the strip shows the running count of listed files instead of
  // "done / total".
  const std::string count = s.total != 0 ? plain(s.done) + " / " + plain(s.total) + " files in this phase"
                                         : plain(s.listed) + " files listed";
  ui::label(count, {.size = kCountSize, .color = ui::colors::light, .mono = true, .wrap = false});
  ui::label(plain(s.opened) + " opened",
            {.size = kCountSize, .color = ui::colors::grey, .mono = true, .wrap = false});
  ui::label(format_size(s.bytes_read) + " read · " + format_rate(s.rate),
            {.size = kCountSize, .color = ui::colors::grey, .mono = true, .wrap = false});
  ui::label(format_duration_ms(s.elapsed_ms),
            {.size = kCountSize, .color = ui::colors::grey, .mono = true, .wrap = false});
  // Once a cancel has been requested, the button stays greyed out until the scan ends.
  if (s.cancel_requested) {
    ui::button("Cancelling…", {.enabled = false});
  } else if (ui::button("Cancel scan", {.hover = "stop hashing and discard this partial result"})) {
    s.cancel_clicked = true;
  }
}

void draw_scan_strip(ScanStripSnapshot& s) {
  ui::begin_row({.wrap = true});
  draw_scan_progress(s);
  ui::end_row();
  if (s.near_enabled)
    ui::label(
        "near-duplicates is ON: every eligible file is read. On a whole drive this can take hours — Cancel "
        "and "
        "scan a subfolder, or turn it off.",
        {.size = kNoteSize, .color = ui::colors::orange});
  if (!s.stage.empty()) ui::label(s.stage, {.size = kNoteSize, .color = ui::colors::grey});
}

void draw_scan_intro(AppState& state) {
  const bool scanning = state.scan_progress != nullptr;
  centred_label(scanning ? "Reading files" : "No scan yet", {.size = 20, .color = ui::colors::grey});
  ui::space(6);
  centred_label(scanning
                    ? "The live counts are above; the findings pane fills when the scan finishes. Cancel "
                      "is safe and changes nothing."
                    : "Add a folder and press Scan. The first pass only reads directory metadata.",
                {.color = ui::colors::grey});
  // The restore button is offered only when no scan is running.
  if (scanning) return;
  constexpr const char* kRestore = "Restore last checkpoint";
  const float avail = ui::available_width();
  ui::begin_row();
  ui::space(std::max(0.0f, (avail - ui::button_width(kRestore)) * 0.5f));
  if (ui::button(kRestore,
                 {.hover = "Loads the newest saved exact result. It is marked cached; rescan before "
                           "removing or merging anything."}))
    restore_last_checkpoint(state);
  ui::end_row();
}

void restore_last_checkpoint(AppState& state) {
  std::optional<Checkpoint> checkpoint = find_latest_checkpoint();
  if (!checkpoint) {
    set_status_str(state,
                   "no saved checkpoint to restore - one is saved after each finished scan; add a folder and "
                   "press Scan",
                   false);
    return;
  }
  // The roots are taken from the checkpoint, so the folder list matches what the restored result
  // was scanned from rather than the folders listed before.
  auto result = std::make_shared<const ScanResult>(std::move(checkpoint->result));
  state.roots = result->roots;
  // The first finding is selected, or nothing when the result holds none.
  state.selected_finding =
      result->findings.empty() ? std::nullopt : std::optional<uint64_t>(result->findings.front().id);
  drop_result_actions(state);
  state.result = std::move(result);
  // `cached` marks the result as loaded from disk; the button's hover text asks for a rescan
  // before any removal or merge.
  state.cached = true;
  state.checkpoint_saved_at = checkpoint->saved_at;
  set_status_str(state, "checkpoint restored; rescan before acting", false);
}

}  // namespace tarvo
