#include "reclaim/held.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "hash/hash.hpp"
#include "platform/platform.hpp"

namespace tarvo::reclaim_detail {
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

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is(const platform::FileStat& st, const platform::EntryIdentity& id) {
  return st.kind == platform::FileKind::Regular && st.device == id.device && st.inode == id.inode;
}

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

std::string journal_refusal(const UndoJournal& journal, const Error& error, const char* what) {
  return "the undo journal " + path_text(journal.path) + " could not record " + what + " (" + error.chain() +
         ")";
}

}  // namespace

std::string not_regular_text(const fs::path& path, platform::EntryKind kind) {
  return path_text(path) + " is no longer a regular file (it is now " + platform::entry_kind_text(kind) + ")";
}

std::string swapped_text(const fs::path& path) {
  return path_text(path) + " was replaced by another entry while it was being checked";
}

bool still_same_file(const fs::path& path, const platform::EntryIdentity& id) {
  auto now = platform::entry_identity(path);
  return now && now->kind == platform::EntryKind::Regular && now->same_file(id);
}

Status check_unchanged_entry(const fs::path& path, const Digest& expected, platform::EntryIdentity& checked) {
  auto before = platform::entry_identity(path);
  if (!before) return fail(before.error().to_error().with_context("reading " + path_text(path)));
  // Only a regular file may be hashed, moved or linked: a name swapped for a link since the scan is refused
  // instead of followed to whatever it points at.
  if (before->kind != platform::EntryKind::Regular) return fail(not_regular_text(path, before->kind));
  auto digest = hash_file_full(path);
  if (!digest) return fail(digest.error().with_context("reading " + path_text(path)));
  if (!still_same_file(path, *before)) return fail(swapped_text(path));
  if (*digest != expected) return fail("content changed since the scan; rescan before applying");
  checked = *before;
  return {};
}

Result<HeldCopy> hold_unchanged_copy(const fs::path& copy, const Digest& hash) {
  HeldCopy held;
  held.path = copy;
  held.name = copy.filename();
  if (held.name.empty() || held.name == "." || held.name == "..")
    return fail("reading " + path_text(copy) + ": it does not name a file");
  // Held before the re-hash: the folder whose file is hashed is the folder acted in.
  auto dir = platform::open_dir_below(folder_of(copy), {});
  if (!dir) return fail(dir.error().to_error().with_context("reading " + path_text(copy)));
  held.dir = std::move(*dir);
  // Taken before the re-hash: bytes written in place while or after they are read show as a new time.
  if (auto st = platform::stat_at(held.dir, held.name); st && st->kind == platform::FileKind::Regular) {
    held.stamp = *st;
    held.size = st->size;
  }
  if (Status same = check_unchanged_entry(copy, hash, held.id); !same) return fail(same.error());
  if (Status way = way_unchanged(held); !way) return fail(way.error());
  return held;
}

Status way_unchanged(const HeldCopy& held) {
  auto at = platform::stat_at(held.dir, held.name);
  if (!at || !is(*at, held.id)) return fail(swapped_text(held.path));
  if (held.stamp && (!held.stamp->same_file(*at) || at->size != held.stamp->size ||
                     at->mtime_sec != held.stamp->mtime_sec || at->mtime_nsec != held.stamp->mtime_nsec))
    return fail(path_text(held.path) + " was written to since it was re-read; rescan before applying");
  // A folder on the way swapped for a link (or moved away and replaced) sends the path elsewhere; the held
  // folder would still be acted in, but the user's path no longer names what was checked.
  auto mine = platform::stat_dir(held.dir);
  auto by_path = platform::stat_path(folder_of(held.path), true);
  if (!mine || !by_path || !by_path->same_file(*mine))
    return fail("the folder of " + path_text(held.path) +
                " was replaced since the copy was checked (a folder on its way now leads elsewhere, perhaps "
                "through a link)");
  return {};
}

fs::path relink_temp_name(const std::string& name) {
  static std::atomic<uint64_t> next{1};
  const std::string suffix = "." + std::to_string(platform::process_id()) + "-" +
                             std::to_string(next.fetch_add(1, std::memory_order_relaxed)) + ".tarvo-tmp";
  // Measured in the units the system counts (bytes here, UTF-16 units on Windows) after the conversion, and
  // in UTF-8 bytes too: file systems that keep names as UTF-8 under a Windows layer count those.
  std::string base = name;
  auto too_long = [&] {
    return (base + suffix).size() > kMaxNameBytes ||
           path_from_utf8(base + suffix).native().size() > kMaxNameBytes;
  };
  while (!base.empty() && too_long()) {
    base.pop_back();
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
    // A lead byte whose continuation bytes were cut goes too.
    if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0xC0) base.pop_back();
  }
  return path_from_utf8(base + suffix);
}

// ---- quarantine ----

namespace {

// Makes the recorded changes of a batch in order and hands each copy's outcome to `on_item` as soon as it
// is final. `stop` is asked again before every copy after the first: the changes not made yet are dropped
// (`drop` takes back each one's preparation and record) and the copies left out. Returns how many copies
// the batch took.
template <class Plan, class Commit, class Drop>
size_t run_commits(std::vector<BatchItem>& items, std::vector<std::optional<Plan>>& plans,
                   const std::function<bool()>& stop, Commit&& commit,
                   const std::function<void(const BatchItem&)>& on_item, Drop&& drop) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && stop && stop()) {
      for (size_t j = i; j < items.size(); ++j)
        if (plans[j]) drop(j);
      return i;
    }
    if (plans[i]) commit(i);
    if (on_item) on_item(items[i]);
  }
  return items.size();
}

}  // namespace

namespace {

struct QuarantinePlan {
  HeldCopy held;
  platform::DirHandle* qdir = nullptr;  // the held quarantine folder
  fs::path folder;                      // its path as the caller gave it
  std::string short_hash;
  uint64_t n = 0;        // the counter of `target_name`
  fs::path target_name;  // in the quarantine folder
  fs::path target;       // the folder joined with it, as recorded and shown
};

// Holds the quarantine folder, created with its parents; a link in place of the folder itself is refused.
Result<platform::DirHandle> hold_quarantine_folder(const fs::path& folder) {
  if (auto made = platform::create_dirs(folder); !made) return fail(made.error().to_error());
  const fs::path leaf = folder.filename();
  auto dir =
      leaf.empty() ? platform::open_dir_below(folder, {}) : platform::open_dir_below(folder_of(folder), leaf);
  if (!dir) return fail(dir.error().to_error());
  return std::move(*dir);
}

}  // namespace

std::string kept_elsewhere_text(const fs::path& keep) {
  return "refusing to touch it: it is the kept file " + path_text(keep) +
         " reached through another path; nothing was changed";
}

std::vector<BatchItem> quarantine_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                        const std::function<bool()>& stop,
                                        const std::function<void(const BatchItem&)>& on_item) {
  std::vector<BatchItem> items;
  std::vector<std::optional<QuarantinePlan>> plans;
  std::map<fs::path, Result<platform::DirHandle>> qdirs;  // each quarantine folder, held once
  std::set<fs::path> planned;                             // names taken by earlier copies of this batch
  uint64_t bytes = 0;

  // The next name in the quarantine folder from attempt `n` on that nothing uses yet.
  auto free_name = [&](QuarantinePlan& plan, const std::string& name, uint64_t n) {
    for (;; ++n) {
      fs::path candidate = path_from_utf8(quarantine_name(plan.short_hash, n, name));
      const fs::path target = plan.folder / candidate;
      if (planned.contains(target)) continue;
      if (platform::stat_at(*plan.qdir, candidate)) continue;
      planned.insert(target);
      plan.n = n;
      plan.target_name = candidate;
      plan.target = target;
      return;
    }
  };

  for (const CopyJob& job : jobs) {
    if (items.size() >= kBatchCopies || bytes >= kBatchBytes || (stop && stop())) break;
    const fs::path& copy = job.copy;
    const fs::path& folder = job.folder;
    const KeptFile* kept = job.kept;
    items.push_back(BatchItem{refused(copy, job.decided.value_or("")), {}});
    plans.emplace_back();
    if (job.decided) continue;
    // The kept file under another name (a linked folder, a bind mount, a hard link): moving it would take
    // the kept file with it.
    if (auto id = platform::entry_identity(copy); kept && id && id->same_file(kept->id)) {
      items.back().outcome.message = kept_elsewhere_text(kept->path);
      continue;
    }
    auto held = hold_unchanged_copy(copy, job.hash);
    if (!held) {
      items.back().outcome.message = "refusing to move: " + held.error().chain();
      continue;
    }
    bytes += held->size;
    auto qdir = qdirs.find(folder);
    if (qdir == qdirs.end() || !qdir->second)
      qdir = qdirs.insert_or_assign(folder, hold_quarantine_folder(folder)).first;
    if (!qdir->second) {
      items.back().outcome.message = "cannot create quarantine folder " + path_text(folder) + " (" +
                                     qdir->second.error().chain() +
                                     "). Choose a writable folder, or use hard links";
      continue;
    }
    QuarantinePlan plan{std::move(*held), &*qdir->second, folder, short_hash_hex(job.hash)};
    free_name(plan, copy_file_name(copy), 0);
    plans.back() = std::move(plan);
  }

  // Every move of the batch is on record, flushed once, before the first of them: a crash after any move
  // still leaves the way back. A copy whose origin cannot be recorded is not moved: nobody could find where
  // it belongs.
  std::vector<UndoRecord> records;
  for (const auto& plan : plans)
    if (plan) records.push_back({UndoRecord::Quarantine{plan->held.path, plan->target, plan->short_hash}});
  if (Status recorded = append_undo_records(journal, records); !recorded) {
    for (size_t i = 0; i < items.size(); ++i)
      if (plans[i])
        items[i].outcome.message =
            "refusing to move: " + journal_refusal(journal, recorded.error(), "where it came from") +
            "; it was not moved. Fix: make the journal's folder writable, then retry";
    if (on_item)
      for (const BatchItem& item : items) on_item(item);
    return items;
  }

  std::vector<UndoRecord> cancels;
  auto commit = [&](size_t i) {
    QuarantinePlan& plan = *plans[i];
    const fs::path& copy = plan.held.path;
    ExtraCopyOutcome& outcome = items[i].outcome;
    for (;;) {
      const UndoRecord cancel{UndoRecord::Cancel{"quarantine", copy, plan.target}};
      if (Status way = way_unchanged(plan.held); !way) {
        cancels.push_back(cancel);
        outcome.message = "refusing to move: " + way.error().message() + "; nothing was changed";
        break;
      }
      auto moved = platform::rename_noreplace_at(plan.held.dir, plan.held.name, *plan.qdir, plan.target_name);
      if (!moved && moved.error().code == EEXIST) {
        // Taken between the probe and the move: the other file stays, the copy takes the next name, on
        // record before it moves.
        free_name(plan, copy_file_name(copy), plan.n + 1);
        const UndoRecord again[] = {cancel, {UndoRecord::Quarantine{copy, plan.target, plan.short_hash}}};
        if (Status recorded = append_undo_records(journal, again); !recorded) {
          // The first name's record still stands for a move that never happened.
          cancels.push_back(cancel);
          outcome.message =
              "refusing to move: " + journal_refusal(journal, recorded.error(), "where it came from") +
              "; it was not moved. Fix: make the journal's folder writable, then retry";
          break;
        }
        continue;
      }
      if (!moved) {
        cancels.push_back(cancel);
        outcome.message = "could not move (" + moved.error().to_error().chain() +
                          "). A file in use cannot be quarantined — close it and retry";
        break;
      }
      auto landed = platform::stat_at(*plan.qdir, plan.target_name);
      if (!landed || !is(*landed, plan.held.id)) {
        // Another file took the copy's place between the last check and the move: it goes back.
        auto back =
            platform::rename_noreplace_at(*plan.qdir, plan.target_name, plan.held.dir, plan.held.name);
        if (back) {
          cancels.push_back(cancel);
          outcome.message = "refusing to move: " + swapped_text(copy) + "; nothing was changed";
        } else {
          outcome.message = path_text(copy) +
                            " was replaced while it was being moved; the file that took its "
                            "place is now at " +
                            path_text(plan.target) + " and could not be moved back (" +
                            back.error().to_error().chain() + ")";
        }
        break;
      }
      outcome = ExtraCopyOutcome{copy, true, "moved to " + path_text(plan.target)};
      items[i].moved_to = plan.target;
      break;
    }
  };
  const size_t consumed = run_commits(items, plans, stop, commit, on_item, [&](size_t i) {
    cancels.push_back({UndoRecord::Cancel{"quarantine", plans[i]->held.path, plans[i]->target}});
  });
  items.resize(consumed);
  // A record that a cancel takes back only ever names a change that did not happen, so these need no
  // flush of their own before the next change.
  (void)append_undo_records(journal, cancels);
  return items;
}

// ---- relink ----

namespace {

// The kept file of one group, reached through its held folder.
struct HeldKeep {
  platform::SysResult<platform::DirHandle> dir;
  fs::path name;
};

struct RelinkPlan {
  HeldCopy held;
  fs::path temp;                 // the new link's name in held.dir
  platform::EntryIdentity kept;  // the kept file it links to
  const CopyJob* job = nullptr;
  HeldKeep* keep = nullptr;
};

}  // namespace

std::vector<BatchItem> relink_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                    const std::function<bool()>& stop,
                                    const std::function<void(const BatchItem&)>& on_item) {
  std::vector<BatchItem> items;
  std::vector<std::optional<RelinkPlan>> plans;
  std::map<fs::path, HeldKeep> keeps;  // each kept file's folder, held once
  uint64_t bytes = 0;

  // The kept file as the held folder shows it; `why` receives the refusal.
  auto kept_now = [&](const fs::path& keep, HeldKeep& held_keep, const platform::EntryIdentity* hashed_keep,
                      std::string& why) -> std::optional<platform::EntryIdentity> {
    const auto& keep_dir = held_keep.dir;
    const fs::path& keep_name = held_keep.name;
    if (!keep_dir) {
      why = "refusing to relink: kept file reading " + path_text(keep);
      return std::nullopt;
    }
    auto st = platform::stat_at(*keep_dir, keep_name);
    if (!st) {
      why = "refusing to relink: kept file reading " + path_text(keep);
      return std::nullopt;
    }
    const platform::EntryIdentity id{static_cast<platform::EntryKind>(st->kind), st->device, st->inode};
    // A link there would turn the copy into a link to that link, and its content would be gone.
    if (id.kind != platform::EntryKind::Regular) {
      why = "refusing to relink: kept file " + not_regular_text(keep, id.kind);
      return std::nullopt;
    }
    // A kept file saved anew since it was hashed (a new file renamed over it) may hold other content; the
    // copy may then be the last one of the scanned bytes.
    if (hashed_keep && !id.same_file(*hashed_keep)) {
      why = "refusing to relink: kept file " + swapped_text(keep) + "; nothing was changed";
      return std::nullopt;
    }
    return id;
  };

  // Removes the run's own link `temp` again, after checking it is still the kept file's link.
  auto drop_temp = [&](const HeldCopy& held, const fs::path& temp, const platform::EntryIdentity& kept_id) {
    auto st = platform::stat_at(held.dir, temp);
    if (st && is(*st, kept_id)) (void)platform::remove_at(held.dir, temp);
  };

  for (const CopyJob& job : jobs) {
    if (items.size() >= kBatchCopies || bytes >= kBatchBytes || (stop && stop())) break;
    const fs::path& copy = job.copy;
    const fs::path& keep = job.keep;
    const platform::EntryIdentity* hashed_keep = job.kept ? &job.kept->id : nullptr;
    auto found = keeps.find(keep);
    if (found == keeps.end())
      found =
          keeps.emplace(keep, HeldKeep{platform::open_dir_below(folder_of(keep), {}), keep.filename()}).first;
    HeldKeep& held_keep = found->second;
    items.push_back(BatchItem{refused(copy, job.decided.value_or("")), {}});
    plans.emplace_back();
    if (job.decided) continue;
    std::string& message = items.back().outcome.message;
    if (auto id = platform::entry_identity(copy); hashed_keep && id && id->same_file(*hashed_keep)) {
      message = kept_elsewhere_text(keep);
      continue;
    }
    auto held = hold_unchanged_copy(copy, job.hash);
    if (!held) {
      message = "refusing to relink: " + held.error().message();
      continue;
    }
    bytes += held->size;
    const std::optional<platform::EntryIdentity> kept_id = kept_now(keep, held_keep, hashed_keep, message);
    if (!kept_id) continue;
    if (kept_id->same_file(held->id)) {
      message =
          "refusing to relink: it is already the kept file " + path_text(keep) + "; nothing was changed";
      continue;
    }
    // The link gets a name of this run: a name that is taken (a user's file, another run's link) is left
    // alone and the next one is tried.
    std::optional<std::string> link_refusal;
    fs::path temp;
    for (int attempt = 1;; ++attempt) {
      temp = relink_temp_name(copy_file_name(copy));
      auto linked = platform::create_hard_link_at(*held_keep.dir, held_keep.name, held->dir, temp);
      if (linked) {
        link_refusal.reset();
        break;
      }
      link_refusal = link_failure_message(linked.error());
      if (attempt == 100 || !platform::stat_at(held->dir, temp)) break;  // not a name that was taken
    }
    if (link_refusal) {
      message = *link_refusal;
      continue;
    }
    // The new name must be the very file that was checked as the kept copy.
    if (auto st = platform::stat_at(held->dir, temp); !st || !is(*st, *kept_id)) {
      drop_temp(*held, temp, *kept_id);
      message = "refusing to relink: kept file " + swapped_text(keep) + "; nothing was changed";
      continue;
    }
    plans.back() = RelinkPlan{std::move(*held), temp, *kept_id, &job, &held_keep};
  }

  // On record, flushed once, before the first copy of the batch is replaced; a relink that cannot be
  // recorded is not made.
  std::vector<UndoRecord> records;
  for (const auto& plan : plans)
    if (plan)
      records.push_back(
          {UndoRecord::Relink{plan->held.path, plan->job->keep, short_hash_hex(plan->job->hash)}});
  if (Status recorded = append_undo_records(journal, records); !recorded) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!plans[i]) continue;
      drop_temp(plans[i]->held, plans[i]->temp, plans[i]->kept);
      items[i].outcome.message =
          "refusing to relink: " + journal_refusal(journal, recorded.error(), "the link") +
          "; nothing was changed. Fix: make the journal's folder writable, then retry";
    }
    if (on_item)
      for (const BatchItem& item : items) on_item(item);
    return items;
  }

  std::vector<UndoRecord> cancels;
  auto commit = [&](size_t i) {
    const HeldCopy& held = plans[i]->held;
    const fs::path& temp = plans[i]->temp;
    const fs::path& copy = held.path;
    const fs::path& keep = plans[i]->job->keep;
    const HeldKeep& held_keep = *plans[i]->keep;
    ExtraCopyOutcome& outcome = items[i].outcome;
    const UndoRecord cancel{UndoRecord::Cancel{"relink", copy, keep}};
    auto give_up = [&](std::string message) {
      drop_temp(held, temp, plans[i]->kept);
      cancels.push_back(cancel);
      outcome.message = std::move(message);
    };
    if (Status way = way_unchanged(held); !way) {
      give_up("refusing to relink: " + way.error().message() + "; nothing was changed");
      return;
    }
    // The kept file saved anew since the link was made: the copy would be linked to content that no
    // longer has the kept file's name.
    if (auto now = platform::stat_at(*held_keep.dir, held_keep.name); !now || !is(*now, plans[i]->kept)) {
      give_up("refusing to relink: kept file " + swapped_text(keep) + "; nothing was changed");
      return;
    }
    // The link and the copy trade names in one step, so the name always holds one of them.
    auto swapped = platform::exchange_at(held.dir, temp, held.name);
    if (!swapped) {
      const int code = swapped.error().code;
      if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) {
        give_up("could not replace the original (" + swapped.error().to_error().chain() +
                "); nothing changed");
        return;
      }
      // No swap on this volume: the replacing move, right after the last check.
      if (Status way = way_unchanged(held); !way) {
        give_up("refusing to relink: " + way.error().message() + "; nothing was changed");
        return;
      }
      if (auto moved = platform::rename_replace_at(held.dir, temp, held.dir, held.name); !moved) {
        give_up("could not replace the original (" + moved.error().to_error().chain() + "); nothing changed");
        return;
      }
      // A move between two names of one file does nothing and succeeds: another run linked the copy
      // first, and the run's own link is still there.
      if (platform::stat_at(held.dir, temp)) {
        give_up("refusing to relink: it is already the kept file " + path_text(keep) +
                "; nothing was changed");
        return;
      }
      outcome = ExtraCopyOutcome{copy, true, "hard-linked to " + path_text(keep)};
      return;
    }
    // What came out under the run's name must be the copy that was hashed.
    auto out = platform::stat_at(held.dir, temp);
    if (!out || !is(*out, held.id)) {
      auto back = platform::exchange_at(held.dir, temp, held.name);
      if (back) {
        give_up("refusing to relink: " + swapped_text(copy) + "; nothing was changed");
      } else {
        // The link stands under the copy's name (its record with it); the entry that had taken the copy's
        // place is kept under the run's name.
        outcome.message = path_text(copy) +
                          " was replaced while it was being linked; the file that took its "
                          "place is now at " +
                          path_text(folder_of(copy) / temp) + " and could not be put back (" +
                          back.error().to_error().chain() + ")";
      }
      return;
    }
    outcome = ExtraCopyOutcome{copy, true, "hard-linked to " + path_text(keep)};
    if (auto removed = platform::remove_at(held.dir, temp); !removed)
      outcome.message += "; the replaced copy is still at " + path_text(folder_of(copy) / temp) + " (" +
                         removed.error().to_error().chain() + "): delete it to free its space";
  };
  const size_t consumed = run_commits(items, plans, stop, commit, on_item, [&](size_t i) {
    drop_temp(plans[i]->held, plans[i]->temp, plans[i]->kept);
    cancels.push_back({UndoRecord::Cancel{"relink", plans[i]->held.path, plans[i]->job->keep}});
  });
  items.resize(consumed);
  (void)append_undo_records(journal, cancels);
  return items;
}

}  // namespace tarvo::reclaim_detail
