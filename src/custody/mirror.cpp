// The mirror: one compared folder made an exact copy of the other by verified copies and Recycle Bin moves,
// then compared again to prove it.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "custody/custody.hpp"
#include "index/index.hpp"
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
  // The time in the listing's own form (0 up to 1970, held at the largest value past 2262): a raw value
  // would never equal it outside those years.
  return st->size == row.size && file_time_from_unix(st->mtime_sec, st->mtime_nsec).mtime_ns == row.mtime_ns;
}

// True when `folder` is a real folder (not a link) with no file, link or other entry anywhere below it, only
// folders like itself. Reads only; `memo` keeps the answer of each folder asked about.
bool holds_no_file(const fs::path& folder, std::map<fs::path, bool>& memo) {
  if (auto it = memo.find(folder); it != memo.end()) return it->second;
  bool empty = false;
  auto self = platform::stat_path(folder, false);
  if (self && self->kind == platform::FileKind::Directory) {
    auto entries = platform::list_dir(folder);
    empty = entries.has_value();
    if (entries)
      for (const platform::DirEntry& e : *entries)
        if (!e.is_dir() || e.mount_point || !holds_no_file(folder / path_from_utf8(e.name), memo)) {
          empty = false;
          break;
        }
  }
  memo.emplace(folder, empty);
  return empty;
}

// The folders of the target that the removal of `removed` (relative paths of extras sent to the Recycle
// Bin) left without any file below them, outermost ones only, in path order. A folder the source also has
// is no leftover; nothing is reached through a link: a folder that is not a real one ends the climb.
std::vector<fs::path> folders_left_empty(const MirrorPlan& plan, const std::vector<fs::path>& removed) {
  std::set<fs::path> candidates;
  for (const fs::path& relative : removed)
    for (fs::path up = relative.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
      candidates.insert(up);
  std::map<fs::path, bool> memo;
  std::vector<fs::path> out;
  for (const fs::path& relative : candidates) {  // parents sort before their children
    // An outer folder already reported holds this one.
    bool inside_reported = false;
    for (const fs::path& done : out)
      if (path_within(plan.target_root / relative, done)) inside_reported = true;
    if (inside_reported) continue;
    bool reachable = true;
    for (fs::path up = relative.parent_path(); reachable && !up.empty(); up = up.parent_path()) {
      auto st = platform::stat_path(plan.target_root / up, false);
      reachable = st && st->kind == platform::FileKind::Directory;
    }
    if (!reachable) continue;
    if (auto in_source = platform::stat_path(plan.source_root / relative, false);
        in_source && in_source->kind == platform::FileKind::Directory)
      continue;
    if (holds_no_file(plan.target_root / relative, memo)) out.push_back(plan.target_root / relative);
  }
  return out;
}

// What every extra's way is checked against: the source root (a folder of the target may be the source
// under another name) and the folders something is mounted on (a bind mount inside the target may show
// any other folder's files as the target's own).
struct ExtraGuard {
  std::optional<platform::FileStat> source_root;
  fs::path real_target;  // the target root resolved, as mount points are listed
  std::unordered_set<std::string> mounts;

  static ExtraGuard of(const MirrorPlan& plan) {
    ExtraGuard g;
    if (auto st = platform::stat_path(plan.source_root, true)) g.source_root = *st;
    if (auto real = platform::canonical_path(plan.target_root)) g.real_target = *real;
    for (std::string& m : platform::mount_points()) g.mounts.insert(std::move(m));
    return g;
  }
  // True when no folder below the target root on the way to `relative` is the source or a mount point.
  bool way_is_clear(const fs::path& target_root, const fs::path& relative) const {
    fs::path at = target_root;
    fs::path real = real_target;
    for (const fs::path& part : relative.parent_path()) {
      at /= part;
      real /= part;
      auto st = platform::stat_path(at, false);
      if (!st || (source_root && st->same_file(*source_root))) return false;
      if (!real_target.empty() && mounts.contains(native_utf8(real))) return false;
    }
    return true;
  }
};

// Why an extra stayed in the target; `saved` when another file was saved at its name at the moment it was
// to go, which the check after the mirror may not see (that file may lie in the Recycle Bin).
struct ExtraKept {
  std::string message;  // the whole failure line after "removing {} from the target: "
  bool saved = false;
};

// Sends the extra to the Recycle Bin, reaching it from the target root one folder at a time without
// following a link: a folder of the target moved away after the comparison and replaced by a link (to
// itself or to anywhere else) is refused, never followed, so nothing outside the compared target is moved.
// The entry must still be the regular file the path check saw, and its way must be clear (`ExtraGuard`);
// the trash takes that very file only, so a file written at its name in that moment stays.
std::expected<void, ExtraKept> recycle_extra_below_target(const fs::path& target_root,
                                                          const CompareRow& extra, const ExtraGuard& guard) {
  auto kept = [](std::string why) { return std::unexpected(ExtraKept{std::move(why) + "; it was kept"}); };
  const std::string changed = "it changed since the comparison";
  const fs::path name = extra.relative.filename();
  if (name.empty() || extra.relative.is_absolute()) return kept("it is not a file below the target");
  if (!guard.way_is_clear(target_root, extra.relative))
    return kept("a folder on its way is a link or changed since the comparison");
  auto folder = platform::open_dir_below(target_root, extra.relative.parent_path());
  if (!folder) return kept(errno_text(folder.error().code));
  auto held = platform::state_at(*folder, name);
  if (!held) return kept(errno_text(held.error().code));
  if (held->kind != platform::FileKind::Regular) return kept(changed);
  // The path the comparison listed must still lead to this very file, as it was compared.
  auto by_path = platform::stat_path(extra.path, false);
  if (!by_path || by_path->device != held->device || by_path->inode != held->inode ||
      by_path->size != held->size || held->size != extra.size ||
      file_time_from_unix(held->mtime_sec, held->mtime_nsec).mtime_ns != extra.mtime_ns)
    return kept(changed);
  auto moved = platform::move_checked_to_trash_at(*folder, name, *held);
  if (moved) return {};
  const platform::TrashRefusal& r = moved.error();
  const std::string saved = "another file was saved at its name while it was being moved to the Recycle Bin";
  // Bytes written into the extra itself while it moved: said as the removal's quarantine says it.
  if (r.written && r.kind == platform::TrashRefusal::Kind::PutBack)
    return std::unexpected(
        ExtraKept{"it was written to while it was being moved; it was put back with its new content", true});
  if (r.written && r.kind == platform::TrashRefusal::Kind::LeftInTrash)
    return std::unexpected(
        ExtraKept{"it was written to while it was being moved, and it is now in the Recycle Bin" +
                      (r.left_at.empty() ? std::string() : " at " + path_text(r.left_at)) +
                      " with its new content (it could not be put back: " + r.error.chain() +
                      "). Restore it from there",
                  true});
  switch (r.kind) {
    case platform::TrashRefusal::Kind::Failed:
      return kept(r.error.chain());
    case platform::TrashRefusal::Kind::Changed:
      return kept(changed);
    case platform::TrashRefusal::Kind::PutBack:
      return std::unexpected(ExtraKept{saved + "; that file was kept", true});
    case platform::TrashRefusal::Kind::LeftInTrash:
      break;
  }
  return std::unexpected(ExtraKept{saved + ", and that file is now in the Recycle Bin" +
                                       (r.left_at.empty() ? std::string() : " at " + path_text(r.left_at)) +
                                       " (it could not be put back: " + r.error.chain() +
                                       "). Restore it from there",
                                   true});
}

}  // namespace

Result<MirrorResult> mirror_folders(const MirrorPlan& plan, bool trash_switch, ScanProgress& progress) {
  (void)trash_switch;
  // Where letter case is ignored, two names of one side that differ only in it are one name to the file
  // system: copying or removing either could hit the other.
  if (!plan.case_clashes.empty())
    return fail(
        std::to_string(plan.case_clashes.size()) +
        " path(s) differ from another path of the same side only in letter case (first: " +
        path_text(plan.case_clashes.front()) +
        "). Where letter case is ignored they name one file, so a mirror could replace or remove the wrong "
        "one. Nothing was changed. Fix: rename one of each such pair, compare again, then run the mirror "
        "again.");
  // Under another name (a bind mount made since the comparison, an alias) the target may hold the source
  // itself: its files would look like extras of their own copies.
  if (Status apart = check_roots_apart(plan.source_root, plan.target_root); !apart)
    return fail(apart.error().with_context("refusing to mirror; nothing was changed"));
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

  // A same-path pair can differ only because a killed copy left the empty file that reserved the name in
  // the target: that file is freed first, and the source's file is then copied like a missing one.
  std::vector<CopyItem> items = plan.items;
  std::vector<std::string> release_notes;
  uint64_t conflicts = plan.conflicts.size();
  if (conflicts != 0) {
    ReservationRelease released = release_abandoned_reservations(plan.target_root);
    release_notes = std::move(released.notes);
    for (const fs::path& relative : plan.conflicts) {
      const fs::path target = plan.target_root / relative;
      if (std::none_of(released.removed.begin(), released.removed.end(),
                       [&](const fs::path& p) { return p.lexically_normal() == target.lexically_normal(); }))
        continue;
      auto st = platform::stat_path(plan.source_root / relative, false);
      items.push_back(
          CopyItem{relative, plan.source_root / relative, target, st ? st->size : 0, FileSide::Right});
      --conflicts;
    }
  }
  if (conflicts != 0) {
    std::string text =
        std::to_string(conflicts) +
        " same-path file(s) differ between source and target. A mirror will not overwrite them. "
        "Resolve those paths first, then run the mirror again.";
    // The refusal comes after the release, which may have changed the target: say what it did.
    for (const std::string& note : release_notes) text += " Before this refusal, the mirror " + note + ".";
    return fail(std::move(text));
  }

  CopyPlan copy;
  copy.left_root = plan.source_root;
  copy.right_root = plan.target_root;
  copy.items = std::move(items);
  copy.unverified = plan.blockers.size();
  copy.bytes = plan.copy_bytes;
  copy.direction = CopyDirection::ToRight;
  copy.name_skipped = plan.name_skipped;
  auto copied = run_verified_copy(copy, std::nullopt, progress);
  if (!copied) return fail(copied.error().with_context("copying the missing files into the mirror"));

  MirrorResult result;
  result.source = plan.source_root;
  result.target = plan.target_root;
  result.journal = copied->journal;
  result.copied = copied->copied.size();
  result.copy_failed = static_cast<uint64_t>(
      std::count_if(copied->failures.begin(), copied->failures.end(),
                    [](const CopyFailure& f) { return !f.cancelled && !f.name_skipped; }));
  result.bytes = copied->bytes;
  result.unverified = plan.blockers.size();
  result.notes = std::move(release_notes);
  result.notes.insert(result.notes.end(), copied->notes.begin(), copied->notes.end());
  for (const CopyFailure& f : copied->failures) {
    if (f.name_skipped)
      result.failures.push_back(f.message);  // it names the source file itself
    else if (!f.cancelled)
      result.failures.push_back("copying " + path_text(f.relative) + ": " + f.message);
  }
  result.direction = plan.direction == 1 ? CopyDirection::ToLeft : CopyDirection::ToRight;

  std::vector<fs::path> removed;
  const ExtraGuard guard = ExtraGuard::of(plan);
  // A file saved at an extra's name while the extra went may be in the Recycle Bin now, out of the check's
  // sight: the target is then not the exact mirror, whatever the check finds.
  bool saved_meanwhile = false;
  for (const CompareRow& extra : plan.extras) {
    if (progress.cancelled()) break;
    std::expected<void, ExtraKept> recycled =
        std::unexpected(ExtraKept{"it changed since the comparison; it was kept"});
    if (still_as_compared(extra)) recycled = recycle_extra_below_target(plan.target_root, extra, guard);
    if (!recycled) {
      ++result.remove_failed;
      saved_meanwhile = saved_meanwhile || recycled.error().saved;
      result.failures.push_back("removing " + path_text(extra.relative) +
                                " from the target: " + recycled.error().message);
      continue;
    }
    ++result.removed;
    removed.push_back(extra.relative);
  }
  result.empty_folders = folders_left_empty(plan, removed);

  // A private progress record: the window's cancel must not cut the check short.
  ScanProgress check_progress;
  auto report = compare_folders(CompareRequest{plan.source_root, plan.target_root, plan.include_hidden},
                                check_progress);
  if (!report) return fail(report.error());
  result.only_source = report->only_left.size();
  result.only_target = report->only_right.size();
  result.changed = report->changed.size();
  result.unverified_pairs = report->unverified_pairs;
  // A copy's temporary file is no file of the source's: while one lies on either side, the two differ.
  for (const auto* rows : {&report->left_name_skipped, &report->right_name_skipped,
                           &report->left_stopped_temps, &report->right_stopped_temps})
    for (const CompareRow& row : *rows) result.name_skipped.push_back(row.path);
  result.hidden_source = report->left_hidden;
  result.hidden_target = report->right_hidden;
  // A folder the check could not list may hold anything, a same-path pair it could not read may differ, and
  // a file left out for its name was never copied or compared: the target is exact only when both sides
  // were seen whole and every pair was proven. Hidden files the switch left out are the user's choice; the
  // result counts them so the claim can say what it covers.
  result.exact = result.only_source == 0 && result.only_target == 0 && result.changed == 0 &&
                 result.unverified_pairs == 0 && report->left_listing_gaps == 0 &&
                 report->right_listing_gaps == 0 && result.name_skipped.empty() &&
                 report->possible_reservations.empty() && !saved_meanwhile;
  return result;
}

}  // namespace tarvo
