#include "reclaim/reclaim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "hash/hash.hpp"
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
  platform::EntryIdentity checked;
  return check_unchanged_entry(path, expected, checked);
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
  return quarantine_batch({&copy, 1}, folder, hash, journal, nullptr, {}).front().outcome;
}

ExtraCopyOutcome hard_link_extra_copy(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                      const UndoJournal& journal) {
  return relink_batch(keep, nullptr, {&copy, 1}, hash, journal, {}).front().outcome;
}

std::expected<void, std::string> move_to_recycle_bin(const fs::path& path) {
  const std::string shown = path_text(path);
  if (!platform::entry_exists(path)) return std::unexpected(shown + " is already gone");
  if (auto trashed = platform::move_to_trash(path); !trashed)
    return std::unexpected("could not move " + shown + " to the Recycle Bin (" + trashed.error().chain() +
                           "). Close anything using it and retry, or use Quarantine instead.");
  if (platform::entry_exists(path))
    return std::unexpected(shown + " is still present after the Recycle Bin request; nothing was removed");
  return {};
}

RecycleOutcome recycle_extra_copy(const fs::path& copy, const fs::path& local_folder, const Digest& hash,
                                  const UndoJournal& journal) {
  const std::string shown = path_text(copy);
  // The folder is held before the re-hash, and the trash move reaches the copy through it.
  const fs::path name = copy.filename();
  const fs::path parent = copy.parent_path().empty() ? fs::path(".") : copy.parent_path();
  auto dir = platform::open_dir_below(parent, {});
  if (!dir)
    return {false, "could not re-read " + shown + " before removing it (" + dir.error().to_error().chain() +
                       "); it was not removed"};
  HeldCopy held{copy, std::move(*dir), name, {}, 0};
  auto id = platform::entry_identity(copy);
  if (!id)
    return {false, "could not re-read " + shown + " before removing it (" + id.error().to_error().chain() +
                       "); it was not removed"};
  if (id->kind != platform::EntryKind::Regular)
    return {false, not_regular_text(copy, id->kind) + "; it was not removed"};
  auto digest = hash_file_full(copy);
  if (!digest)
    return {false, "could not re-read " + shown + " before removing it (" + digest.error().chain() +
                       "); it was not removed"};
  if (!still_same_file(copy, *id)) return {false, swapped_text(copy) + "; it was not removed"};
  if (*digest != hash) return {false, shown + " changed since the scan; it was not removed. Rescan first."};
  held.id = *id;

  std::string bin_error;
  if (Status way = way_unchanged(held); !way) return {false, way.error().message() + "; it was not removed"};
  if (auto trashed = platform::move_to_trash_at(held.dir, held.name); !trashed) {
    bin_error = "could not move " + shown + " to the Recycle Bin (" + trashed.error().chain() +
                "). Close anything using it and retry, or use Quarantine instead.";
  } else if (auto left = platform::stat_at(held.dir, held.name);
             left && left->inode == held.id.inode && left->device == held.id.device) {
    bin_error = shown + " is still present after the Recycle Bin request; nothing was removed";
  } else {
    return {true, shown + ": moved to the Recycle Bin"};
  }

  const fs::path copies[] = {copy};
  BatchItem local = quarantine_batch(copies, local_folder, hash, journal, nullptr, {}).front();
  if (local.outcome.ok)
    return {true, shown + ": Recycle Bin unavailable (" + bin_error + "); moved to quarantine " +
                      path_text(local.moved_to)};
  BatchItem app = quarantine_batch(copies, app_data_quarantine_folder(), hash, journal, nullptr, {}).front();
  if (app.outcome.ok)
    return {true, shown + ": Recycle Bin unavailable (" + bin_error + "); local quarantine denied (" +
                      local.outcome.message + "); moved to app-data quarantine " + path_text(app.moved_to)};
  return {false, "Recycle Bin failed (" + bin_error + "), local quarantine failed (" + local.outcome.message +
                     "), and the app-data quarantine also failed: " + app.outcome.message};
}

GroupRemovalOutcome remove_group_extra_copies(const RemovalGroup& group, RemovalMode mode,
                                              const UndoJournal& journal, const std::atomic<bool>* cancel,
                                              const std::function<void(const ExtraCopyResult&)>& on_copy) {
  GroupRemovalOutcome out;
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  auto report = [&](ExtraCopyResult r) {
    if (on_copy) on_copy(r);
    out.copies.push_back(std::move(r));
  };
  if (cancelled()) {
    out.cancelled = true;
    return out;
  }
  // The extra copies are only safe to remove while the kept copy still holds the scanned content as a file
  // of its own; otherwise they may be its last copies. A kept path that became a link (perhaps to one of
  // the copies) is never followed.
  std::optional<std::string> refusal;
  platform::EntryIdentity kept_id;
  if (auto id = platform::entry_identity(group.keep); id && id->kind != platform::EntryKind::Regular) {
    refusal = "kept file " + not_regular_text(group.keep, id->kind) + "; nothing was changed";
  } else if (auto kept = check_unchanged_entry(group.keep, group.hash, kept_id); !kept) {
    refusal = "kept file " + path_text(group.keep) + ": " + kept.error().chain();
  }
  if (refusal) {
    const std::string why = *refusal;
    out.refusal = why;
    for (const fs::path& copy : group.others) {
      const std::string shown = path_text(copy);
      switch (mode) {
        case RemovalMode::Quarantine:
          report({copy, false, shown + ": refusing to move: " + why});
          break;
        case RemovalMode::Hardlink:
          report({copy, false, shown + ": refusing to relink: " + why});
          break;
        case RemovalMode::Recycle:
          report({copy, false, shown + " was not removed: " + why});
          break;
      }
    }
    return out;
  }
  const fs::path local = local_quarantine_folder(group.keep);
  const KeptFile kept{group.keep, kept_id};
  if (mode == RemovalMode::Recycle) {
    for (const fs::path& copy : group.others) {
      if (cancelled()) {
        out.cancelled = true;
        return out;
      }
      // The kept file under another name (a linked folder, a bind mount, a hard link): moving it would
      // take the kept file with it.
      if (auto id = platform::entry_identity(copy); id && id->same_file(kept_id)) {
        report({copy, false, path_text(copy) + ": " + kept_elsewhere_text(group.keep)});
        continue;
      }
      RecycleOutcome o = recycle_extra_copy(copy, local, group.hash, journal);
      report({copy, o.ok, o.message});
    }
    return out;
  }
  // Quarantine moves and relinks go in batches: the records of a batch are written and flushed once, then
  // its changes are made.
  const std::span<const fs::path> copies(group.others);
  auto on_item = [&](const BatchItem& item) {
    report({item.outcome.path, item.outcome.ok, path_text(item.outcome.path) + ": " + item.outcome.message});
  };
  for (size_t at = 0; at < copies.size();) {
    const size_t taken =
        mode == RemovalMode::Quarantine
            ? quarantine_batch(copies.subspan(at), local, group.hash, journal, &kept, cancelled, on_item)
                  .size()
            : relink_batch(group.keep, &kept, copies.subspan(at), group.hash, journal, cancelled, on_item)
                  .size();
    at += taken;
    if (at < copies.size() && (taken == 0 || cancelled())) {
      out.cancelled = true;
      return out;
    }
  }
  return out;
}

}  // namespace tarvo
