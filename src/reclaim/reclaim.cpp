#include "reclaim/reclaim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hash/hash.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// The copy's last path component as text ("file" when it has none), for names built from it.
std::string copy_file_name(const fs::path& copy) {
  std::string name = path_text(copy.filename());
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

namespace {

std::string not_regular_text(const fs::path& path, platform::EntryKind kind) {
  return path_text(path) + " is no longer a regular file (it is now " + platform::entry_kind_text(kind) + ")";
}

// The entry at `path` itself, links not followed: only a regular file may be hashed, moved or linked, so a
// name swapped for a link since the scan is refused instead of followed to whatever it points at.
Result<platform::EntryIdentity> regular_file_identity(const fs::path& path) {
  auto id = platform::entry_identity(path);
  if (!id) return fail(id.error().to_error().with_context("reading " + path_text(path)));
  if (id->kind != platform::EntryKind::Regular) return fail(not_regular_text(path, id->kind));
  return *id;
}

// True while `path` is still the regular file `id` (nothing swapped in since it was checked).
bool still_same_file(const fs::path& path, const platform::EntryIdentity& id) {
  auto now = platform::entry_identity(path);
  return now && now->kind == platform::EntryKind::Regular && now->same_file(id);
}

std::string swapped_text(const fs::path& path) {
  return path_text(path) + " was replaced by another entry while it was being checked";
}

// The re-hash guard on the entry itself; `checked` receives the identity of the file that was hashed.
Status check_unchanged_entry(const fs::path& path, const Digest& expected, platform::EntryIdentity& checked) {
  auto before = regular_file_identity(path);
  if (!before) return fail(before.error());
  auto digest = hash_file_full(path);
  if (!digest) return fail(digest.error().with_context("reading " + path_text(path)));
  if (!still_same_file(path, *before)) return fail(swapped_text(path));
  if (*digest != expected) return fail("content changed since the scan; rescan before applying");
  checked = *before;
  return {};
}

}  // namespace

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

namespace {

// The longest file name most file systems hold, in bytes (Windows: in UTF-16 units, never more than bytes).
constexpr size_t kMaxNameBytes = 255;

// `name` cut to at most `room` bytes at a character boundary, keeping a short extension, so that the
// quarantined file still opens with the program it belongs to.
std::string fit_name(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  auto cut_to = [](const std::string& s, size_t n) {
    n = std::min(n, s.size());
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
  };
  const size_t dot = name.rfind('.');
  const std::string ext =
      dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  if (ext.size() + 1 > room) return cut_to(name, room);
  return cut_to(name.substr(0, name.size() - ext.size()), room - ext.size()) + ext;
}

// The quarantined name of attempt n: "{short}__{name}", then "{short}__{n}__{name}", the name shortened
// when the whole would not fit in one file name. Where the copy came from is in the journal.
std::string quarantine_name(const std::string& short_hash, uint64_t n, const std::string& name) {
  const std::string prefix = n == 0 ? short_hash + "__" : short_hash + "__" + std::to_string(n) + "__";
  return prefix + fit_name(name, kMaxNameBytes - prefix.size());
}

// Records that a quarantine move whose record was written did not happen.
void cancel_quarantine_record(const UndoJournal& journal, const fs::path& copy, const fs::path& target) {
  (void)append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"quarantine", copy, target}});
}

// The quarantine move; `moved_to` receives the new path on success.
ExtraCopyOutcome quarantine_into(const fs::path& copy, const fs::path& folder, const Digest& hash,
                                 const UndoJournal& journal, fs::path& moved_to) {
  if (auto same = check_unchanged_since_scan(copy, hash); !same)
    return refused(copy, "refusing to move: " + same.error().chain());
  if (auto made = platform::create_dirs(folder); !made)
    return refused(copy, "cannot create quarantine folder " + path_text(folder) + " (" +
                             made.error().to_error().chain() +
                             "). Choose a writable folder, or use hard links");
  const std::string short_hash = short_hash_hex(hash);
  const std::string name = copy_file_name(copy);
  for (uint64_t n = 0;; ++n) {
    fs::path target = folder / quarantine_name(short_hash, n, name);
    if (platform::entry_exists(target)) continue;
    // Journaled before the move, so a crash after the move still leaves the way back on record. A copy whose
    // origin cannot be recorded is not moved: nobody could find where it belongs.
    if (auto recorded =
            append_undo_record(journal, UndoRecord{UndoRecord::Quarantine{copy, target, short_hash}});
        !recorded)
      return refused(copy, "refusing to move: the undo journal " + path_text(journal.path) +
                               " could not record where it came from (" + recorded.error().chain() +
                               "); it was not moved. Fix: make the journal's folder writable, then retry");
    auto moved = platform::rename_noreplace(copy, target);
    if (!moved) cancel_quarantine_record(journal, copy, target);
    // Taken between the probe and the move: the other file stays, the copy takes the next name.
    if (!moved && moved.error().code == EEXIST) continue;
    if (!moved)
      return refused(copy, "could not move (" + moved.error().to_error().chain() +
                               "). A file in use cannot be quarantined — close it and retry");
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

namespace {

// The relink; `hashed_keep`, when given, is the kept file whose content was re-hashed for this group, and
// the copy is linked only to that very file.
ExtraCopyOutcome relink_to_kept(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                const UndoJournal& journal, const platform::EntryIdentity* hashed_keep) {
  platform::EntryIdentity copy_id;
  if (auto same = check_unchanged_entry(copy, hash, copy_id); !same)
    return refused(copy, "refusing to relink: " + same.error().message());
  // link(2) does not follow a link: a kept path swapped for a link would turn the copy into a link to that
  // link, and its content would be gone.
  auto kept_id = regular_file_identity(keep);
  if (!kept_id) return refused(copy, "refusing to relink: kept file " + kept_id.error().message());
  // A kept file saved anew since it was hashed (a new file renamed over it) may hold other content; the
  // copy may then be the last one of the scanned bytes.
  if (hashed_keep && !kept_id->same_file(*hashed_keep))
    return refused(copy, "refusing to relink: kept file " + swapped_text(keep) + "; nothing was changed");
  if (kept_id->same_file(copy_id))
    return refused(
        copy, "refusing to relink: it is already the kept file " + path_text(keep) + "; nothing was changed");
  const fs::path temp = copy.parent_path() / (copy_file_name(copy) + ".tarvo-tmp");
  // A leftover of an interrupted run; nothing else is named like this.
  (void)platform::remove_file(temp);
  if (auto linked = platform::create_hard_link(keep, temp); !linked)
    return refused(copy, link_failure_message(linked.error()));
  // The new name must be the very file that was checked as the kept copy.
  if (!still_same_file(temp, *kept_id)) {
    (void)platform::remove_file(temp);
    return refused(copy, "refusing to relink: kept file " + swapped_text(keep) + "; nothing was changed");
  }
  if (!still_same_file(copy, copy_id)) {
    (void)platform::remove_file(temp);
    return refused(copy, "refusing to relink: " + swapped_text(copy) + "; nothing was changed");
  }
  // Journaled before the copy is deleted, so a crash from here on leaves the change on record.
  (void)append_undo_record(journal, UndoRecord{UndoRecord::Relink{copy, keep, short_hash_hex(hash)}});
  if (auto removed = platform::remove_file(copy); !removed) {
    (void)platform::remove_file(temp);
    // The relink recorded above did not happen: the copy is still in place.
    (void)append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"relink", copy, keep}});
    return refused(
        copy, "could not replace the original (" + removed.error().to_error().chain() + "); nothing changed");
  }
  if (auto moved = platform::rename_noreplace(temp, copy); !moved)
    return refused(copy, "linked copy is at " + path_text(temp) + " but could not be renamed into place (" +
                             moved.error().to_error().chain() + ")");
  return ExtraCopyOutcome{copy, true, "hard-linked to " + path_text(keep)};
}

}  // namespace

ExtraCopyOutcome hard_link_extra_copy(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                      const UndoJournal& journal) {
  return relink_to_kept(keep, copy, hash, journal, nullptr);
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
  for (const fs::path& copy : group.others) {
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
    // The kept file under another name (a linked folder, a bind mount, a hard link): moving or replacing it
    // would take the kept file with it.
    if (auto id = platform::entry_identity(copy); id && id->same_file(kept_id)) {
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
        ExtraCopyOutcome o = relink_to_kept(group.keep, copy, group.hash, journal, &kept_id);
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
