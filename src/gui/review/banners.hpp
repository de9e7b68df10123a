// The banners that say which state the shown result is in and offer the one action it calls for. Each
// show_* opens a wrapping row for its banner; the caller draws the frame around it (the styles below) and the
// space after it.
#pragma once

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "model/progress.hpp"

namespace tarvo {

// Frames of the banners: dark amber for dry run, brown for a cached result, slate for the near phase and
// for ready exact results. No stroke.
inline constexpr ui::FrameStyle kDryRunBannerFrame{
    .margin = ui::Margin::symmetric(10, 7), .fill = ui::Color{58, 43, 16}, .radius = 4};
inline constexpr ui::FrameStyle kCachedBannerFrame{
    .margin = ui::Margin::symmetric(9, 7), .fill = ui::Color{55, 43, 20}, .radius = 4};
inline constexpr ui::FrameStyle kNearBannerFrame{
    .margin = ui::Margin::symmetric(9, 7), .fill = ui::Color{30, 38, 48}, .radius = 4};

// "DRY RUN IS ON" with "Turn it off now".
void show_dry_run_banner(AppState& state);
// "CACHED RESULT" with "Rescan now".
void show_cached_result_banner(AppState& state, const ui::Context& ctx);
// The running near-match phase with its count and "Cancel phase".
void show_near_phase_banner(ScanProgress& progress);
// "EXACT RESULTS READY" with "Find merge candidates (slower)".
void show_exact_ready_banner(AppState& state, const ui::Context& ctx);

// The review header's banners in their frames, each followed by 5 points of space: the cached-result banner
// while the result is cached; then the near-match phase banner while that phase runs, or else the
// exact-results-ready banner while near-duplicates is off.
void draw_header_banners(AppState& state, const ui::Context& ctx);

}  // namespace tarvo
