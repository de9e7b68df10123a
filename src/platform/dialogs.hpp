// The desktop's own dialogs: the error box of a failed start and the folder chooser. Both block the calling
// thread until the user closes them; where no desktop can show one, they return at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

// Shows a modal error box with `caption` and `text` and one OK button; returns when it is dismissed, or at
// once when no display or no dialog program is available. Never fails.
void show_error_box(std::string_view caption, std::string_view text);

// Shows the native folder chooser titled `title`, opened in `start` when one is given; returns the chosen
// folder, or nothing when the user cancels or no chooser can be shown.
std::optional<fs::path> choose_folder(std::string_view title, const std::optional<fs::path>& start);

// Opens `address` in the desktop's default browser and does not wait for it: "xdg-open" is started directly
// with the address as its one argument, never through a shell, so no character of the address can change
// what runs. Fails only when the opener cannot be started (ENOENT when it is not installed). The caller
// decides which addresses may be opened at all. Fault-injection operation name: "browser".
SysStatus open_in_browser(const std::string& address);

using FolderChooser =
    std::function<std::optional<fs::path>(std::string_view title, const std::optional<fs::path>& start)>;
// Tests replace the chooser so that no dialog opens; an empty function restores the real one.
void set_folder_chooser_for_test(FolderChooser chooser);

}  // namespace tarvo::platform
