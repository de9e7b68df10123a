// Removal of extra copies from the window: one group inside the frame, every group on the removal job's
// thread, and the finding taken out of the shared result afterwards. The per-copy work (re-hash of the kept
// copy and of each copy, quarantine, hard link, Recycle Bin, journal records) is the reclaim engine's.
#include <algorithm>
#include <exception>
#include <utility>

#include "gui/shell/helpers.hpp"
#include "gui/shell/job_runner.hpp"
#include "gui/shell/pending.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

// Caps how many failure lines and how many quarantined copies one outcome keeps as text; the
// counters go on past it, so 25 failures keep 20 lines while `progress.failed` reaches 25.
constexpr size_t kMaxFailureTexts = 20;

// Subtraction that stops at zero, so a counter that was already low never wraps: minus(3, 5) is 0
// and minus(5, 3) is 2.
uint64_t minus(uint64_t value, uint64_t amount) {
  return value > amount ? value - amount : 0;
}

// Indexes `files` and dereferences the kept file's hash without checking either, so callers must
// first confirm that every index is in range and that the kept file was hashed, as
// `remove_group_extras` does.
RemovalGroup group_of(const std::vector<FileRec>& files, const Finding& finding) {
  RemovalGroup group;
  group.keep = files[finding.keep].path;
  for (uint64_t i : finding.others) group.others.push_back(files[i].path);
  group.id = finding.id;
  group.hash = *files[finding.keep].hash;
  return group;
}

}  // namespace

// The journal is opened before anything is touched, so a failure to create it returns an error
// with no file changed. After that, each handled copy updates the shared progress counters and the
// outcome through `on_copy`.
JobResult<RemovalOutcome> remove_groups(const std::vector<RemovalGroup>& groups, RemovalProgress& progress,
                                        RemovalMode mode,
                                        const std::function<void(const ExtraCopyResult&)>& observe) {
  Result<UndoJournal> journal = open_undo_journal();
  if (!journal) return std::unexpected("cannot create the undo journal (" + journal.error().message() + ")");
  RemovalOutcome outcome;
  outcome.journal = journal->path;
  outcome.mode = mode;
  auto on_copy = [&](size_t, const ExtraCopyResult& copy) {
    progress.processed.fetch_add(1);
    (copy.ok ? progress.removed : progress.failed).fetch_add(1);
    if (!copy.ok && outcome.failures.size() < kMaxFailureTexts) outcome.failures.push_back(copy.line);
    // Only a successful copy with a quarantine destination counts as quarantined. A Recycle Bin
    // removal that went straight through leaves `quarantined_to` empty.
    if (copy.ok && !copy.quarantined_to.empty()) {
      outcome.quarantined += 1;
      if (outcome.quarantined_copies.size() < kMaxFailureTexts) outcome.quarantined_copies.push_back(copy);
    }
    if (observe) observe(copy);
  };
  bool journal_removed = false;
  const std::vector<GroupRemovalOutcome> done =
      remove_groups_extra_copies(groups, mode, *journal, &progress.cancel, on_copy, &journal_removed);
  // A run that recorded nothing left no journal, and names none.
  if (journal_removed) outcome.journal.clear();
  // Swept links, stopped-run lines and settled names are summed over every group the engine
  // returned, cancelled ones included. Each "first" path is taken from the first group whose count
  // is not zero.
  for (const GroupRemovalOutcome& group : done) {
    if (group.swept_links != 0 && outcome.swept_links == 0) outcome.first_swept_link = group.first_swept_link;
    outcome.swept_links += group.swept_links;
    outcome.stopped_runs.insert(outcome.stopped_runs.end(), group.stopped_runs.begin(),
                                group.stopped_runs.end());
    outcome.stopped_runs_brief.insert(outcome.stopped_runs_brief.end(), group.stopped_runs_brief.begin(),
                                      group.stopped_runs_brief.end());
    if (group.settled_names != 0 && outcome.settled_names == 0)
      outcome.first_settled_name = group.first_settled_name;
    outcome.settled_names += group.settled_names;
  }
  // Per-group counts stop at a cancel. With groups A, B and C and a cancel after B's first copy, A
  // and B are reported (B with its partial counts) and C is left out. With the cancel seen before
  // B's first copy, only A is reported.
  for (size_t g = 0; g < done.size(); ++g) {
    // A cancel seen before the group's first copy leaves the group out, as one seen before the group does.
    if (done[g].cancelled && done[g].copies.empty()) break;
    GroupOutcome counts{.id = groups[g].id};
    for (const ExtraCopyResult& copy : done[g].copies) (copy.ok ? counts.removed : counts.failed) += 1;
    outcome.groups.push_back(counts);
    if (done[g].cancelled) break;
  }
  return outcome;
}

// Example: quarantined = 3 gives " 3 of them went to quarantine, not the Recycle Bin: X is now Q,
// and 2 more (see the activity log)."; with 1 the text ends at "Q.". The text starts with a space
// so it can follow another sentence directly.
std::string quarantined_instead_text(uint64_t quarantined, const std::optional<ExtraCopyResult>& first) {
  if (quarantined == 0 || !first) return {};
  const auto n = static_cast<unsigned long long>(quarantined);
  std::string text = strprintf(" %llu of them went to quarantine, not the Recycle Bin: %s is now %s", n,
                               path_text(first->path).c_str(), path_text(first->quarantined_to).c_str());
  return text + (n > 1 ? strprintf(", and %llu more (see the activity log).", n - 1) : std::string("."));
}

std::string swept_links_text(uint64_t swept, const fs::path& first) {
  if (swept == 0) return {};
  return strprintf(
      "removed %llu leftover link(s) of interrupted hard-link runs, each another name of the file beside it "
      "(first: %s)",
      static_cast<unsigned long long>(swept), path_text(first).c_str());
}

std::string settled_names_text(uint64_t removed, const fs::path& first) {
  if (removed == 0) return {};
  return strprintf("removed %llu name(s) that stopped hard-link runs had left beside copies (first: %s)",
                   static_cast<unsigned long long>(removed), path_text(first).c_str());
}

// The full lines and the settled-names text go to the log file with a "reclaim: " prefix. The
// short lines go to the activity log, each with the log file's path named in it.
void log_stopped_runs(AppState& state, const std::vector<std::string>& lines,
                      const std::vector<SettleLine>& brief, const std::string& settled) {
  for (const std::string& line : lines) telemetry::append_log_line("reclaim: " + line);
  if (!settled.empty()) telemetry::append_log_line("reclaim: " + settled);
  const fs::path log = telemetry::resolve_log_path();
  for (const SettleLine& line : brief) push_log(state, telemetry::name_log_path(line.text, log));
}

// Setting `status_notes_at` to `status_set_at` ties the notes to the status set just before, so
// this must be called after that status is set.
void show_stopped_runs(AppState& state, std::vector<SettleLine> brief) {
  // The engine's short lines send the user to "the log file", which the window writes their full lines into;
  // the path is named here, where the log is known, so that every such line carries it.
  const fs::path log = telemetry::resolve_log_path();
  for (SettleLine& line : brief) line.text = telemetry::name_log_path(std::move(line.text), log);
  state.status_notes = std::move(brief);
  state.status_notes_at = state.status_set_at;
}

// Any value not listed also falls to "Quarantine".
const char* removal_mode_name(RemovalMode mode) {
  switch (mode) {
    case RemovalMode::Hardlink:
      return "Hardlink";
    case RemovalMode::Recycle:
      return "Recycle";
    case RemovalMode::Quarantine:
    default:
      return "Quarantine";
  }
}

// Checks run in order: first the indexes, then the kept file's hash. Either failure returns early,
// before the engine or the journal is reached.
GroupRemovalCounts remove_group_extras(AppState& state, const std::vector<FileRec>& files,
                                       const Finding& finding, RemovalMode mode, const UndoJournal& journal) {
  GroupRemovalCounts counts;
  const bool inside =
      finding.keep < files.size() &&
      std::all_of(finding.others.begin(), finding.others.end(), [&](uint64_t i) { return i < files.size(); });
  if (!inside) {
    // The finding belongs to another result: its indexes name files it never meant.
    counts.failed = finding.others.size();
    counts.first_failure = "the scan result changed since this action was chosen; nothing was touched";
    return counts;
  }
  // Unlike the index case, this one also sets an error status and counts one failure rather than
  // one per copy.
  if (!files[finding.keep].hash) {
    set_status_str(state, "this file was never hashed; rescan first", true);
    counts.failed = 1;
    counts.first_failure = "the kept file was never hashed";
    return counts;
  }
  auto on_copy = [&](const ExtraCopyResult& copy) {
    if (copy.ok) {
      push_log(state, "ok: " + copy.line);
      counts.removed += 1;
      if (!copy.quarantined_to.empty()) {
        counts.quarantined += 1;
        if (!counts.first_quarantined) counts.first_quarantined = copy;
      }
      return;
    }
    // The first failure keeps a whitespace-normalized copy of its line, so it fits on one status
    // line. The activity log gets the line as the engine gave it.
    if (!counts.first_failure) counts.first_failure = normalize_whitespace(copy.line);
    push_log(state, "failed: " + copy.line);
    counts.failed += 1;
  };
  // No cancel flag is passed, so a removal inside the frame always runs to the end of the group.
  const GroupRemovalOutcome done = remove_group_extra_copies(group_of(files, finding), mode, journal, nullptr,
                                                             on_copy, &counts.journal_removed);
  counts.swept_links = done.swept_links;
  counts.first_swept_link = done.first_swept_link;
  counts.stopped_runs = done.stopped_runs;
  counts.stopped_runs_brief = done.stopped_runs_brief;
  counts.settled_names = done.settled_names;
  counts.first_settled_name = done.first_settled_name;
  // Stopped runs are only logged here; showing them under the status is left to the caller.
  log_stopped_runs(state, done.stopped_runs, done.stopped_runs_brief,
                   settled_names_text(done.settled_names, done.first_settled_name));
  if (const std::string swept = swept_links_text(done.swept_links, done.first_swept_link); !swept.empty()) {
    push_log(state, swept);
    telemetry::append_log_line("reclaim: " + swept);
  }
  return counts;
}

// Works on a new copy of the result and swaps it in at the end, so any holder of the old shared
// pointer keeps an unchanged result.
void clear_finding(AppState& state, uint64_t id, RemovalMode mode) {
  if (!state.result) return;
  auto copy = std::make_shared<ScanResult>(*state.result);
  auto it = std::find_if(copy->findings.begin(), copy->findings.end(),
                         [id](const Finding& f) { return f.id == id; });
  if (it == copy->findings.end()) return;
  const Finding finding = *it;
  copy->findings.erase(it);
  Stats& s = copy->stats;
  const uint64_t n = finding.others.size();
  const uint64_t r = finding.reclaim_bytes;
  // For a removal other than a hard link, with n = 2 extra copies, total and candidate files drop
  // by 2 but exact duplicate files drop by 3. The kept copy is no longer a duplicate once its
  // group is gone. A hard link keeps every file and its bytes, so only the group counters below
  // change.
  if (mode != RemovalMode::Hardlink) {
    s.total_files = minus(s.total_files, n);
    s.total_bytes = minus(s.total_bytes, r);
    s.exact_dupe_files = minus(s.exact_dupe_files, n + 1);
    // The removed copies had passed the length and sample steps too; the funnel's rows stay consistent
    // (no step counting more files than were listed).
    s.size_candidate_files = minus(s.size_candidate_files, n);
    s.size_candidate_bytes = minus(s.size_candidate_bytes, r);
    s.partial_candidate_files = minus(s.partial_candidate_files, n);
  }
  s.exact_groups = minus(s.exact_groups, 1);
  s.exact_wasted_bytes = minus(s.exact_wasted_bytes, r);
  if (finding.cross_volume) {
    s.cross_volume_groups = minus(s.cross_volume_groups, 1);
    s.cross_volume_bytes = minus(s.cross_volume_bytes, r);
  } else {
    s.same_volume_groups = minus(s.same_volume_groups, 1);
    s.same_volume_bytes = minus(s.same_volume_bytes, r);
  }
  state.result = std::move(copy);
}

void run_removal_job(JobSender<JobResult<RemovalOutcome>> sender, ui::Context ctx,
                     std::vector<RemovalGroup> groups, RemovalProgressPtr progress, RemovalMode mode) {
  // `run_guarded` wraps the work, and the text error of `remove_groups` is rewrapped as an `Error`
  // so both kinds of failure reach the window through one `deliver`.
  JobResult<RemovalOutcome> outcome = run_guarded<RemovalOutcome>("removal", [&]() -> Result<RemovalOutcome> {
    JobResult<RemovalOutcome> done = remove_groups(groups, *progress, mode);
    if (done) return std::move(*done);
    return std::unexpected(Error(done.error()));
  });
  deliver(sender, std::move(outcome), ctx);
}

}  // namespace tarvo
