// The middle column of the Review stage above the list: how many findings are shown, the scope of the
// decision, the merge verdict with the copyable scan report, the status banners, the diagnosis button, and
// then the findings list or a hint when nothing matched.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "gui/review/banners.hpp"
#include "gui/review/review_parts.hpp"
#include "gui/review/stage_links.hpp"
#include "gui/shell/scan_jobs.hpp"

namespace tarvo::review {

namespace {

// Fill and outline of the framed verdict box.
constexpr ui::Color kVerdictFill{24, 31, 38};
constexpr ui::Color kVerdictStroke{48, 64, 78};
constexpr ui::Color kCachedFill{55, 43, 20};
constexpr ui::Color kNearFill{30, 38, 48};

constexpr ui::Margin kBannerMargin{9, 9, 7, 7};

// A phase counts as running while either its progress pointer is set or its channel holds a value.
bool near_phase_running(const AppState& state) {
  return state.near_progress != nullptr || state.near_channel.has_value();
}

void draw_findings_intro(size_t visible) {
  ui::begin_row();
  ui::label(
      format_grouped(visible) + " findings",
      {.size = 12.0f,
       .strong = true,
       .wrap = false,
       .hover = "A finding is one relationship between two or more files: an exact copy set, or a near-miss "
                "pair that needs a decision. It is not one file per row."});
  ui::label(
      "click a row to decide",
      {.size = 10.5f,
       .color = ui::colors::grey,
       .wrap = false,
       .hover = "Select a row to see the two paths, the similarity, the chunk map, and the actions available "
                "for that kind of finding."});
  ui::end_row();
}

// The summary row wraps, so the "Copy report" button can fall onto a second line in a narrow
// column.
void draw_result_summary(const ScanResult& result, const std::string& report) {
  const Stats& s = result.stats;
  ui::begin_row({.wrap = true});
  ui::label("SCAN REPORT", {.size = 10.5f, .color = ui::colors::blue, .strong = true, .wrap = false});
  // The protected group count is cast to unsigned long long to match the %llu conversion.
  ui::label(strprintf("exact %s group(s) \xC2\xB7 %s same-volume \xC2\xB7 %llu protected",
                      format_grouped(s.exact_groups).c_str(), format_size(s.same_volume_bytes).c_str(),
                      static_cast<unsigned long long>(s.cross_volume_groups)),
            {.size = 10.5f, .color = ui::colors::grey, .wrap = false});
  // The report is built once per frame by draw_review_header and is only copied here on click.
  if (ui::button("Copy report", {.small = true})) ui::set_clipboard_text(report);
  ui::end_row();
}

// How the near-duplicate phase ended on this very result when it stopped without findings: "cancelled" or
// "stopped by an error"; nothing when it did not stop on it.
std::optional<std::string_view> near_stop_word(const AppState& state, const ScanResult& result) {
  // Locking the weak pointer and comparing addresses ties the word to the exact result object the
  // phase stopped on. A newer result, an expired one, or a phase running again shows nothing.
  const std::shared_ptr<const ScanResult> stopped = state.near_stopped_result.lock();
  if (!stopped || stopped.get() != &result || near_phase_running(state)) return std::nullopt;
  return state.near_stopped_cancelled ? "cancelled" : "stopped by an error";
}

void draw_merge_verdict(const AppState& state, const ScanResult& result, const std::string& near_status,
                        const std::string& report) {
  draw_result_summary(result, report);
  // Red draws the eye whenever any near pair was found; otherwise the line is grey.
  ui::label("Near matches: " + near_status,
            {.size = 10.5f,
             .color = result.stats.near_pairs > 0 ? ui::colors::red : ui::colors::grey,
             .strong = true});
  // At most one explanation is shown: a stop on this result first, otherwise a phase that never
  // ran. While the phase runs, neither appears.
  if (const auto stop = near_stop_word(state, result))
    ui::label("No merge verdict has been produced: the near-duplicate phase was " + std::string(*stop) + ".",
              {.size = 10.0f, .color = ui::colors::orange});
  else if (!near_checked(state, result) && !near_phase_running(state))
    ui::label("No merge verdict has been produced yet: the near-duplicate phase has not run.",
              {.size = 10.0f, .color = ui::colors::orange});
  // The three last-outcome lines are independent; each shows only when its optional is set.
  if (state.last_action)
    ui::label("Last action: " + *state.last_action, {.size = 10.5f, .color = ui::colors::light});
  if (state.last_merge)
    ui::label("Last merge: " + *state.last_merge, {.size = 10.5f, .color = ui::colors::green});
  if (state.last_failure)
    ui::label("Last failure: " + *state.last_failure, {.size = 10.5f, .color = ui::colors::red});
}

}  // namespace

void draw_review_header(AppState& state, const ui::Context& ctx, const ScanResult& result) {
  const FindingsView& view = findings_view(state);
  // near_status is computed once and passed both to the report and to the verdict, so the copied
  // report and the screen say the same thing.
  const std::string near_status = near_status_text(state, result);
  const std::string report = build_scan_report(state, result, near_status);

  ui::space(7);
  draw_findings_intro(view.visible.size());
  ui::label(
      scope_line_text(state, result),
      {.size = 10.5f,
       .color = ui::colors::grey,
       .hover = "This is the scope of the decision: the roots, their volumes, and how many exact groups are "
                "same-volume versus protected backup copies across volumes."});
  // A folder the walk could not read hides what it holds: the findings are silent about it, so say so here.
  if (const std::string unread = unreadable_note(result); !unread.empty())
    ui::label(unread, {.size = 10.5f, .color = ui::colors::orange});
  ui::space(3);

  // The verdict block sits in its own framed box with the banner margin, between the scope line
  // and the status banners.
  ui::begin_frame({.margin = kBannerMargin,
                   .fill = kVerdictFill,
                   .stroke = kVerdictStroke,
                   .stroke_width = 1,
                   .radius = 4});
  draw_merge_verdict(state, result, near_status, report);
  ui::end_frame();
  ui::space(4);

  draw_header_banners(state, ctx);

  // The button only requests the diagnosis; writing it is left to request_anonymous_diagnosis.
  if (ui::button(
          "This result looks wrong \xE2\x80\x94 send anonymous diagnosis",
          {.hover =
               "Writes a JSON diagnosis to the operator inbox. It contains the view, options, and counts "
               "\xE2\x80\x94 no file names, paths, contents, hashes, screenshot or log."}))
    request_anonymous_diagnosis(state, ctx);
  ui::space(4);

  // An empty list has three explanations, tried in order: the near phase still running, the phase
  // stopped on this result, or a finished or skipped check. Each one returns before the list would
  // be drawn.
  if (view.visible.empty()) {
    if (near_phase_running(state)) {
      ui::label("no exact copies in this scan; the near-duplicate phase is still running\xE2\x80\xA6",
                {.color = ui::colors::grey});
      return;
    }
    if (const auto stop = near_stop_word(state, result)) {
      ui::label("nothing matched \xE2\x80\x94 the near-duplicate phase was " + std::string(*stop) +
                    ", so near-matches were not looked for. \"Find merge candidates (slower)\" above runs it "
                    "again.",
                {.color = ui::colors::grey});
      return;
    }
    // Only the hint for an unchecked result suggests a further step.
    ui::label(near_checked(state, result)
                  ? "nothing matched \xE2\x80\x94 no exact copies and no near-matches in this scan."
                  : "nothing matched. Turn on near-duplicates above, or lower the threshold.",
              {.color = ui::colors::grey});
    return;
  }
  // The list scrolls inside its own "findings" region, below the header content drawn above.
  ui::begin_scroll("findings", std::numeric_limits<float>::infinity());
  draw_findings_list(state, result, view);
  ui::end_scroll();
}

}  // namespace tarvo::review
