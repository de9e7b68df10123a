// The pieces of the Duplicates workspace and the top bar, each drawn by one function that reads the
// application state and stores what the user asked for. The view host needs only review.hpp; these are here
// for the review columns and for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/review/review.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "model/model.hpp"
#include "model/progress.hpp"

namespace tarvo {

// ---- top bar ----

// The body of the "library-policy" combo box: "layout", "oldest", "shortest"; a click on another entry writes
// it into `policy`. True when the choice changed.
bool draw_library_policy_choices(uint8_t& policy);

// Refuses without a folder ("add a folder first") or while a review is awaited; otherwise starts the
// metadata-only litter review on the current folders with the age and hidden switches as they stand.
void start_litter_review(AppState& state, const ui::Context& ctx);

// ---- Folders stage ----

// The folder row (declared in review.hpp): "Browse for folder…", the typed path with "Add", one button per
// folder (a click removes it), the findings filter and the "pivot" grouping combo. Shown in the Duplicates
// and Litter views.

// The body of the "pivot" combo box; a click on another grouping writes it into `pivot`. True when changed.
bool draw_grouping_choices(uint8_t& pivot);

// True when `a` and `b` name the same folder: the drive letter compared without regard to case, names
// compared exactly (on Windows, whose file systems ignore letter case, without regard to it unless the two
// are different folders), "/" and "\" alike, repeated and trailing separators ignored.
bool same_root_path(const fs::path& a, const fs::path& b);

// The typed path as it is looked up: blanks trimmed at both ends, then double quotes stripped at both ends.
std::string clean_typed_path(std::string_view typed);

// Adds the typed path of `folder_input` when it is an existing folder (clearing the field; a folder already
// listed is not added twice); otherwise the failure status "not a folder: {}" (`not_a_folder_text`) and the
// field keeps its text. A path that holds U+FFFD is refused whatever is on disk (`typed_path_refusal`).
void add_typed_folder(AppState& state);

// ---- Scan stage ----

// What the scan strip shows, read once per frame from the running scan.
struct ScanStripSnapshot {
  std::string stage;
  uint8_t phase = 0;
  uint64_t listed = 0, opened = 0, bytes_read = 0, done = 0, total = 0;
  double rate = 0;          // bytes per second
  uint64_t elapsed_ms = 0;  // since the scan started; 0 without a start time or when the clock reads earlier
  bool cancel_requested = false;
  bool near_enabled = false;
  bool cancel_clicked = false;  // out: "Cancel scan" was clicked this frame
};

ScanStripSnapshot read_scan_strip_snapshot(const AppState& state, ScanProgress& progress);

// The bytes-per-second text of the strip ("1.5 MiB/s"): negative or NaN reads as 0, fractions dropped.
std::string format_rate(double bytes_per_second);

// The strip's contents: the progress row, the near-duplicate warning and the stage text. The caller draws
// the frame around it and acts on `cancel_clicked`.
void draw_scan_strip(ScanStripSnapshot& snapshot);
void draw_scan_progress(ScanStripSnapshot& snapshot);

// "No scan yet" (with "Restore last checkpoint") or, while the first scan runs, "Reading files".
void draw_scan_intro(AppState& state);

// Replaces the folders and the result by the newest saved checkpoint, marked cached; nothing happens when
// there is none.
void restore_last_checkpoint(AppState& state);

// ---- Review stage ----

// The funnel column: counts and proportional bars of each screening step, what can be recovered, the work.
void draw_scan_funnel(const AppState& state, const ScanResult& result);

}  // namespace tarvo
