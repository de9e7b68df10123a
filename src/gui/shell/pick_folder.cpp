#include <system_error>

#include "gui/shell/helpers.hpp"
#include "platform/dialogs.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

std::optional<fs::path> pick_folder(const std::optional<fs::path>& start) {
  // A start that is gone or not a folder is still named in the log, but the chooser opens at its default.
  std::optional<fs::path> open_at;
  std::error_code ec;
  if (start && fs::is_directory(*start, ec)) open_at = start;
  telemetry::append_log_line("picker: opening at " + (start ? path_text(*start) : std::string("(default)")));
  std::optional<fs::path> chosen = platform::choose_folder("Choose a folder", open_at);
  telemetry::append_log_line("picker: returned " + (chosen ? path_text(*chosen) : std::string("(nothing)")));
  return chosen;
}

}  // namespace tarvo
