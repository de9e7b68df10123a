/*
 * Draws the funnel column of the review stage from one scan result's Stats: five stage rows, then
 * the recoverable byte totals, then what the scan read and how long it took. Each row comes from a
 * table entry holding a label, two pointers to Stats members and a bar colour, so draw_scan_funnel
 * walks the table in order and reads each counter through those pointers. Every bar is scaled
 * against the listed file count, so successive rows read as a narrowing funnel.
 */
#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/review/screens.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo {

namespace {

// Pointers to members let one loop read any counter pair from a Stats. Count and bytes are chosen
// separately, so a row can borrow another stage's byte counter.
struct FunnelRow {
  const char* label;
  uint64_t Stats::*count;
  uint64_t Stats::*bytes;
  ui::Color color;
};

// "share a sample" shows the length candidates' bytes: the sample step has no byte counter of its own.
constexpr FunnelRow kRows[] = {
    {"listed", &Stats::total_files, &Stats::total_bytes, ui::colors::grey},
    {"share a length", &Stats::size_candidate_files, &Stats::size_candidate_bytes, ui::colors::blue},
    {"share a sample", &Stats::partial_candidate_files, &Stats::size_candidate_bytes, ui::colors::blue},
    {"identical (same volume)", &Stats::exact_dupe_files, &Stats::same_volume_bytes, ui::colors::green},
    {"near-duplicate pairs", &Stats::near_pairs, &Stats::gain_bytes, ui::colors::orange},
};

constexpr float kHeadingSize = 11.0f;
constexpr float kNoteSize = 10.5f;
// Used both as the row's widget spacing and inside the width draw_funnel_size reserves for right
// alignment. The two uses must agree or the labels drift off the right edge.
constexpr float kRowSpacing = 6.0f;

void heading(const char* text) {
  ui::label(text, {.size = kHeadingSize, .color = ui::colors::grey});
}

// The count (strong) and then the byte total, together ending at the row's right edge. An invisible strut
// just before them gives the line the height of a button row, so the small labels sit centred in it.
void draw_funnel_size(uint64_t count, uint64_t bytes) {
  // Nearly zero wide, so the strut adds height without visibly shifting the labels.
  constexpr float kStrutWidth = 0.01f;
  const std::string count_text = format_grouped(count);
  const std::string bytes_text = format_size(bytes);
  const float width = ui::text_width(count_text, {.size = kHeadingSize, .strong = true}) + kRowSpacing +
                      ui::text_width(bytes_text, {.size = kNoteSize});
  // Reserves the strut, the row gap before the count, and both labels with their gap. For example,
  // 40 and 30 point labels give 0.01 + 6 + (40 + 6 + 30) = 82.01 points.
  ui::align_right(kStrutWidth + kRowSpacing + width);
  ui::allocate(kStrutWidth, ImGui::GetFrameHeight());
  ui::label(count_text, {.size = kHeadingSize, .color = ui::colors::light, .strong = true, .wrap = false});
  ui::label(bytes_text, {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
}

void draw_funnel_row(const char* label, uint64_t count, uint64_t bytes) {
  ui::begin_row({.spacing = kRowSpacing});
  ui::label(label, {.size = kHeadingSize, .color = ui::colors::light, .wrap = false});
  draw_funnel_size(count, bytes);
  ui::end_row();
}

// A 4-point track with a fill proportional to `count` out of the listed files (at least 1.5 points wide when
// anything is counted, never wider than the track).
void draw_funnel_bar(uint64_t count, uint64_t listed, ui::Color color) {
  const ui::Rect track = ui::allocate(0, 4);
  ui::paint_rect(track, ui::colors::dark_fill, 2);
  // The divisor is at least 1, so an empty scan gives 0 rather than dividing by zero. The ratio is
  // capped at 1 for any counter larger than the file count. For example, 250 of 1,000 on a
  // 400-point track fills 100 points.
  const double f =
      std::min(1.0, static_cast<double>(count) / static_cast<double>(std::max<uint64_t>(listed, 1)));
  if (f > 0) {
    // The 1.5-point floor keeps a tiny nonzero share visible: 1 of 1,000,000 files would otherwise
    // paint a fraction of a point.
    const float w = std::max(static_cast<float>(f) * track.width(), 1.5f);
    ui::paint_rect({track.x0, track.y0, track.x0 + w, track.y1}, color, 2);
  }
}

}  // namespace

void draw_scan_funnel(const AppState& state, const ScanResult& result) {
  const Stats& s = result.stats;
  ui::space(7);
  heading("FUNNEL");
  ui::space(4);
  for (const FunnelRow& row : kRows) {
    draw_funnel_row(row.label, s.*row.count, s.*row.bytes);
    draw_funnel_bar(s.*row.count, s.total_files, row.color);
    ui::space(3);
  }

  ui::space(10);
  heading("RECOVERABLE");
  ui::space(3);
  ui::label(format_size(s.same_volume_bytes), {.size = 22, .color = ui::colors::green, .strong = true});
  ui::label("from same-volume identical copies, immediately", {.size = kNoteSize, .color = ui::colors::grey});
  // The protected line appears only when some cross-volume bytes exist; those bytes are kept out
  // of the recoverable figure above.
  if (s.cross_volume_bytes != 0) {
    ui::space(6);
    ui::label(
        strprintf("PROTECTED  %s across %s cross-volume group(s)", format_size(s.cross_volume_bytes).c_str(),
                  format_grouped(s.cross_volume_groups).c_str()),
        {.size = kNoteSize,
         .color = ui::colors::orange,
         .strong = true,
         .hover = "These are exact matches whose copies live on different volumes. A copy on another "
                  "drive is usually a backup, so Tarvo does not count it as reclaimable and does not "
                  "offer to delete it."});
  }
  ui::space(8);
  ui::label(format_size(s.gain_bytes), {.size = 22, .color = ui::colors::orange, .strong = true});
  ui::label("held only in the *other* copy of a near-match", {.size = kNoteSize, .color = ui::colors::grey});

  ui::space(10);
  heading("WORK");
  // Share of listed bytes never read: 2 GB read of 10 GB gives 80. Reads above the total clamp to
  // 0, and an empty scan shows 0 instead of dividing by zero.
  const double untouched =
      s.total_bytes == 0
          ? 0.0
          : (1.0 - std::min(1.0, static_cast<double>(s.bytes_read) / static_cast<double>(s.total_bytes))) *
                100.0;
  ui::label(strprintf("%s read of %s (%.0f%% untouched)", format_size(s.bytes_read).c_str(),
                      format_size(s.total_bytes).c_str(), untouched),
            {.size = kNoteSize, .color = ui::colors::light});
  ui::label(format_grouped(s.total_files) + " in " + format_duration_ms(s.elapsed_ms),
            {.size = kNoteSize, .color = ui::colors::light});
  // The state is consulted only here, to report whether the near-duplicate pass covered this
  // result.
  ui::label(near_checked(state, result) ? "deep pass: on" : "deep pass: off",
            {.size = kNoteSize, .color = ui::colors::grey});
}

}  // namespace tarvo
