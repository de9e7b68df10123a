/*
 * Applies the outcomes of background jobs to the window state: take_job_results polls each result
 * channel without blocking, in a fixed order, and take_drive_event does the same for the drive
 * channel. Each take function returns at once until its receiver has ended. It then clears the
 * job's running state and writes status and log lines; a scan or near-duplicate result also
 * replaces the shared ScanResult and starts its checkpoint save. Scan and near-duplicate messages
 * carry a generation number, and one that no longer matches the state's current generation is
 * discarded, so a replaced run cannot bring back an older result.
 */
#include "gui/shell/intake.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/drive_jobs.hpp"
#include "gui/shell/feedback_jobs.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/shell/job_runner.hpp"
#include "gui/shell/library_jobs.hpp"
#include "gui/shell/litter_job.hpp"
#include "gui/shell/pending.hpp"
#include "gui/shell/runbook_jobs.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Wall-clock seconds since the Unix epoch, stamped into checkpoint_saved_at whenever a new result
// is taken in.
uint64_t unix_now() {
  return platform::unix_seconds(platform::system_now());
}

// Text up to the first newline, with a trailing carriage return dropped so a CRLF message still
// gives a clean status line; with no newline, find gives npos and the whole text is kept.
// "Ejected\r\n  step" gives "Ejected".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The finding the review opens on: the first that is not an exact copy, else the first.
std::optional<uint64_t> first_selection(const ScanResult& result) {
  for (const Finding& finding : result.findings) {
    if (finding.kind != FindingKind::Exact) return finding.id;
  }
  // Reached only when every finding is an exact copy; an empty result leaves nothing selected.
  if (!result.findings.empty()) return result.findings.front().id;
  return std::nullopt;
}

// Byte totals are sent only as size-bucket text, counts as raw numbers; `deep` carries
// near_enabled.
void record_scan_completed(const Stats& s, bool deep) {
  json::Value fields = json::Value::object();
  fields.set("files", json::Value::u64(s.total_files));
  fields.set("bytes", json::Value::string(telemetry::size_bucket_text(s.total_bytes)));
  fields.set("exact_groups", json::Value::u64(s.exact_groups));
  fields.set("same_volume_groups", json::Value::u64(s.same_volume_groups));
  fields.set("cross_volume_groups", json::Value::u64(s.cross_volume_groups));
  fields.set("cross_volume_bytes", json::Value::string(telemetry::size_bucket_text(s.cross_volume_bytes)));
  fields.set("near_pairs", json::Value::u64(s.near_pairs));
  fields.set("unreadable", json::Value::u64(s.unreadable));
  fields.set("elapsed_ms", json::Value::u64(s.elapsed_ms));
  fields.set("deep", json::Value::boolean(deep));
  telemetry::record_usage_event("scan_completed", std::move(fields));
}

// Called on every path that ends a scan, including dropped and failed outcomes; with scan_progress
// reset, write_scan_heartbeat stops logging.
void end_scan(AppState& state) {
  state.scan_channel.reset();
  state.scan_progress.reset();
  state.scan_started_at.reset();
  state.scan_progress_logged_at.reset();
}

// poll drops the receiver on a message and on a disconnection, so everything past the `ended`
// check runs at most once per scan run.
void take_scan_result(AppState& state, const ui::Context& ctx) {
  bool ended = false;
  std::optional<ScanJobMessage> message = poll(state.scan_channel, ended);
  if (!ended) return;
  if (!message) {  // the job's thread ended without a word
    end_scan(state);
    return;
  }
  if (message->generation != state.scan_generation) {
    // An outcome of a run that has since been replaced: the run is over, but what it found is not current.
    end_scan(state);
    telemetry::append_log_line_str("scan: dropped the outcome of a replaced run");
    return;
  }
  // Cancellation arrives as error text, so the word "cancelled" anywhere in the chain picks the
  // calm status over the failure status.
  if (!message->result) {
    const std::string& error = message->result.error();
    if (error.find("cancelled") != std::string::npos) {
      push_log_str(state, "scan cancelled; no partial findings were used");
      set_status_str(state, "scan cancelled — nothing was changed", false);
      telemetry::append_log_line_str("scan: cancelled by user");
    } else {
      push_log(state, "scan failed: " + error);
      set_status(state, "scan failed: " + error, true);
      telemetry::append_log_line("scan: failed " + error);
    }
    end_scan(state);
    return;
  }

  // The result becomes a shared immutable object, so the checkpoint save and the state hold the
  // same value.
  auto result = std::make_shared<const ScanResult>(std::move(*message->result));
  const Stats& s = result->stats;
  push_log(state, strprintf("scan complete: %s files, %zu findings, %s cached hash(es) in %s",
                            format_grouped(s.total_files).c_str(), result->findings.size(),
                            format_grouped(s.cache_hits).c_str(), format_duration_ms(s.elapsed_ms).c_str()));
  telemetry::append_log_line(strprintf("scan: done files=%llu findings=%zu cache_hits=%llu elapsed_ms=%llu",
                                       static_cast<unsigned long long>(s.total_files),
                                       result->findings.size(), static_cast<unsigned long long>(s.cache_hits),
                                       static_cast<unsigned long long>(s.elapsed_ms)));
  // A note about unreadable files sets the status with the error flag, yet the scan is still taken
  // in as complete.
  if (std::string unread = unreadable_note(*result); !unread.empty()) {
    push_log_str(state, unread);
    set_status(state, std::move(unread), true);
  }
  record_scan_completed(s, state.near_enabled);
  // Actions and handled findings tied to the result being replaced are dropped before the new one
  // is stored.
  drop_result_actions(state);
  state.result = result;
  state.cached = false;
  state.checkpoint_saved_at = unix_now();
  state.handled_findings.clear();
  end_scan(state);
  start_checkpoint_save(state, result);
  // The selection is chosen afresh from the new result, never carried over.
  state.selected_finding = first_selection(*result);
  // The near phase works on the result just stored; its outcome arrives through near_channel in a
  // later frame.
  if (state.near_enabled) start_near_match(state, ctx);
}

void take_near_result(AppState& state) {
  bool ended = false;
  std::optional<ScanJobMessage> message = poll(state.near_channel, ended);
  if (!ended) return;
  // The cancel flag is read before near_progress is reset, since the reset would lose it.
  const bool cancelled = state.near_progress && state.near_progress->cancel.load(std::memory_order_relaxed);
  state.near_progress.reset();
  if (!message) {
    // The thread ended with no message, so the stop is recorded as not cancelled.
    state.near_stopped_result = state.result;
    state.near_stopped_cancelled = false;
    set_status_str(state, "near-match phase stopped unexpectedly", true);
    return;
  }
  if (message->generation != state.near_generation) {
    // Computed from a result that has since been replaced; showing it would bring the old result back.
    telemetry::append_log_line_str("near: dropped the outcome of a replaced run");
    return;
  }
  // A cancel that came after the engine's last look still ends the phase as cancelled: the user was told
  // "Cancelling…", so its findings are not taken in.
  if (!message->result || cancelled) {
    state.near_stopped_result = state.result;
    state.near_stopped_cancelled = cancelled;
    if (cancelled) {
      std::string text = "near-match phase cancelled - near-duplicates were not checked";
      push_log(state, text);
      set_status(state, std::move(text), false);
      return;
    }
    std::string text = "near-match phase failed: " + message->result.error();
    push_log(state, text);
    set_status(state, std::move(text), true);
    return;
  }
  // Only a current, successful and uncancelled outcome replaces the result, with its own
  // checkpoint save as after a scan.
  auto result = std::make_shared<const ScanResult>(std::move(*message->result));
  drop_result_actions(state);
  state.result = result;
  state.cached = false;
  state.checkpoint_saved_at = unix_now();
  start_checkpoint_save(state, result);
  const uint64_t pairs = result->stats.near_pairs;
  // For 12 pairs the status reads "near-match phase complete: 12 merge candidate pair(s)" followed
  // by whatever near_cap_note gives for 12.
  if (pairs != 0) {
    set_status(state,
               strprintf("near-match phase complete: %llu merge candidate pair(s)%s",
                         static_cast<unsigned long long>(pairs), near_cap_note(pairs).c_str()),
               false);
  } else {
    set_status_str(state, "near-match phase complete: no merge candidates", false);
  }
}

// One technical line every five seconds of a running scan, so a long scan can be followed in the log file.
void write_scan_heartbeat(AppState& state) {
  if (!state.scan_progress) return;
  // Without an earlier heartbeat the first line is written at once; after that at most one per
  // five seconds.
  if (state.scan_progress_logged_at && seconds_since(*state.scan_progress_logged_at) < 5.0f) return;
  const ScanProgress& p = *state.scan_progress;
  // Whole seconds, truncated; a scan with no start time logs 0.
  const uint64_t elapsed =
      state.scan_started_at ? static_cast<uint64_t>(seconds_since(*state.scan_started_at)) : 0;
  telemetry::append_log_line(strprintf(
      "scan: phase=%s stage=%llu/%llu opened=%llu read=%llu elapsed=%llus", scan_phase_label(p.phase.load()),
      static_cast<unsigned long long>(p.done.load()), static_cast<unsigned long long>(p.total.load()),
      static_cast<unsigned long long>(p.opened.load()), static_cast<unsigned long long>(p.bytes_read.load()),
      static_cast<unsigned long long>(elapsed)));
  // Stamped after writing, so the next line comes five seconds after this one.
  state.scan_progress_logged_at = platform::mono_now();
}

// A group's row is cleared only when at least one copy was removed and none failed; groups with a
// failure stay, though their counts still add to the totals.
void take_removal_result(AppState& state) {
  bool ended = false;
  std::optional<JobResult<RemovalOutcome>> message = poll(state.removal_channel, ended);
  if (!ended) return;
  state.removal_progress.reset();
  if (!message) {
    set_status_str(state, "removal stopped without a report", true);
    return;
  }
  if (!*message) {
    set_status(state, "removal failed: " + message->error(), true);
    return;
  }
  const RemovalOutcome& outcome = **message;
  // Groups {2 removed, 0 failed}, {1, 1} and {0, 0} give rows 1, removed 3, failed 1.
  uint64_t rows = 0, removed = 0, failed = 0;
  for (const GroupOutcome& g : outcome.groups) {
    if (g.removed != 0 && g.failed == 0) {
      state.handled_findings.insert(g.id);
      clear_finding(state, g.id, outcome.mode);
      rows += 1;
    }
    removed += g.removed;
    failed += g.failed;
  }
  const auto r = static_cast<unsigned long long>(removed);
  const auto f = static_cast<unsigned long long>(failed);
  const auto n = static_cast<unsigned long long>(rows);
  // A Recycle Bin removal that fell back to a quarantine folder left the copy on this disk: the user must
  // hear where, or they would look for it in the bin.
  const auto q = static_cast<unsigned long long>(outcome.quarantined);
  state.last_action =
      q == 0 ? strprintf("batch %s: %llu removed, %llu failed", removal_mode_name(outcome.mode), r, f)
             : strprintf("batch %s: %llu removed (%llu to quarantine, not the Recycle Bin), %llu failed",
                         removal_mode_name(outcome.mode), r, q, f);
  // Only the first failure is kept as last_failure, with its whitespace normalized.
  if (outcome.failures.empty())
    state.last_failure.reset();
  else
    state.last_failure = normalize_whitespace(outcome.failures.front());
  // At most eight failures and eight quarantined copies get their own log line; the rest are
  // summed in one line, so 11 failures give eight lines and then "... and 3 more removal errors".
  constexpr size_t kLogged = 8;
  for (size_t i = 0; i < outcome.failures.size() && i < kLogged; ++i)
    push_log(state, "removal failed: " + outcome.failures[i]);
  if (outcome.failures.size() > kLogged)
    push_log(state, strprintf("... and %zu more removal errors; rows with failures stay in place",
                              outcome.failures.size() - kLogged));
  for (size_t i = 0; i < outcome.quarantined_copies.size() && i < kLogged; ++i)
    push_log(state, "moved to quarantine instead of the Recycle Bin: " + outcome.quarantined_copies[i].line);
  if (outcome.quarantined > kLogged)
    push_log(state, strprintf("... and %llu more copies moved to quarantine instead of the Recycle Bin",
                              q - kLogged));
  const std::string swept = swept_links_text(outcome.swept_links, outcome.first_swept_link);
  if (!swept.empty()) push_log(state, swept);
  log_stopped_runs(state, outcome.stopped_runs, outcome.stopped_runs_brief,
                   settled_names_text(outcome.settled_names, outcome.first_settled_name));
  push_log(state, strprintf("removal complete: %llu removed, %llu failed, %llu row(s) cleared", r, f, n));
  std::string status = strprintf(
      "%llu extra copy(ies) removed, %llu failed; %llu group(s) cleared, one kept copy in each. Totals "
      "updated.",
      r, f, n);
  if (!outcome.quarantined_copies.empty())
    status += quarantined_instead_text(outcome.quarantined, outcome.quarantined_copies.front());
  if (!swept.empty()) status += " Also " + swept + ".";
  // The error flag is set whenever any copy failed, even when other groups cleared.
  set_status(state, std::move(status), failed != 0);
  // What the settling of stopped runs found stands apart from the run's own status.
  show_stopped_runs(state, outcome.stopped_runs_brief);
  if (!swept.empty()) telemetry::append_log_line("reclaim: " + swept);
  telemetry::append_log_line(strprintf("reclaim: done removed=%llu failed=%llu rows=%llu journal=%s", r, f, n,
                                       path_text(outcome.journal).c_str()));
  // The selected row may just have been cleared, so nothing stays selected.
  state.selected_finding.reset();
}

void take_volume_list(AppState& state) {
  bool ended = false;
  std::optional<std::vector<platform::VolumeInfo>> volumes = poll(state.volume_channel, ended);
  // The ended flag is not needed: the list is replaced only when one arrived, and a disconnection
  // keeps the old list.
  if (volumes) state.drive_list = std::move(*volumes);
}

}  // namespace

std::string holder_report_text(std::string text) {
  // Unchanged unless it contains "No external drive found"; then the explanation goes before the
  // original text, which stays at the end.
  if (text.find("No external drive found") == std::string::npos) return text;
  return "Tarvo only names holders for drives it identifies as external, and it did not identify this one — "
         "so "
         "there is no evidence to show, and no process is being blamed by guesswork.\n\nRun Tarvo by itself "
         "(Tarvo.ps1 -Console) if this is unexpected; it needs the USB device detail that Windows' WMI "
         "provides.\n\n" +
         text;
}

void take_drive_event(AppState& state) {
  // The volume list has its own channel, so it is taken even while no drive event is pending.
  take_volume_list(state);
  bool ended = false;
  std::optional<DriveEvent> event = poll(state.drive_channel, ended);
  if (!ended) return;
  // Cleared on a message and on a disconnection alike, so a thread that ended silently does not
  // leave drive_activity set.
  state.drive_activity.reset();
  if (!event) return;
  if (auto* holders = std::get_if<DriveHolders>(&*event)) {
    state.holder_report = holder_report_text(std::move(holders->text));
    push_log_str(state, "holder report ready");
  } else if (auto* eject = std::get_if<DriveEject>(&*event)) {
    push_log(state, eject->message);
    // The status gets only the verdict line; the full message with its step lines goes to the log.
    set_status(state, first_line(eject->message), eject->failed);
    // Read off the window thread: a network volume that stopped answering must not stall the frame.
    start_volume_refresh(state, ui::current_context());
  }
}

void take_job_results(AppState& state, const ui::Context& ctx) {
  // The scan comes first: a scan result can start the near phase, and take_near_result then
  // returns at once until that phase's message arrives; the heartbeat after it sees no
  // scan_progress once a scan has ended.
  take_scan_result(state, ctx);
  take_near_result(state);
  take_litter_result(state);
  write_scan_heartbeat(state);
  // Then, in this order: the compare, copy, library and runbook channels; the feedback slot; the removal
  // channel; the mirror channel.
  take_compare_result(state);
  take_copy_result(state);
  take_library_result(state);
  take_runbook_result(state);
  take_feedback_result(state);
  take_removal_result(state);
  take_mirror_result(state, ctx);
}

}  // namespace tarvo
