/*
 * Runs a library check or accept on a job thread and takes its outcome back on the frame thread.
 * start_library_job checks the roots and hands copies of them, a fresh progress record and a
 * channel sender to the thread. It stores the receiver and progress on the state only once the
 * thread has started. run_library_job runs the engine through run_guarded and delivers the result.
 * take_library_result polls once per call and drops the channel and progress as soon as anything
 * but Empty arrives. cancel_library_job sets the cancel flag on that same progress record, and
 * LibraryEngineOverride swaps the engine in a mutex-guarded process-wide slot.
 */
#include "gui/shell/library_jobs.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "gui/shell/job_runner.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Holds the override engine; an empty function means the default pass is used.
struct EngineSlot {
  std::mutex lock;
  LibraryEngine engine;
};

// A function-local static, built on first use, so overrides and jobs share one slot.
EngineSlot& engine_slot() {
  static EngineSlot slot;
  return slot;
}

// Returns a copy taken under the lock, so a job keeps its engine even if the override is destroyed
// while it runs.
LibraryEngine library_engine() {
  std::lock_guard guard(engine_slot().lock);
  if (engine_slot().engine) return engine_slot().engine;
  return [](const std::vector<fs::path>& roots, CanonicalPolicy policy, bool accept, ScanProgress& progress) {
    // The catalogue path is chosen afresh inside every pass, on the job thread.
    const fs::path catalog = choose_catalog_path();
    return run_library_pass(roots, catalog, policy, accept, progress);
  };
}

// Values 0 to 2 cast straight to the policy; any other value, such as 7, falls back to Layout.
CanonicalPolicy policy_of(uint8_t value) {
  return value <= 2 ? static_cast<CanonicalPolicy>(value) : CanonicalPolicy::Layout;
}

}  // namespace

LibraryEngineOverride::LibraryEngineOverride(LibraryEngine engine) {
  std::lock_guard guard(engine_slot().lock);
  engine_slot().engine = std::move(engine);
}

// Clearing rather than restoring means a nested override's end also drops an outer one.
LibraryEngineOverride::~LibraryEngineOverride() {
  std::lock_guard guard(engine_slot().lock);
  engine_slot().engine = nullptr;
}

void start_library_job(AppState& state, bool accept, const ui::Context& ctx) {
  if (state.roots.empty()) {
    set_status_str(state, "add a root first - a whole vault letter works (E:\\)", true);
    return;
  }
  if (!all_roots_exist(state, "root")) return;

  // A copy, so the thread never reads state.roots while the frame edits it.
  std::vector<fs::path> roots = state.roots;
  const CanonicalPolicy policy = policy_of(state.library_policy);
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<JobResult<LibraryOutcome>>();
  bool started = start_job_thread(
      state, "library check",
      [sender = std::move(sender), roots = std::move(roots), policy, accept, progress, ctx]() mutable {
        run_library_job(std::move(sender), std::move(roots), policy, accept, std::move(progress),
                        std::move(ctx));
      },
      cancel_flag_of(progress));
  // On a failed start nothing on the state changes, so the previous outcome and any running job's
  // records stay.
  if (!started) return;

  state.library_progress = std::move(progress);
  state.library_accepting = accept;
  state.library_channel = std::move(receiver);
  push_log_str(state, accept ? "recording the library..." : "checking the library...");
}

void run_library_job(JobSender<JobResult<LibraryOutcome>> sender, std::vector<fs::path> roots,
                     CanonicalPolicy policy, bool accept, ScanProgressPtr progress, ui::Context ctx) {
  // The engine is fetched when the job starts, not when it was queued.
  LibraryEngine engine = library_engine();
  JobResult<LibraryOutcome> outcome = run_guarded<LibraryOutcome>(
      "library check", [&]() { return engine(roots, policy, accept, *progress); });
  deliver(sender, std::move(outcome), ctx);
}

void take_library_result(AppState& state) {
  if (!state.library_channel) return;
  std::optional<JobResult<LibraryOutcome>> message;
  // Anything but Empty ends the job: a message, or a channel that closed without one.
  if (state.library_channel->try_receive(message) == ChannelPoll::Empty) return;
  state.library_channel.reset();
  state.library_progress.reset();
  if (!message) return;  // the job ended without a word
  if (!*message) {
    const std::string text = "library check failed: " + message->error();
    push_log(state, text);
    set_status(state, text, true);
    return;
  }
  // A shared const outcome lets the view keep it without copying.
  auto outcome = std::make_shared<const LibraryOutcome>(std::move(**message));
  if (outcome->cancelled) {
    // The previous outcome stays on screen: a part of a pass is not a report of the library.
    push_log_str(state, kLibraryCancelledText);
    set_status_str(state, kLibraryCancelledText, false);
    return;
  }
  const LibraryReport& r = outcome->report;
  // Lost and absent contents are counted too when there are any, so the counts add up to the documents.
  std::string gone;
  if (!r.lost.empty() || !r.absent.empty())
    gone = strprintf(", %zu lost, %zu absent", r.lost.size(), r.absent.size());
  // aliases is cast so it matches %llu whatever its declared width.
  push_log(state, strprintf("library: %s documents, %zu new, %zu changed, %zu stable%s, %llu aliases%s",
                            format_grouped(outcome->documents).c_str(), r.new_.size(), r.changed.size(),
                            r.stable.size(), gone.c_str(), static_cast<unsigned long long>(r.aliases),
                            outcome->accepted ? " (recorded)" : ""));
  // The outcome is still stored below, so the view can show which file blocked the accept.
  if (outcome->accept_refused) {
    const std::string text = "library accept recorded nothing: " + library_unread_text(*outcome) +
                             ". Fix: unlock or close it, or move it out of the library folders (or remove "
                             "its folder from the roots), then Accept again.";
    push_log(state, text);
    set_status(state, text, true);
  } else if (outcome->unread > 0) {
    push_log(state, "library: " + library_unread_text(*outcome) + " — left out of this check");
  }
  state.library_outcome = std::move(outcome);
}

std::string library_unread_text(const LibraryOutcome& outcome) {
  // With no paths this gives, for example, "12 file(s) could not be read".
  if (outcome.unread_paths.empty())
    return strprintf("%s file(s) could not be read", format_grouped(outcome.unread).c_str());
  std::string text = path_text(outcome.unread_paths.front());
  // With 3 unread and a first path P this yields "P and 2 more could not be read".
  if (outcome.unread > 1) text += strprintf(" and %s more", format_grouped(outcome.unread - 1).c_str());
  return text + " could not be read";
}

void cancel_library_job(AppState& state) {
  // No progress record means no pass is running to cancel.
  if (!state.library_progress) return;
  // The relaxed store only sets the flag; the pass notices it the next time it reads it.
  state.library_progress->cancel.store(true, std::memory_order_relaxed);
  push_log_str(state, "cancelling the library pass...");
}

}  // namespace tarvo
