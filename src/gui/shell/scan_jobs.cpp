/*
 * Launches and runs the exact scan, the near-duplicate phase and the checkpoint save. A launcher
 * on the window thread builds ScanOptions from the state, opens a job channel and starts a thread
 * holding the sender, a shared progress record and a generation number. Only once that thread runs
 * does the launcher store the receiver and progress in the state. The bodies fetch their engine
 * from a process-wide Engines record that tests can fill, and deliver a generation-tagged message.
 * Checkpoint saves draw claims from a process-wide SaveOrder, so that for each checkpoint path
 * only the save with the latest claim writes.
 */
#include "gui/shell/scan_jobs.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "gui/shell/job_runner.hpp"
#include "gui/shell/pending.hpp"
#include "index/index.hpp"
#include "near/near.hpp"
#include "pipeline/pipeline.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// ---- engines, replaceable by tests ----

struct Engines {
  // Guards both slots: the override sets and clears them under it while job threads read them.
  std::mutex lock;
  // Empty unless a ScanEnginesOverride is alive; an empty slot means the real engine is used.
  ScanEngine scan;
  NearEngine near;
};

// A function-local static, built on first use and shared by every thread of the process.
Engines& engines() {
  static Engines e;
  return e;
}

// Returns a copy taken under the lock, so an override ended while a job runs does not pull the
// function from under the call; with no override it wraps run_scan.
ScanEngine scan_engine() {
  std::lock_guard guard(engines().lock);
  if (engines().scan) return engines().scan;
  return [](const ScanOptions& options, ScanProgress& progress) { return run_scan(options, progress); };
}

// Same lookup for the near-duplicate phase; the default wraps run_near_match_phase, which takes
// the result by non-const reference.
NearEngine near_engine() {
  std::lock_guard guard(engines().lock);
  if (engines().near) return engines().near;
  return [](ScanResult& result, const ScanOptions& options, ScanProgress& progress) {
    return run_near_match_phase(result, options, progress);
  };
}

// ---- checkpoint save order ----

// Two saves of the same folders (after a scan and after its near-duplicate phase) may run at once; the one
// claimed later holds the newer result, so an earlier one that comes second must not write over it. Claims
// are taken on the window thread, which never waits on a save: `claims` guards only the map, `saving` is
// held for the length of one save.
struct SaveOrder {
  // Held only long enough to bump `next` and read or write `latest`, so a claim taken on the
  // window thread never waits behind a save.
  std::mutex claims;
  // Latest claim per checkpoint path; a save whose claim is no longer the entry here skips
  // writing. Entries are never erased in this file.
  std::map<fs::path, uint64_t> latest;
  // Claims are taken as ++next, so the first is 1 and 0 is never handed out.
  uint64_t next = 0;
  // Serialises the writes: a save checks its claim only after taking this, so a newer save claimed
  // meanwhile waits here and writes after it.
  std::mutex saving;
  // Counts saves from just before their thread starts until their body returns.
  std::atomic<size_t> running{0};
};

SaveOrder& save_order() {
  static SaveOrder order;
  return order;
}

// Both launchers share these limits and only `deep` differs: false for the exact scan, true for
// the near-duplicate phase. Roots and threshold are copied at launch, so later edits in the window
// do not reach a running job.
ScanOptions options_for(const AppState& state, bool deep) {
  ScanOptions options;
  options.roots = state.roots;
  options.min_size = 1;
  options.deep_min_size = 16384;
  options.deep_max_size = 536870912;
  options.max_deep_files = 50000;
  // The same constant near_cap_note compares against.
  options.max_findings = kMaxNearFindings;
  options.similarity_threshold = state.similarity;
  options.deep = deep;
  options.include_hidden = false;
  options.use_cache = true;
  options.list_only = false;
  return options;
}

}  // namespace

// Installs both engines at once; an empty function for one keeps the real engine for it, since the
// getters fall back on an empty slot.
ScanEnginesOverride::ScanEnginesOverride(ScanEngine scan, NearEngine near) {
  std::lock_guard guard(engines().lock);
  engines().scan = std::move(scan);
  engines().near = std::move(near);
}

// Clears the slots instead of restoring earlier values, so overrides do not nest.
ScanEnginesOverride::~ScanEnginesOverride() {
  std::lock_guard guard(engines().lock);
  engines().scan = nullptr;
  engines().near = nullptr;
}

void start_scan(AppState& state, const ui::Context& ctx) {
  if (state.roots.empty()) {
    set_status_str(state, "add a folder first", true);
    return;
  }
  // all_roots_exist reports the missing folders itself; here the launch only stops.
  if (!all_roots_exist(state, "folder")) return;

  ScanOptions options = options_for(state, false);
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<ScanJobMessage>();
  // Stored in the state only after the thread starts, so a refused start leaves the current
  // generation as it was.
  const uint64_t generation = state.scan_generation + 1;
  // The lambda owns the sender, the options and a reference to the progress record;
  // start_job_thread also gets the cancel flag of that same record, which cancel_scan sets.
  bool started = start_job_thread(
      state, "scan",
      [sender = std::move(sender), generation, options = std::move(options), progress, ctx]() mutable {
        run_scan_job(std::move(sender), generation, std::move(options), std::move(progress), std::move(ctx));
      },
      cancel_flag_of(progress));
  // A refused start returns before any state is touched, so the previous result and channel stay.
  if (!started) return;

  // Roots are joined with ';' for the log line, e.g. roots a and b give "a;b".
  std::string roots_text;
  for (const fs::path& root : state.roots) {
    if (!roots_text.empty()) roots_text += ';';
    roots_text += path_text(root);
  }
  telemetry::append_log_line(
      strprintf("scan: start roots=%s deep=%s", roots_text.c_str(), state.near_enabled ? "true" : "false"));

  state.scan_progress = std::move(progress);
  // A near-duplicate phase still running belongs to the result this scan replaces: abandon it.
  state.near_channel.reset();
  state.near_progress.reset();
  // The next phase is tagged past any message the abandoned one may still send.
  state.near_generation += 1;
  const MonoTime now = platform::mono_now();
  state.scan_started_at = now;
  state.scan_progress_logged_at = now;  // the first heartbeat follows five seconds after the start
  // Replacing the receiver drops the previous scan's channel, so its outcome is never taken in.
  state.scan_channel = std::move(receiver);
  state.scan_generation = generation;
  // The old result and everything tied to it (actions, cache flag, checkpoint time, last action,
  // failure, merge, selection) are cleared, so nothing refers to it while the new scan runs.
  drop_result_actions(state);
  state.result.reset();
  state.cached = false;
  state.checkpoint_saved_at.reset();
  state.last_action.reset();
  state.last_failure.reset();
  state.last_merge.reset();
  state.selected_finding.reset();

  push_log(state, strprintf("exact phase on %zu root(s); near-duplicate phase %s", state.roots.size(),
                            state.near_enabled ? "queued" : "off"));
}

// Chunked files or counted near pairs mark the phase as done even without near findings; otherwise
// any finding of a kind other than Exact proves it ran.
bool near_phase_done(const ScanResult& result) {
  if (result.stats.near_pairs > 0 || result.stats.chunked_files > 0) return true;
  return std::any_of(result.findings.begin(), result.findings.end(),
                     [](const Finding& f) { return f.kind != FindingKind::Exact; });
}

// Example: three unreadable places with cause "access denied" give "{first} and 2 more could not
// be read (access denied); their files were not compared".
std::string unreadable_note(const ScanResult& result) {
  if (result.unlisted.empty()) return {};
  std::string text = path_text(result.unlisted.front());
  // Cannot underflow: the list was checked non-empty above.
  const size_t more = result.unlisted.size() - 1;
  if (more > 0) text += " and " + format_grouped(more) + " more";
  text += " could not be read";
  if (!result.unlisted_cause.empty()) text += " (" + result.unlisted_cause + ")";
  text += more > 0 ? "; their files were not compared" : "; its files were not compared";
  return text;
}

// Identity is by address, so a different result with equal contents does not count as stopped.
bool near_checked(const AppState& state, const ScanResult& result) {
  // A phase that was cancelled or failed on this very result checked nothing, whatever the switch says.
  const std::shared_ptr<const ScanResult> stopped = state.near_stopped_result.lock();
  if (stopped && stopped.get() == &result) return near_phase_done(result);
  return state.near_enabled || near_phase_done(result);
}

// With the limit of 5000, 4999 pairs give an empty note and 5000 or more give the note.
std::string near_cap_note(uint64_t pairs) {
  if (pairs < kMaxNearFindings) return {};
  // The phase keeps the best pairs up to the limit and drops the rest uncounted.
  return " (showing the first " + format_grouped(kMaxNearFindings) + " pairs; more may exist)";
}

// Refusals are checked in this order: cached, no result, phase already running, scan or removal
// running.
void start_near_match(AppState& state, const ui::Context& ctx) {
  if (state.cached) {
    set_status_str(state, "this is a cached result. Rescan before reading files or merging.", true);
    return;
  }
  if (!state.result) {
    set_status_str(state, "run the exact scan first", true);
    return;
  }
  // The job holds its own reference to this result, so it keeps working on it even if the state's
  // result is replaced later.
  std::shared_ptr<const ScanResult> base = state.result;
  if (state.near_channel) {
    set_status_str(state, "the near-match phase is already running", false);
    return;
  }
  if (state.scan_progress || state.removal_channel) {
    set_status_str(state, "wait for the current operation to finish", false);
    return;
  }

  ScanOptions options = options_for(state, true);
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<ScanJobMessage>();
  const uint64_t generation = state.near_generation + 1;
  // Logged before the start attempt, so the line appears even when no thread can be started.
  push_log_str(state, "near-match phase: reading candidates from the existing exact result");
  bool started = start_job_thread(
      state, "near-match phase",
      [sender = std::move(sender), generation, options = std::move(options), progress, base = std::move(base),
       ctx]() mutable {
        run_near_match_job(std::move(sender), generation, std::move(options), std::move(progress),
                           std::move(base), std::move(ctx));
      },
      cancel_flag_of(progress));
  if (!started) return;

  state.near_progress = std::move(progress);
  state.near_channel = std::move(receiver);
  state.near_generation = generation;
  // With the switch on, near_checked treats later results as checked too.
  state.near_enabled = true;
}

void cancel_scan(AppState& state) {
  if (!state.scan_progress) return;
  // The job sees this through the shared progress record; nothing in the state is cleared here.
  state.scan_progress->cancel.store(true);
  push_log_str(state, "cancelling scan — stopping at the next file boundary");
  telemetry::append_log_line_str("scan: cancel requested");
  set_status_str(state, "cancelling scan…", false);
}

// Keyed by make_checkpoint_path(result.roots), so results of the same folders compete for one
// entry. Example: claims 3 then 5 for one path leave latest at 5, and the save holding 3 skips.
uint64_t claim_checkpoint_save(const ScanResult& result) {
  SaveOrder& order = save_order();
  fs::path target = make_checkpoint_path(result.roots);
  std::lock_guard guard(order.claims);
  const uint64_t claim = ++order.next;
  order.latest[target] = claim;
  return claim;
}

void start_checkpoint_save(AppState& state, std::shared_ptr<const ScanResult> result) {
  if (!result) return;
  const uint64_t claim = claim_checkpoint_save(*result);
  std::atomic<size_t>& running = save_order().running;
  // Counted before the thread starts so checkpoint_saves_running never reads zero while a save is
  // pending; undone below if the start fails.
  running.fetch_add(1);
  bool started =
      start_job_thread(state, "checkpoint save", [result = std::move(result), claim, &running]() mutable {
        run_checkpoint_save_job(std::move(result), claim);
        running.fetch_sub(1);
      });
  if (!started) running.fetch_sub(1);
}

size_t checkpoint_saves_running() {
  return save_order().running.load();
}

// The engine is fetched when the body runs, so an override installed after launch still applies.
void run_scan_job(JobSender<ScanJobMessage> sender, uint64_t generation, ScanOptions options,
                  ScanProgressPtr progress, ui::Context ctx) {
  ScanJobMessage message{
      .generation = generation,
      .result = run_guarded<ScanResult>("scan", [&] { return scan_engine()(options, *progress); }),
  };
  deliver(sender, std::move(message), ctx);
}

void run_near_match_job(JobSender<ScanJobMessage> sender, uint64_t generation, ScanOptions options,
                        ScanProgressPtr progress, std::shared_ptr<const ScanResult> base, ui::Context ctx) {
  ScanJobMessage message{
      .generation = generation,
      .result = run_guarded<ScanResult>("near-match phase",
                                        [&]() -> Result<ScanResult> {
                                          // The window keeps showing `base` while the phase works on its
                                          // own copy.
                                          ScanResult copy = *base;
                                          Status phase = near_engine()(copy, options, *progress);
                                          // A failed phase throws the copy away and sends only the
                                          // error, so the result on screen stays as it was.
                                          if (!phase) return std::unexpected(phase.error());
                                          return copy;
                                        }),
  };
  deliver(sender, std::move(message), ctx);
}

// The claim is read only after taking `saving`, so a newer claim made while this save waited makes
// it skip.
void run_checkpoint_save_job(std::shared_ptr<const ScanResult> result, uint64_t claim) {
  try {
    SaveOrder& order = save_order();
    fs::path target = make_checkpoint_path(result->roots);
    std::lock_guard saving(order.saving);
    {
      std::lock_guard guard(order.claims);
      auto latest = order.latest.find(target);
      if (latest == order.latest.end() || latest->second != claim) return;  // a newer save follows
    }
    (void)save_checkpoint(*result);  // a failed save keeps the previous checkpoint and is not reported
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // A glibc forced unwind, such as thread cancellation, must be rethrown; swallowing it in catch
    // (...) would abort the process.
    throw;
#endif
  } catch (...) {
    // Nothing to report: the save is silent by design.
  }
}

}  // namespace tarvo
