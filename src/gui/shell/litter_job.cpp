/*
 * Runs the litter review on a job thread and applies its report on the frame thread.
 * start_litter_job copies the roots and options and attaches a fresh cancel flag. It starts the
 * thread with JobEnd::MayBeLeft and changes the state only after the thread runs. run_litter_job
 * calls call_review through run_guarded and delivers the outcome. take_litter_result polls once
 * and ends the running state on any arrival. LitterEngineOverride swaps the review under a mutex;
 * otherwise review_litter runs.
 */
#include "gui/shell/litter_job.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "gui/shell/job_runner.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

struct Engine {
  std::mutex lock;
  LitterEngine review;
};

Engine& engine() {
  static Engine e;
  return e;
}

// The override is copied under the lock and called outside it, so a long review never holds the
// lock.
LitterReport call_review(const std::vector<fs::path>& roots, const LitterOptions& options) {
  LitterEngine review;
  {
    std::lock_guard g(engine().lock);
    review = engine().review;
  }
  return review ? review(roots, options) : review_litter(roots, options);
}

}  // namespace

LitterEngineOverride::LitterEngineOverride(LitterEngine review) {
  std::lock_guard g(engine().lock);
  engine().review = std::move(review);
}

// Clearing sends later reviews back to review_litter; an earlier override is not restored.
LitterEngineOverride::~LitterEngineOverride() {
  std::lock_guard g(engine().lock);
  engine().review = nullptr;
}

void start_litter_job(AppState& state, const LitterOptions& given, const ui::Context& ctx) {
  auto [tx, rx] = make_job_channel<JobResult<LitterReport>>();
  // A copy, so the thread does not read state.roots while the frame edits it.
  std::vector<fs::path> roots = state.roots;
  // The walk looks at the close between entries; it only reads, so a close does not wait for it long.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  LitterOptions options = given;
  // Any cancel flag in the given options is replaced by this job's own.
  options.cancel = cancel;
  // A failed start leaves the channel, running flag and previous report as they were.
  if (!start_job_thread(
          state, "litter review",
          [tx = std::move(tx), roots = std::move(roots), options, ctx]() mutable {
            run_litter_job(std::move(tx), std::move(roots), options, ctx);
          },
          cancel, JobEnd::MayBeLeft))
    return;
  state.litter_channel = std::move(rx);
  state.litter_running = true;
  // The old report is dropped so the window shows the review in progress.
  state.litter_report.reset();
  push_log_str(state, "litter review started: metadata only, nothing is changed");
}

void run_litter_job(JobSender<JobResult<LitterReport>> sender, std::vector<fs::path> roots,
                    LitterOptions options, ui::Context ctx) {
  JobResult<LitterReport> outcome = run_guarded<LitterReport>(
      "litter review", [&] { return Result<LitterReport>(call_review(roots, options)); });
  deliver(sender, std::move(outcome), ctx);
}

void take_litter_result(AppState& state) {
  if (!state.litter_channel) return;
  std::optional<JobResult<LitterReport>> message;
  if (state.litter_channel->try_receive(message) == ChannelPoll::Empty) return;
  state.litter_channel.reset();
  state.litter_running = false;
  // An empty message means the thread ended without sending anything.
  if (!message) {
    set_status_str(state, "litter review stopped unexpectedly", true);
  } else if (!*message) {
    const std::string text = "litter review failed: " + message->error();
    push_log(state, text);
    set_status(state, text, true);
  } else {
    // The report is moved out of the message, which is discarded when this call returns.
    state.litter_report = std::move(**message);
    set_status(state,
               strprintf("litter review complete: %zu incident(s), %s identified; nothing changed",
                         state.litter_report->incidents.size(),
                         format_size(state.litter_report->identified_bytes).c_str()),
               false);
  }
}

}  // namespace tarvo
