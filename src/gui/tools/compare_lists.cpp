// The lower part of the Compare view: the stored comparison as four lists of relative paths (only in A, only
// in B, changed, in sync) narrowed by the filter, and the detail of the selected row with its full paths and
// the button that puts them on the clipboard. Only rows in view are drawn, and the filtered lists are built
// once per report and filter text, so a comparison of 100,000 rows scrolls at the window's frame rate.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <memory>

#include "gui/review/columns.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/tools/compare_view.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

// kListWidthLess is this plus kSeparatorWidth plus the 8 points of slack: 390 + 6 + 8 = 404.
constexpr float kDetailWidth = 390;
constexpr float kSeparatorWidth = 6;
// Floor of the list width: with less than 784 points available (380 + 404), the list stays 380
// wide and the columns no longer fit across.
constexpr float kListMinWidth = 380;
// The list takes the width left less the separator, the detail column and 8 points of slack.
constexpr float kListWidthLess = 404;
// Shared by every label of a list row.
constexpr float kRowTextSize = 11.0f;
constexpr float kRowMargin = 4;
constexpr float kSectionGap = 8;
// Pushed as the Header colour for one selectable only; its 0–255 channels are divided down to
// ImGui's 0–1 range.
constexpr ui::Color kSelectedFill{30, 58, 104};

// Tag, colour and explanation of one CompareRowKind; the explanation is both the row's hover text
// and the detail's subtitle.
struct KindLook {
  const char* tag;
  ui::Color color;
  const char* explanation;
};
// The order must follow CompareRowKind's numeric values, since look_of casts the kind to an index
// into this table.
constexpr KindLook kKinds[] = {
    {"missing", ui::colors::red, "content is on this side only"},
    {"duplicate", ui::colors::blue,
     "same content exists on the other side under another path: a path difference, not a spare copy. Compare "
     "deletes nothing."},
    {"unverified", ui::colors::orange, "a read failed; absence is not proven"},
};
constexpr const char* kChangedExplanation = "same relative path, different bytes: neither side is complete";
constexpr const char* kInSyncExplanation = "same relative path and same bytes";

// A kind past the table falls back to the first entry.
const KindLook& look_of(CompareRowKind kind) {
  const size_t k = static_cast<size_t>(kind);
  return kKinds[k < std::size(kKinds) ? k : 0];
}

// Example: section 2, row 17 gives "cmp-2-17", so rows of different sections never share an id.
std::string row_key(int64_t section, size_t index) {
  return strprintf("cmp-%lld-%zu", static_cast<long long>(section), index);
}

// One list row: a full-width selectable carrying the key and the hover text, with the tag, the size and the
// relative path drawn over it.
void draw_selectable_row(AppState& state, int64_t section, size_t index, const KindLook& look,
                         const fs::path& relative, uint64_t size, std::string_view hover) {
  // A row is selected only when both its section and its unfiltered index match.
  const bool selected = state.compare_selection && state.compare_selection->section == section &&
                        state.compare_selection->row == index;
  // Two passes: an empty full-width selectable takes the click, the cursor goes back to its
  // top-left to draw the labels over it, then returns to where the selectable left it so the next
  // row lays out below.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(kSelectedFill.r / 255.0f, kSelectedFill.g / 255.0f,
                                                kSelectedFill.b / 255.0f, 1.0f));
  const std::string key = row_key(section, index);
  const bool clicked = ui::selectable("", selected, {.id = key, .hover = hover, .width = -1});
  ImGui::PopStyleColor();
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + kRowMargin, start.y));
  // %-9s pads the tag to nine characters and %9s right-aligns the size, so the mono columns line
  // up; "duplicate" fills the tag field exactly, "in sync" gets two trailing spaces.
  ui::label(strprintf("%-9s", look.tag),
            {.size = kRowTextSize, .color = look.color, .mono = true, .wrap = false});
  ui::same_line(0);
  ui::label(strprintf("%9s", format_size(size).c_str()),
            {.size = kRowTextSize, .color = ui::colors::grey, .mono = true, .wrap = false});
  ui::same_line(4);
  ui::label(
      one_line_name(path_text(relative)),
      {.size = kRowTextSize, .color = ui::colors::light, .mono = true, .wrap = false, .ellipsis = true});
  ImGui::SetCursorScreenPos(after);
  // Selection is stored as section and index into the report's unfiltered list, so it stays on the
  // same row when the filter changes.
  if (clicked) state.compare_selection = CompareSelection{.section = section, .row = index};
}

// `matches` holds indices into `rows`; clipped_list calls the lambda only for positions in view,
// and each position k is mapped through matches to the real row.
void draw_one_sided(AppState& state, int64_t section, const std::vector<CompareRow>& rows,
                    const std::vector<uint32_t>& matches) {
  ui::clipped_list(matches.size(), [&](size_t k) {
    const CompareRow& row = rows[matches[k]];
    const KindLook& look = look_of(row.kind);
    draw_selectable_row(state, section, matches[k], look, row.relative, row.size, look.explanation);
  });
}

// In-sync rows are section 3 and carry no kind, so they use a fixed look.
void draw_in_sync_rows(AppState& state, const CompareReport& report, const std::vector<uint32_t>& matches) {
  static constexpr KindLook kLook{"in sync", ui::colors::green, kInSyncExplanation};
  ui::clipped_list(matches.size(), [&](size_t k) {
    const SyncedPair& pair = report.in_sync[matches[k]];
    draw_selectable_row(state, 3, matches[k], kLook, pair.relative, pair.size, kInSyncExplanation);
  });
}

// Sections 0 to 3 are only in A, only in B, changed and in sync; a section left empty by the
// filter is skipped with its heading.
void draw_compare_sections(AppState& state, const CompareReport& report, const CompareMatches& m) {
  if (!m.rows[0].empty()) {
    draw_section_heading("ONLY IN A", m.rows[0].size());
    draw_one_sided(state, 0, report.only_left, m.rows[0]);
  }
  if (!m.rows[1].empty()) {
    // The gap goes before each later section, so none is drawn above the first one shown.
    ui::space(kSectionGap);
    draw_section_heading("ONLY IN B", m.rows[1].size());
    draw_one_sided(state, 1, report.only_right, m.rows[1]);
  }
  if (!m.rows[2].empty()) {
    ui::space(kSectionGap);
    draw_section_heading("CHANGED (same path)", m.rows[2].size());
    static constexpr KindLook kLook{"changed", ui::colors::red, kChangedExplanation};
    ui::clipped_list(m.rows[2].size(), [&](size_t k) {
      const ChangedPair& pair = report.changed[m.rows[2][k]];
      // The hover gives both sizes while the row shows only the larger one.
      const std::string hover = "A " + format_size(pair.left_size) + "  /  B " + format_size(pair.right_size);
      draw_selectable_row(state, 2, m.rows[2][k], kLook, pair.relative,
                          std::max(pair.left_size, pair.right_size), hover);
    });
  }
  if (!m.rows[3].empty()) {
    ui::space(kSectionGap);
    // The title holds the count, so the open state is remembered per count: a new count starts closed.
    if (ui::collapsing_header(strprintf("IN SYNC (%zu)", m.rows[3].size()), false))
      draw_in_sync_rows(state, report, m.rows[3]);
  }
  // All four empty means the filter hid every row, as an empty report yields no rows either.
  if (m.rows[0].empty() && m.rows[1].empty() && m.rows[2].empty() && m.rows[3].empty()) {
    ui::space(20);
    ui::label("nothing matches that filter", {.color = ui::colors::grey});
  }
}

// Example: a path on volume D on side A gives "A [D:]"; with no volume letter found it gives "A
// [?]".
std::string caption(char side, const fs::path& path) {
  const std::optional<char> letter = platform::volume_root_of(path);
  return strprintf("%c [%s]", side, letter ? (std::string(1, *letter) + ":").c_str() : "?");
}

// kHovers is indexed by the section; in this file the button is drawn only for sections 0, 1 and
// 2.
void draw_copy_paths_button(const CompareReport& report, const CompareSelection& selection, AppState& state) {
  static constexpr const char* kHovers[] = {
      "Copies the full path on A, and the B copy path when the same content exists under another name. Paths "
      "only \xE2\x80\x94 no file contents are copied, and nothing on disk is changed. Paste into Explorer or "
      "a "
      "terminal.",
      "Copies the full path on B, and the A copy path when the same content exists under another name. Paths "
      "only \xE2\x80\x94 no file contents are copied, and nothing on disk is changed. Paste into Explorer or "
      "a "
      "terminal.",
      "Copies both full paths \xE2\x80\x94 A and B \xE2\x80\x94 one per line. Paths only: no file contents "
      "are "
      "copied, and nothing on disk is changed. Paste into Explorer or a terminal.",
  };
  ui::space(8);
  if (ui::button("Copy both paths", {.hover = kHovers[selection.section]})) {
    // compare_clipboard_text rechecks the row against the report and gives empty text for one out
    // of range.
    ui::set_clipboard_text(compare_clipboard_text(report, selection));
    set_status_str(state, "paths copied", false);
  }
}

// Detail of a row from section 0 or 1; `other` names the side the row is absent from or duplicated
// on.
void draw_one_sided_detail(AppState& state, const CompareReport& report, const CompareSelection& sel,
                           const CompareRow& row) {
  const bool left = sel.section == 0;
  const char side = left ? 'A' : 'B';
  const char other = left ? 'B' : 'A';
  // Indexed as [side][kind]; the kind is taken modulo 3, so any kind value lands in a row.
  static constexpr const char* kTitles[2][3] = {{"MISSING FROM B", "DUPLICATE OF B", "UNVERIFIED"},
                                                {"MISSING FROM A", "DUPLICATE OF A", "UNVERIFIED"}};
  const KindLook& look = look_of(row.kind);
  draw_detail_row(kTitles[left ? 0 : 1][static_cast<size_t>(row.kind) % 3], look.explanation, look.color);
  draw_caption(caption(side, row.path), path_text(row.path));
  // Shown whenever other_path is set, giving where the same bytes sit on the other side.
  if (row.other_path) draw_caption(strprintf("same content on %c", other), path_text(*row.other_path));
  ui::label("size  " + format_size(row.size), {.size = 11.0f, .color = ui::colors::grey});
  // The copy-or-back-up advice is given only for Missing rows.
  if (row.kind == CompareRowKind::Missing) {
    ui::space(6);
    ui::label(strprintf("No file with these bytes exists anywhere on %c. This is the one to copy or back up.",
                        other),
              {.size = 11.0f, .color = ui::colors::red});
  }
  // A folder that ignores letter case holds one file per name: say which name takes this one's place.
  if (row.case_twin) {
    ui::space(6);
    ui::label(
        strprintf("%c already holds %s, whose name differs from this one only in letter case. %c ignores "
                  "letter case and cannot hold both, so this file is never copied there. Rename one of "
                  "them, then compare again.",
                  other, path_text(*row.case_twin).c_str(), other),
        {.size = 11.0f, .color = ui::colors::orange});
  } else if (row.case_clash) {
    ui::space(6);
    ui::label(strprintf("Another file of %c has a name that differs from this one only in letter case. A "
                        "folder that ignores letter case holds only one of them, so a copy into %c places "
                        "the first and leaves the others out. Rename one of them, then compare again.",
                        side, other),
              {.size = 11.0f, .color = ui::colors::orange});
  }
  draw_copy_paths_button(report, sel, state);
}

}  // namespace

// Returns a reference into static storage that the next call with another report or filter
// overwrites, so use it within the call that got it.
const CompareMatches& compare_matches_for(const std::shared_ptr<const CompareReport>& report,
                                          const std::string& filter) {
  // One report is shown at a time; the weak reference never keeps an old one alive. The lower-cased paths
  // are kept with it, so a changed filter is a plain substring search over them.
  struct Entry {
    std::weak_ptr<const CompareReport> report;
    std::array<std::vector<std::string>, 4> lowered;
    std::string filter;
    CompareMatches matches;
  };
  static Entry entry;
  static const CompareMatches none;
  if (!report) return none;
  // Neither owner_before order holding means both share one control block, so a new report with
  // equal contents still counts as new.
  const bool same_report =
      !entry.report.expired() && !entry.report.owner_before(report) && !report.owner_before(entry.report);
  // Same report and same filter: the earlier matches are returned untouched.
  if (same_report && entry.filter == filter) return entry.matches;
  if (!same_report) {
    entry.report = report;
    // Generic over the row types, since each of the four lists has a `relative` path.
    auto lower = [](const auto& list, std::vector<std::string>& out) {
      out.clear();
      out.reserve(list.size());
      for (const auto& row : list) out.push_back(to_lower_unicode(path_text(row.relative)));
    };
    lower(report->only_left, entry.lowered[0]);
    lower(report->only_right, entry.lowered[1]);
    lower(report->changed, entry.lowered[2]);
    lower(report->in_sync, entry.lowered[3]);
  }
  entry.filter = filter;
  // The filter goes through the same to_lower_unicode as the paths, so both sides are compared in
  // one case form.
  const std::string lowered = to_lower_unicode(lossy_utf8(filter));
  for (size_t section = 0; section < 4; ++section) {
    std::vector<uint32_t>& out = entry.matches.rows[section];
    out.clear();
    const std::vector<std::string>& paths = entry.lowered[section];
    // An empty filter keeps every row; otherwise a row stays when its lowered path contains the
    // lowered filter anywhere.
    for (size_t i = 0; i < paths.size(); ++i)
      if (lowered.empty() || paths[i].find(lowered) != std::string::npos)
        out.push_back(static_cast<uint32_t>(i));
  }
  return entry.matches;
}

// Example: a duplicate row in section 0 gives "A: {path}\nB: {other path}"; without other_path
// only the first line.
std::string compare_clipboard_text(const CompareReport& report, const CompareSelection& sel) {
  if (sel.section == 0 || sel.section == 1) {
    const auto& rows = sel.section == 0 ? report.only_left : report.only_right;
    if (sel.row >= rows.size()) return {};
    const CompareRow& row = rows[sel.row];
    const char side = sel.section == 0 ? 'A' : 'B';
    const char other = sel.section == 0 ? 'B' : 'A';
    std::string text = strprintf("%c: %s", side, path_text(row.path).c_str());
    if (row.other_path) text += strprintf("\n%c: %s", other, path_text(*row.other_path).c_str());
    return text;
  }
  // Section 3, an unknown section or a row past its list gives empty text.
  if (sel.section == 2 && sel.row < report.changed.size()) {
    const ChangedPair& pair = report.changed[sel.row];
    return "A: " + path_text(pair.left_path) + "\nB: " + path_text(pair.right_path);
  }
  return {};
}

void draw_compare_detail(AppState& state, const CompareReport& report) {
  ui::space(7);
  // No selection, or a section outside 0 to 3, shows the hint instead.
  if (!state.compare_selection || state.compare_selection->section < 0 ||
      state.compare_selection->section > 3) {
    ui::label("DETAIL", {.size = 11.0f, .color = ui::colors::grey});
    ui::space(6);
    ui::label(
        "Select a row. Missing means the content is absent from the other side; duplicate means the same "
        "bytes "
        "are there under another name.",
        {.size = 11.0f, .color = ui::colors::grey});
    return;
  }
  const CompareSelection sel = *state.compare_selection;
  const size_t lengths[] = {report.only_left.size(), report.only_right.size(), report.changed.size(),
                            report.in_sync.size()};
  // A selection left past the end of its list, e.g. after a new report with fewer rows, is dropped
  // and nothing is drawn this frame.
  if (sel.row >= lengths[sel.section]) {
    state.compare_selection.reset();
    return;
  }
  switch (sel.section) {
    case 0:
      draw_one_sided_detail(state, report, sel, report.only_left[sel.row]);
      break;
    case 1:
      draw_one_sided_detail(state, report, sel, report.only_right[sel.row]);
      break;
    case 2: {
      const ChangedPair& pair = report.changed[sel.row];
      draw_detail_row("CHANGED", kChangedExplanation, ui::colors::red);
      draw_caption(caption('A', pair.left_path), path_text(pair.left_path));
      draw_caption(caption('B', pair.right_path), path_text(pair.right_path));
      ui::label("A is " + format_size(pair.left_size) + "  \xC2\xB7  B is " + format_size(pair.right_size),
                {.size = 11.0f, .color = ui::colors::grey});
      draw_copy_paths_button(report, sel, state);
      break;
    }
    // Only section 3 reaches here, since the check above ruled out the others; in-sync rows get no
    // copy button.
    default: {
      const SyncedPair& pair = report.in_sync[sel.row];
      draw_detail_row("IN SYNC", kInSyncExplanation, ui::colors::green);
      draw_caption(caption('A', pair.left_path), path_text(pair.left_path));
      draw_caption(caption('B', pair.right_path), path_text(pair.right_path));
      ui::label("size  " + format_size(pair.size), {.size = 11.0f, .color = ui::colors::grey});
      break;
    }
  }
}

void draw_compare_results_pane(AppState& state, const std::shared_ptr<const CompareReport>& report,
                               float column_height) {
  // Kept at least 1 so the columns never get a zero or negative height.
  const float h = std::max(column_height, 1.0f);
  // Example: 1000 points available give a 596-wide list; 700 give the 380 floor.
  const float list_width = std::max(ui::available_width() - kListWidthLess, kListMinWidth);
  begin_column("compare-list", list_width, h);
  // Called every frame; it rebuilds only when the report or the filter text changed.
  draw_compare_sections(state, *report, compare_matches_for(report, state.compare_filter));
  end_column();
  ui::same_line(0);
  separator_column("compare-sep", kSeparatorWidth, h);
  ui::same_line(0);
  begin_column("compare-detail", kDetailWidth, h);
  draw_compare_detail(state, *report);
  end_column();
}

}  // namespace tarvo
