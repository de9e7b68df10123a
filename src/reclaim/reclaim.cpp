#include <sys/stat.h>

#include "reclaim/reclaim.hpp"

#include <cerrno>
#include <cstdlib>

#include "hash/hash.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// The copy's last path component as text ("file" when it has none), for names built from it.
std::string copy_file_name(const fs::path& copy) {
  std::string name = lossy_utf8(copy.filename().native());
  return name.empty() ? std::string("file") : name;
}

std::string link_failure_message(const platform::LinkFailure& f) {
  switch (f.code) {
    case 1:
    case 50:
      return "this volume does not support hard links — encrypted vaults and network mounts usually cannot "
             "hold them. Quarantine instead: it moves the copy aside and is reversible.";
    case 17:
      return "hard links cannot cross volumes — quarantine instead (it moves the copy aside and is "
             "reversible)";
    case 1314:
      return "creating a hard link needs a privilege this process does not have. Run elevated, or quarantine "
             "instead.";
    default:
      return "hard link failed (" + f.error.chain() +
             ") — quarantine instead: it moves the copy aside and is reversible";
  }
}

ExtraCopyOutcome refused(const fs::path& copy, std::string message) {
  return ExtraCopyOutcome{copy, false, std::move(message)};
}

}  // namespace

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
  auto digest = hash_file_full(path);
  if (!digest) return fail(digest.error().with_context("reading " + path_text(path)));
  if (*digest != expected) return fail("content changed since the scan; rescan before applying");
  return {};
}

fs::path local_quarantine_folder(const fs::path& keep) {
  fs::path parent = keep.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / ".tarvo-quarantine";
}

fs::path app_data_quarantine_folder() {
  // Set counts, even empty: an empty value puts the folder beside the current folder, as asked.
  if (const char* v = std::getenv("TARVO_DATA_DIR")) return fs::path(v) / "quarantine";
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo" / "quarantine";
  return platform::temp_dir() / "Tarvo" / "quarantine";
}

namespace {

// The quarantine move; `moved_to` receives the new path on success.
ExtraCopyOutcome quarantine_into(const fs::path& copy, const fs::path& folder, const Digest& hash,
                                 const UndoJournal& journal, fs::path& moved_to) {
  if (auto same = check_unchanged_since_scan(copy, hash); !same)
    return refused(copy, "refusing to move: " + same.error().message());
  if (auto made = platform::create_dirs(folder); !made)
    return refused(copy, "cannot create quarantine folder " + path_text(folder) + " (" +
                             made.error().to_error().chain() +
                             "). Choose a writable folder, or use hard links");
  const std::string short_hash = short_hash_hex(hash);
  const std::string name = copy_file_name(copy);
  for (uint64_t n = 0;; ++n) {
    fs::path target =
        folder / (n == 0 ? short_hash + "__" + name : short_hash + "__" + std::to_string(n) + "__" + name);
    if (platform::entry_exists(target)) continue;
    auto moved = platform::rename_noreplace(copy, target);
    // Taken between the probe and the move: the other file stays, the copy takes the next name.
    if (!moved && moved.error().code == EEXIST) continue;
    if (!moved)
      return refused(copy, "could not move (" + moved.error().to_error().chain() +
                               "). A file in use cannot be quarantined — close it and retry");
    // The move stands even when it cannot be journaled.
    (void)append_undo_record(journal, UndoRecord{UndoRecord::Quarantine{copy, target, short_hash}});
    moved_to = target;
    return ExtraCopyOutcome{copy, true, "moved to " + path_text(target)};
  }
}

}  // namespace

ExtraCopyOutcome quarantine_extra_copy(const fs::path& copy, const fs::path& folder, const Digest& hash,
                                       const UndoJournal& journal) {
  fs::path moved_to;
  return quarantine_into(copy, folder, hash, journal, moved_to);
}

ExtraCopyOutcome hard_link_extra_copy(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                      const UndoJournal& journal) {
  if (auto same = check_unchanged_since_scan(copy, hash); !same)
    return refused(copy, "refusing to relink: " + same.error().message());
  const fs::path temp = copy.parent_path() / (copy_file_name(copy) + ".tarvo-tmp");
  // A leftover of an interrupted run; nothing else is named like this.
  (void)platform::remove_file(temp);
  if (auto linked = platform::create_hard_link(keep, temp); !linked)
    return refused(copy, link_failure_message(linked.error()));
  if (auto removed = platform::remove_file(copy); !removed) {
    (void)platform::remove_file(temp);
    return refused(
        copy, "could not replace the original (" + removed.error().to_error().chain() + "); nothing changed");
  }
  if (auto moved = platform::rename_noreplace(temp, copy); !moved)
    return refused(copy, "linked copy is at " + path_text(temp) + " but could not be renamed into place (" +
                             moved.error().to_error().chain() + ")");
  (void)append_undo_record(journal, UndoRecord{UndoRecord::Relink{copy, keep, short_hash_hex(hash)}});
  return ExtraCopyOutcome{copy, true, "hard-linked to " + path_text(keep)};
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
  auto digest = hash_file_full(copy);
  if (!digest)
    return {false, "could not re-read " + shown + " before removing it (" + digest.error().chain() +
                       "); it was not removed"};
  if (*digest != hash) return {false, shown + " changed since the scan; it was not removed. Rescan first."};
  auto binned = move_to_recycle_bin(copy);
  if (binned) return {true, shown + ": moved to the Recycle Bin"};
  const std::string& bin_error = binned.error();

  fs::path moved_to;
  ExtraCopyOutcome local = quarantine_into(copy, local_folder, hash, journal, moved_to);
  if (local.ok)
    return {true, shown + ": Recycle Bin unavailable (" + bin_error + "); moved to quarantine " +
                      path_text(moved_to)};
  ExtraCopyOutcome app = quarantine_into(copy, app_data_quarantine_folder(), hash, journal, moved_to);
  if (app.ok)
    return {true, shown + ": Recycle Bin unavailable (" + bin_error + "); local quarantine denied (" +
                      local.message + "); moved to app-data quarantine " + path_text(moved_to)};
  return {false, "Recycle Bin failed (" + bin_error + "), local quarantine failed (" + local.message +
                     "), and the app-data quarantine also failed: " + app.message};
}

namespace {

// True when both paths name one directory entry, for example through a linked or bind-mounted folder: moving
// or replacing such an "extra copy" would take the kept file with it. A hard link is a separate entry and
// does not count.
bool same_directory_entry(const fs::path& a, const fs::path& b) {
  if (a.filename() != b.filename()) return false;
  struct stat pa {
  }, pb{};
  const fs::path da = a.has_parent_path() ? a.parent_path() : fs::path(".");
  const fs::path db = b.has_parent_path() ? b.parent_path() : fs::path(".");
  if (::stat(da.c_str(), &pa) != 0 || ::stat(db.c_str(), &pb) != 0) return false;
  return pa.st_dev == pb.st_dev && pa.st_ino == pb.st_ino;
}

}  // namespace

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
  // The extra copies are only safe to remove while the kept copy still holds the scanned content; otherwise
  // they may be its last copies.
  if (auto kept = check_unchanged_since_scan(group.keep, group.hash); !kept) {
    const std::string why = "kept file " + path_text(group.keep) + ": " + kept.error().chain();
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
  for (const fs::path& copy : group.others) {
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
    if (same_directory_entry(copy, group.keep)) {
      report({copy, false,
              path_text(copy) + ": refusing to touch it: it is the kept file " + path_text(group.keep) +
                  " reached through another path; nothing was changed"});
      continue;
    }
    switch (mode) {
      case RemovalMode::Quarantine: {
        ExtraCopyOutcome o = quarantine_extra_copy(copy, local, group.hash, journal);
        report({copy, o.ok, path_text(copy) + ": " + o.message});
        break;
      }
      case RemovalMode::Hardlink: {
        ExtraCopyOutcome o = hard_link_extra_copy(group.keep, copy, group.hash, journal);
        report({copy, o.ok, path_text(copy) + ": " + o.message});
        break;
      }
      case RemovalMode::Recycle: {
        RecycleOutcome o = recycle_extra_copy(copy, local, group.hash, journal);
        report({copy, o.ok, o.message});
        break;
      }
    }
  }
  return out;
}

}  // namespace tarvo
