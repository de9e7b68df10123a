// What the command line of the windowed program asks for, and the texts of a failed start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

// What the command line asks for; handed by value to the application creator.
struct LaunchOptions {
  std::vector<fs::path> folders;                         // every non-option argument, in order
  std::optional<std::pair<fs::path, fs::path>> compare;  // folder A and folder B after "--compare"
  std::optional<char> holders;                           // upper-case drive letter after "--holders"
  bool drives = false;
  bool library = false;
  bool library_accept = false;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// The fatal text of a "--holders" without a letter in its argument.
extern const char* const kHoldersNeedsLetterText;
// The fatal text of a "--compare" with fewer than two arguments after it.
extern const char* const kCompareNeedsTwoFoldersText;

// The options of the arguments after the program name, with the precedence applied (a compare pair wins over
// everything; a library start drops the drives and holders options). Fails with one of the two fatal texts
// above. Arguments are taken as bytes: a folder that is not valid UTF-8 keeps its exact bytes as its path.
Result<LaunchOptions> parse_launch_args(const std::vector<std::string>& args);

// The error of a window that could not be opened, wrapping the frame's own description of the failure.
Error format_window_error(std::string_view frame_error);

// The whole start-failure text of a window that could not be opened.
std::string window_start_failure_text(const Error& window_error);

// Writes `text` to "tarvo-gui-error.log" in `exe_folder` (replacing it; skipped when the folder is empty or
// the write fails), prints it to standard error and shows it in an error box captioned "Tarvo". Never fails.
void report_start_error(std::string_view text, const fs::path& exe_folder);

}  // namespace tarvo
