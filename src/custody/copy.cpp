// The verified copy: every file hashed, copied beside its destination under a temporary name, flushed,
// hashed again and only then given its final name, never replacing anything that is there.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "custody/custody.hpp"
#include "custody/leftovers.hpp"
#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr int kTempAttempts = 32;

std::mutex g_hooks_lock;
CopyHooks g_hooks;

void call_hook(std::function<void(size_t)> CopyHooks::*which, size_t index) {
  std::function<void(size_t)> hook;
  {
    std::lock_guard g(g_hooks_lock);
    hook = g_hooks.*which;
  }
  if (hook) hook(index);
}

// The system's wording of an errno value with its number, as every error slot of the copy messages shows it.
std::string os_text(int code) {
  return errno_text(code) + " (os error " + std::to_string(code) + ")";
}
std::string os_text(const platform::SysError& e) {
  return os_text(e.code);
}

std::string already_exists_text(const fs::path& d) {
  return path_text(d) +
         " already exists, and Tarvo never overwrites a target (another program may have created it after "
         "the "
         "plan was made). Nothing was written. Fix: remove or rename that file, or leave it alone if it "
         "already "
         "matches the source; then run the copy again.";
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

uint64_t nanos_since_epoch(platform::SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Two paths naming the same folder component by component (empty components, as from a trailing separator,
// do not count).
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// The first folder between `root` and `folder` (both included, the root only when it is not itself the
// given root path) that is a link or not a folder; nothing when `folder` is not below `root` by its text,
// every step is a real folder, or a step cannot be examined (a folder not made yet is no link). The root
// itself may be a link: the user chose it.
std::optional<fs::path> link_below_root(const fs::path& root, const fs::path& folder) {
  auto rel = folder.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  fs::path at = root;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    auto st = platform::stat_path(at, false);
    if (!st) return std::nullopt;
    if (st->kind != platform::FileKind::Directory) return at;
  }
  return std::nullopt;
}

struct FileOutcome {
  std::optional<CopiedFile> copied;
  std::string message;
  bool atomic = true;  // the copy took its name without a window in which another file could be replaced
};

// What one run keeps between its files: the journal that names each temporary file and each reserved final
// name before it is made, and the folders already cleared of temporary files that killed copies left behind.
struct RunCare {
  const UndoJournal* journal = nullptr;
  const platform::StopOnClose* closing = nullptr;  // the window closing stops a file between two reads
  bool cancelled_in_file = false;                  // the last file stopped part-way for a cancel
  RecordedTemps* recorded = nullptr;               // what the journals say killed copies made
  std::set<fs::path> swept;
  TempSweep sweep;
};

// Copies `from` to the end of its content into `to`, counting the bytes written. The window closing stops it
// between reads with ECANCELED, so a big file is not finished first (the user's cancel lets it finish).
platform::SysStatus copy_content(platform::File& from, platform::File& to, uint64_t& written,
                                 const platform::StopOnClose* closing, size_t index) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t offset = 0;
  for (;;) {
    if (closing && closing->requested()) return std::unexpected(platform::SysError{ECANCELED, "read"});
    auto n = from.read_at(offset, std::span<char>(buf.get(), kCopyBuffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = to.write_all(std::string_view(buf.get(), *n)); !w) return w;
    offset += *n;
    written += *n;
    call_hook(&CopyHooks::between_reads, index);
  }
}

// The temporary file beside the destination, created exclusively under the first free name in the folder
// held by `dir` (`folder` is its path, for the name shown). Each name is written into the journal before
// the file is made, and the file once made: only a file so recorded is ever taken for a killed copy's
// leftover. Those records wait for the next flushed one (the adoption's); a name that could not be made is
// cancelled. `made_id` gets the file's identity, read from the open file (nothing when it could not be
// read). Fails with the file's message.
std::expected<platform::File, std::string> create_temp(const platform::DirHandle& dir, const fs::path& folder,
                                                       const UndoJournal* journal, fs::path& temp_name,
                                                       fs::path& temp,
                                                       std::optional<platform::FileStat>& made_id) {
  const uint32_t pid = platform::process_id();
  const uint64_t nanos = nanos_since_epoch(platform::system_now());
  for (int attempt = 0;; ++attempt) {
    temp_name = ".tarvo-copy-" + std::to_string(pid) + "-" + std::to_string(nanos) + "-" +
                std::to_string(attempt) + ".tmp";
    temp = folder / temp_name;
    if (journal) {
      auto noted =
          append_undo_record(*journal, UndoRecord{UndoRecord::Write{temp, std::string(kTemporaryHash), pid}},
                             JournalFlush::WithNext);
      if (!noted)
        return std::unexpected(
            "could not record the temporary file " + path_text(temp) + " in the undo journal " +
            path_text(journal->path) + " before making it (" + noted.error().chain() +
            "). Nothing was written. Fix: free up space or make that folder writable, then "
            "retry.");
    }
    auto file = platform::create_exclusive_at(dir, temp_name);
    if (file) {
      // Which file it is, read from the open file itself: what a later run checks before removing it.
      auto made = platform::stat_file(*file);
      if (made) made_id = *made;
      if (journal && made)
        (void)append_undo_record(
            *journal,
            UndoRecord{UndoRecord::Write{
                temp, std::string(kTemporaryHash), pid,
                UndoRecord::MadeFile{made->device, made->inode, made->mtime_sec, made->mtime_nsec}}},
            JournalFlush::WithNext);
      return std::move(*file);
    }
    if (journal)
      (void)append_undo_record(*journal, UndoRecord{UndoRecord::Cancel{"write", temp, {}}},
                               JournalFlush::WithNext);
    if (file.error().code != EEXIST || attempt + 1 >= kTempAttempts)
      return std::unexpected("could not create a temporary file in " + path_text(folder) + " (" +
                             os_text(file.error()) +
                             "). Nothing was written. Fix: check free space and that the destination folder "
                             "is writable, then retry.");
  }
}

// The destination folder held open from the receiving root down, no link followed below the root.
platform::SysResult<platform::DirHandle> open_destination_folder(const fs::path& receiving_root,
                                                                 const fs::path& folder) {
  fs::path rel = folder.lexically_relative(receiving_root);
  if (rel.empty() || *rel.begin() == "..") return platform::open_dir_below(folder, {});
  return platform::open_dir_below(receiving_root, rel);
}

platform::SysStatus make_destination_folder(const fs::path& receiving_root, const fs::path& folder) {
  fs::path rel = folder.lexically_relative(receiving_root);
  if (rel.empty() || *rel.begin() == "..") return platform::create_dirs(folder);
  auto made = platform::make_dirs_below(receiving_root, rel);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::string linked_folder_text(const fs::path& folder, const fs::path& link) {
  return "the destination folder " + path_text(folder) + " passes through " + path_text(link) +
         ", which is a link or not a folder. Nothing was written. Fix: replace the link with a real folder, "
         "or copy into the folder it points to directly.";
}

// The text of a destination folder that could not be held without following a link.
std::string unheld_folder_text(const fs::path& receiving_root, const fs::path& folder,
                               const platform::SysError& e) {
  if (auto link = link_below_root(receiving_root, folder)) return linked_folder_text(folder, *link);
  if (e.code == ELOOP || e.code == ENOTDIR) return linked_folder_text(folder, folder);
  return "could not open the destination folder " + path_text(folder) + " (" + os_text(e) +
         "). Nothing was written. Fix: check that the folder is still there and writable, then retry.";
}

// How a verified copy took its final name.
struct Adoption {
  bool atomic = true;  // false: a plain rename after checking that the name was free
};

// The digest of the file `name` of a held folder, opened without following a link.
Result<Digest> hash_in_folder(const platform::DirHandle& dir, const fs::path& name) {
  auto file = platform::open_read_at(dir, name);
  if (!file) return fail(file.error().to_error());
  return hash_open_file_full(*file);
}

std::string unplaced_text(const fs::path& d, const std::string& link_error, const std::string& step_error) {
  return "could not place the verified copy at " + path_text(d) +
         ": this filesystem does not support an atomic no-overwrite link (" + link_error + ") and " +
         step_error +
         ". Nothing was left behind. Fix: copy to a folder on NTFS, or to one where you can create files, "
         "then retry.";
}

// Gives the verified temporary file `temp_name` of the held folder `dir` the final name of `d` in the same
// folder, never replacing a file this copy did not make: a hard link, else a no-replace rename; where the
// volume offers neither, the final name is first reserved by an empty file created exclusively (named in
// the journal before it is made), and the temporary file then replaces only that reserved file, checked
// by identity just before. The content is never written under its final name, so a crash at any point
// leaves at most that empty reserved file, which the next copy run removes. `temp_id` is the temporary
// file's identity, checked before and after the last step.
std::expected<Adoption, std::string> adopt_in_folder(const platform::DirHandle& dir,
                                                     const fs::path& temp_name, const fs::path& d,
                                                     const Digest& digest, uint64_t size,
                                                     const platform::FileStat& temp_id,
                                                     const UndoJournal* journal, size_t index) {
  const fs::path d_name = d.filename();
  auto linked = platform::link_at(dir, temp_name, dir, d_name);
  if (linked) {
    // Only while the name is still the temporary file: a file another program put there since is not ours.
    if (auto at = platform::stat_at(dir, temp_name); at && at->same_file(temp_id))
      (void)platform::remove_at(dir, temp_name);
    return Adoption{true};
  }
  if (linked.error().code == EEXIST) return std::unexpected(already_exists_text(d));
  const std::string link_error = os_text(linked.error());

  // No link here (FAT, exFAT, some FUSE mounts), but most such file systems still rename without replacing:
  // the temporary file is complete and verified, so it takes the name whole.
  auto moved = platform::rename_noreplace_at(dir, temp_name, dir, d_name);
  if (moved) return Adoption{true};
  if (moved.error().code == EEXIST) return std::unexpected(already_exists_text(d));

  // Neither: the temporary file is checked once more, then the name is reserved and replaced.
  auto again = hash_in_folder(dir, temp_name);
  if (!again)
    return std::unexpected(unplaced_text(
        d, link_error, "re-reading the verified temporary file failed (" + again.error().chain() + ")"));
  auto temp_now = platform::stat_at(dir, temp_name);
  if (!temp_now)
    return std::unexpected(unplaced_text(
        d, link_error, "checking the verified temporary file failed (" + os_text(temp_now.error()) + ")"));
  if (*again != digest || temp_now->size != size || !temp_now->same_file(temp_id))
    return std::unexpected(
        unplaced_text(d, link_error, "the temporary file no longer matched the verified copy"));
  if (auto taken = platform::stat_at(dir, d_name); taken || taken.error().code != ENOENT) {
    if (taken) return std::unexpected(already_exists_text(d));
    return std::unexpected(
        unplaced_text(d, link_error, "checking the final name failed (" + os_text(taken.error()) + ")"));
  }
  // The record names this process, so a later run leaves the name alone while this one may still use it.
  const uint32_t pid = platform::process_id();
  if (journal) {
    if (auto noted =
            append_undo_record(*journal, UndoRecord{UndoRecord::Write{d, std::string(kReservedHash), pid}});
        !noted)
      return std::unexpected(unplaced_text(d, link_error,
                                           "the undo journal " + path_text(journal->path) +
                                               " could not name the reserved final name first (" +
                                               noted.error().chain() + ")"));
  }
  auto reserved = platform::create_exclusive_at(dir, d_name);
  if (!reserved) {
    if (reserved.error().code == EEXIST) return std::unexpected(already_exists_text(d));
    return std::unexpected(
        unplaced_text(d, link_error, "reserving the final name failed (" + os_text(reserved.error()) + ")"));
  }
  auto reserved_id = platform::stat_file(*reserved);
  (void)reserved->close();
  // Once the empty file exists its identity is recorded too: only that very file is ever removed later,
  // never the verified copy that replaced it (an empty source gives an empty copy) nor a file made since.
  if (journal && reserved_id)
    (void)append_undo_record(
        *journal,
        UndoRecord{UndoRecord::Write{d, std::string(kReservedHash), pid,
                                     UndoRecord::MadeFile{reserved_id->device, reserved_id->inode,
                                                          reserved_id->mtime_sec, reserved_id->mtime_nsec}}});
  // The reservation no longer stands: whatever comes to be at the name is not ours for a later run to remove.
  auto settle = [&] {
    if (journal)
      (void)append_undo_record(*journal, UndoRecord{UndoRecord::Write{d, std::string(kReleasedHash)}});
  };
  // Removes the reserved file again, only while the name still holds that very empty file.
  auto release = [&] {
    auto at = platform::stat_at(dir, d_name);
    if (reserved_id && at && at->kind == platform::FileKind::Regular && at->size == 0 &&
        at->same_file(*reserved_id) && platform::remove_at(dir, d_name))
      settle();
  };
  if (!reserved_id) {
    release();
    return std::unexpected(unplaced_text(
        d, link_error, "reading the reserved final name failed (" + os_text(reserved_id.error()) + ")"));
  }
  call_hook(&CopyHooks::after_reserve, index);
  auto still = platform::stat_at(dir, d_name);
  if (!still || still->kind != platform::FileKind::Regular || still->size != 0 ||
      !still->same_file(*reserved_id)) {
    settle();
    return std::unexpected(already_exists_text(d));  // another program took the name: it is theirs now
  }
  if (auto renamed = platform::rename_replace_at(dir, temp_name, dir, d_name); !renamed) {
    release();
    return std::unexpected(unplaced_text(
        d, link_error, "replacing the reserved final name failed (" + os_text(renamed.error()) + ")"));
  }
  auto placed = platform::stat_at(dir, d_name);
  if (!placed || !placed->same_file(temp_id))
    return std::unexpected(unplaced_text(d, link_error, "the renamed copy is not at its final name"));
  return Adoption{false};
}

// Steps 6 to 13 of one file, once the source was hashed: everything that involves the temporary file.
std::expected<Adoption, std::string> copy_through_temp(const CopyItem& item, size_t index,
                                                       const fs::path& receiving_root, const fs::path& folder,
                                                       const Digest& source_digest, uint64_t size_at_hash,
                                                       const platform::FileStat& source_entry,
                                                       RunCare& care) {
  const fs::path& s = item.source;
  const fs::path& d = item.destination;
  // Held from here to the end: the temporary file is made, checked and removed in this very folder, even
  // if a path to it changes meanwhile.
  auto held = open_destination_folder(receiving_root, folder);
  if (!held) return std::unexpected(unheld_folder_text(receiving_root, folder, held.error()));
  if (care.recorded && care.swept.insert(folder).second)
    sweep_copy_temps(*held, folder, *care.recorded, care.sweep);
  fs::path temp_name, temp;
  std::optional<platform::FileStat> made_id;
  auto t = create_temp(*held, folder, care.journal, temp_name, temp, made_id);
  if (!t) return std::unexpected(t.error());
  // Whatever ends this file, its temporary name is cleared: the file this run made there is removed, and
  // once no file of this run's is at the name (adopted, removed, or replaced by another program) its journal
  // records are taken back, so they stand only for a run that was killed. A file that took the name since
  // is left alone; without the made file's identity nothing at the name is known to be ours.
  struct TempRemover {
    const platform::DirHandle& dir;
    const fs::path& name;
    const fs::path& temp;
    const std::optional<platform::FileStat>& made;
    const UndoJournal* journal;
    ~TempRemover() {
      if (!made) return;
      auto at = platform::stat_at(dir, name);
      if (at && at->same_file(*made)) {
        // Still there: its records let a later run remove it.
        if (auto gone = platform::remove_at(dir, name); !gone && gone.error().code != ENOENT) return;
      } else if (!at && at.error().code != ENOENT) {
        return;
      }
      if (journal)
        (void)append_undo_record(*journal, UndoRecord{UndoRecord::Cancel{"write", temp, {}}},
                                 JournalFlush::WithNext);
    }
  } remover{*held, temp_name, temp, made_id, care.journal};

  auto src = platform::open_file(s, platform::OpenMode::Read);
  if (!src)
    return std::unexpected("could not reopen the source " + path_text(s) + " (" + os_text(src.error()) +
                           "). Nothing was written. Fix: close the program holding it, or unlock the vault "
                           "again, then retry.");
  // The file opened must be the regular file that was checked, not one a link swapped in since leads to.
  auto opened = platform::stat_file(*src);
  if (!opened || !opened->same_file(source_entry))
    return std::unexpected("the source " + path_text(s) +
                           " is no longer a regular file. Nothing was written. Fix: re-run the comparison to "
                           "refresh the plan; a file that became a folder cannot be copied.");
  uint64_t written = 0;
  if (auto c = copy_content(*src, *t, written, care.closing, index); !c) {
    if (c.error().code == ECANCELED) {
      care.cancelled_in_file = true;
      return std::unexpected(
          "stopped part-way through this file as the window closed; the partial temporary file was "
          "removed and nothing was written for it. Run the copy again to include it.");
    }
    return std::unexpected(
        "the copy of " + path_text(s) + " stopped part-way (" + os_text(c.error()) +
        "). Nothing was adopted, and the partial temporary file was removed. Fix: check free "
        "space and that the destination drive is still connected, then retry.");
  }
  (void)src->close();

  auto flush_failed = [&](const std::string& cause) {
    return std::unexpected("could not flush the temporary copy next to " + path_text(d) + " (" + cause +
                           "). Nothing was adopted. Fix: check the destination drive for errors or a dropped "
                           "connection, then retry.");
  };
  if (auto f = t->sync(); !f) return flush_failed(os_text(f.error()));
  if (int e = platform::injected_fault("stat", temp)) return flush_failed(os_text(e));
  auto tst = platform::stat_file(*t);
  if (!tst) return flush_failed(os_text(tst.error().code));
  if (auto c = t->close(); !c) return flush_failed(os_text(c.error()));

  const uint64_t temp_size = tst->size;
  if (written != size_at_hash || temp_size != size_at_hash)
    return std::unexpected("the source " + path_text(s) + " changed size while it was being copied (" +
                           std::to_string(size_at_hash) + " bytes when hashed, " + std::to_string(written) +
                           " written). Nothing was adopted. Fix: stop whatever is writing the file, then run "
                           "the copy again.");

  // Read back through the held folder: the bytes checked are those of the file that will be adopted.
  auto temp_digest = hash_in_folder(*held, temp_name);
  if (!temp_digest) return std::unexpected(format_temp_reread_error(d, temp_digest.error()));
  if (*temp_digest != source_digest)
    return std::unexpected("the temporary copy did not hash the same as the source " + path_text(s) +
                           " (source " + short_hash_hex(source_digest) + "…, copy " +
                           short_hash_hex(*temp_digest) +
                           "…). Nothing was adopted. Fix: retry; if it repeats, the source is changing while "
                           "it is read or the destination drive is corrupt.");

  call_hook(&CopyHooks::before_adopt, index);
  // The folders on the way are checked again now, at adoption, not only before the hash: a folder swapped
  // for a link (or moved away) meanwhile must not receive the file, here or wherever it now lies.
  auto fresh = open_destination_folder(receiving_root, folder);
  if (!fresh) return std::unexpected(unheld_folder_text(receiving_root, folder, fresh.error()));
  auto held_id = platform::stat_dir(*held);
  auto fresh_id = platform::stat_dir(*fresh);
  auto temp_now = platform::stat_at(*fresh, temp_name);
  if (!held_id || !fresh_id || !fresh_id->same_file(*held_id) || !temp_now || !temp_now->same_file(*tst))
    return std::unexpected("the destination folder " + path_text(folder) + " was moved or replaced while " +
                           path_text(s) +
                           " was being copied. Nothing was adopted, and the temporary file was removed. "
                           "Fix: leave the destination folders alone while the copy runs, then run the copy "
                           "again.");
  return adopt_in_folder(*fresh, temp_name, d, source_digest, size_at_hash, *tst, care.journal, index);
}

// The source's own entry, reached from the sending root without following a link at any folder on the way:
// a source folder swapped for a link since the comparison could lead to any file this user can read, far
// from the folders that were compared. A link on the way shows as a link (and is refused as one).
platform::SysResult<platform::FileStat> source_entry(const fs::path& sending_root, const CopyItem& item) {
  const fs::path name = item.relative.filename();
  if (name.empty() || item.relative.is_absolute() ||
      (sending_root / item.relative).lexically_normal() != item.source.lexically_normal())
    return platform::stat_path(item.source, false);
  auto folder = platform::open_dir_below(sending_root, item.relative.parent_path());
  if (!folder) {
    if (folder.error().code != ELOOP && folder.error().code != ENOTDIR)
      return std::unexpected(folder.error());
    platform::FileStat link;
    link.kind = platform::FileKind::Symlink;
    return link;
  }
  return platform::stat_at(*folder, name);
}

// The file steps of one item; the journal record is the caller's.
FileOutcome copy_one(const CopyItem& item, size_t index, const fs::path& sending_root,
                     const fs::path& receiving_root, RunCare& care) {
  const fs::path& s = item.source;
  const fs::path& d = item.destination;
  if (platform::entry_exists(d)) return {std::nullopt, already_exists_text(d)};

  const fs::path folder = parent_or_dot(d);
  // Missing folders are made one at a time from the receiving root, never through a link: a linked folder
  // on the way must not get new folders made wherever it points.
  if (auto made = make_destination_folder(receiving_root, folder); !made) {
    if (auto link = link_below_root(receiving_root, folder))
      return {std::nullopt, linked_folder_text(folder, *link)};
    return {std::nullopt,
            "could not create the destination folder " + path_text(folder) + " (" + os_text(made.error()) +
                "). Nothing was written. Fix: create that folder yourself, or pick a destination "
                "you can write to, then retry."};
  }
  // The comparison never looks through links below a root, so neither does a copy: a linked folder on the
  // way to the destination would put the file somewhere nobody compared.
  if (auto link = link_below_root(receiving_root, folder))
    return {std::nullopt, linked_folder_text(folder, *link)};

  // The source's own entry, not what a link there points at: the comparison never lists a link below a
  // root, so a link here was swapped in since, and copying through it could carry in any file this user
  // can read.
  platform::FileStat sst;
  int stat_err = platform::injected_fault("stat", s);
  if (stat_err == 0) {
    if (auto got = source_entry(sending_root, item))
      sst = *got;
    else
      stat_err = got.error().code;
  }
  if (stat_err != 0)
    return {std::nullopt, "could not read the source " + path_text(s) + " (" + os_text(stat_err) +
                              "). Nothing was written. Fix: if this is an encrypted vault, unlock it so the "
                              "folder is mounted again, close any program holding the file, then re-run the "
                              "comparison and copy."};
  if (sst.kind != platform::FileKind::Regular)
    return {std::nullopt,
            "the source " + path_text(s) +
                " is no longer a regular file. Nothing was written. Fix: re-run the comparison to "
                "refresh the plan; a file that became a folder cannot be copied."};
  const uint64_t size_at_hash = sst.size;
  auto digest = hash_file_full(s);
  if (!digest)
    return {std::nullopt,
            "could not hash the source " + path_text(s) + " (" + digest.error().chain() +
                "). Nothing was written. Fix: check the source drive is still connected and the "
                "file is not locked, then retry."};
  call_hook(&CopyHooks::after_source_hashed, index);

  auto placed = copy_through_temp(item, index, receiving_root, folder, *digest, size_at_hash, sst, care);
  if (!placed) return {std::nullopt, placed.error()};
  return {CopiedFile{item.relative, d, hash_to_hex(*digest), size_at_hash, item.side}, {}, placed->atomic};
}

// The journal of the run: in the receiving root's ".tarvo" folder, else in the sending root's. A ".tarvo"
// that is a link or not a folder is unusable (records would land wherever it points); when the journal
// went to the second root, `notes` says why.
Result<UndoJournal> create_copy_journal(const CopyPlan& plan, std::vector<std::string>& notes) {
  std::vector<fs::path> candidates;
  if (plan.direction == CopyDirection::ToLeft)
    candidates = {plan.left_root, plan.right_root};
  else
    candidates = {plan.right_root, plan.left_root};
  if (same_components(candidates[0], candidates[1])) candidates.pop_back();

  std::string tried;
  for (const fs::path& root : candidates) {
    auto journal = create_undo_journal_file(root / ".tarvo");
    if (journal) {
      if (!tried.empty())
        notes.push_back("the undo journal is " + path_text(journal->path) + ": it could not be kept in " +
                        tried);
      return journal;
    }
    if (!tried.empty()) tried += "; ";
    tried += path_text(root) + " (" + journal.error().chain() + ")";
  }
  return fail(
      "refusing to copy: Tarvo could not create the undo journal it writes before touching anything "
      "(tried " +
      tried +
      "). Nothing has been changed. Fix: make the destination folder writable, or pick a destination "
      "on storage you can write to, then retry.");
}

// Removes the run's journal when nothing in it is needed any more: it is still empty, or all it holds are
// the records of this run's temporary files and none of those files is there now. True when it is gone.
bool drop_unused_journal(const fs::path& path) {
  auto st = platform::stat_path(path, false);
  if (!st || st->kind != platform::FileKind::Regular) return false;
  if (st->size != 0) {
    auto text = platform::read_file(path);
    if (!text) return false;
    std::vector<std::string> damaged;
    const std::vector<UndoRecord> standing = standing_undo_records(*text, &damaged);
    if (!damaged.empty()) return false;
    const uint32_t pid = platform::process_id();
    for (const UndoRecord& record : standing) {
      const auto* w = std::get_if<UndoRecord::Write>(&record.change);
      if (!w || w->hash != kTemporaryHash || w->pid != pid) return false;
      // A temporary file still there is what the record is for: a later copy removes it by that record.
      auto there = platform::stat_path(w->path, false);
      if (there || there.error().code != ENOENT) return false;
    }
  }
  return platform::remove_file(path).has_value();
}

// A message cut before its closing "Fix:" sentence, without the full stop that ends it.
std::string before_fix(const std::string& message) {
  std::string head = message.substr(0, message.rfind(" Fix: "));
  if (head.ends_with('.')) head.pop_back();
  return head;
}

// The closing "Fix: ..." sentence of a message, or nothing.
std::optional<std::string> fix_of(const std::string& message) {
  const size_t at = message.rfind(" Fix: ");
  if (at == std::string::npos) return std::nullopt;
  return message.substr(at + 1);
}

// `error` with every layer's "Fix:" sentence left out: its remedy is not the one the outer text gives.
Error without_fixes(const Error& error) {
  const std::vector<std::string>& layers = error.layers();
  if (layers.empty()) return error;
  Error out(before_fix(layers.back()));
  for (size_t i = layers.size() - 1; i-- > 0;) out = out.with_context(before_fix(layers[i]));
  return out;
}

// The files that failed, not those a cancel or their name left out.
std::vector<const CopyFailure*> real_failures(const std::vector<CopyFailure>& failures) {
  std::vector<const CopyFailure*> out;
  for (const CopyFailure& f : failures)
    if (!f.cancelled && !f.name_skipped) out.push_back(&f);
  return out;
}

// "{n} failed (the first: {message without its fix}; and {m} more)"; empty when none failed. The receipt's
// failure would otherwise hide why files did not arrive.
std::string failed_clause(const std::vector<const CopyFailure*>& failed) {
  if (failed.empty()) return {};
  std::string text =
      std::to_string(failed.size()) + " failed (the first: " + before_fix(failed.front()->message);
  if (failed.size() > 1) text += "; and " + std::to_string(failed.size() - 1) + " more";
  return text + ")";
}

// The error of a run whose receipt could not be written. With files adopted it points at the journal that
// records them; with none, it says so and leads with the fix of the first failure, the one that matters.
Error receipt_failure(const CopyRunResult& result, const Error& cause) {
  const std::vector<const CopyFailure*> failed = real_failures(result.failures);
  if (!result.copied.empty()) {
    const std::string clause = failed.empty() ? std::string() : " and " + failed_clause(failed);
    return cause.with_context(
        std::to_string(result.copied.size()) + " file(s) were copied and verified" + clause +
        ", but the receipt could not be written. The undo journal is " +
        (result.journal ? path_text(*result.journal) : std::string("(no journal was needed)")) +
        ". Nothing was overwritten. Fix: point the receipt at a folder you can write to and run the copy "
        "again \xE2\x80\x94 a fresh comparison will no longer list the files just adopted, so nothing "
        "will be overwritten.");
  }
  std::string text = "no file was copied";
  if (!failed.empty()) text += ": " + failed_clause(failed);
  text += ". ";
  text += result.journal ? "The undo journal is " + path_text(*result.journal) + "."
                         : std::string("No undo journal was kept, since no file was adopted.");
  text += " Nothing was overwritten. The receipt could not be written either";
  std::optional<std::string> fix = failed.empty() ? std::nullopt : fix_of(failed.front()->message);
  text += ". " + fix.value_or("Fix: point the receipt at a folder you can write to and run the copy again.");
  return without_fixes(cause).with_context(std::move(text));
}

// The message of a source file the copy leaves out for its name.
std::string name_skipped_text(const fs::path& source) {
  return path_text(source) +
         " was not copied: its name has the form Tarvo gives its own temporary copies "
         "(.tarvo-copy-\xE2\x80\xA6.tmp), so a later copy could take it for a leftover of its own. "
         "Nothing was written for it. Fix: rename it, compare again, then copy.";
}

// The roots a run of `plan` writes to.
std::vector<fs::path> receiving_roots(const CopyPlan& plan) {
  std::vector<fs::path> roots;
  if (plan.direction != CopyDirection::ToLeft) roots.push_back(plan.right_root);
  if (plan.direction != CopyDirection::ToRight) roots.push_back(plan.left_root);
  if (roots.size() == 2 && same_components(roots[0], roots[1])) roots.pop_back();
  return roots;
}

// `plan` with every same-path pair whose receiving file was one of `freed` turned into a copy of the
// sending side's file: the comparison saw two different files there only because of the empty file. A copy
// of a freed file itself to the other side (a copy both ways) is dropped: it was no file of the user's, and
// it is gone.
CopyPlan with_freed_conflicts(const CopyPlan& plan, const std::vector<fs::path>& freed) {
  CopyPlan out = plan;
  out.conflicts.clear();
  auto was_freed = [&](const fs::path& p) {
    return std::any_of(freed.begin(), freed.end(), [&](const fs::path& f) { return same_components(f, p); });
  };
  std::erase_if(out.items, [&](const CopyItem& item) {
    if (!was_freed(item.source)) return false;
    out.bytes -= std::min(out.bytes, item.size);
    return true;
  });
  for (const CopyConflict& c : plan.conflicts) {
    const fs::path to_right = plan.right_root / c.relative, to_left = plan.left_root / c.relative;
    if (plan.direction != CopyDirection::ToLeft && was_freed(to_right)) {
      out.items.push_back(
          CopyItem{c.relative, plan.left_root / c.relative, to_right, c.left_size, FileSide::Right});
      out.bytes += c.left_size;
    } else if (plan.direction != CopyDirection::ToRight && was_freed(to_left)) {
      out.items.push_back(
          CopyItem{c.relative, plan.right_root / c.relative, to_left, c.right_size, FileSide::Left});
      out.bytes += c.right_size;
    } else {
      out.conflicts.push_back(c);
    }
  }
  return out;
}

// True when `path` lies below `root` by its text.
bool below_root(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The lines that name the stopped copies' temporary files of the plan that are still where the comparison
// saw them, each once: those the sweep removed or kept are named by its own lines. One that is no longer the
// file its record names (another file took the name since the comparison, or it has a second name) is no
// stopped copy's for all this run knows: it joins the sweep's kept files, named as possibly the user's.
std::vector<std::string> stopped_temp_notes(const CopyPlan& plan, RunCare& care, RecordedTemps& recorded) {
  auto named_by_sweep = [&](const fs::path& temp) {
    auto in = [&](const std::vector<fs::path>& paths) {
      return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return same_path(p, temp); });
    };
    return in(care.sweep.removed) || in(care.sweep.kept);
  };
  std::vector<fs::path> waiting, elsewhere;  // in a folder this run swept, and in any other
  for (const fs::path& temp : plan.stopped_temps) {
    if (named_by_sweep(temp) || !platform::entry_exists(temp)) continue;
    const std::optional<std::string> name = path_utf8(temp.filename());
    const std::optional<uint32_t> pid = name ? copy_temp_pid(*name) : std::nullopt;
    const std::optional<UndoRecord::MadeFile> made = pid ? recorded.made(temp, *pid) : std::nullopt;
    auto now = platform::stat_path(temp, false);
    if (!made || !now || now->kind != platform::FileKind::Regular || now->links != 1 ||
        now->device != made->device || now->inode != made->inode) {
      care.sweep.kept.push_back(temp);
      continue;
    }
    const bool swept = std::any_of(care.swept.begin(), care.swept.end(),
                                   [&](const fs::path& f) { return same_path(f, parent_or_dot(temp)); });
    (swept ? waiting : elsewhere).push_back(temp);
  }
  std::vector<std::string> notes;
  if (!waiting.empty())
    notes.push_back(
        "left " + std::to_string(waiting.size()) +
        " temporary file(s) (.tarvo-copy-*.tmp) of an interrupted copy where they are, each named "
        "in that copy's undo journal: something wrote them less than a day ago, so that copy may "
        "still be running; a later copy into the same folder removes them once a day has passed; "
        "the first is " +
        path_text(waiting.front()));
  if (!elsewhere.empty())
    notes.push_back(
        "left " + std::to_string(elsewhere.size()) +
        " temporary file(s) (.tarvo-copy-*.tmp) of an interrupted copy where they are, each named "
        "in that copy's undo journal: this copy wrote nothing into their folder; a later copy "
        "into it removes them once nothing has written them for a day; the first is " +
        path_text(elsewhere.front()));
  return notes;
}

// A line for each name this run freed of a stopped copy's empty file whose file the other side holds but
// this run had no plan to copy: the name is free now, and the file is still missing there.
std::vector<std::string> freed_not_copied_notes(const CopyPlan& run_plan, const CopyPlan& plan,
                                                const std::vector<fs::path>& freed) {
  std::vector<std::string> notes;
  for (const fs::path& f : freed) {
    const bool planned = std::any_of(run_plan.items.begin(), run_plan.items.end(),
                                     [&](const CopyItem& item) { return same_path(item.destination, f); }) ||
                         std::any_of(plan.items.begin(), plan.items.end(),
                                     [&](const CopyItem& item) { return same_path(item.source, f); });
    if (planned) continue;
    const bool on_right = below_root(plan.right_root, f);
    const fs::path& root = on_right ? plan.right_root : plan.left_root;
    const fs::path other = (on_right ? plan.left_root : plan.right_root) / f.lexically_relative(root);
    auto there = platform::stat_path(other, false);
    if (!there || there->kind != platform::FileKind::Regular) continue;
    notes.push_back(path_text(f) +
                    " still has to be copied: the empty file an interrupted copy had made to reserve this "
                    "name was removed, but this copy had no plan for " +
                    path_text(other) + ". Fix: compare again, then copy.");
  }
  return notes;
}

std::string non_atomic_note(const fs::path& d) {
  return path_text(d) +
         ": this volume offers neither hard links nor a rename that refuses to replace, so the verified copy "
         "took its name by replacing an empty file Tarvo had just created there to reserve the name; that "
         "last step could not be made atomic here.";
}

}  // namespace

CopyHooksGuard::CopyHooksGuard(CopyHooks hooks) {
  std::lock_guard g(g_hooks_lock);
  g_hooks = std::move(hooks);
}
CopyHooksGuard::~CopyHooksGuard() {
  std::lock_guard g(g_hooks_lock);
  g_hooks = CopyHooks{};
}

std::string format_temp_reread_error(const fs::path& destination, const Error& error) {
  return "could not re-read the temporary copy next to " + path_text(destination) + " (" + error.chain() +
         "). Nothing was adopted. Fix: check the destination drive for errors, then retry.";
}

std::expected<void, std::string> adopt_verified_copy(const fs::path& temp, const fs::path& destination,
                                                     const Digest& digest, uint64_t size) {
  const fs::path folder = parent_or_dot(destination);
  if (parent_or_dot(temp) != folder || !temp.has_filename())
    return std::unexpected(
        unplaced_text(destination, os_text(EXDEV), "the temporary file lies in another folder"));
  auto dir = platform::open_dir_below(folder, {});
  if (!dir)
    return std::unexpected(unplaced_text(destination, os_text(dir.error()),
                                         "opening its folder failed (" + os_text(dir.error()) + ")"));
  auto temp_id = platform::stat_at(*dir, temp.filename());
  if (!temp_id || temp_id->kind != platform::FileKind::Regular)
    return std::unexpected(unplaced_text(destination, os_text(temp_id ? EINVAL : temp_id.error().code),
                                         "the temporary file is not a regular file"));
  auto adopted = adopt_in_folder(*dir, temp.filename(), destination, digest, size, *temp_id, nullptr, 0);
  if (!adopted) return std::unexpected(adopted.error());
  return {};
}

Result<CopyRunResult> run_verified_copy(const CopyPlan& plan, const std::optional<fs::path>& receipt,
                                        ScanProgress& progress, ReceiptWrite mode) {
  CopyRunResult result;
  std::optional<UndoJournal> journal;
  if (!plan.items.empty()) {
    auto created = create_copy_journal(plan, result.notes);
    if (!created) return fail(created.error());
    journal = *created;
    result.journal = created->path;
  }

  RunCare care;
  care.journal = journal ? &*journal : nullptr;
  // Names that killed runs reserved in the folders this run writes to are freed first; a same-path pair the
  // comparison saw as different only because of such an empty file is then copied like a missing file.
  CopyPlan freed_plan;
  const CopyPlan* run_plan = &plan;
  const platform::StopOnClose closing;
  care.closing = &closing;
  std::vector<fs::path> freed;
  if (!plan.items.empty() || !plan.conflicts.empty()) {
    for (const fs::path& root : receiving_roots(plan)) {
      ReservationRelease released = release_abandoned_reservations(root);
      result.notes.insert(result.notes.end(), released.notes.begin(), released.notes.end());
      freed.insert(freed.end(), released.removed.begin(), released.removed.end());
    }
    if (!freed.empty()) {
      freed_plan = with_freed_conflicts(plan, freed);
      run_plan = &freed_plan;
    }
    if (!journal && !run_plan->items.empty()) {
      auto created = create_copy_journal(*run_plan, result.notes);
      if (!created) return fail(created.error());
      journal = *created;
      result.journal = created->path;
      care.journal = &*journal;
    }
  }

  // What the journals of both roots say killed copies made, read only once a folder this run writes to shows
  // a temporary file whose copy looks gone.
  std::vector<fs::path> folders;
  for (const CopyItem& item : run_plan->items) folders.push_back(parent_or_dot(item.destination));
  // A stopped copy's temporary file that the comparison found in a root this run writes to goes by its
  // record even where this run puts no file beside it; a run that copies nothing touches nothing.
  std::vector<std::pair<fs::path, fs::path>> temp_folders;  // receiving root, folder
  for (const fs::path& temp : run_plan->stopped_temps) {
    folders.push_back(parent_or_dot(temp));  // its record is looked at again before it is named as such
    if (!run_plan->items.empty())
      for (const fs::path& root : receiving_roots(*run_plan))
        if (below_root(root, temp)) {
          temp_folders.emplace_back(root, parent_or_dot(temp));
          break;
        }
  }
  RecordedTemps recorded({run_plan->left_root, run_plan->right_root}, folders);
  care.recorded = &recorded;

  const size_t n = run_plan->items.size();
  progress.done.store(0);
  progress.total.store(n);
  progress.set_phase(ScanPhase::Hashing);
  set_job_phase(progress, "copying " + std::to_string(n) + " missing file(s)");

  for (size_t i = 0; i < n; ++i) {
    const CopyItem& item = run_plan->items[i];
    if (progress.cancelled()) {
      for (size_t j = i; j < n; ++j) {
        const CopyItem& left_out = run_plan->items[j];
        result.failures.push_back(
            {left_out.relative, left_out.destination,
             "cancelled before this file was copied; nothing was written for it. Run the "
             "copy again to include it.",
             left_out.side, true});
      }
      set_job_phase(progress,
                    "cancelled after " + std::to_string(i) + " of " + std::to_string(n) + " file(s)");
      break;
    }
    const fs::path& receiving_root = item.side == FileSide::Left ? run_plan->left_root : run_plan->right_root;
    const fs::path& sending_root = item.side == FileSide::Left ? run_plan->right_root : run_plan->left_root;
    care.cancelled_in_file = false;
    FileOutcome outcome = copy_one(item, i, sending_root, receiving_root, care);
    if (outcome.copied) {
      const CopiedFile& copied = *outcome.copied;
      if (!outcome.atomic) result.notes.push_back(non_atomic_note(copied.destination));
      result.bytes += copied.size;
      result.copied.push_back(copied);
      if (journal) {
        auto appended =
            append_undo_record(*journal, UndoRecord{UndoRecord::Write{copied.destination, copied.blake3}});
        if (!appended)
          result.failures.push_back({item.relative, item.destination,
                                     "the file was copied and verified, but the undo journal " +
                                         path_text(journal->path) + " could not record it (" +
                                         appended.error().chain() +
                                         "). Undo will not remove this copy; delete it by hand if you undo "
                                         "the rest. Fix: free up space "
                                         "or make that folder writable, then keep the receipt as the record.",
                                     item.side});
      }
    } else {
      result.failures.push_back(
          {item.relative, item.destination, std::move(outcome.message), item.side, care.cancelled_in_file});
    }
    progress.done.fetch_add(1);
  }

  for (const CopyItem& item : plan.name_skipped)
    result.failures.push_back(
        {item.relative, item.destination, name_skipped_text(item.source), item.side, false, true});
  for (const ReservedSkip& skip : run_plan->reserved_skips)
    result.failures.push_back(
        {skip.relative, skip.destination, reserved_skip_text(skip), skip.side, false, false, true});

  for (const auto& [root, folder] : temp_folders) {
    if (!care.swept.insert(folder).second) continue;
    if (auto held = open_destination_folder(root, folder))
      sweep_copy_temps(*held, folder, recorded, care.sweep);
  }
  std::vector<std::string> temp_notes = stopped_temp_notes(*run_plan, care, recorded);
  std::vector<std::string> freed_notes = freed_not_copied_notes(*run_plan, plan, freed);

  result.temps_removed = care.sweep.removed;
  if (!care.sweep.removed.empty())
    result.notes.push_back("removed " + std::to_string(care.sweep.removed.size()) +
                           " temporary file(s) (.tarvo-copy-*.tmp) that an interrupted copy had left in the "
                           "destination folders, each named in that copy's undo journal; the first was " +
                           path_text(care.sweep.removed.front()));
  // A source file of that name form is named above as not copied; the rest are named here.
  std::vector<fs::path> kept;
  for (const fs::path& p : care.sweep.kept) {
    const bool named = std::any_of(
        plan.name_skipped.begin(), plan.name_skipped.end(),
        [&](const CopyItem& item) { return item.source.lexically_normal() == p.lexically_normal(); });
    if (!named) kept.push_back(p);
  }
  if (!kept.empty())
    result.notes.push_back(
        "left " + std::to_string(kept.size()) +
        " file(s) named like Tarvo's own temporary copies (.tarvo-copy-\xE2\x80\xA6.tmp) in the "
        "destination folders as they are, the first " +
        path_text(kept.front()) +
        ": no undo journal shows that a copy made them, or they have another name or owner since, so they "
        "may be yours. Fix: rename "
        "them to include them in a comparison, or delete them yourself if they are "
        "leftovers.");
  result.notes.insert(result.notes.end(), temp_notes.begin(), temp_notes.end());
  result.notes.insert(result.notes.end(), freed_notes.begin(), freed_notes.end());
  for (const std::string& note : recorded.notes())
    if (std::find(result.notes.begin(), result.notes.end(), note) == result.notes.end())
      result.notes.push_back(note);

  // A journal that recorded nothing would only be a stray file in the user's folder.
  if (journal && result.copied.empty() && drop_unused_journal(journal->path)) {
    const std::string where = "the undo journal is " + path_text(journal->path);
    std::erase_if(result.notes, [&](const std::string& note) { return note.starts_with(where); });
    journal.reset();
    result.journal.reset();
  }

  if (receipt) {
    Receipt r;
    r.version = 1;
    r.created_at = static_cast<int64_t>(platform::unix_seconds(platform::system_now()));
    r.left_root = plan.left_root;
    r.right_root = plan.right_root;
    r.direction = plan.direction;
    r.complete = result.failures.empty();
    for (const CopiedFile& c : result.copied) r.files.push_back({c.side, c.relative, c.size, c.blake3});
    if (auto written = write_receipt(*receipt, r, mode); !written)
      return fail(receipt_failure(result, written.error()));
    result.receipt = *receipt;
  }

  progress.finished.store(true);
  progress.set_phase(ScanPhase::Idle);
  if (!result.failures.empty()) {
    const auto untried = static_cast<size_t>(std::count_if(result.failures.begin(), result.failures.end(),
                                                           [](const CopyFailure& f) { return f.cancelled; }));
    const size_t named = plan.name_skipped.size();
    const size_t reserved = run_plan->reserved_skips.size();
    std::string text = "copied " + std::to_string(result.copied.size()) + " of " + std::to_string(n) +
                       " file(s); " + std::to_string(result.failures.size() - untried - named - reserved) +
                       " failed";
    if (untried > 0) text += "; " + std::to_string(untried) + " not copied (cancelled)";
    if (named > 0) text += "; " + std::to_string(named) + " not copied (named like a temporary copy)";
    if (reserved > 0)
      text += "; " + std::to_string(reserved) +
              " not copied (an empty file may hold its name for a stopped copy)";
    set_job_phase(progress, text);
  }
  return result;
}

}  // namespace tarvo
