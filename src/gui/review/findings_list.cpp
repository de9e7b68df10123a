// The findings list: without grouping, three sections (decisions, same-volume duplicates with the batch
// buttons, protected backups); with a grouping, runs of rows under key headings. Only rows in view are
// drawn, so the list stays smooth at 100,000 findings.
#include <imgui.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "gui/review/review_parts.hpp"
#include "gui/shell/helpers.hpp"

namespace tarvo::review {

namespace {

constexpr float kRowTextSize = 11.5f;
constexpr float kHeadingSize = 11.0f;
constexpr float kHeadingGap = 6.0f;
constexpr float kRowLabelSize = 11.0f;

// What a findings row shows of its finding: the button's text, and the names as the label draws them in the
// room it has (cut with "…" when they do not fit, the whole text then its hover). Building and fitting them
// every frame costs most of a row: the fit measures one start of the names after another, and a name in
// Chinese, Japanese or Korean takes three bytes a character to decode on every measure. So they are kept per
// finding while the result and the label's font stay the same, its glyphs too (they grow as characters are
// baked, which may change the widths), and are fitted again when the room changes: the cut is the one the
// label would make itself.
struct RowTexts {
  std::string button;
  float room = -1;  // the room the label was fitted to
  std::string label;
  std::string hover;  // the whole names when the label is cut, else empty
};

struct RowTextCache {
  std::shared_ptr<const ScanResult> result;  // held, so a later result cannot take its address
  const ImFont* font = nullptr;
  int glyphs = 0;
  float font_size = 0;
  std::unordered_map<size_t, RowTexts> rows;
};

// More than any screen shows; scrolling through a long list starts the cache afresh now and then.
constexpr size_t kCachedRows = 2048;

// Window-thread only, like everything that draws.
RowTextCache& row_text_cache() {
  static RowTextCache c;
  return c;
}

// The texts of `finding`'s row, the label not fitted yet when it is new. Only for the result the state holds.
RowTexts& row_texts(const AppState& state, const Finding& finding) {
  RowTextCache& c = row_text_cache();
  const ImFont* font = ui::font(ui::FontStyle::Regular, kRowLabelSize);
  if (c.result != state.result || c.font != font || c.glyphs != font->Glyphs.Size ||
      c.font_size != font->FontSize || c.rows.size() >= kCachedRows) {
    c.rows.clear();
    c.result = state.result;
    c.font = font;
    c.glyphs = font->Glyphs.Size;
    c.font_size = font->FontSize;
  }
  auto [it, fresh] = c.rows.try_emplace(static_cast<size_t>(&finding - state.result->findings.data()));
  if (fresh) it->second.button = finding_row_button_text(finding);
  return it->second;
}

// As a label with an ellipsis fits its text: the longest start that fits the room, the whole text the hover.
void fit_row_label(const ScanResult& result, const Finding& finding, float room, RowTexts& texts) {
  std::string whole = finding_row_label(result, finding);
  texts.label = ui::fit_text(whole, room, {.size = kRowLabelSize});
  texts.hover.clear();
  if (texts.label.size() != whole.size()) texts.hover = std::move(whole);
  texts.room = room;
}

void draw_finding_row(AppState& state, const ScanResult& result, const Finding& finding) {
  RowTexts uncached;
  const bool cached = state.result.get() == &result;
  RowTexts& texts = cached ? row_texts(state, finding) : uncached;
  if (!cached) texts.button = finding_row_button_text(finding);
  ui::begin_row();
  ui::push_text_style({.size = kRowTextSize, .color = kind_look(finding.kind).color, .mono = true});
  const std::string id = strprintf("finding-%llu", static_cast<unsigned long long>(finding.id));
  const bool clicked = ui::selectable(texts.button, state.selected_finding == finding.id, {.id = id});
  ui::pop_text_style();
  // Shown after the row's text style is gone, so the hover window reads in the normal font and colour; built
  // only while hovered, since most rows never are.
  if (ui::last_item_hovered()) ui::hover_text(finding_row_hover(result, finding));
  // A narrow column cuts the names with "…"; the hover of the row button holds both whole paths.
  const float room = std::max(1.0f, ui::available_width());
  if (texts.room != room) fit_row_label(result, finding, room, texts);
  ui::label(texts.label,
            {.size = kRowLabelSize, .color = ui::colors::light, .wrap = false, .hover = texts.hover});
  ui::end_row();
  if (clicked) state.selected_finding = finding.id;
}

void draw_rows(AppState& state, const ScanResult& result, const std::vector<uint32_t>& rows) {
  ui::clipped_list(rows.size(), [&](size_t k) { draw_finding_row(state, result, result.findings[rows[k]]); });
}

// The button and its hover state what the action takes: every same-volume group of the result, which the
// confirmation counts too. A filter that hides some of them is named, since it does not narrow the action.
std::string recycle_bin_hover(const FindingsView& v) {
  const std::string g = std::to_string(v.batch_groups);
  std::string text =
      "Remove all " + g +
      " same-volume exact group(s) to the Windows Recycle Bin.\n\nWhat a group is: one set of files that "
      "Tarvo "
      "proved are byte-identical (same full BLAKE3 hash), all on the same volume. " +
      g + " groups is not " + g + " files: this action will remove " + std::to_string(v.batch_extra_files) +
      " extra file(s), about " + format_size(v.batch_bytes) +
      ". Tarvo keeps one copy in each group \xE2\x80\x94 the one marked 'keep' in Detail \xE2\x80\x94 and "
      "leaves it untouched.\n\nWhat happens: each extra is re-hashed immediately before removal. If a file "
      "changed since the scan, it is refused and stays. Removed files go to the Windows Recycle Bin, so they "
      "are restorable. The removed groups leave the list and the totals drop by what was removed; no rescan "
      "is needed.\n\nCross-volume groups are excluded: a copy on another drive is more likely to be a backup "
      "than a spare.";
  if (v.same_volume.size() != v.batch_groups)
    text += "\n\nThe findings filter shows " + std::to_string(v.same_volume.size()) +
            " of these groups; it does not limit this action.";
  return text;
}

// The whole label where the pane has room for it, else a shorter one (the hover keeps the whole story), so
// the button's text is never cut at the pane's edge.
std::string batch_label(const FindingsView& v) {
  const std::string n = std::to_string(v.batch_groups);
  const std::string labels[] = {"Remove all " + n + " same-volume group(s) to Recycle Bin",
                                "Remove all " + n + " group(s) to Recycle Bin", "Remove all " + n};
  const float room = ui::available_width();
  for (const std::string& label : labels)
    if (ui::button_width(label) <= room) return label;
  return labels[2];
}

// The requests store no list of groups: which groups a batch covers is decided when it is confirmed, so
// the filter of this list never narrows what is removed. The row wraps, so that at the smallest window
// every control of it stays inside the pane.
void draw_batch_buttons(const FindingsView& v, std::optional<PendingAction>& pending) {
  const std::string hover = recycle_bin_hover(v);
  ui::begin_row({.wrap = true});
  if (ui::button(batch_label(v), {.id = "remove-all-recycle", .hover = hover, .fill = ui::colors::red}))
    pending = RemoveAllGroups{RemovalMode::Recycle};
  ui::label("?", {.size = 10.5f, .color = ui::colors::blue, .strong = true, .wrap = false, .hover = hover});
  if (ui::button(
          "Hard-link all on one volume",
          {.hover = "Reclaims space without the Recycle Bin for the same-volume groups. Both paths keep "
                    "working; only one copy of the bytes is stored. Undo can only unlink."}))
    pending = RemoveAllGroups{RemovalMode::Hardlink};
  ui::end_row();
}

void draw_sections(AppState& state, const ScanResult& result, const FindingsView& v) {
  if (!v.decisions.empty()) {
    draw_section_heading("NEEDS A DECISION", v.decisions.size());
    if (ui::button(
            "Merge all " + std::to_string(v.decisions.size()) + " near-duplicate group(s) -> .union files",
            {.hover = "Writes one .union file beside each kept file. Originals are not modified or removed; "
                      "review each union before deleting anything."}))
      state.pending = MergeAllGroups{};
    draw_rows(state, result, v.decisions);
  }
  if (!v.same_volume.empty()) {
    ui::space(8);
    draw_section_heading("SAME-VOLUME DUPLICATES", v.same_volume.size());
    draw_batch_buttons(v, state.pending);
    draw_rows(state, result, v.same_volume);
  }
  if (!v.protected_backups.empty()) {
    ui::space(8);
    draw_section_heading("BACKUP COPIES \xE2\x80\x94 PROTECTED", v.protected_backups.size());
    ui::label(
        "These exact matches have copies on different volumes. A second drive is usually redundancy, not a "
        "spare, so Tarvo does not remove them by default. Mirroring is the explicit tool for making one side "
        "match the other.",
        {.size = 10.5f,
         .color = ui::colors::orange,
         .hover = "Counting these as reclaimable is how a backup gets destroyed. They stay listed so you can "
                  "inspect them, but the batch buttons skip them."});
    draw_rows(state, result, v.protected_backups);
  }
}

// Heights of a row and of a run heading as last drawn, so lines out of view can be stepped over without
// drawing them. Both depend only on fonts and spacing, which do not change while the window lives.
struct LineHeights {
  float row = 0;
  float heading = 0;
};

LineHeights& line_heights() {
  static LineHeights h;
  if (h.row <= 0) {
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    h.row = ui::font(ui::FontStyle::Mono, kRowTextSize)->FontSize + spacing;
    h.heading = kHeadingGap + ui::font(ui::FontStyle::Regular, kHeadingSize)->FontSize + spacing;
  }
  return h;
}

void draw_groups(AppState& state, const ScanResult& result, const FindingsView& v) {
  LineHeights& h = line_heights();
  const size_t n = v.lines.size();
  const size_t total_headings = n == 0 ? 0 : v.headings_before.back() + (v.lines.back().heading ? 1 : 0);
  auto y_of = [&](size_t k) {
    const size_t heads = k < n ? v.headings_before[k] : total_headings;
    return static_cast<float>(heads) * h.heading + static_cast<float>(k - heads) * h.row;
  };
  // The part of the list inside the scroll area's view, in list coordinates.
  const float top = ImGui::GetCursorPosY();
  const float view_from = ImGui::GetScrollY() - top;
  const float view_to = view_from + ImGui::GetWindowHeight();
  // The first line whose bottom lies below the top of the view (y_of grows with k).
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (y_of(mid + 1) <= view_from)
      lo = mid + 1;
    else
      hi = mid;
  }
  const size_t first = lo;
  ui::space(y_of(first));
  size_t k = first;
  for (; k < n && y_of(k) < view_to; ++k) {
    const float before = ImGui::GetCursorPosY();
    const GroupLine& line = v.lines[k];
    if (line.heading) {
      ui::space(kHeadingGap);
      ui::label(v.headings[line.index].text,
                {.size = kHeadingSize, .color = ui::colors::blue, .wrap = false});
      h.heading = ImGui::GetCursorPosY() - before;
    } else {
      draw_finding_row(state, result, result.findings[line.index]);
      h.row = ImGui::GetCursorPosY() - before;
    }
  }
  // Room for the lines below the view, so the scroll bar covers the whole list.
  if (k < n) ui::space(y_of(n) - y_of(k));
}

}  // namespace

void draw_findings_list(AppState& state, const ScanResult& result, const FindingsView& view) {
  if (grouping_of(state) == Grouping::None)
    draw_sections(state, result, view);
  else
    draw_groups(state, result, view);
}

}  // namespace tarvo::review
