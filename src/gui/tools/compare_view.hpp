// The Compare view: folders A and B, the outcome of their last read-only comparison with its verdict, the
// copy and mirror panel built on it, and the lists of differing paths beside the detail of one row. The view
// changes no file: copy requests go to `act_on_copy_request`, which starts the verified copy (or shows its
// plan under dry run), and the mirror buttons store a pending action for the confirmation dialog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "compare/compare.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// The whole view for one frame, drawn into the central panel while the view is Compare.
void draw_compare_view(AppState& state, const ui::Context& ctx);

// ---- pieces of the view, in drawing order ----

void draw_compare_inputs(AppState& state);
// "Reviewing A [{}]  <->  B [{}]{}" for the two texts as typed now.
std::string compare_header_text(const std::string& left, const std::string& right);
void draw_compare_counts(const CompareReport& report);
// The report's notes, each on its own line: what could not be read or listed, what was left out.
void draw_compare_notes(const CompareReport& report);
void draw_compare_intro();
void draw_compare_filter(AppState& state, const CompareReport& report);

// The one-row summary of a copy plan.
CopyPlanSummary summarize_copy_plan(const CopyPlan& plan);

// ---- copy and mirror panel ----

// What the panel may ask the view to do later in the same frame.
struct CopyPanelRequests {
  std::optional<CopyDirection> copy_request;
  bool refresh_requested = false;
};

// What the view hands the panel each frame.
struct CopyPanelInputs {
  bool dry_run_at_start = true;
  std::array<CopyPlanSummary, 3> summaries;
  bool copy_running = false;
  bool stale = false;
  std::shared_ptr<const CompareReport> report;
  bool filter_active = false;
};

// The numbers the mirror row shows for one direction.
struct MirrorCounts {
  uint64_t copies = 0;     // source paths to copy
  uint64_t extras = 0;     // target paths to remove
  uint64_t conflicts = 0;  // same-path files that differ
};

void draw_copy_plan_grid(AppState& state, const CopyPanelInputs& in, CopyPanelRequests& out,
                         const ui::Context& ctx);

// What a copy plan leaves out, one clause per kind of skipped row joined by " · ", or "nothing was skipped".
std::string describe_copy_skips(const CopyPlanSummary& summary);

// The stale row's words for what made the comparison outdated.
const char* stale_compare_text(StaleCause cause);

// The hover text of a mirror button with source `source` ("A" or "B") and target `target`.
std::string mirror_hover_text(const char* source, const char* target, const MirrorCounts& counts);

// The mirror counts of both directions (A -> B, B -> A) for `report`, built once per report and hidden-files
// switch and then served from memory.
const std::array<MirrorCounts, 2>& mirror_counts_for(const std::shared_ptr<const CompareReport>& report,
                                                     bool include_hidden);

// ---- lists and detail ----

// The list column, the separator and the detail column, each `column_height` high.
void draw_compare_results_pane(AppState& state, const std::shared_ptr<const CompareReport>& report,
                               float column_height);
void draw_compare_detail(AppState& state, const CompareReport& report);

// The positions (in the report's own lists) of the rows whose relative path matches the filter, per section:
// only in A, only in B, changed, in sync. Built once per report and filter text.
struct CompareMatches {
  std::array<std::vector<uint32_t>, 4> rows;
};
const CompareMatches& compare_matches_for(const std::shared_ptr<const CompareReport>& report,
                                          const std::string& filter);

// The text the "Copy both paths" button puts on the clipboard for a row of section 0, 1 or 2.
std::string compare_clipboard_text(const CompareReport& report, const CompareSelection& selection);

// ---- copy request ----

// Acts on a copy button of the panel: refuses (copy running, stale comparison, no comparison, no free
// receipt name), reports an empty plan, shows the plan under dry run, or starts the verified copy.
void act_on_copy_request(AppState& state, CopyDirection direction, const ui::Context& ctx);

// "receipt-{stamp}.json" in the ".tarvo" folder of the plan's destination root, or the first free name with
// the suffix -2 to -99; nothing when all of them exist. Only metadata is read; a name whose metadata cannot
// be read counts as free.
std::optional<fs::path> choose_receipt_path(const CopyPlan& plan, platform::SystemTime now);

}  // namespace tarvo
