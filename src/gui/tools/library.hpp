// The Library view: the folders and whole drives the catalogue covers, and the outcome of the last check or
// accept (counts by status, the catalogue file, a verdict and the report). The view never writes the
// catalogue and never touches files; it changes only the roots, the typed path and the picker's start folder.
#pragma once

#include <string>

#include "catalog/catalog.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// Lays the view out under the top bar: roots, volumes, the note, then the outcome or the intro.
void host_library_view(AppState& state);

// The pieces, in the order the host draws them.
void draw_library_roots_input(AppState& state);
void draw_library_volume_list(AppState& state);
void draw_library_status_counts(const LibraryReport& report);
void draw_library_summary_line(const LibraryOutcome& outcome);
void draw_library_intro();
void draw_library_report(const LibraryReport& report);
void draw_folder_convention_row(const FolderConvention& convention);

// "{letter}:  {label or (no label)}  {kind}  {file system}  {free} free of {total}".
std::string format_volume_row(const platform::VolumeInfo& volume);

// What "Add" does with the typed path: a drive letter with its colon becomes that drive's root; a path that
// is not a folder is refused with the failed status "not a folder: {}" (`not_a_folder_text`) and stays in
// the field, as does a path that holds U+FFFD, whatever is on disk (`typed_path_refusal`).
void add_typed_library_root(AppState& state);

}  // namespace tarvo
