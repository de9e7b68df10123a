#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gui/review/columns.hpp"
#include "gui/review/review.hpp"
#include "gui/review/screens.hpp"
#include "gui/shell/helpers.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

constexpr const char* kGroupingLabels[] = {"no grouping", "by relationship", "by folder", "by extension"};

const char* grouping_label(uint8_t pivot) {
  return kGroupingLabels[pivot < 4 ? pivot : 0];
}

// The components two folder paths are compared by: a root marker for a leading separator (two for a network
// path), then every non-empty name; a leading drive letter is upper-cased.
std::vector<std::string> root_components(const fs::path& p) {
  const std::string text = path_text(p);
  std::vector<std::string> parts;
  size_t i = 0;
  size_t leading = 0;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) {
    ++leading;
    ++i;
  }
  if (leading > 0) parts.emplace_back(leading >= 2 ? "//" : "/");
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    if (end > i) parts.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  if (!parts.empty()) {
    std::string& first = parts.front();
    if (first.size() == 2 && first[1] == ':' && std::isalpha(static_cast<unsigned char>(first[0])))
      first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  }
  return parts;
}

bool listed(const std::vector<fs::path>& roots, const fs::path& p) {
  for (const fs::path& r : roots)
    if (same_root_path(r, p)) return true;
  return false;
}

void browse_for_folder(AppState& state) {
  std::optional<fs::path> chosen = pick_folder(state.last_picked_folder);
  if (!chosen) return;
  // Logged even when the folder is listed already, so the user sees the pick was taken.
  push_log(state, "added " + path_text(*chosen));
  state.last_picked_folder = *chosen;
  if (!listed(state.roots, *chosen)) state.roots.push_back(*chosen);
}

}  // namespace

bool same_root_path(const fs::path& a, const fs::path& b) {
  const std::vector<std::string> x = root_components(a);
  const std::vector<std::string> y = root_components(b);
  if (x == y) return true;
#ifdef _WIN32
  // The file system ignores letter case, so one folder spelled in two cases is one root; only a folder made
  // to tell case apart holds two folders under such names, and then their identities differ.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (to_lower_unicode(x[i]) != to_lower_unicode(y[i])) return false;
  auto sa = platform::stat_path(a, true);
  auto sb = platform::stat_path(b, true);
  return !sa || !sb || (sa->device == sb->device && sa->inode == sb->inode);
#else
  return false;
#endif
}

std::string clean_typed_path(std::string_view typed) {
  std::string_view t = trim_unicode_space(typed);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

void add_typed_folder(AppState& state) {
  const std::string cleaned = clean_typed_path(state.folder_input);
  if (std::optional<std::string> refused = typed_path_refusal(cleaned)) {
    set_status(state, *refused, true);
    return;
  }
  const fs::path p = path_from_utf8(cleaned);
  std::error_code ec;
  // One stat call, following links: a typed path is taken as written, never made absolute.
  if (!cleaned.empty() && fs::is_directory(p, ec)) {
    if (!listed(state.roots, p)) state.roots.push_back(p);
    state.folder_input.clear();
    return;
  }
  set_status(state, not_a_folder_text(cleaned), true);
}

bool draw_grouping_choices(uint8_t& pivot) {
  bool changed = false;
  for (uint8_t i = 0; i < 4; ++i) {
    if (ui::selectable(kGroupingLabels[i], pivot == i, {.width = -1}) && pivot != i) {
      pivot = i;
      changed = true;
    }
  }
  return changed;
}

void draw_folders_stage(AppState& state, bool findings_controls) {
  ui::begin_row();
  if (ui::button("Browse for folder…", {.hover = "open the Windows folder picker"})) browse_for_folder(state);
  ui::text_field(state.folder_input, {.id = "folder-input", .hint = "or type a path", .width = 240});
  // Enter in the field does what its Add button does.
  const bool submitted = ui::last_field_submitted();
  if (!trim_unicode_space(state.folder_input).empty() && (ui::button("Add") || submitted))
    add_typed_folder(state);
  row_rule();
  // Removed after the whole list is drawn, so the list never changes under its own loop.
  std::optional<size_t> remove;
  for (size_t i = 0; i < state.roots.size(); ++i) {
    const std::string text = path_text(state.roots[i]);
    if (ui::button(text + "  x", {.id = strprintf("root-%zu", i), .hover = text})) remove = i;
  }
  if (remove) state.roots.erase(state.roots.begin() + static_cast<std::ptrdiff_t>(*remove));
  if (findings_controls) {
    row_rule();
    ui::text_field(state.findings_filter, {.id = "findings-filter", .hint = "filter findings", .width = 180});
    if (ui::begin_combo("pivot", grouping_label(state.findings_pivot))) {
      draw_grouping_choices(state.findings_pivot);
      ui::end_combo();
    }
  }
  ui::end_row();
}

}  // namespace tarvo
