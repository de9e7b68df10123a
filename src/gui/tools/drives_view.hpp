// The Drives view: the mounted volumes with their fill level, a safe eject for those that may be ejected,
// and the question which process holds a drive. The view only reads the application state and starts the
// drive jobs; their outcomes come back through the drive channel.
#pragma once

#include <string>
#include <string_view>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// Whether a row's "Eject" is offered, and the hover text that says why (or what it does).
struct EjectButtonState {
  bool enabled = false;
  std::string_view hover;
};
EjectButtonState eject_button_state(const platform::VolumeInfo& volume, char system_letter);

// The fill bar of a volume with media: the used share (clamped to 0..1), the width of its used part in a
// bar of kUsageBarWidth points (0 when it would be narrower than half a point) and that part's colour.
inline constexpr float kUsageBarWidth = 120.0f;
inline constexpr float kUsageBarHeight = 7.0f;
struct UsageBar {
  float used_share = 0;
  float used_width = 0;
  ui::Color color;
};
UsageBar usage_bar(const platform::VolumeInfo& volume);

// The whole view, top to bottom: toolbar, volume list, holder heading, holder report or hint, status toast.
void host_drives_view(AppState& state, const ui::Context& ctx);

// The panes the host lays out.
void draw_drives_toolbar(AppState& state, const ui::Context& ctx);
void draw_volume_list(AppState& state, const ui::Context& ctx);
void draw_eject_panel(AppState& state, const platform::VolumeInfo& volume, char system_letter,
                      const ui::Context& ctx);
void draw_holder_list_header();
void draw_holder_report(const std::string& report);

}  // namespace tarvo
