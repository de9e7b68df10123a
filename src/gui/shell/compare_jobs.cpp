/*
 * Starts the read-only comparison of the two Compare folders on a job thread, runs the comparison
 * and copy jobs there, and on the window thread takes the outcomes of the comparison, copy and
 * mirror jobs into AppState. Each take_* function polls its receiver, does nothing until the job
 * has ended, and then fills the activity log, the status line, the log file and a usage event.
 * They share `compare_report`, `compare_stale` with its cause, `copy_job` and the copy plan table:
 * a finished copy or mirror marks the shown comparison stale, and only a newly launched or newly
 * taken comparison clears that mark. A finished mirror starts a new comparison by itself.
 */
#include "gui/shell/compare_jobs.hpp"

#include <system_error>
#include <utility>

#include "gui/shell/job_runner.hpp"
#include "index/index.hpp"
#include "json/json.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Only the third row is reset. The plan table counts as not built while that row's direction is
// kNoCopyDirection, so this single write invalidates all three rows and leaves the other two
// untouched.
void invalidate_copy_plans(AppState& state) {
  state.copy_plan_summaries[2].direction = kNoCopyDirection;
}

// The refusal of one side's folder, or nothing when it is a reachable folder.
std::optional<std::string> side_refusal(const char* side, const std::string& text) {
  // Uses the error_code overload, so a missing drive or an unreadable path gives the "not
  // reachable" refusal instead of throwing.
  std::error_code ec;
  const fs::path path = path_from_utf8(text);
  // fs::status follows symbolic links, so a link that points at a folder is accepted as a folder.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return strprintf(
        "folder %s is not reachable: %s. If it is an encrypted vault, unlock it first so the mounted folder "
        "appears, then press Compare again.",
        side, path_text(path).c_str());
  // Anything that exists but is not a directory gets this refusal, not only regular files.
  if (!fs::is_directory(status))
    return strprintf("folder %s is a file, not a folder: %s. Pick the folder that contains it.", side,
                     path_text(path).c_str());
  return std::nullopt;
}

// The usage event holds only counts, one flag and a size bucket, never a path. "missing" and
// "duplicates" add the two sides together, and the bytes bucket is taken from the missing bytes of
// both sides.
void record_compare_completed(const CompareReport& c) {
  json::Value fields = json::Value::object();
  fields.set("aligned", json::Value::u64(c.aligned_files));
  fields.set("changed", json::Value::u64(c.changed_files));
  fields.set("missing", json::Value::u64(c.only_left_missing + c.only_right_missing));
  fields.set("duplicates", json::Value::u64(c.only_left_duplicates + c.only_right_duplicates));
  fields.set("only_left", json::Value::u64(c.only_left.size()));
  fields.set("only_right", json::Value::u64(c.only_right.size()));
  fields.set("same_volume", json::Value::boolean(c.same_volume));
  fields.set("bytes", json::Value::string(telemetry::size_bucket_text(c.only_left_missing_bytes +
                                                                      c.only_right_missing_bytes)));
  fields.set("elapsed_ms", json::Value::u64(c.elapsed_ms));
  telemetry::record_usage_event("compare_completed", std::move(fields));
}

// Values 0 to 2 are CopyDirection values; any larger value, such as an unset direction stored as a
// large number, is written as "unknown" rather than cast.
const char* copy_direction_name_of(uint8_t direction) {
  return direction <= 2 ? copy_direction_name(static_cast<CopyDirection>(direction)) : "unknown";
}

// The display text of an optional path, or `absent`.
std::string shown(const std::optional<fs::path>& path, const char* absent) {
  return path ? path_text(*path) : std::string(absent);
}

}  // namespace

// Containment is tested both ways. A write inside a root (root D:/A, written D:/A/x) counts, and
// so does a write to a folder that holds a root (written D:/). Returns early when there is no
// report, when the report is already stale (so the earlier cause is kept), or when the path is
// empty.
void mark_compare_stale_if_touched(AppState& state, const fs::path& written) {
  if (!state.compare_report || state.compare_stale || written.empty()) return;
  const fs::path w = normal_form(written);
  for (const fs::path* root : {&state.compare_report->left_root, &state.compare_report->right_root}) {
    const fs::path r = normal_form(*root);
    if (path_within(w, r) || path_within(r, w)) {
      state.compare_stale = true;
      state.compare_stale_cause = StaleCause::OtherWrite;
      return;
    }
  }
}

// Same numbering as copy_direction_name_of: 0, 1 and 2 get their labels, and any other value gives
// the neutral "copy".
const char* copy_direction_label(uint8_t direction) {
  switch (direction) {
    case 0:
      return "A -> B";
    case 1:
      return "B -> A";
    case 2:
      return "both ways";
    default:
      return "copy";
  }
}

// Trims first and strips quotes second, so `  "C:\x"  ` becomes `C:\x`, while spaces inside the
// quotes stay: `" C:\x "` becomes ` C:\x `. Any number of quotes is removed from each end.
std::string clean_compare_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

void start_compare(AppState& state, const ui::Context& ctx) {
  // Refused while a copy job exists, because the comparison would read folders the copy is still
  // writing into.
  if (state.copy_job) {
    set_status_str(state,
                   "a copy is still running - wait for it to finish, or cancel it in the Copy missing row, "
                   "then compare",
                   true);
    return;
  }
  // The cleaned texts are used only for this launch; the input fields in the state keep what the
  // user typed.
  const std::string a = clean_compare_text(state.compare_left);
  const std::string b = clean_compare_text(state.compare_right);
  if (a.empty() || b.empty()) {
    set_status_str(state,
                   "paste both mounted folder paths first - for two encrypted vaults, unlock each one so its "
                   "drive letter appears",
                   true);
    return;
  }
  // A is checked before B, and only the first refusal is logged and shown.
  for (const auto& [side, text] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
    if (std::optional<std::string> refusal = side_refusal(side, *text)) {
      push_log(state, *refusal);
      set_status(state, std::move(*refusal), true);
      return;
    }
  }

  CompareRequest request{
      .left = path_from_utf8(a), .right = path_from_utf8(b), .include_hidden = state.compare_include_hidden};
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<JobResult<CompareReport>>();
  // The progress record's cancel flag is handed over with the thread, so cancelling this job uses
  // the same flag the comparison reads.
  const bool started = start_job_thread(
      state, "comparison",
      [sender = std::move(sender), request = std::move(request), progress, ctx]() mutable {
        run_compare_job(std::move(sender), std::move(request), std::move(progress), std::move(ctx));
      },
      cancel_flag_of(progress));
  // If the thread did not start, the previous report, selection, channel and stale mark all stay
  // as they were.
  if (!started) return;

  // Replacing the channel drops the receiver of any earlier comparison, so an earlier job's report
  // can no longer be taken.
  state.compare_progress = std::move(progress);
  state.compare_channel = std::move(receiver);
  state.compare_report.reset();
  state.compare_selection.reset();
  invalidate_copy_plans(state);
  state.compare_stale = false;
  push_log(state, "comparing A " + a + " against B " + b + " (read-only)");
}

// Runs on the job thread. run_guarded turns a failure of compare_folders into an error result
// labelled "comparison", so the window always gets a JobResult rather than an escaped exception.
void run_compare_job(JobSender<JobResult<CompareReport>> sender, CompareRequest request,
                     ScanProgressPtr progress, ui::Context ctx) {
  JobResult<CompareReport> outcome =
      run_guarded<CompareReport>("comparison", [&]() { return compare_folders(request, *progress); });
  deliver(sender, std::move(outcome), ctx);
}

void run_copy_missing_job(JobSender<JobResult<CopyRunResult>> sender, std::shared_ptr<const CopyPlan> plan,
                          std::optional<fs::path> receipt, ScanProgressPtr progress, ui::Context ctx) {
  // The copy receives the plan through a shared pointer to const, so the window can keep showing
  // the same plan while the job reads it.
  JobResult<CopyRunResult> outcome = run_guarded<CopyRunResult>("copy", [&]() {
    // The receipt's name was chosen because it was free; a file made there since is not ours to replace.
    return run_verified_copy(*plan, receipt, *progress, ReceiptWrite::NeverReplace);
  });
  deliver(sender, std::move(outcome), ctx);
}

void take_compare_result(AppState& state) {
  bool ended = false;
  // `ended` tells whether the job is over; an ended job can still leave `message` empty when it
  // sent nothing.
  std::optional<JobResult<CompareReport>> message = poll(state.compare_channel, ended);
  if (!ended) return;
  // Progress is dropped as soon as the job ends, whether or not a report arrived.
  state.compare_progress.reset();
  if (!message) return;  // the job ended without a word
  if (!*message) {
    const std::string text = "compare failed: " + message->error();
    push_log(state, text);
    set_status(state, text, true);
    return;
  }
  auto report = std::make_shared<const CompareReport>(std::move(**message));
  const CompareReport& c = *report;
  push_log(state,
           strprintf("compare complete: %s in sync, %s changed, %s missing, %s duplicate path(s), %s cache "
                     "hit(s) in %s",
                     format_grouped(c.aligned_files).c_str(), format_grouped(c.changed_files).c_str(),
                     format_grouped(c.only_left_missing + c.only_right_missing).c_str(),
                     format_grouped(c.only_left_duplicates + c.only_right_duplicates).c_str(),
                     format_grouped(c.cache_hits).c_str(), format_duration_ms(c.elapsed_ms).c_str()));
  for (const std::string& note : c.notes) push_log(state, "note: " + note);
  record_compare_completed(c);

  // The first non-empty list is selected at row 0, in the order only-left (0), only-right (1),
  // changed (2), in sync (3). For example, with only-left empty and three only-right rows, section
  // 1 row 0 is selected. With every list empty, nothing is selected.
  int64_t section = -1;
  if (!c.only_left.empty())
    section = 0;
  else if (!c.only_right.empty())
    section = 1;
  else if (!c.changed.empty())
    section = 2;
  else if (!c.in_sync.empty())
    section = 3;
  if (section >= 0)
    state.compare_selection = CompareSelection{.section = section, .row = 0};
  else
    state.compare_selection.reset();

  // Storing the report clears the stale mark, whatever copy or mirror had set it before.
  state.compare_report = std::move(report);
  invalidate_copy_plans(state);
  state.compare_stale = false;
}

// Called as the window closes. It writes only to the log file, not to the activity log or status,
// and it drops the copy job in every case, including when no result has arrived yet.
void log_copy_ended_at_close(AppState& state) {
  if (!state.copy_job) return;
  bool ended = false;
  std::optional<JobResult<CopyRunResult>> message = poll(state.copy_job->receiver, ended);
  const char* name = copy_direction_name_of(state.copy_direction);
  state.copy_job.reset();
  if (!ended || !message) {
    telemetry::append_log_line(
        strprintf("copy: stopped by the window's close direction=%s (no result came back)", name));
    return;
  }
  if (!*message) {
    telemetry::append_log_line(strprintf("copy: failed at the window's close direction=%s error=%s", name,
                                         message->error().c_str()));
    return;
  }
  const CopyRunResult& r = **message;
  const CopyFailure* in_file = nullptr;
  uint64_t untried = 0;
  // Only cancelled failures are counted. One whose message starts with the in-file stop text is
  // the file cut off mid-copy (the last such one is kept); every other cancelled entry counts as
  // untried. For example, 5 copied, one in-file stop and 3 untried give "stopped ... copied=5
  // stopped_in=... not_tried=3 journal=... receipt=...".
  for (const CopyFailure& f : r.failures) {
    if (!f.cancelled) continue;
    // The one file the close stopped between two reads has a message of its own; the rest were never tried.
    if (f.message.starts_with("stopped part-way through this file as the window closed"))
      in_file = &f;
    else
      ++untried;
  }
  std::string line = strprintf("copy: stopped by the window's close direction=%s copied=%llu", name,
                               static_cast<unsigned long long>(r.copied.size()));
  // With neither an in-file stop nor untried files, the copy had in fact finished, so the line is
  // rewritten as "finished" instead of "stopped".
  if (in_file)
    line += " stopped_in=" + path_text(in_file->destination) + " (its temporary file was removed)";
  else if (untried == 0)
    line = strprintf("copy: finished as the window closed direction=%s copied=%llu", name,
                     static_cast<unsigned long long>(r.copied.size()));
  if (untried > 0) line += strprintf(" not_tried=%llu", static_cast<unsigned long long>(untried));
  line += " journal=" + shown(r.journal, "") + " receipt=" + shown(r.receipt, "");
  telemetry::append_log_line(std::move(line));
}

void take_copy_result(AppState& state) {
  if (!state.copy_job) return;
  CopyJob& job = *state.copy_job;
  bool ended = false;
  std::optional<JobResult<CopyRunResult>> message = poll(job.receiver, ended);
  if (!ended) return;

  // Read before the job is dropped, since the progress record is reached only through the job.
  const bool cancelled = job.progress && job.progress->cancelled();
  const uint8_t direction = state.copy_direction;
  const std::string label = copy_direction_label(direction);
  const char* name = copy_direction_name_of(direction);
  state.copy_job.reset();
  state.copy_direction = kNoCopyDirection;
  // Stale with CopyUnfinished is set before the message is examined, so the paths that got no
  // result or an error keep that cause. Only a delivered result refines it below.
  state.compare_stale = true;
  state.compare_stale_cause = StaleCause::CopyUnfinished;

  if (!message) {
    push_log_str(state,
                 "the copy thread ended without a result - nothing else was changed; a journal, if one was "
                 "written, still records what was adopted");
    set_status_str(
        state, "the copy stopped unexpectedly - press Refresh comparison to see what actually arrived", true);
    return;
  }
  if (!*message) {
    const std::string& e = message->error();
    telemetry::append_log_line(strprintf("copy: failed direction=%s error=%s", name, e.c_str()));
    push_log(state, "copy " + label + " could not finish: " + e);
    // The activity area lies below the status line, its newest line first.
    set_status(state, "copy " + label + " could not finish - the line below names the next step", true);
    return;
  }

  const CopyRunResult& r = **message;
  const uint64_t copied = r.copied.size();
  state.compare_stale_cause = copied > 0 ? StaleCause::CopyAdopted : StaleCause::CopyAdoptedNothing;
  // Files a cancel left untried, and files left out for their name, did not fail: they are counted apart.
  std::vector<const CopyFailure*> failures, named, reserved;
  // The tests run in a fixed order. A name-skipped entry counts as named even when it is also
  // cancelled, then reserved, then any remaining non-cancelled entry counts as failed. Untried is
  // what is left: 10 entries with 2 named, 1 reserved and 4 failed give 3 untried.
  for (const CopyFailure& f : r.failures) {
    if (f.name_skipped)
      named.push_back(&f);
    else if (f.reserved_name)
      reserved.push_back(&f);
    else if (!f.cancelled)
      failures.push_back(&f);
  }
  const uint64_t failed = failures.size();
  const uint64_t untried = r.failures.size() - failed - named.size() - reserved.size();
  const std::string journal = shown(r.journal, "(no journal: nothing was copied)");
  const std::string receipt = shown(r.receipt, "(no receipt was written)");
  // At most two entries of each kind are logged, followed by a count of the rest: 5 failures give
  // two lines plus "... and 3 more".
  for (size_t i = 0; i < failures.size() && i < 2; ++i) {
    const CopyFailure& f = *failures[i];
    push_log(state, strprintf("failed %s:%s - %s", f.side == FileSide::Left ? "A" : "B",
                              path_text(f.relative).c_str(), f.message.c_str()));
  }
  if (failed > 2)
    push_log(state,
             strprintf("... and %llu more failed file(s); each one names its own fix, and none of them "
                       "is in the receipt",
                       static_cast<unsigned long long>(failed - 2)));
  // Each names its file and why it was left out.
  for (size_t i = 0; i < named.size() && i < 2; ++i) push_log(state, named[i]->message);
  if (named.size() > 2)
    push_log(state, "... and " + format_grouped(named.size() - 2) +
                        " more file(s) not copied for their name; none of them is in the receipt");
  for (size_t i = 0; i < reserved.size() && i < 2; ++i) push_log(state, reserved[i]->message);
  if (reserved.size() > 2)
    push_log(state, "... and " + format_grouped(reserved.size() - 2) +
                        " more file(s) not copied for an empty file at their name; none of them is in the "
                        "receipt");
  for (const std::string& note : r.notes) push_log(state, "note: " + note);
  std::string counts = copy_counts_text(copied, failed, untried, r.bytes);
  if (!named.empty())
    counts += ", " + format_grouped(named.size()) + " not copied (named like a temporary copy)";
  if (!reserved.empty())
    counts += ", " + format_grouped(reserved.size()) +
              " not copied (an empty file may hold its name for a stopped copy)";
  push_log(state, strprintf("copy %s: %s - journal %s - receipt %s", label.c_str(), counts.c_str(),
                            journal.c_str(), receipt.c_str()));
  telemetry::append_log_line(strprintf(
      "copy: done direction=%s copied=%llu failed=%llu bytes=%llu journal=%s receipt=%s", name,
      static_cast<unsigned long long>(copied), static_cast<unsigned long long>(failed),
      static_cast<unsigned long long>(r.bytes), shown(r.journal, "").c_str(), shown(r.receipt, "").c_str()));

  json::Value fields = json::Value::object();
  fields.set("copied", json::Value::u64(copied));
  fields.set("failed", json::Value::u64(failed));
  fields.set("bytes", json::Value::string(telemetry::size_bucket_text(r.bytes)));
  fields.set("cancelled", json::Value::boolean(cancelled));
  telemetry::record_usage_event("copy_applied", std::move(fields));

  // Only a both-ways copy writes the folder-merge summaries. With no failures, `last_failure` is
  // cleared, so an older failure text does not outlive a clean merge.
  if (direction == static_cast<uint8_t>(CopyDirection::Both)) {
    state.last_action = strprintf("folder merge: %llu file(s) copied, %llu failed; receipt %s",
                                  static_cast<unsigned long long>(copied),
                                  static_cast<unsigned long long>(failed), receipt.c_str());
    if (failed > 0)
      state.last_failure =
          strprintf("%llu folder-merge file(s) failed; see the log for the first path and fix",
                    static_cast<unsigned long long>(failed));
    else
      state.last_failure.reset();
    state.last_merge = strprintf("%llu file(s) copied both ways from A/B; %s; originals were not deleted",
                                 static_cast<unsigned long long>(copied),
                                 failed > 0 ? strprintf("%llu failed \xE2\x80\x94 see the log",
                                                        static_cast<unsigned long long>(failed))
                                                  .c_str()
                                            : "every copied file re-hashed at the destination");
  }

  // The first failure with its cause, so the toast alone says why; the rest are in the activity log.
  std::string first;
  // Real failures take precedence over name-skipped files for the toast's first cause.
  // Reserved-name files are never named there; they appear only in the counts and the log.
  if (failed > 0) {
    first = ": " + path_text(failures.front()->relative) + " - " + failures.front()->message;
    if (failed > 1) first += " (and " + format_grouped(failed - 1) + " more in the activity log)";
  } else if (!named.empty()) {
    first = ": " + named.front()->message;
    if (named.size() > 1) first += " (and " + format_grouped(named.size() - 1) + " more in the activity log)";
  }
  // Status precedence: a cancel or any untried file; then nothing copied; then failures or
  // name-skipped files; otherwise success. Reserved-name files alone do not stop a success status.
  if (cancelled || untried > 0)
    set_status(state,
               "copy " + label + " cancelled: " + counts +
                   " - press Refresh comparison, then run it again to include what is still missing" + first,
               true);
  else if (copied == 0)
    set_status(state, "copy " + label + " copied nothing" + first, true);
  else if (failed > 0 || !named.empty())
    set_status(state,
               strprintf("copy %s: %llu copied, %llu failed", label.c_str(),
                         static_cast<unsigned long long>(copied), static_cast<unsigned long long>(failed)) +
                   (named.empty()
                        ? std::string()
                        : ", " + format_grouped(named.size()) + " not copied (named like a temporary copy)") +
                   first,
               true);
  else
    set_status(state,
               strprintf("copy %s: %llu file(s) copied and re-hashed, %s - receipt written", label.c_str(),
                         static_cast<unsigned long long>(copied), format_size(r.bytes).c_str()),
               false);
}

// "failed" is left out only when untried files exist and nothing failed. So (3, 0, 2) gives "3
// copied (size), 2 not copied (cancelled)", while (3, 0, 0) gives "3 copied (size), 0 failed".
std::string copy_counts_text(uint64_t copied, uint64_t failed, uint64_t untried, uint64_t bytes) {
  std::string text = format_grouped(copied) + " copied (" + format_size(bytes) + ")";
  if (failed > 0 || untried == 0) text += ", " + format_grouped(failed) + " failed";
  if (untried > 0) text += ", " + format_grouped(untried) + " not copied (cancelled)";
  return text;
}

// Clears `mirror_running` once the job ends, even when no report came back. The error paths leave
// the comparison's stale mark untouched.
void take_mirror_result(AppState& state, const ui::Context& ctx) {
  bool ended = false;
  std::optional<JobResult<MirrorResult>> message = poll(state.mirror_channel, ended);
  if (!ended) return;
  state.mirror_running = false;
  if (!message) {
    set_status_str(state, "mirror stopped without a report", true);
    return;
  }
  if (!*message) {
    set_status(state, "mirror failed: " + message->error(), true);
    return;
  }
  const MirrorResult& r = **message;
  // Any direction other than ToLeft is labelled "A -> B".
  const char* label = r.direction == CopyDirection::ToLeft ? "B -> A" : "A -> B";
  const char* exact = r.exact ? "true" : "false";
  push_log(state, strprintf("mirror %s: copied %llu (%llu failed), removed %llu (%llu failed), exact=%s",
                            label, static_cast<unsigned long long>(r.copied),
                            static_cast<unsigned long long>(r.copy_failed),
                            static_cast<unsigned long long>(r.removed),
                            static_cast<unsigned long long>(r.remove_failed), exact));
  // What the counts above leave unsaid: pairs the check could not read, and folders the removals emptied.
  std::string unread;
  // The unread-pairs suffix is added only to the "incomplete" status, while the hidden-file,
  // name-skipped and empty-folder suffixes are added to both the complete and the incomplete
  // status.
  if (r.unverified_pairs > 0) {
    unread = strprintf("; %s same-path pair(s) could not be read, so they are not proven the same",
                       format_grouped(r.unverified_pairs).c_str());
    push_log(state, "mirror " + std::string(label) + ": " + format_grouped(r.unverified_pairs) +
                        " same-path pair(s) could not be read after the mirror - the Compare view names "
                        "each one and why");
  }
  std::string leftover;
  if (!r.empty_folders.empty()) {
    leftover = strprintf("; %s empty folder(s) left", format_grouped(r.empty_folders.size()).c_str());
    push_log(state, strprintf("mirror %s: %s empty folder(s) left in the target, first %s - the mirror "
                              "removes files only; delete them by hand if they are not wanted",
                              label, format_grouped(r.empty_folders.size()).c_str(),
                              path_text(r.empty_folders.front()).c_str()));
  }
  // What the check left out: "exact" covers only the files it compared.
  std::string uncompared;
  // Hidden counts from both sides are summed; the branch runs only when the sum is non-zero.
  if (const uint64_t hidden = r.hidden_source + r.hidden_target) {
    uncompared = strprintf(
        "; %s hidden file(s) were not compared (%s in source, %s in target) because the "
        "\"hidden files\" switch is off",
        format_grouped(hidden).c_str(), format_grouped(r.hidden_source).c_str(),
        format_grouped(r.hidden_target).c_str());
    push_log(state, "mirror " + std::string(label) + ": " + format_grouped(hidden) +
                        " hidden file(s) were not compared - turn on \"hidden files\" and compare again to "
                        "see them");
  }
  if (!r.name_skipped.empty())
    uncompared += strprintf(
        "; %s file(s) named like a temporary copy were neither copied nor compared, the "
        "first %s",
        format_grouped(r.name_skipped.size()).c_str(), path_text(r.name_skipped.front()).c_str());
  for (const std::string& note : r.notes) push_log(state, "note: " + note);
  for (size_t i = 0; i < r.failures.size() && i < 2; ++i)
    push_log(state, "mirror " + std::string(label) + ": " + r.failures[i]);
  if (r.failures.size() > 2)
    push_log(state, "mirror " + std::string(label) + ": ... and " + format_grouped(r.failures.size() - 2) +
                        " more failure(s)");
  // The first failure with its cause, so the toast alone says why the target is not exact.
  std::string first;
  if (!r.failures.empty()) {
    first = "; first failure: " + r.failures.front();
    if (r.failures.size() > 1)
      first += " (and " + format_grouped(r.failures.size() - 1) + " more in the activity log)";
  }
  // An exact mirror is reported as success; otherwise the remaining differences are counted and
  // the status is marked as failed.
  if (r.exact)
    set_status(
        state,
        strprintf("mirror complete: %llu copied, %llu removed; target is exact",
                  static_cast<unsigned long long>(r.copied), static_cast<unsigned long long>(r.removed)) +
            uncompared + leftover,
        false);
  else
    set_status(state,
               strprintf("mirror incomplete: %llu only in source, %llu only in target, %llu changed",
                         static_cast<unsigned long long>(r.only_source),
                         static_cast<unsigned long long>(r.only_target),
                         static_cast<unsigned long long>(r.changed)) +
                   unread + uncompared + leftover + first,
               true);
  telemetry::append_log_line(strprintf("mirror: done direction=%s copied=%llu removed=%llu exact=%s", label,
                                       static_cast<unsigned long long>(r.copied),
                                       static_cast<unsigned long long>(r.removed), exact));
  // Only a mirror that delivered a result reaches here. start_compare clears the stale mark again
  // once its thread starts. If it refuses (a copy running, an empty or unreachable folder), the
  // mark stays and its refusal replaces the mirror status just set.
  state.compare_stale = true;
  state.compare_stale_cause = StaleCause::Mirror;
  start_compare(state, ctx);
}

}  // namespace tarvo
