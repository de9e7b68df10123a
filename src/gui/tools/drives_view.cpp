/*
 * Draws the Drives view each frame: a toolbar with Refresh and the holder-probe status, a
 * scrolling list of mounted volumes with their fill bars and two buttons per row, then the last
 * holder report or a hint. Presses only start jobs (volume refresh, holder probe, eject) with the
 * AppState and ctx. Their results show once state.drive_list or state.holder_report changes.
 * Whether a row's Eject is enabled comes from eject_button_state, which weighs the volume's
 * letter, media and kind against the system drive letter.
 */
#include "gui/tools/drives_view.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "drives/drives.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/frame.hpp"

namespace tarvo {

namespace {

constexpr float kCaptionSize = 11.0f;
constexpr float kStatusSize = 10.0f;
constexpr float kKindSize = 10.5f;
constexpr float kLabelSize = 11.5f;
constexpr float kReportSize = 10.5f;
constexpr float kActivityWidth = 150.0f;
constexpr float kRowSpacing = 8.0f;
constexpr float kPanelEndSpace = 10.0f;
constexpr float kBarRadius = 2.0f;
constexpr float kListShare = 0.52f;
constexpr float kListMinHeight = 140.0f;
constexpr size_t kLabelColumns = 14;

constexpr const char* kEjectText = "Eject";
constexpr const char* kHoldersText = "What's holding it?";
constexpr const char* kHint =
    "Pick a drive and press \"What's holding it?\" before ejecting. If a process has a file open, that is "
    "the "
    "thing to close — not the drive to force.";

// The label padded with blanks to 14 characters (never cut); "(no label)" for a blank one.
std::string padded_label(const std::string& label) {
  // Only the blank test uses the trimmed text; a label that is not blank keeps its own leading and
  // trailing blanks.
  std::string text = trim_unicode_space(label).empty() ? std::string("(no label)") : label;
  size_t chars = 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "Café" is 5
  // bytes but 4 characters, so 10 blanks are appended.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // A label of 14 characters or more is left as it is, so that row's later columns shift right.
  if (chars < kLabelColumns) text.append(kLabelColumns - chars, ' ');
  return text;
}

void draw_usage_bar(const platform::VolumeInfo& volume) {
  const UsageBar bar = usage_bar(volume);
  const ui::Rect rect = ui::allocate(kUsageBarWidth, kUsageBarHeight);
  ui::paint_rect(rect, ui::colors::dark_fill, kBarRadius);
  // usage_bar gives width 0 below half a point, so an almost empty drive shows only the dark fill.
  if (bar.used_width > 0)
    ui::paint_rect({rect.x0, rect.y0, rect.x0 + bar.used_width, rect.y1}, bar.color, kBarRadius);
}

void draw_drive_row(AppState& state, const platform::VolumeInfo& volume, char system_letter,
                    const ui::Context& ctx) {
  ui::begin_row({.spacing = kRowSpacing});
  ui::label(strprintf("%c:", volume.letter),
            {.color = volume.letter == system_letter ? ui::colors::grey : ui::colors::blue,
             .mono = true,
             .wrap = false});
  ui::label(padded_label(volume.label),
            {.size = kLabelSize, .color = ui::colors::light, .mono = true, .wrap = false});
  ui::label(platform::volume_kind_text(volume.kind),
            {.size = kKindSize, .color = ui::colors::grey, .wrap = false});
  // A total of 0 is read as an empty slot, so no bar is drawn and no size text is shown.
  if (volume.total != 0) {
    draw_usage_bar(volume);
    ui::label(format_size(volume.free) + " free of " + format_size(volume.total),
              {.size = kKindSize, .color = ui::colors::grey, .wrap = false});
  } else {
    ui::label("no media in this slot", {.size = kKindSize, .color = ui::colors::grey, .wrap = false});
  }
  // Drawn on every row, including the system drive and empty slots; eject_button_state disables
  // Eject for those.
  draw_eject_panel(state, volume, system_letter, ctx);
  ui::end_row();
}

}  // namespace

EjectButtonState eject_button_state(const platform::VolumeInfo& volume, char system_letter) {
  // The checks run in order and the first one that matches wins, so the system drive is refused
  // even when it is removable. Every hover is a string literal, so the string_view in the result
  // stays valid.
  if (volume.letter == system_letter) return {false, "the drive Windows runs from is never ejected"};
  if (volume.total == 0) return {false, "nothing to eject"};
  switch (volume.kind) {
    case platform::VolumeKind::Fixed:
      return {false,
              "Windows reports this as a fixed disk (most USB SSDs are). Eject it from the command line with "
              "--force, after closing anything you care about."};
    case platform::VolumeKind::Network:
      return {false, "a network volume has nothing to eject"};
    case platform::VolumeKind::Other:
      return {false, "this volume type cannot be ejected"};
    case platform::VolumeKind::Removable:
    case platform::VolumeKind::Optical:
      // Only removable and optical volumes with media reach the enabled result below.
      break;
  }
  return {true, "lock, dismount, eject — then verify the letter disappears"};
}

UsageBar usage_bar(const platform::VolumeInfo& volume) {
  UsageBar bar;
  if (volume.total == 0) return bar;
  // For example, 30 GB free of 120 GB gives 0.75 used and a 90-point blue part. Free space above
  // the total is clamped to 0 used.
  const double used = 1.0 - static_cast<double>(volume.free) / static_cast<double>(volume.total);
  bar.used_share = static_cast<float>(std::clamp(used, 0.0, 1.0));
  const float width = kUsageBarWidth * bar.used_share;
  // Widths of half a point or less become 0, which tells draw_usage_bar to skip the used part.
  bar.used_width = width > 0.5f ? width : 0.0f;
  // More than 90% used turns the used part red.
  bar.color = bar.used_share > 0.9f ? ui::colors::red : ui::colors::blue;
  return bar;
}

void draw_drives_toolbar(AppState& state, const ui::Context& ctx) {
  ui::label("VOLUMES", {.size = kCaptionSize, .color = ui::colors::grey, .wrap = false});
  if (ui::button("Refresh")) {
    start_volume_refresh(state, ctx);
    // Clearing the report keeps an answer about the old list away from the refreshed one and
    // brings back the hint.
    state.holder_report.clear();
  }
  // Shown only while state.drive_activity holds a value.
  if (state.drive_activity)
    ui::progress_bar(0, *state.drive_activity, {.width = kActivityWidth, .animate = true});
  // The lookup runs each time the toolbar is drawn, so the label follows a change without a
  // refresh.
  if (std::optional<fs::path> folder = find_holder_script_dir()) {
    const char* text = "holder probe: Tarvo found";
    const std::string hover = "Tarvo at " + path_text(*folder);
    ui::align_right(ui::text_width(text, {.size = kStatusSize}));
    ui::label(text, {.size = kStatusSize, .color = ui::colors::grey, .wrap = false, .hover = hover});
  } else {
    const char* text = "holder probe: Tarvo not found (set TARVO_DIR) — eject still works";
    ui::align_right(ui::text_width(text, {.size = kStatusSize}));
    ui::label(text, {.size = kStatusSize, .color = ui::colors::orange, .wrap = false});
  }
}

void draw_eject_panel(AppState& state, const platform::VolumeInfo& volume, char system_letter,
                      const ui::Context& ctx) {
  // The ids carry the drive letter, so the same captions on different rows stay separate buttons.
  const std::string eject_id = strprintf("eject-%c", volume.letter);
  const std::string holders_id = strprintf("holders-%c", volume.letter);
  const EjectButtonState eject = eject_button_state(volume, system_letter);
  // The reserved width is both buttons, the two gaps and the trailing space at the end of the
  // panel. It must stay in step with the buttons and the space drawn below, or the pair will not
  // end flush right.
  const float width = ui::button_width(kHoldersText) + kRowSpacing + ui::button_width(kEjectText) +
                      kRowSpacing + kPanelEndSpace;
  ui::align_right(width);
  if (ui::button(kHoldersText,
                 {.id = holders_id, .hover = "ask Tarvo: Restart Manager names the process against a file"}))
    start_holder_probe(state, volume.letter, ctx);
  // The reason text shows as the ordinary hover when Eject is enabled, and only as the disabled
  // hover when it is greyed out.
  if (ui::button(kEjectText, {.id = eject_id,
                              .enabled = eject.enabled,
                              .hover = eject.enabled ? eject.hover : std::string_view(),
                              .disabled_hover = eject.enabled ? std::string_view() : eject.hover}))
    start_eject(state, volume.letter, ctx);
  ui::space(kPanelEndSpace);
}

void draw_volume_list(AppState& state, const ui::Context& ctx) {
  // A copy: a click can start a refresh, and the rows must not change under the loop.
  const std::vector<platform::VolumeInfo> volumes = state.drive_list;
  for (const platform::VolumeInfo& volume : volumes) {
    draw_drive_row(state, volume, platform::system_drive_letter(), ctx);
  }
}

void draw_holder_list_header() {
  ui::label("WHAT IS HOLDING IT", {.size = kCaptionSize, .color = ui::colors::grey, .wrap = false});
  ui::label("read-only · names the process and the file it holds",
            {.size = kStatusSize, .color = ui::colors::grey, .wrap = false});
}

void draw_holder_report(const std::string& report) {
  ui::label(report, {.size = kReportSize, .color = ui::colors::light, .mono = true});
}

void host_drives_view(AppState& state, const ui::Context& ctx) {
  ui::space(6);
  ui::begin_row();
  draw_drives_toolbar(state, ctx);
  ui::end_row();
  ui::space(4);
  // The list takes 52% of the remaining height but at least 140 points; for example, 200 points
  // available gives 104, which is raised to 140.
  ui::begin_scroll("volumes", std::max(ui::available_height() * kListShare, kListMinHeight));
  draw_volume_list(state, ctx);
  ui::end_scroll();
  ui::space(6);
  ui::separator();
  ui::begin_row();
  draw_holder_list_header();
  ui::end_row();
  ui::space(2);
  if (!state.holder_report.empty()) {
    // An infinite height lets the report's scroll area take all the space that is left.
    ui::begin_scroll("holders", std::numeric_limits<float>::infinity());
    draw_holder_report(state.holder_report);
    ui::end_scroll();
  } else {
    ui::label(kHint, {.size = kCaptionSize, .color = ui::colors::grey});
  }
  draw_status_toast(state);
}

}  // namespace tarvo
