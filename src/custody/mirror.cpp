// The mirror: one compared folder made an exact copy of the other by verified copies and Recycle Bin moves,
// then compared again to prove it.

#include "custody/custody.hpp"
#include "platform/files.hpp"
#include "reclaim/reclaim.hpp"

namespace tarvo {
namespace {

// True while `row`'s file is still the regular file the comparison listed: same size, same modification
// time, and not a link. Anything else may be a file another program wrote since, which the mirror must not
// take away.
bool still_as_compared(const CompareRow& row) {
  if (platform::injected_fault("lstat", row.path)) return false;
  auto st = platform::stat_path(row.path, false);
  if (!st || st->kind != platform::FileKind::Regular) return false;
  const int64_t mtime_ns = st->mtime_sec * 1000000000 + st->mtime_nsec;
  return st->size == row.size && mtime_ns == row.mtime_ns;
}

}  // namespace

Result<MirrorResult> mirror_folders(const MirrorPlan& plan, bool trash_switch, ScanProgress& progress) {
  (void)trash_switch;
  if (!plan.conflicts.empty())
    return fail(
        std::to_string(plan.conflicts.size()) +
        " same-path file(s) differ between source and target. A mirror will not overwrite them. Resolve "
        "those paths first, then run the mirror again.");
  // A target file whose source counterpart was not seen looks like an extra; removing it could throw away
  // the only copy the user still reaches from the target.
  if (plan.source_listing_gaps != 0)
    return fail(
        std::to_string(plan.source_listing_gaps) + " path(s) under the source " +
        path_text(plan.source_root) +
        " could not be listed or are links the comparison passed over, so a file that looks extra in the "
        "target may still exist in the source. Nothing was changed. Fix: make the source fully readable "
        "(replace links with the files or folders they point to), compare again, then run the mirror "
        "again.");

  CopyPlan copy;
  copy.left_root = plan.source_root;
  copy.right_root = plan.target_root;
  copy.items = plan.items;
  copy.unverified = plan.blockers.size();
  copy.bytes = plan.copy_bytes;
  copy.direction = CopyDirection::ToRight;
  auto copied = run_verified_copy(copy, std::nullopt, progress);
  if (!copied) return fail(copied.error().with_context("copying the missing files into the mirror"));

  MirrorResult result;
  result.source = plan.source_root;
  result.target = plan.target_root;
  result.journal = copied->journal;
  result.copied = copied->copied.size();
  result.copy_failed = copied->failures.size();
  result.bytes = copied->bytes;
  result.unverified = plan.blockers.size();
  result.direction = plan.direction == 1 ? CopyDirection::ToLeft : CopyDirection::ToRight;

  for (const CompareRow& extra : plan.extras) {
    if (progress.cancelled()) break;
    if (!still_as_compared(extra) || !move_to_recycle_bin(extra.path)) {
      ++result.remove_failed;
      continue;
    }
    ++result.removed;
  }

  // A private progress record: the window's cancel must not cut the check short.
  ScanProgress check_progress;
  auto report = compare_folders(CompareRequest{plan.source_root, plan.target_root, plan.include_hidden},
                                check_progress);
  if (!report) return fail(report.error());
  result.only_source = report->only_left.size();
  result.only_target = report->only_right.size();
  result.changed = report->changed.size();
  // A folder the check could not list may hold anything: the target is exact only when both sides were seen
  // whole.
  result.exact = result.only_source == 0 && result.only_target == 0 && result.changed == 0 &&
                 report->left_listing_gaps == 0 && report->right_listing_gaps == 0;
  return result;
}

}  // namespace tarvo
