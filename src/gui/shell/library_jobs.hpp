// The library job: a check (which never writes the catalogue) or an accept of the chosen folders against the
// library catalogue, run on a job thread, and the frame's intake of its outcome.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// Starts a check (`accept` off) or an accept of `roots`. Refuses without roots ("add a root first - a whole
// vault letter works (E:\)") and when roots are missing (one "not found: {}" activity line each, then "{}
// root(s) do not exist - remove them and retry"). The previous outcome stays until the new one arrives.
void start_library_job(AppState& state, bool accept, const ui::Context& ctx);

// Finds the catalogue file, runs the pass and sends its outcome or the error in chain form; then repaints.
void run_library_job(JobSender<JobResult<LibraryOutcome>> sender, std::vector<fs::path> roots,
                     CanonicalPolicy policy, bool accept, ScanProgressPtr progress, ui::Context ctx);

// Polls the library channel once: logs the outcome's counts and keeps it, or reports the failure as "library
// check failed: {}". An accept that recorded nothing because files could not be read is reported as a
// failure naming the first of them, and the outcome is kept so the view can say why. A cancelled pass sets
// the status "library check cancelled; nothing was recorded" and leaves the previous outcome on screen.
void take_library_result(AppState& state);

inline constexpr const char* kLibraryCancelledText = "library check cancelled; nothing was recorded";

// Asks the running library pass to stop (its progress record's cancel flag); nothing without one.
void cancel_library_job(AppState& state);

// "{first path} and {n} more could not be read", or "{n} file(s) could not be read" without a path.
std::string library_unread_text(const LibraryOutcome& outcome);

// ---- test seam ----

using LibraryEngine = std::function<Result<LibraryOutcome>(
    const std::vector<fs::path>& roots, CanonicalPolicy policy, bool accept, ScanProgress& progress)>;

// Replaces the catalogue choice and the pass the body runs while it lives.
class LibraryEngineOverride {
 public:
  explicit LibraryEngineOverride(LibraryEngine engine);
  ~LibraryEngineOverride();
  LibraryEngineOverride(const LibraryEngineOverride&) = delete;
  LibraryEngineOverride& operator=(const LibraryEngineOverride&) = delete;
};

}  // namespace tarvo
