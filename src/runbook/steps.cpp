#include <memory>
#include <string>
#include <type_traits>

#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "index/index.hpp"
#include "pipeline/pipeline.hpp"
#include "runbook/runbook.hpp"

namespace tarvo {

namespace {

using ull = unsigned long long;

Result<RunbookStepOutcome> run_scan_step(const ScanStep& step, ScanProgress& progress) {
  // Fixed options: a runbook's scan does not follow the window's near-duplicate threshold.
  ScanOptions options;
  options.roots = step.roots;
  options.deep = step.deep;
  options.min_size = 1;
  options.deep_min_size = 16384;
  options.deep_max_size = 536870912;
  options.max_deep_files = 50000;
  options.max_findings = 5000;
  options.similarity_threshold = 0.55f;
  options.include_hidden = false;
  options.use_cache = true;
  options.list_only = false;
  Result<ScanResult> result = run_scan(options, progress);
  if (!result) return std::unexpected(std::move(result.error()));
  return RunbookStepOutcome{
      .summary = strprintf("%zu file(s), %llu byte(s), %zu finding(s)", result->files.size(),
                           static_cast<ull>(result->stats.total_bytes), result->findings.size()),
      .ok = true};
}

// "; {n} file(s) named like a temporary copy left out, the first {path}", or nothing when there are none.
std::string name_skipped_clause(size_t count, const fs::path& first) {
  if (count == 0) return {};
  return strprintf("; %zu file(s) named like a temporary copy left out, the first %s", count,
                   path_text(first).c_str());
}

Result<RunbookStepOutcome> run_compare_step(const CompareStep& step, ScanProgress& progress) {
  Result<CompareReport> report = compare_folders(
      CompareRequest{.left = step.a, .right = step.b, .include_hidden = step.include_hidden}, progress);
  if (!report) return std::unexpected(std::move(report.error()));
  const CompareReport& r = *report;
  std::string summary = strprintf(
      "A %llu file(s), B %llu file(s); %llu aligned, %llu changed, %llu only A, %llu only "
      "B, %llu missing",
      static_cast<ull>(r.left_files), static_cast<ull>(r.right_files), static_cast<ull>(r.aligned_files),
      static_cast<ull>(r.changed_files), static_cast<ull>(r.only_left_paths),
      static_cast<ull>(r.only_right_paths), static_cast<ull>(r.only_left_missing + r.only_right_missing));
  // The counts say nothing of what the listing could not see: name it, or the step reads as complete.
  if (const uint64_t unlisted = r.left_unlisted + r.right_unlisted) {
    summary +=
        strprintf("; %llu path(s) could not be listed (%llu on A, %llu on B)", static_cast<ull>(unlisted),
                  static_cast<ull>(r.left_unlisted), static_cast<ull>(r.right_unlisted));
    if (!r.first_unlisted.empty()) summary += ", the first " + r.first_unlisted;
  }
  if (const size_t skipped = r.left_name_skipped.size() + r.right_name_skipped.size())
    summary += name_skipped_clause(
        skipped, (r.left_name_skipped.empty() ? r.right_name_skipped : r.left_name_skipped).front().path);
  return RunbookStepOutcome{.summary = std::move(summary), .ok = true};
}

Result<RunbookStepOutcome> run_copy_step(const CopyStep& step, ScanProgress& progress) {
  // Names that killed copies reserved in the receiving folders are freed before the comparison, which
  // would otherwise see each such empty file as a changed file and leave it out of the plan.
  std::string released;
  if (step.apply) {
    std::vector<fs::path> receiving;
    if (step.direction != CopyDirection::ToLeft) receiving.push_back(step.b);
    if (step.direction != CopyDirection::ToRight) receiving.push_back(step.a);
    size_t removed = 0;
    for (const fs::path& root : receiving) removed += release_abandoned_reservations(root).removed.size();
    if (removed != 0)
      released =
          strprintf("; removed %zu empty file(s) an interrupted copy had left to reserve a name", removed);
  }
  // Always a fresh comparison: the folders may have changed since an earlier compare step.
  Result<CopyPlan> plan = compare_and_plan_copy(step.a, step.b, step.direction, false, progress);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!step.apply) {
    return RunbookStepOutcome{.summary = strprintf("planned %zu file(s), %llu byte(s); planned, not applied",
                                                   plan->items.size(), static_cast<ull>(plan->bytes)),
                              .ok = true};
  }
  const fs::path receipt = runbook_copy_receipt(step.a, step.b, step.direction);
  // One fixed name per root: the receipt of an earlier runbook run is replaced by this one.
  Result<CopyRunResult> run = run_verified_copy(*plan, receipt, progress, ReceiptWrite::ReplaceExisting);
  if (!run) return std::unexpected(std::move(run.error()));
  // Files left out for their name are no failures, but the copy is not complete while there are any.
  const size_t failed = run->failures.size() - plan->name_skipped.size();
  // Whatever the copy removed is said, with the first path.
  std::string swept;
  if (!run->temps_removed.empty())
    swept = strprintf("; removed %zu temporary file(s) an interrupted copy had left, the first %s",
                      run->temps_removed.size(), path_text(run->temps_removed.front()).c_str());
  return RunbookStepOutcome{
      .summary =
          strprintf("planned %zu, copied %zu, failed %zu file(s); receipt %s%s%s", plan->items.size(),
                    run->copied.size(), failed, path_text(receipt).c_str(), released.c_str(), swept.c_str()) +
          (plan->name_skipped.empty()
               ? std::string()
               : name_skipped_clause(plan->name_skipped.size(), plan->name_skipped.front().source)),
      .ok = run->failures.empty()};
}

Result<RunbookStepOutcome> run_verify_step(const VerifyStep& step) {
  Result<ReceiptCheck> check = verify_receipt(step.receipt);
  if (!check) return std::unexpected(std::move(check.error()));
  const std::string receipt = path_text(step.receipt);
  if (check->missing == 0 && check->changed == 0) {
    return RunbookStepOutcome{.summary = strprintf("receipt %s: %llu file(s) verified", receipt.c_str(),
                                                   static_cast<ull>(check->ok)),
                              .ok = true};
  }
  return RunbookStepOutcome{
      .summary = strprintf("receipt %s: %llu checked, %llu missing, %llu changed", receipt.c_str(),
                           static_cast<ull>(check->checked), static_cast<ull>(check->missing),
                           static_cast<ull>(check->changed)),
      .ok = false};
}

RunbookStepOutcome run_retire_step(const RetireStep& step, VolumeBackend& volumes) {
  const DriveCheck check = assess_drive(volumes, step.drive);
  std::string summary(1, check.requested);
  summary += ": ";
  summary += check.verdict;
  // The step reports; it does not judge. A drive already unplugged or one that must stay is a normal answer
  // before retiring, and the verdict stands in the summary for the reader.
  return RunbookStepOutcome{.summary = std::move(summary), .ok = true};
}

Result<RunbookStepOutcome> run_step(const RunbookStep& step, ScanProgress& progress, VolumeBackend* volumes) {
  return std::visit(
      [&](const auto& s) -> Result<RunbookStepOutcome> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ScanStep>) return run_scan_step(s, progress);
        if constexpr (std::is_same_v<S, CompareStep>) return run_compare_step(s, progress);
        if constexpr (std::is_same_v<S, CopyStep>) return run_copy_step(s, progress);
        if constexpr (std::is_same_v<S, VerifyStep>) return run_verify_step(s);
        if constexpr (std::is_same_v<S, RetireStep>) return run_retire_step(s, *volumes);
      },
      step);
}

}  // namespace

fs::path runbook_copy_receipt(const fs::path& a, const fs::path& b, CopyDirection direction) {
  return (direction == CopyDirection::ToLeft ? a : b) / ".tarvo" / "runbook-receipt.json";
}

std::vector<fs::path> runbook_write_roots(const Runbook& runbook) {
  std::vector<fs::path> out;
  for (const RunbookStep& step : runbook.steps) {
    const CopyStep* copy = std::get_if<CopyStep>(&step);
    if (!copy || !copy->apply) continue;
    if (copy->direction != CopyDirection::ToRight) out.push_back(copy->a);
    if (copy->direction != CopyDirection::ToLeft) out.push_back(copy->b);
  }
  return out;
}

Result<RunbookStepOutcome> run_runbook_step(const RunbookStep& step, ScanProgress& progress) {
  // Only the retire check reads the volume list.
  std::unique_ptr<VolumeBackend> volumes;
  if (std::holds_alternative<RetireStep>(step)) volumes = system_volume_backend();
  return run_step(step, progress, volumes.get());
}

Result<RunbookStepOutcome> run_runbook_step(const RunbookStep& step, ScanProgress& progress,
                                            VolumeBackend& volumes) {
  return run_step(step, progress, &volumes);
}

}  // namespace tarvo
