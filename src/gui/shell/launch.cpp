/*
 * Turns the windowed program's arguments into LaunchOptions and builds the texts shown when the
 * window cannot start. parse_launch_args first gathers every option into a scratch record, then
 * copies into a fresh record only the fields of the mode that wins. The other functions wrap a
 * frame's failure into an error and a user text, and report_start_error sends that text to a log
 * file, standard error and an error box.
 */
#include "gui/shell/launch.hpp"

#include <cstdio>
#include <fstream>

#include "platform/dialogs.hpp"

namespace tarvo {

const char* const kHoldersNeedsLetterText = "--holders needs a drive letter, for example: --holders L:";
const char* const kCompareNeedsTwoFoldersText =
    "--compare needs two folder paths:\n"
    R"(tarvo-gui.exe --compare "X:\" "Y:\")"
    "\n\nUnlock both encrypted vaults first so both mounted folders exist.";

Result<LaunchOptions> parse_launch_args(const std::vector<std::string>& args) {
  LaunchOptions parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--drives") {
      parsed.drives = true;
    } else if (arg == "--compare") {
      // The two folders are taken verbatim, even when they look like options.
      if (args.size() - i - 1 < 2) return fail(kCompareNeedsTwoFoldersText);
      // With {"--compare", "X:\", "Y:\"} at i = 0, 3 - 0 - 1 = 2 arguments remain, so both are
      // read; a later "--compare" overwrites this pair.
      parsed.compare = std::pair{path_from_utf8(args[i + 1]), path_from_utf8(args[i + 2])};
      // Together with the loop's own increment this skips past both folders.
      i += 2;
    } else if (arg == "--holders") {
      // The next argument is consumed whatever it is; a missing one reads as empty.
      std::string_view value = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
      // Advancing only when a value exists lets the loop's increment step over the consumed
      // letter.
      if (i + 1 < args.size()) ++i;
      std::optional<char> letter = first_ascii_letter(value);
      if (!letter) return fail(kHoldersNeedsLetterText);
      parsed.holders = letter;
      // A holders start also asks for the drives view.
      parsed.drives = true;
    } else if (arg == "--library") {
      parsed.library = true;
    } else if (arg == "--library-accept") {
      parsed.library = true;
      parsed.library_accept = true;
    } else {
      // Any unrecognised argument, including an unknown dash option, becomes a folder.
      parsed.folders.push_back(path_from_utf8(arg));
    }
  }

  // A fresh record leaves every field the chosen mode drops at its default.
  LaunchOptions out;
  if (parsed.compare) {
    out.compare = parsed.compare;
  } else if (parsed.library) {
    out.folders = std::move(parsed.folders);
    out.library = true;
    out.library_accept = parsed.library_accept;
  } else {
    out.folders = std::move(parsed.folders);
    out.drives = parsed.drives;
    out.holders = parsed.holders;
  }
  return out;
}

Error format_window_error(std::string_view frame_error) {
  // The precision argument bounds the print, since a string_view need not end in a nul.
  return Error(
      strprintf("could not open a window (%.*s). `tarvo scan <folder>` runs the same engine without a GPU.",
                static_cast<int>(frame_error.size()), frame_error.data()));
}

std::string window_start_failure_text(const Error& window_error) {
  std::string text = "Tarvo could not start the window.\n\n";
  text += window_error.chain();
  text += "\n\nThe same engine runs without a GPU: open a terminal and run\n";
  text += R"(tarvo compare "<mounted A>" "<mounted B>")";
  text += "\ntarvo scan <folder>   or   tarvo drives";
  return text;
}

void report_start_error(std::string_view text, const fs::path& exe_folder) {
  if (!exe_folder.empty()) {
    // Binary mode writes the bytes unchanged, and trunc replaces an earlier log.
    std::ofstream out(exe_folder / "tarvo-gui-error.log", std::ios::binary | std::ios::trunc);
    // A file that cannot be opened is skipped silently, so the other two reports still happen.
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  // Flushing gets the text onto standard error before the error box is shown.
  std::fflush(stderr);
  platform::show_error_box("Tarvo", text);
}

}  // namespace tarvo
