#include "reclaim/reclaim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <set>
#include <span>

#include "hash/hash.hpp"
#include "merge/merge.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "reclaim/held.hpp"

namespace tarvo {

using namespace reclaim_detail;

const char* removal_mode_word(RemovalMode mode) {
  switch (mode) {
    case RemovalMode::Quarantine:
      return "quarantine";
    case RemovalMode::Hardlink:
      return "hard-link";
    case RemovalMode::Recycle:
      return "Recycle Bin";
  }
  return "quarantine";
}

std::optional<RemovalGroup> make_removal_group(const Finding& finding, const std::vector<FileRec>& files,
                                               const std::unordered_set<uint64_t>& handled) {
  if (finding.kind != FindingKind::Exact || finding.cross_volume) return std::nullopt;
  if (handled.contains(finding.id)) return std::nullopt;
  if (finding.keep >= files.size() || !files[finding.keep].hash) return std::nullopt;
  RemovalGroup group;
  group.keep = files[finding.keep].path;
  group.id = finding.id;
  group.hash = *files[finding.keep].hash;
  for (uint64_t i : finding.others) {
    // A result whose indexes point past its files is damaged; touching nothing of it is the safe answer.
    if (i >= files.size()) return std::nullopt;
    group.others.push_back(files[i].path);
  }
  return group;
}

Status check_unchanged_since_scan(const fs::path& path, const Digest& expected) {
  platform::DirHandle dir;
  platform::FileState stamp;
  return check_unchanged_entry(path, expected, dir, stamp);
}

fs::path local_quarantine_folder(const fs::path& keep) {
  fs::path parent = keep.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / ".tarvo-quarantine";
}

fs::path app_data_quarantine_folder() {
  // An empty value counts as unset, as everywhere else the data folder is chosen: it would otherwise put
  // quarantined files beside whatever folder the program happened to start in.
  if (auto v = platform::env_nonempty("TARVO_DATA_DIR")) return path_from_utf8(*v) / "quarantine";
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo" / "quarantine";
  return platform::temp_dir() / "Tarvo" / "quarantine";
}

ExtraCopyOutcome quarantine_extra_copy(const fs::path& copy, const fs::path& folder, const Digest& hash,
                                       const UndoJournal& journal) {
  const CopyJob job{copy, {}, hash, nullptr, folder};
  return quarantine_batch({&job, 1}, journal, {}).front().outcome;
}

ExtraCopyOutcome hard_link_extra_copy(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                      const UndoJournal& journal) {
  const CopyJob job{copy, keep, hash, nullptr, {}};
  const BatchItem item = relink_batch({&job, 1}, journal, {}).front();
  if (item.outcome.ok && !item.names_stand) (void)close_run_names(journal);
  return item.outcome;
}

namespace {

std::string bin_failure_text(const std::string& shown, const Error& error) {
  return "could not move " + shown + " to the Recycle Bin (" + error.chain() +
         "). Close anything using it and retry, or use Quarantine instead.";
}

// The refusal of a file whose name got another file at the moment of its move to the Recycle Bin: that
// file is the user's newest save, and the words say where it is.
std::string saved_meanwhile_text(const std::string& shown, const platform::TrashRefusal& r) {
  // Bytes written into the copy itself while it moved: said as quarantine says it.
  if (r.written && r.kind == platform::TrashRefusal::Kind::PutBack)
    return shown +
           " was written to while it was being moved; it was put back with its new content. Rescan "
           "before applying";
  if (r.written)
    return shown + " was written to while it was being moved, and it is now in the Recycle Bin" +
           (r.left_at.empty() ? std::string() : " at " + path_text(r.left_at)) +
           " with its new content (it could not be put back: " + r.error.chain() + "). Restore it from there";
  if (r.kind == platform::TrashRefusal::Kind::PutBack)
    return shown +
           " was not removed: another file was saved at its name while it was being moved to the Recycle "
           "Bin; "
           "that file was left in place";
  return shown +
         " was not removed: another file was saved at its name while it was being moved to the Recycle Bin, "
         "and that file is now in the Recycle Bin" +
         (r.left_at.empty() ? std::string() : " at " + path_text(r.left_at)) +
         " (it could not be put back: " + r.error.chain() + "). Restore it from there";
}

}  // namespace

Status close_run_names(const UndoJournal& journal) {
  return append_undo_record(journal, {UndoRecord::Cancel{std::string(kRunNamesOf), {}, {}}},
                            JournalFlush::WithNext);
}

namespace {

fs::path folder_of_path(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

std::expected<void, std::string> move_to_recycle_bin(const fs::path& path) {
  const std::string shown = path_text(path);
  if (!platform::entry_exists(path)) return std::unexpected(shown + " is already gone");
  // A file is moved only as it is now: one saved at its name in the same moment is not taken for it.
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") {
    if (auto dir = platform::open_dir_below(folder_of_path(path), {})) {
      if (auto st = platform::state_at(*dir, name); st && st->kind == platform::FileKind::Regular) {
        auto moved = platform::move_checked_to_trash_at(*dir, name, *st);
        if (moved) return {};
        switch (moved.error().kind) {
          case platform::TrashRefusal::Kind::Failed:
            return std::unexpected(bin_failure_text(shown, moved.error().error));
          case platform::TrashRefusal::Kind::Changed:
            return std::unexpected(swapped_text(path) + "; nothing was removed");
          case platform::TrashRefusal::Kind::PutBack:
          case platform::TrashRefusal::Kind::LeftInTrash:
            return std::unexpected(saved_meanwhile_text(shown, moved.error()));
        }
      }
    }
  }
  // Anything else (a link, a folder, a path whose folder cannot be held) by its name, as the shell takes it.
  if (auto trashed = platform::move_to_trash(path); !trashed)
    return std::unexpected(bin_failure_text(shown, trashed.error()));
  if (platform::entry_exists(path))
    return std::unexpected(shown + " is still present after the Recycle Bin request; nothing was removed");
  return {};
}

namespace {

// The Recycle Bin move of one copy, with its fallbacks; `kept`, where given, is the group's kept file,
// which must still be as it was hashed when the copy goes.
RecycleOutcome recycle_copy(const fs::path& copy, const fs::path& local_folder, const Digest& hash,
                            const UndoJournal& journal, KeptFile* kept) {
  const std::string shown = path_text(copy);
  // The folder is held before the re-hash, and the trash move reaches the copy through it.
  const fs::path name = copy.filename();
  const fs::path parent = copy.parent_path().empty() ? fs::path(".") : copy.parent_path();
  auto dir = platform::open_dir_below(parent, {});
  if (!dir)
    return {false, "could not re-read " + shown + " before removing it (" + dir.error().to_error().chain() +
                       "); it was not removed"};
  HeldCopy held{copy, std::move(*dir), name, {}, 0, {}};
  using Fault = Rehashed::Fault;
  const Rehashed r = rehash_at(held.dir, held.name, hash);
  switch (r.fault) {
    case Fault::None:
      break;
    case Fault::Unreadable:
      return {false, "could not re-read " + shown + " before removing it (" + r.error.chain() +
                         "); it was not removed"};
    case Fault::NotRegular:
      return {false, not_regular_text(copy, r.kind) + "; it was not removed"};
    case Fault::Swapped:
      return {false, swapped_text(copy) + "; it was not removed"};
    case Fault::WrittenWhileRead:
      if (r.only_change_time)
        return {false, shown + " was changed while it was being re-read (written in place, or its names or " +
                           "attributes changed); it was not removed. Rescan first."};
      return {false, shown + " was written to while it was being re-read; it was not removed. Rescan first."};
    case Fault::Different:
      return {false, shown + " changed since the scan; it was not removed. Rescan first."};
  }
  held.stamp = r.stamp;
  held.size = r.stamp.size;
  held.id = platform::EntryIdentity{platform::EntryKind::Regular, r.stamp.device, r.stamp.inode};

  std::string bin_error;
  if (Status way = way_unchanged(held); !way) return {false, way.error().message() + "; it was not removed"};
  if (std::optional<std::string> why = kept ? kept_moved_on(*kept) : std::nullopt)
    return {false, shown + " was not removed: " + *why};
  // Only the file that was re-hashed goes: the trash move checks what it took.
  auto trashed = platform::move_checked_to_trash_at(held.dir, held.name, held.stamp);
  if (trashed) {
    // The kept file must still stand as it was hashed now that the copy left: a second removal of the
    // same group that keeps this copy may have taken it away meanwhile.
    std::optional<std::string> why = kept ? kept_moved_on(*kept) : std::nullopt;
    if (!why) return {true, shown + ": moved to the Recycle Bin"};
    auto back = platform::restore_from_trash_at(*trashed, held.stamp, held.dir, held.name);
    if (back)
      return {false,
              shown + " was put back from the Recycle Bin and not removed: " + without_nothing_changed(*why)};
    return {false, shown + " was moved to the Recycle Bin, but " + *why + "; the copy is in the Recycle Bin" +
                       (trashed->file.empty() ? std::string() : " at " + path_text(trashed->file)) +
                       " and could not be put back (" + back.error().to_error().chain() +
                       "): restore it from there"};
  }
  switch (trashed.error().kind) {
    case platform::TrashRefusal::Kind::Failed:
      bin_error = bin_failure_text(shown, trashed.error().error);
      break;
    case platform::TrashRefusal::Kind::Changed:
      if (Status way = way_unchanged(held); !way)
        return {false, way.error().message() + "; it was not removed"};
      return {false, swapped_text(copy) + "; it was not removed"};
    case platform::TrashRefusal::Kind::PutBack:
    case platform::TrashRefusal::Kind::LeftInTrash:
      return {false, saved_meanwhile_text(shown, trashed.error())};
  }

  const CopyJob to_local{copy, {}, hash, kept, local_folder};
  BatchItem local = quarantine_batch({&to_local, 1}, journal, {}).front();
  if (local.outcome.ok)
    return {true,
            shown + ": Recycle Bin unavailable (" + bin_error + "); moved to quarantine " +
                path_text(local.moved_to),
            local.moved_to};
  CopyJob to_app{copy, {}, hash, kept, app_data_quarantine_folder()};
  // A folder of the program's own, which may take files from private folders: new parts of it are private.
  to_app.private_folder = true;
  BatchItem app = quarantine_batch({&to_app, 1}, journal, {}).front();
  if (app.outcome.ok)
    return {true,
            shown + ": Recycle Bin unavailable (" + bin_error + "); local quarantine denied (" +
                local.outcome.message + "); moved to app-data quarantine " + path_text(app.moved_to),
            app.moved_to};
  return {false, "Recycle Bin failed (" + bin_error + "), local quarantine failed (" + local.outcome.message +
                     "), and the app-data quarantine also failed: " + app.outcome.message};
}

}  // namespace

RecycleOutcome recycle_extra_copy(const fs::path& copy, const fs::path& local_folder, const Digest& hash,
                                  const UndoJournal& journal) {
  return recycle_copy(copy, local_folder, hash, journal, nullptr);
}

namespace {

// Why a group's kept copy rules out removing its extra copies, if it does: when it is gone, changed or no
// longer a file of its own, the copies may be the last ones of the scanned content. A kept path that
// became a link (perhaps to one of the copies) is never followed. `kept` receives its held folder and the
// state of the file re-hashed.
std::optional<std::string> kept_refusal(const RemovalGroup& group, KeptFile& kept) {
  if (auto id = platform::entry_identity(group.keep); id && id->kind != platform::EntryKind::Regular)
    return "kept file " + not_regular_text(group.keep, id->kind) + "; nothing was changed";
  if (auto same = check_unchanged_entry(group.keep, group.hash, kept.dir, kept.stamp); !same)
    return "kept file " + path_text(group.keep) + ": " + same.error().chain();
  return std::nullopt;
}

fs::path folder_of_copy(const fs::path& copy) {
  return copy.parent_path().empty() ? fs::path(".") : copy.parent_path();
}

// Clears `folder` of the links killed runs left there, sparing the names in `spared`; adds what went to
// `swept`.
void sweep_stale_links(const fs::path& folder, const std::set<fs::path>& spared, SweptLinks& swept) {
  auto dir = platform::open_dir_below(folder, {});
  if (!dir) return;
  SweptLinks here = remove_stale_relink_links(*dir, folder, spared);
  if (here.count != 0 && swept.count == 0) swept.first = std::move(here.first);
  swept.count += here.count;
}

// The file names of a hard-link run's copies and kept files that have the form of a leftover link: a
// rescan after a killed run offers such a leftover as a copy, and once this run acts on it (and records
// it) no sweep may take it.
std::set<fs::path> names_of_the_run(std::span<const RemovalGroup> groups) {
  std::set<fs::path> names;
  auto add = [&](const fs::path& path) {
    if (path.extension() == ".tarvo-tmp") names.insert(path.filename());
  };
  for (const RemovalGroup& group : groups) {
    add(group.keep);
    for (const fs::path& copy : group.others) add(copy);
  }
  return names;
}

}  // namespace

std::vector<SettleLine> stopped_merge_parts_brief(const StoppedMergeParts& parts) {
  std::vector<SettleLine> out;
  if (parts.notes.empty()) return out;
  // The notes open with a count line for each kind that was removed or waits its day; each line after those
  // names a file that stays until the user deals with it.
  const size_t counted =
      size_t{!parts.removed.empty()} + size_t{!parts.union_names.empty()} + size_t{!parts.waiting.empty()};
  const size_t stay = parts.notes.size() > counted ? parts.notes.size() - counted : 0;
  if (counted > 0) out.push_back({"Before it: " + parts.notes.front() + ".", false});
  if (stay > 0)
    out.push_back({std::to_string(stay) +
                       " unfinished union file(s) (*.tarvo-part) that stopped merges left stay; the log file "
                       "says why and what to do with each.",
                   true});
  return out;
}

std::vector<GroupRemovalOutcome> remove_groups_extra_copies(
    std::span<const RemovalGroup> groups, RemovalMode mode, const UndoJournal& journal,
    const std::atomic<bool>* cancel, const std::function<void(size_t, const ExtraCopyResult&)>& on_copy,
    bool* journal_removed) {
  if (journal_removed) *journal_removed = false;
  std::vector<GroupRemovalOutcome> out;
  // Before anything else: the names that stopped runs left beside copies, put back or settled by their
  // records. A rescan may have offered some of them as copies: those the pass took away leave the run, said
  // once by the pass's line that names them, never as a copy that failed.
  const std::optional<platform::File> own_journal_held = hold_own_journal(journal);
  std::set<fs::path> offered;
  for (const RemovalGroup& group : groups) offered.insert(group.others.begin(), group.others.end());
  StoppedRuns stopped_runs = settle_stopped_runs(journal, offered);
  const StoppedMergeParts parts = clear_stopped_merge_parts(journal);
  stopped_runs.notes.insert(stopped_runs.notes.end(), parts.notes.begin(), parts.notes.end());
  for (SettleLine& line : stopped_merge_parts_brief(parts)) stopped_runs.brief.push_back(std::move(line));
  std::vector<std::vector<fs::path>> copies_of(groups.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (const fs::path& copy : groups[g].others)
      if (!stopped_runs.taken.contains(copy.lexically_normal())) copies_of[g].push_back(copy);
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  std::vector<KeptFile> kept(groups.size());
  auto report = [&](size_t g, ExtraCopyResult r) {
    out[g].copies.push_back(std::move(r));
    // A group whose copies are all done lets go of its kept file's folder.
    if (out[g].copies.size() == copies_of[g].size()) kept[g].dir = platform::DirHandle{};
    if (on_copy) on_copy(g, out[g].copies.back());
  };
  // The copies of one batch may come from many groups: their records go to the journal with one flush.
  // Each group's kept file is checked when its copies join the queue, just before they are handled.
  std::deque<CopyJob> queue;
  std::deque<size_t> queued_group;  // the group of each queued copy
  // The folders a hard-link run links in, each cleared of the links that killed runs left there before
  // the first link of this run is made in it.
  std::set<fs::path> link_folders;
  std::set<fs::path> spared;
  if (mode == RemovalMode::Hardlink) {
    spared = names_of_the_run(groups);
    // A name the first step said stays is left as it said, though it be a second name of the file beside it.
    for (const fs::path& name : stopped_runs.names_left) spared.insert(name.filename());
  }
  SweptLinks swept;
  bool names_stand = stopped_runs.names_stand;
  size_t next = 0;
  bool stopped = false;
  while (!stopped && (next < groups.size() || !queue.empty())) {
    while (next < groups.size() && queue.size() < reclaim_detail::kBatchCopies) {
      const size_t g = next;
      if (cancelled()) {
        stopped = true;
        break;
      }
      ++next;
      out.emplace_back();
      const RemovalGroup& group = groups[g];
      // Every copy the pass took away: nothing is left to do, nor to check the kept file for.
      if (copies_of[g].empty()) continue;
      kept[g].path = group.keep;
      std::optional<std::string> why = kept_refusal(group, kept[g]);
      if (why) out[g].refusal = *why;
      if (why && mode == RemovalMode::Recycle) {
        for (const fs::path& copy : copies_of[g])
          report(g, {copy, false, path_text(copy) + " was not removed: " + *why});
        continue;
      }
      if (mode == RemovalMode::Recycle) {
        for (const fs::path& copy : copies_of[g]) {
          if (cancelled()) {
            out[g].cancelled = stopped = true;
            break;
          }
          // The kept file under another name (a linked folder, a bind mount, a hard link): moving it
          // would take the kept file with it.
          if (auto id = platform::entry_identity(copy);
              id && id->device == kept[g].stamp.device && id->inode == kept[g].stamp.inode) {
            report(g, {copy, false, path_text(copy) + ": " + kept_elsewhere_text(group.keep)});
            continue;
          }
          if (kept[g].changed) {
            report(g, {copy, false, path_text(copy) + " was not removed: " + *kept[g].changed});
            continue;
          }
          RecycleOutcome o =
              recycle_copy(copy, local_quarantine_folder(group.keep), group.hash, journal, &kept[g]);
          report(g, {copy, o.ok, o.message, o.quarantined_to});
        }
        if (stopped) break;
        continue;
      }
      const fs::path local = local_quarantine_folder(group.keep);
      // A refused group's copies take their turn in the queue, so every copy is reported in order.
      const char* verb = mode == RemovalMode::Quarantine ? "refusing to move: " : "refusing to relink: ";
      for (const fs::path& copy : copies_of[g]) {
        queue.push_back(CopyJob{copy, group.keep, group.hash, &kept[g], local});
        if (why) queue.back().decided = verb + *why;
        queued_group.push_back(g);
      }
    }
    if (queue.empty()) continue;
    const std::vector<CopyJob> jobs(queue.begin(), queue.end());
    if (mode == RemovalMode::Hardlink) {
      const size_t swept_before = swept.count;
      for (const CopyJob& job : jobs)
        if (const fs::path folder = folder_of_copy(job.copy);
            !job.decided && link_folders.insert(folder).second)
          sweep_stale_links(folder, spared, swept);
      // A name the sweep took may have been one of a kept file's (a killed run's link beside a copy that
      // already was that file): its change time moved by the run's own hand.
      if (swept.count != swept_before)
        for (const CopyJob& job : jobs)
          if (job.kept && !job.decided) (void)kept_after_own_change(*job.kept);
    }
    auto on_item = [&](const BatchItem& item) {
      names_stand = names_stand || item.names_stand;
      const size_t g = queued_group.front();
      queued_group.pop_front();
      queue.pop_front();
      report(g, {item.outcome.path, item.outcome.ok,
                 path_text(item.outcome.path) + ": " + item.outcome.message});
    };
    const size_t taken = mode == RemovalMode::Quarantine
                             ? quarantine_batch(jobs, journal, cancelled, on_item).size()
                             : relink_batch(jobs, journal, cancelled, on_item).size();
    if (!queue.empty() && (taken == 0 || cancelled())) {
      out[queued_group.front()].cancelled = true;
      stopped = true;
    }
  }
  // A link a killed run made to a kept file beside a copy is another name of that copy only once the copy
  // itself is relinked, so the folders are cleared once more now.
  for (const fs::path& folder : link_folders) sweep_stale_links(folder, spared, swept);
  // Groups queued behind the one the cancel stopped in were never started.
  for (size_t g = 0; g < out.size(); ++g) {
    if (out[g].cancelled) {
      out.resize(g + 1);
      break;
    }
  }
  // Every name the run used beside a copy is gone again (a run of another mode uses none): one line says
  // so, and a later run reads no further.
  if (!names_stand) close_own_journal(journal);
  // A run that recorded nothing leaves no empty file to be taken for its record; it goes while still held.
  if (own_journal_held && remove_empty_undo_journal(journal, *own_journal_held) && journal_removed)
    *journal_removed = true;
  // A cancel before the first group still leaves what the pass did to be said.
  const bool pass_did_something = !stopped_runs.notes.empty() || stopped_runs.names_removed != 0;
  if (out.empty() && !groups.empty() && pass_did_something)
    out.push_back(GroupRemovalOutcome{.cancelled = true});
  if (!out.empty()) {
    out.back().swept_links = swept.count;
    out.back().first_swept_link = std::move(swept.first);
    out.back().stopped_runs = std::move(stopped_runs.notes);
    out.back().stopped_runs_brief = std::move(stopped_runs.brief);
    out.back().settled_names = stopped_runs.names_removed;
    out.back().first_settled_name = std::move(stopped_runs.first_name_removed);
  }
  return out;
}

GroupRemovalOutcome remove_group_extra_copies(const RemovalGroup& group, RemovalMode mode,
                                              const UndoJournal& journal, const std::atomic<bool>* cancel,
                                              const std::function<void(const ExtraCopyResult&)>& on_copy,
                                              bool* journal_removed) {
  if (journal_removed) *journal_removed = false;
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return GroupRemovalOutcome{{}, {}, true};
  std::vector<GroupRemovalOutcome> out = remove_groups_extra_copies(
      {&group, 1}, mode, journal, cancel,
      [&](size_t, const ExtraCopyResult& r) {
        if (on_copy) on_copy(r);
      },
      journal_removed);
  return out.empty() ? GroupRemovalOutcome{{}, {}, true} : std::move(out.front());
}

}  // namespace tarvo
