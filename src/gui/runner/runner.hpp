// The native window: GLFW with an OpenGL 3 renderer and Dear ImGui. It owns the event loop and calls the
// application once per frame; idle frames cost nothing, because the loop sleeps until an input event, a
// repaint request from any thread, or the next delayed repaint is due.
#pragma once

#include <string>

#include "base/base.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo::runner {

struct WindowOptions {
  std::string app_name = "Tarvo";
  std::string title = "Tarvo - duplicates, merges, drives";
  int width = 1320;  // initial inner size in points
  int height = 860;
  int min_width = 1040;  // minimum inner size in points
  int min_height = 640;
};

// Opens the window, calls `create` once before the first frame, then runs frames until the window is closed
// (by the user, ui::Context::request_close, or the system asking the program to end: a signal, a console's
// close, the session's end, each taken as the close and written to the log file). Fails, before any frame,
// when no window can be opened (no display, no OpenGL 3.2 context); the error's message is the toolkit's own
// description of the failure.
Status run_window(const WindowOptions& options, const ui::AppCreator& create);

}  // namespace tarvo::runner
