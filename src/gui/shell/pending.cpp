// The confirmation host and the dispatch of a confirmed action. Every refusal is a status message and
// leaves the disk as it was; a request is carried out at most once, because Apply drops it before anything
// runs.
#include "gui/shell/pending.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "custody/custody.hpp"
#include "gui/review/confirm.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/job_runner.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

constexpr const char* kCheckpointRefusal =
    "this result came from a saved checkpoint. Rescan before changing files.";
constexpr const char* kStaleRefusal =
    "the scan result changed since this action was chosen; nothing was touched. Choose it again in the "
    "current result.";

// How many written union names the "Last merge" line spells out; the log has every one.
constexpr size_t kMergeNamesShown = 5;

void clear_pending(AppState& state) {
  state.pending.reset();
  state.pending_frames = 0;
}

// The stored finding is only safe to act on while the current result still holds it unchanged, with every
// index inside the file list; after a rescan the same id and indexes name other files.
bool finding_still_current(const ScanResult& result, const Finding& stored) {
  for (const Finding& f : result.findings) {
    if (f.id != stored.id) continue;
    if (f.kind != stored.kind || f.keep != stored.keep || f.others != stored.others) return false;
    if (f.keep >= result.files.size()) return false;
    for (uint64_t i : f.others)
      if (i >= result.files.size()) return false;
    return true;
  }
  return false;
}

std::optional<UndoJournal> open_journal_or_refuse(AppState& state) {
  Result<UndoJournal> journal = open_undo_journal();
  if (journal) return *journal;
  set_status(state, "cannot create the undo journal (" + journal.error().message() + ")", true);
  return std::nullopt;
}

// What a merge run does first: the unfinished unions of stopped merges go by their records. Each line is
// said in the activity log and the log file; the first is added to the run's status by the returned text.
std::string clear_stopped_merges(AppState& state, const UndoJournal& journal) {
  const StoppedMergeParts parts = clear_stopped_merge_parts(journal);
  for (const std::string& note : parts.notes) {
    push_log(state, note);
    telemetry::append_log_line("merge: " + note);
  }
  return parts.notes.empty() ? std::string() : " Before it: " + parts.notes.front() + ".";
}

// A run that recorded nothing removes its own empty journal as it ends, under its hold on it, so no empty
// file is taken for its record. True when it is gone.
bool drop_empty_journal(const UndoJournal& journal, const std::optional<platform::File>& held) {
  return held && remove_empty_undo_journal(journal, *held);
}

void dispatch(AppState& state, const ui::Context&, const RemoveGroup& a) {
  if (state.cached) return set_status_str(state, kCheckpointRefusal, true);
  if (!state.result) return;
  const std::shared_ptr<const ScanResult> result = state.result;
  if (!finding_still_current(*result, a.finding)) return set_status_str(state, kStaleRefusal, true);
  if (a.finding.cross_volume) {
    constexpr const char* kSpansDrives =
        "this exact match spans drives. Tarvo treats a copy on another volume as a backup, not a spare, and "
        "will not remove it from this screen. Use Mirror if you intend to make one side match the other.";
    push_log_str(state, kSpansDrives);
    return set_status_str(state, kSpansDrives, true);
  }
  if (state.removal_channel) return set_status_str(state, "a removal is already running", false);
  std::optional<UndoJournal> journal = open_journal_or_refuse(state);
  if (!journal) return;

  GroupRemovalCounts counts = remove_group_extras(state, result->files, a.finding, a.mode, *journal);
  // Refused before the engine ran (a kept file never hashed), the run never held its journal: held now.
  if (!counts.journal_removed)
    counts.journal_removed = drop_empty_journal(*journal, hold_own_journal(*journal));
  // Copies moved away or replaced by links (and a quarantine folder beside the kept one) change what a
  // comparison of their folder saw.
  mark_compare_stale_if_touched(state, result->files[a.finding.keep].path);
  for (uint64_t i : a.finding.others) mark_compare_stale_if_touched(state, result->files[i].path);
  state.last_action = strprintf("reclaim %s: %llu removed, %llu failed", removal_mode_name(a.mode),
                                static_cast<unsigned long long>(counts.removed),
                                static_cast<unsigned long long>(counts.failed));
  state.last_failure = counts.first_failure;
  if (counts.removed > 0 && counts.failed == 0) {
    state.handled_findings.insert(a.finding.id);
    clear_finding(state, a.finding.id, a.mode);
    state.selected_finding.reset();
  }
  const std::string swept = swept_links_text(counts.swept_links, counts.first_swept_link);
  const std::string also = swept.empty() ? std::string() : " Also " + swept + ".";
  if (counts.first_failure) {
    set_status(state,
               strprintf("%llu failed: %s Try Quarantine if the Recycle Bin is unavailable.",
                         static_cast<unsigned long long>(counts.failed), counts.first_failure->c_str()) +
                   also,
               true);
  } else {
    // A Recycle Bin removal records nothing (the bin is its way back), so its journal is gone and unnamed.
    const std::string named =
        counts.journal_removed ? std::string() : " (journal: " + path_text(journal->path) + ")";
    std::string status =
        strprintf("%llu extra copy(ies) removed, %llu failed%s. One copy per group is kept; totals updated.",
                  static_cast<unsigned long long>(counts.removed),
                  static_cast<unsigned long long>(counts.failed), named.c_str());
    status += quarantined_instead_text(counts.quarantined, counts.first_quarantined);
    set_status(state, std::move(status) + also, false);
  }
  // What the settling of stopped runs found stands apart from the run's own status.
  show_stopped_runs(state, std::move(counts.stopped_runs_brief));
}

void dispatch(AppState& state, const ui::Context& ctx, const RemoveAllGroups& a) {
  if (state.cached) return set_status_str(state, kCheckpointRefusal, true);
  if (!state.result) return;
  if (state.removal_channel) return set_status_str(state, "a removal is already running", false);
  const std::shared_ptr<const ScanResult> result = state.result;
  std::vector<RemovalGroup> groups;
  uint64_t total = 0;
  for (const Finding& f : result->findings) {
    if (std::optional<RemovalGroup> g = make_removal_group(f, result->files, state.handled_findings)) {
      total += g->others.size();
      groups.push_back(std::move(*g));
    }
  }
  if (groups.empty()) return set_status_str(state, "no exact duplicate groups left to reclaim", false);

  // The removal writes from its start on: the paths it may move or replace, for the comparison's stale mark.
  std::vector<fs::path> touched;
  for (const RemovalGroup& g : groups) {
    touched.push_back(g.keep);
    touched.insert(touched.end(), g.others.begin(), g.others.end());
  }
  auto progress = std::make_shared<RemovalProgress>(total);
  auto [sender, receiver] = make_job_channel<JobResult<RemovalOutcome>>();
  const size_t group_count = groups.size();
  const bool started = start_job_thread(
      state, "removal",
      [sender = std::move(sender), ctx, groups = std::move(groups), progress, mode = a.mode]() mutable {
        run_removal_job(std::move(sender), std::move(ctx), std::move(groups), std::move(progress), mode);
      },
      cancel_flag_of(progress));
  if (!started) return;
  for (const fs::path& path : touched) mark_compare_stale_if_touched(state, path);
  const char* word = removal_mode_word(a.mode);
  state.removal_label =
      strprintf("Removing %llu extra file(s) via %s", static_cast<unsigned long long>(total), word);
  state.removal_progress = std::move(progress);
  state.removal_channel = std::move(receiver);
  push_log(state, strprintf("removal started: %zu group(s), %llu extra file(s) via %s", group_count,
                            static_cast<unsigned long long>(total), word));
}

void dispatch(AppState& state, const ui::Context&, const MergeGroup& a) {
  if (state.cached) return set_status_str(state, kCheckpointRefusal, true);
  if (!state.result) return;
  const std::shared_ptr<const ScanResult> result = state.result;
  if (!finding_still_current(*result, a.finding)) return set_status_str(state, kStaleRefusal, true);
  Result<fs::path> output = make_union_output_path(*result, a.finding);
  if (!output) {
    const std::string chain = output.error().chain();
    push_log(state, "merge failed: " + chain);
    state.last_action = "merge failed";
    state.last_failure = chain;
    return set_status(state, chain, true);
  }
  std::optional<UndoJournal> journal = open_journal_or_refuse(state);
  if (!journal) return;
  const std::optional<platform::File> held = hold_own_journal(*journal);
  const std::string before = clear_stopped_merges(state, *journal);
  Result<UnionResult> merged = write_union_merge(*result, a.finding, *output, *journal);
  if (!merged) {
    (void)drop_empty_journal(*journal, held);
    const std::string chain = merged.error().chain();
    push_log(state, "merge failed: " + chain);
    state.last_action = "merge failed";
    state.last_failure = chain;
    return set_status(state, chain + before, true);
  }
  mark_compare_stale_if_touched(state, *output);
  const std::string shown = path_text(*output);
  const std::string summary = format_union_summary(*merged);
  push_log(state, "wrote " + shown + " - " + summary);
  for (const std::string& note : merged->notes) push_log(state, "note: " + note);
  state.last_action = "merge: wrote " + shown + "; originals kept";
  state.last_merge = shown + " \xE2\x80\x94 " + summary + "; originals kept";
  if (merged->verified) {
    state.last_failure.reset();
    set_status(state, "merged into " + shown + before, false);
  } else {
    state.last_failure = "the union was written but UNVERIFIED; keep the originals";
    set_status(state, "merge written but UNVERIFIED - keep the originals" + before, true);
  }
}

void dispatch(AppState& state, const ui::Context&, const MergeAllGroups&) {
  if (state.cached) return set_status_str(state, kCheckpointRefusal, true);
  if (!state.result) return;
  const std::shared_ptr<const ScanResult> result = state.result;
  std::vector<const Finding*> near;
  for (const Finding& f : result->findings)
    if (f.kind != FindingKind::Exact) near.push_back(&f);
  if (near.empty()) return set_status_str(state, "no near-duplicate groups to merge", false);
  std::optional<UndoJournal> journal = open_journal_or_refuse(state);
  if (!journal) return;
  const std::optional<platform::File> held = hold_own_journal(*journal);
  const std::string before = clear_stopped_merges(state, *journal);

  // One union name per finding: findings that share a kept file want the same name, so only the first of
  // them is written and the others are refused like any name that is taken. A second run writes nothing.
  uint64_t written = 0, failed = 0, taken = 0, unverified = 0;
  std::vector<std::string> written_names;
  for (const Finding* f : near) {
    bool name_taken = false;
    Result<fs::path> output = make_union_output_path(*result, *f);
    Result<UnionResult> merged = output ? write_union_merge(*result, *f, *output, *journal, &name_taken)
                                        : Result<UnionResult>(std::unexpected(output.error()));
    if (!merged) {
      failed += 1;
      taken += name_taken;
      push_log(state, "merge failed: " + merged.error().chain());
      continue;
    }
    written += 1;
    written_names.push_back(path_text(*output));
    mark_compare_stale_if_touched(state, *output);
    push_log(state, "wrote " + path_text(*output) + " - " + format_union_summary(*merged));
    if (!merged->verified) {
      unverified += 1;
      push_log(state, "UNVERIFIED union " + path_text(*output) + " - keep the originals");
    }
  }
  using ull = unsigned long long;
  const auto w = static_cast<ull>(written);
  // An unverified union counts as written and as failed.
  const auto n = static_cast<ull>(failed + unverified);
  const std::string taken_part =
      taken > 0 ? strprintf(", %llu of them refused because the union name is taken", static_cast<ull>(taken))
                : "";
  const std::string named =
      drop_empty_journal(*journal, held) ? std::string() : " (journal: " + path_text(journal->path) + ")";
  set_status(state,
             strprintf("%llu union file(s) written, %llu failed%s%s. Originals were not removed.", w, n,
                       taken_part.c_str(), named.c_str()) +
                 before,
             n > 0);
  state.last_action = strprintf("merge all: %llu union(s) written, %llu failed; originals kept", w, n);
  if (n > 0)
    state.last_failure = "one or more unions failed or were unverified";
  else
    state.last_failure.reset();
  if (written == 0) {
    state.last_merge.reset();
    return;
  }
  std::string merge_text =
      strprintf("%llu .union file(s) written; originals kept; verification failures: %llu", w,
                static_cast<ull>(unverified));
  if (failed > 0) merge_text += strprintf("; failed: %llu%s", static_cast<ull>(failed), taken_part.c_str());
  merge_text += "; written: ";
  const size_t shown = std::min(written_names.size(), kMergeNamesShown);
  for (size_t k = 0; k < shown; ++k) merge_text += (k == 0 ? "" : ", ") + written_names[k];
  if (written_names.size() > shown)
    merge_text += strprintf(" \xE2\x80\xA6 and %zu more in the activity log", written_names.size() - shown);
  state.last_merge = std::move(merge_text);
}

void dispatch(AppState& state, const ui::Context& ctx, const Mirror& a) {
  if (!state.compare_report) return set_status_str(state, "compare the two folders first", true);
  if (state.mirror_running) return set_status_str(state, "a mirror is already running", false);
  // A report older than the last copy or mirror no longer says which target files are extra; a mirror
  // from it could send files that are now wanted to the Trash.
  if (state.compare_stale)
    return set_status_str(state,
                          "mirror refused: the comparison is out of date since the last copy or mirror. "
                          "Refresh the comparison first.",
                          true);
  if (state.runbook_progress && !state.runbook_write_roots.empty())
    return set_status_str(state,
                          "mirror refused: a runbook's copy step is still running. Wait for the runbook to "
                          "finish, then refresh the comparison.",
                          true);
  if (state.copy_job)
    return set_status_str(
        state, "mirror refused: a copy is still running. Wait for it to finish, then refresh the comparison.",
        true);
  const MirrorEngine& engine = mirror_engine();
  if (!engine.plan || !engine.run)
    return set_status_str(state, "mirror refused: mirroring is not available in this build; nothing changed.",
                          true);
  const uint8_t direction = a.direction == CopyDirection::ToLeft ? 1 : 0;
  MirrorPlan plan = engine.plan(*state.compare_report, direction, state.compare_include_hidden);
  if (!plan.conflicts.empty())
    return set_status(
        state,
        strprintf("mirror refused: %zu same-path file(s) differ. Resolve them first.", plan.conflicts.size()),
        true);
  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<JobResult<MirrorResult>>();
  const std::string line =
      strprintf("mirror %s: copying %zu file(s), then removing %zu target-only path(s)",
                direction == 0 ? "A -> B" : "B -> A", plan.items.size(), plan.extras.size());
  CancelFlag cancel = cancel_flag_of(progress);
  const bool started = start_job_thread(
      state, "mirror",
      [sender = std::move(sender), plan = std::move(plan), progress = std::move(progress), ctx]() mutable {
        run_mirror_job(std::move(sender), std::move(plan), std::move(progress), std::move(ctx));
      },
      std::move(cancel));
  if (!started) return;
  state.mirror_running = true;
  state.mirror_channel = std::move(receiver);
  push_log(state, line);
}

}  // namespace

MirrorEngine& mirror_engine() {
  static MirrorEngine engine{
      .plan = build_mirror_plan,
      .run = [](const MirrorPlan& plan, ScanProgress& progress) -> JobResult<MirrorResult> {
        // The trash switch is off: a mirror sends the target's extras to the Recycle Bin, never to a folder
        // of the target.
        Result<MirrorResult> result = mirror_folders(plan, false, progress);
        if (!result) return std::unexpected(result.error().chain());
        return std::move(*result);
      }};
  return engine;
}

void run_mirror_job(JobSender<JobResult<MirrorResult>> sender, MirrorPlan plan, ScanProgressPtr progress,
                    ui::Context ctx) {
  const MirrorEngine& engine = mirror_engine();
  JobResult<MirrorResult> outcome =
      engine.run ? run_guarded<MirrorResult>("mirror",
                                             [&]() -> Result<MirrorResult> {
                                               JobResult<MirrorResult> r = engine.run(plan, *progress);
                                               if (r) return std::move(*r);
                                               return std::unexpected(Error(r.error()));
                                             })
                 : JobResult<MirrorResult>(std::unexpected(
                       std::string("mirroring is not available in this build; nothing was changed")));
  deliver(sender, std::move(outcome), ctx);
}

void drop_result_actions(AppState& state) {
  if (state.pending && !std::holds_alternative<Mirror>(*state.pending)) clear_pending(state);
}

void apply_pending_action(AppState& state, const ui::Context& ctx, const ui::FrameInput& input) {
  if (!state.pending) {
    state.pending_frames = 0;
    return;
  }
  // The dialog shows this copy and the dispatch acts on it, whatever happens to `pending` meanwhile.
  const PendingAction action = *state.pending;
  int tab_steps = 0;
  if (state.pending_frames > 0)
    for (const ui::KeyEvent& e : input.keys)
      if (e.key == ui::Key::Tab && e.pressed && !e.ctrl) tab_steps += e.shift ? -1 : 1;
  ConfirmFlags flags;
  const ConfirmInputs inputs{
      .action = action,
      .dry_run = state.dry_run,
      .result = state.result.get(),
      .handled = state.handled_findings,
      .include_hidden = state.compare_include_hidden,
      .compare_report = state.compare_report.get(),
      .enter_pressed = state.pending_frames > 0 && input.key_pressed(ui::Key::Enter),
      .escape_pressed = state.pending_frames > 0 && input.key_pressed(ui::Key::Escape),
      .tab_steps = tab_steps,
  };
  const ui::ModalResult modal = ui::begin_modal("tarvo-confirm", {.backdrop_alpha = 100});
  draw_confirm_body(inputs, flags);
  ui::end_modal();
  state.pending_frames += 1;
  if (!flags.keep_open || modal.backdrop_clicked) clear_pending(state);
  if (!flags.confirmed) return;
  clear_pending(state);
  state.dry_run = false;
  std::visit([&](const auto& a) { dispatch(state, ctx, a); }, action);
}

std::string format_union_summary(const UnionResult& r) {
  constexpr const char* kDot = " \xC2\xB7 ";
  std::string line = std::string(merge_method_label(r.method)) + kDot + "+" + format_size(r.added_bytes);
  if (r.conflicts > 0) line += kDot + std::to_string(r.conflicts) + " conflicts marked";
  if (r.trimmed_bytes > 0) line += kDot + format_size(r.trimmed_bytes) + " duplicate bytes trimmed";
  if (r.relocated_chunks > 0) line += kDot + std::to_string(r.relocated_chunks) + " relocated chunks";
  if (r.verified)
    line += std::string(kDot) + "verified: every input chunk present";
  else
    line += std::string(kDot) + "UNVERIFIED: " + std::to_string(r.donor_chunks_absent) + " donor / " +
            std::to_string(r.base_chunks_absent) + " base chunks absent from the output";
  return line;
}

}  // namespace tarvo
