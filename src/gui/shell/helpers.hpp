// Small helpers every screen shares: the list filter, failure texts without paths, the folder picker, the
// relation label of a finding, and the drawing helpers that give captions, headings, chips and chunk maps one
// look across the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "base/base.hpp"
#include "gui/ui/ui.hpp"
#include "model/model.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// True when `lowered_filter` is empty or the lower-cased display text of `text` contains it. The caller
// lower-cases the user's filter once per frame, so a filter with capitals matches nothing.
bool filter_matches(std::string_view lowered_filter, std::string_view text);
bool filter_matches(std::string_view lowered_filter, const fs::path& path);

// `text` as one line: runs of white space become one blank, and every word that looks like a path (a drive
// path, a network path, an absolute or home-relative POSIX path) becomes "<path>".
std::string normalize_whitespace(std::string_view text);

// A name as one row of a list: every control character (C0, DEL and C1) becomes a visible mark, "<TAB>",
// "<LF>" or "<CR>" for the common three, "<U+001B>" for the others, so a name with a line break keeps to its
// own row. '<' and '>' cannot occur in a Windows name, so a mark never reads as part of one.
std::string one_line_name(std::string_view text);

// The failure status of a typed path that names no folder: "not a folder: {typed}".
std::string not_a_folder_text(std::string_view typed);

// The failure status of a typed path that holds U+FFFD, which is refused before anything on disk is looked
// at; nothing for any other text. A text field keeps 16-bit characters, so a character past U+FFFF typed or
// pasted there became U+FFFD, and a name whose bytes are not UTF-8 is shown (and so copied) with U+FFFD:
// either way the typed path is not the one the user meant, and where a folder has U+FFFD at that very place
// it would be another folder. The status says so and points to the folder picker.
std::optional<std::string> typed_path_refusal(std::string_view typed);

// Seconds from `since` to now as the frame measures them; a clock that reads earlier gives 0.
float seconds_since(platform::MonoTime since);

// The folder the user picks in the native chooser titled "Choose a folder", opened at `start` when that is an
// existing folder; nothing when the user cancels. Blocks the window thread while the chooser is open and
// writes what it opened and returned to the log file.
std::optional<fs::path> pick_folder(const std::optional<fs::path>& start);

// The one-line relation label of a finding in lists and dialogs.
std::string describe_relation(const Finding& finding);

// A small grey caption, then its value (whose hover text is the value again, so a long one can be read
// whole).
void draw_caption(std::string_view caption, std::string_view value);
// A "DETAIL" block: the label, the title in `color`, then the grey body text.
void draw_detail_row(std::string_view title, std::string_view body, ui::Color color);
// A heading with its count on one row, over a full-width rule line.
void draw_section_heading(std::string_view heading, uint64_t count);
// "{count} {label}" in `color` (grey when the count is 0), then a grey "·" separator; used in a row of chips.
void draw_status_chip(uint64_t count, std::string_view label, ui::Color color);
// A 16-point map of this file's chunks in file order, each green when `other_chunk_set` (sorted) holds it and
// amber when only this file has it. Draws nothing without chunks.
void draw_chunk_strip(const OptionalList<uint64_t>& chunks, const std::vector<uint64_t>& other_chunk_set);

}  // namespace tarvo
