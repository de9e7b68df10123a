// Small helpers every screen shares: the list filter, failure texts without paths, the folder picker, the
// relation label of a finding, and the drawing helpers that give captions, headings, chips and chunk maps one
// look across the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base.hpp"
#include "model/model.hpp"

namespace tarvo {

// True when `lowered_filter` is empty or the lower-cased display text of `text` contains it. The caller
// lower-cases the user's filter once per frame, so a filter with capitals matches nothing.
bool filter_matches(std::string_view lowered_filter, std::string_view text);
bool filter_matches(std::string_view lowered_filter, const fs::path& path);

// `text` as one line: runs of white space become one blank, and every word that looks like a path (a drive
// path, a network path, an absolute or home-relative POSIX path) becomes "<path>".
std::string normalize_whitespace(std::string_view text);

// The folder the user picks in the native chooser titled "Choose a folder", opened at `start` when that is an
// existing folder; nothing when the user cancels. Blocks the window thread while the chooser is open and writes
// what it opened and returned to the log file.
std::optional<fs::path> pick_folder(const std::optional<fs::path>& start);

// The one-line relation label of a finding in lists and dialogs.
std::string describe_relation(const Finding& finding);

}  // namespace tarvo
