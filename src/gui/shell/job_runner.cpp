/*
 * The launch step all background jobs share and the check made before some start. start_job_thread
 * hands a body to the state's job group and turns a refusal into a failure status. all_roots_exist
 * checks the user's roots before any job starts.
 */
#include "gui/shell/job_runner.hpp"

#include <system_error>

#include "platform/platform.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

// %.*s takes explicit lengths, so string_view text needs no terminating null.
std::string internal_failure_text(std::string_view job, std::string_view what) {
  return strprintf(
      "the %.*s stopped on an internal error (%.*s); nothing was changed. Fix: this is a Tarvo "
      "bug; please report it.",
      static_cast<int>(job.size()), job.data(), static_cast<int>(what.size()), what.data());
}

bool start_job_thread(AppState& state, std::string_view job, std::function<void()> body, CancelFlag cancel,
                      JobEnd end) {
  platform::SysStatus started = state.jobs.start(std::move(body), std::move(cancel), end);
  if (started) return true;
  set_status(
      state,
      strprintf("could not start the %.*s: %s; nothing was changed. Fix: close some programs and retry.",
                static_cast<int>(job.size()), job.data(), started.error().to_error().chain().c_str()),
      true);
  return false;
}

bool all_roots_exist(AppState& state, std::string_view noun) {
  size_t missing = 0;
  // Every root is checked, so each missing one gets its own log line; a status error counts as
  // missing.
  for (const fs::path& root : state.roots) {
    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    if (!ec && fs::exists(status)) continue;
    push_log(state, "not found: " + path_text(root));
    ++missing;
  }
  if (missing == 0) return true;
  set_status(state,
             strprintf("%zu %.*s(s) do not exist - remove them and retry", missing,
                       static_cast<int>(noun.size()), noun.data()),
             true);
  return false;
}

}  // namespace tarvo
