// The Library view's folder choice: the picker, the typed path, one removable button per root, and one
// button per mounted volume that adds the whole volume as a root.
#include <optional>
#include <system_error>

#include "gui/shell/helpers.hpp"
#include "gui/tools/library.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

constexpr float kPathFieldWidth = 240;
constexpr float kNoteSize = 10.5f;
constexpr float kVolumeTextSize = 11.0f;

bool is_root(const AppState& state, const fs::path& path) {
  for (const fs::path& root : state.roots)
    if (same_path(root, path)) return true;
  return false;
}

// The root's own folder name, or its whole text when it has none (a drive root).
std::string root_button_name(const fs::path& root) {
  const PathParts parts = path_parts(root);
  if (!parts.parts.empty() && parts.parts.back().kind == PathComponent::Kind::Name)
    return lossy_utf8(parts.parts.back().text);
  return path_text(root);
}

// A typed drive letter with its colon ("e:") stands for the root of that drive.
fs::path typed_root(const AppState& state, const std::string& text) {
  if (text.size() != 2 || text[1] != ':') return path_from_utf8(text);
  for (const platform::VolumeInfo& v : state.drive_list)
    if (v.letter == ascii_upper(text[0])) return platform::volume_root_path(v);
  return path_from_utf8(text + "\\");
}

void add_root(AppState& state, const fs::path& path) {
  if (!is_root(state, path)) state.roots.push_back(path);
}

void browse_for_folder(AppState& state) {
  std::optional<fs::path> chosen = pick_folder(state.last_picked_folder);
  if (!chosen) return;
  push_log(state, "added " + path_text(*chosen));  // also when it is a root already: the pick was taken
  state.last_picked_folder = *chosen;
  add_root(state, *chosen);
}

}  // namespace

void add_typed_library_root(AppState& state) {
  const std::string text(trim_unicode_space(state.folder_input));
  if (std::optional<std::string> refused = typed_path_refusal(text)) {
    set_status(state, *refused, true);
    return;
  }
  const fs::path path = typed_root(state, text);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_directory(status)) {
    set_status(state, not_a_folder_text(path_text(path)), true);
    return;
  }
  add_root(state, path);
  state.folder_input.clear();
}

void draw_library_roots_input(AppState& state) {
  if (ui::button("Browse for folder…", {.id = "library-browse", .hover = "open the Windows folder picker"}))
    browse_for_folder(state);
  ui::text_field(state.folder_input,
                 {.id = "library-path", .hint = "or type a path (E: works)", .width = kPathFieldWidth});
  if (!trim_unicode_space(state.folder_input).empty() && ui::button("Add", {.id = "library-add"}))
    add_typed_library_root(state);
  std::optional<size_t> remove;  // after the row, so the list never changes under its own loop
  for (size_t i = 0; i < state.roots.size(); ++i) {
    const std::string whole = path_text(state.roots[i]);
    if (ui::button(root_button_name(state.roots[i]) + "  x",
                   {.id = strprintf("library-root-%zu", i), .hover = whole}))
      remove = i;
  }
  if (remove) state.roots.erase(state.roots.begin() + static_cast<std::ptrdiff_t>(*remove));
}

std::string format_volume_row(const platform::VolumeInfo& v) {
  const bool unlabelled = trim_unicode_space(v.label).empty();
  return strprintf("%c:  %s  %s  %s  %s free of %s", v.letter, unlabelled ? "(no label)" : v.label.c_str(),
                   platform::volume_kind_text(v.kind), v.fs.c_str(), format_size(v.free).c_str(),
                   format_size(v.total).c_str());
}

void draw_library_volume_list(AppState& state) {
  ui::label("mounted:", {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  const std::vector<platform::VolumeInfo> volumes = state.drive_list;  // the roots may grow below
  for (const platform::VolumeInfo& v : volumes) {
    const fs::path root = platform::volume_root_path(v);
    const bool unlabelled = trim_unicode_space(v.label).empty();
    const std::string text =
        unlabelled ? strprintf("%c:", v.letter) : strprintf("%c: %s", v.letter, v.label.c_str());
    const std::string row = format_volume_row(v);
    const std::string hover = row + " - click to add this volume as a root";
    const std::string disabled = row + " - already one of the roots";
    if (ui::button(text, {.id = strprintf("library-volume-%c", v.letter),
                          .enabled = !is_root(state, root),
                          .hover = hover,
                          .disabled_hover = disabled,
                          .size = kVolumeTextSize,
                          .small = true}))
      add_root(state, root);
  }
}

}  // namespace tarvo
