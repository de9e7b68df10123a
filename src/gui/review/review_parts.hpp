// The pieces of the Review stage's middle and right columns: how a finding reads on screen, which findings
// are visible, the scope line and the plain-text scan report, and the drawing entries of the header, the
// findings list and the finding detail. All of it runs on the window thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "model/model.hpp"

namespace tarvo::review {

// ---- how a finding reads ----

// The on-screen look of one finding kind: its lower-case name (also what the filter and the relationship
// grouping match), its colour and the sentence that explains it.
struct KindLook {
  std::string_view name;
  ui::Color color;
  std::string_view sentence;
};
const KindLook& kind_look(FindingKind kind);

// The file at `index` of the result, or null when the index lies outside `files` (a broken result).
const FileRec* file_at(const ScanResult& result, uint64_t index);
// The kept file and the first other file of a finding; either may be null in a broken result.
const FileRec* kept_file(const ScanResult& result, const Finding& finding);
const FileRec* first_other_file(const ScanResult& result, const Finding& finding);

// The file name of the record's path (invalid bytes replaced), or the whole path when it has no file name.
std::string path_display_text(const FileRec& file);
// "C:" for a record on drive C, "?:" when the record has no drive letter.
std::string volume_label(const FileRec& file);
// The bytes a finding is listed with: the larger of what removal frees and what a merge recovers.
uint64_t finding_size(const Finding& finding);

// How the list groups its rows: the values of `AppState::findings_pivot`.
enum class Grouping : uint8_t { None = 0, Relationship = 1, Folder = 2, Extension = 3 };
Grouping grouping_of(const AppState& state);
// The key a finding is grouped under, taken from its kept file: empty without grouping; the kind's name;
// the kept file's parent folder as display text; or its lower-cased extension ("(no extension)" for names
// without one, empty for a name ending in ".").
std::string finding_group_key(Grouping grouping, const std::vector<FileRec>& files, uint64_t keep,
                              FindingKind kind);

// The text of a finding's row button: kind name padded to 9, the similarity as a whole percentage in 3
// columns, and the size in 9 ("exact     100%    1.5 KiB").
std::string finding_row_button_text(const Finding& finding);
// The text beside it: both files with their drive letters, names shortened, and the protected-backup suffix
// on cross-volume findings.
std::string finding_row_label(const ScanResult& result, const Finding& finding);
// The row's hover text: the kind's sentence, the relation label and both full paths.
std::string finding_row_hover(const ScanResult& result, const Finding& finding);

// ---- visible findings ----

// One line of the grouped list: a run heading or a finding row.
struct GroupLine {
  bool heading = false;
  uint32_t index = 0;  // heading: into `GroupedView::headings`; row: into the result's findings
};
struct GroupHeading {
  std::string text;  // "{key}   {n} findings, {size}" over the whole result
};

// What the findings list shows for the current result, filter, handled set and grouping. A finding is
// visible when its id is not handled and the lower-cased filter is empty or occurs in the lower-cased kept
// path, first other path or kind name. Built once per
// change of any of them and reused frame after frame, so a list of 100,000 findings costs only its visible
// rows per frame.
struct FindingsView {
  std::vector<uint32_t> visible;  // indexes into the result's findings, in result order
  // Without grouping: the three sections, each in visible order.
  std::vector<uint32_t> decisions;
  std::vector<uint32_t> same_volume;
  std::vector<uint32_t> protected_backups;
  uint64_t same_volume_extra_files = 0;  // sum of `others` over the visible same-volume groups
  uint64_t same_volume_bytes = 0;        // sum of their `reclaim_bytes`
  // What a batch removal takes: every same-volume exact group of the result not handled yet, whatever the
  // filter shows (the confirmation counts the same groups).
  uint64_t batch_groups = 0;
  uint64_t batch_extra_files = 0;
  uint64_t batch_bytes = 0;
  // With a grouping: headings and rows in drawing order.
  std::vector<GroupLine> lines;
  std::vector<GroupHeading> headings;
  std::vector<uint32_t> headings_before;  // per line: how many headings precede it
};

// The view for `state`'s current result (which must be present), from the cache when nothing it depends on
// changed since it was built.
const FindingsView& findings_view(const AppState& state);
// The finding of the current result with `id`, or null.
const Finding* find_finding(const std::shared_ptr<const ScanResult>& result, uint64_t id);

// ---- texts of the header ----

// The merge status of the result: running, merge needed, checked, or not checked.
std::string near_status_text(const AppState& state, const ScanResult& result);
// The plain-text report "Copy report" puts on the clipboard; every line ends in a newline.
std::string build_scan_report(const AppState& state, const ScanResult& result, std::string_view near_status);
// "Reviewing {} root(s) [{}] · ...": the current folders with their drive letters and the exact-group counts.
std::string scope_line_text(const AppState& state, const ScanResult& result);

// ---- drawing ----

// The middle column: findings intro, scope line, merge verdict, banners, diagnosis button, the list.
void draw_review_header(AppState& state, const ui::Context& ctx, const ScanResult& result);
// The findings list of the visible findings, inside the header's scroll area.
void draw_findings_list(AppState& state, const ScanResult& result, const FindingsView& view);
// The right-hand column: the selected finding with its paths, numbers, chunk map and action buttons.
void draw_finding_detail(AppState& state, const std::shared_ptr<const ScanResult>& result);

}  // namespace tarvo::review
