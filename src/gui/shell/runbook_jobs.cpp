#include "gui/shell/runbook_jobs.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/job_runner.hpp"
#include "json/json.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

struct EngineSlot {
  std::mutex lock;
  RunbookEngine engine;
};

EngineSlot& engine_slot() {
  static EngineSlot slot;
  return slot;
}

RunbookEngine runbook_engine() {
  std::lock_guard guard(engine_slot().lock);
  if (engine_slot().engine) return engine_slot().engine;
  return [](const Runbook& runbook, ScanProgress& progress) { return run_runbook(runbook, progress); };
}

void record_runbook_completed(const RunbookReport& report) {
  uint64_t failed = 0;
  for (const RunbookStepResult& step : report.steps) failed += step.ok ? 0 : 1;
  json::Value fields = json::Value::object();
  fields.set("steps", json::Value::u64(report.steps.size()));
  fields.set("ok", json::Value::boolean(report.all_ok));
  fields.set("failed", json::Value::u64(failed));
  fields.set("duration_ms", json::Value::u64(report.elapsed_ms));
  telemetry::record_usage_event("runbook_completed", std::move(fields));
}

}  // namespace

RunbookEngineOverride::RunbookEngineOverride(RunbookEngine engine) {
  std::lock_guard guard(engine_slot().lock);
  engine_slot().engine = std::move(engine);
}

RunbookEngineOverride::~RunbookEngineOverride() {
  std::lock_guard guard(engine_slot().lock);
  engine_slot().engine = nullptr;
}

bool start_runbook_job(AppState& state, Runbook runbook, const ui::Context& ctx) {
  std::vector<fs::path> writes = runbook_write_roots(runbook);
  if (!writes.empty() && state.mirror_running) {
    // The mirror's source is promised unchanged and its target is being made to match: a copy into either
    // would spoil both.
    set_status_str(state,
                   "runbook refused: a mirror is running and the copy step would write into a folder while "
                   "it is being mirrored. Nothing was run. Fix: wait for the mirror to finish, then run the "
                   "steps again.",
                   true);
    return false;
  }
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<RunbookReport>();
  const bool started = start_job_thread(
      state, "runbook",
      [sender = std::move(sender), runbook = std::move(runbook), progress, ctx]() mutable {
        run_runbook_job(std::move(sender), std::move(runbook), std::move(progress), std::move(ctx));
      },
      cancel_flag_of(progress));
  if (!started) return false;
  state.runbook_progress = std::move(progress);
  state.runbook_channel = std::move(receiver);
  // The copy step writes while the runbook runs: the shown comparison no longer holds from now on.
  for (const fs::path& folder : writes) mark_compare_stale_if_touched(state, folder);
  state.runbook_write_roots = std::move(writes);
  state.runbook_report.reset();
  state.runbook_report_open = false;
  push_log_str(state, "runbook started: selected steps run in order");
  telemetry::append_log_line_str("runbook: started from GUI");
  return true;
}

void run_runbook_job(JobSender<RunbookReport> sender, Runbook runbook, ScanProgressPtr progress,
                     ui::Context ctx) {
  // The runner turns every step's failure into a report entry; only our own fault can get past it, and
  // then the channel closes without a report and the window points at the log.
  try {
    RunbookEngine engine = runbook_engine();
    RunbookReport report = engine(runbook, *progress);
    deliver(sender, std::move(report), ctx);
    return;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& e) {
    telemetry::append_log_line("runbook: " + internal_failure_text("runbook", e.what()));
  } catch (...) {
    telemetry::append_log_line("runbook: " + internal_failure_text("runbook", "an unknown exception"));
  }
  sender = JobSender<RunbookReport>();  // disconnect before the repaint, so that frame sees the end
  ctx.request_repaint();
}

void take_runbook_result(AppState& state) {
  if (!state.runbook_channel) return;
  std::optional<RunbookReport> message;
  if (state.runbook_channel->try_receive(message) == ChannelPoll::Empty) return;
  state.runbook_channel.reset();
  state.runbook_progress.reset();
  // Again at the end: a comparison refreshed while the runbook ran may predate its copies.
  for (const fs::path& folder : state.runbook_write_roots) mark_compare_stale_if_touched(state, folder);
  state.runbook_write_roots.clear();
  if (!message) {
    set_status_str(state, "runbook stopped without a report; check the log", true);
    return;
  }
  auto report = std::make_shared<const RunbookReport>(std::move(*message));
  for (const RunbookStepResult& step : report->steps) {
    push_log(state, std::string("runbook ") + runbook_step_kind_name(step.kind) + ": " +
                        (step.ok ? "ok" : "FAIL") + " \xE2\x80\x94 " + step.summary);
  }
  record_runbook_completed(*report);
  telemetry::append_log_line(
      strprintf("runbook: done ok=%s steps=%zu", report->all_ok ? "true" : "false", report->steps.size()));
  state.runbook_report = std::move(report);
  state.runbook_report_open = true;
}

}  // namespace tarvo
