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

bool is(const platform::FileState& st, const platform::EntryIdentity& id) {
  return st.kind == platform::FileKind::Regular && st.device == id.device && st.inode == id.inode;
}
bool is(const platform::FileState& st, const platform::FileState& id) {
  return st.kind == platform::FileKind::Regular && st.same_file(id);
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

Rehashed rehash_at(const platform::DirHandle& dir, const fs::path& name, const Digest& expected) {
  using Fault = Rehashed::Fault;
  Rehashed r;
  auto entry = platform::state_at(dir, name);
  if (!entry) {
    r.fault = Fault::Unreadable;
    r.error = entry.error().to_error();
    return r;
  }
  // Only a regular file may be hashed, moved or linked: a name swapped for a link since the scan is refused
  // instead of followed to whatever it points at.
  if (entry->kind != platform::FileKind::Regular) {
    r.fault = Fault::NotRegular;
    r.kind = static_cast<platform::EntryKind>(entry->kind);
    return r;
  }
  Result<Digest> digest = fail("unread");
  std::optional<platform::FileState> before, after;
  {
    auto file = platform::open_read_at(dir, name);
    if (!file) {
      r.fault = Fault::Unreadable;
      r.error = file.error().to_error();
      return r;
    }
    // The state before and after the read, from the open file: one that moved in between was written to
    // while it was read, and its digest may mix old and new bytes.
    if (auto st = platform::state_of(*file)) before = *st;
    digest = hash_open_file_full(*file);
    if (auto st = platform::state_of(*file)) after = *st;
  }
  if (!digest) {
    r.fault = Fault::Unreadable;
    r.error = digest.error();
    return r;
  }
  auto now = platform::state_at(dir, name);
  if (!before || !after || !before->same_file(*entry) || !now || !is(*now, *after)) {
    r.fault = Fault::Swapped;
    return r;
  }
  if (!after->unchanged_since(*before)) {
    r.fault = Fault::WrittenWhileRead;
    r.only_change_time = after->same_content_times(*before);
    return r;
  }
  if (*digest != expected) {
    r.fault = Fault::Different;
    return r;
  }
  r.stamp = *after;
  return r;
}

Error rehash_error(const Rehashed& r, const fs::path& path) {
  using Fault = Rehashed::Fault;
  switch (r.fault) {
    case Fault::Unreadable:
      return Error(r.error).with_context("reading " + path_text(path));
    case Fault::NotRegular:
      return Error(not_regular_text(path, r.kind));
    case Fault::Swapped:
      return Error(swapped_text(path));
    case Fault::WrittenWhileRead:
      if (r.only_change_time)
        return Error(path_text(path) + " was changed while it was being re-read (written in place, or its " +
                     "names or attributes changed); rescan before applying");
      return Error(path_text(path) + " was written to while it was being re-read; rescan before applying");
    case Fault::Different:
    case Fault::None:
      break;
  }
  return Error("content changed since the scan; rescan before applying");
}

Status check_unchanged_entry(const fs::path& path, const Digest& expected, platform::DirHandle& dir,
                             platform::FileState& stamp) {
  const fs::path name = path.filename();
  auto held = platform::open_dir_below(folder_of(path), {});
  if (!held) return fail(held.error().to_error().with_context("reading " + path_text(path)));
  if (name.empty() || name == "." || name == "..")
    return fail("reading " + path_text(path) + ": it does not name a file");
  Rehashed r = rehash_at(*held, name, expected);
  if (r.fault != Rehashed::Fault::None) return fail(rehash_error(r, path));
  dir = std::move(*held);
  stamp = r.stamp;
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
  Rehashed r = rehash_at(held.dir, held.name, hash);
  if (r.fault != Rehashed::Fault::None) return fail(rehash_error(r, copy));
  held.stamp = r.stamp;
  held.size = r.stamp.size;
  held.id = platform::EntryIdentity{platform::EntryKind::Regular, r.stamp.device, r.stamp.inode};
  if (Status way = way_unchanged(held); !way) return fail(way.error());
  return held;
}

Status way_unchanged(const HeldCopy& held) {
  auto at = platform::state_at(held.dir, held.name);
  if (!at || !is(*at, held.id)) return fail(swapped_text(held.path));
  if (!at->same_content_times(held.stamp))
    return fail(path_text(held.path) + " was written to since it was re-read; rescan before applying");
  // Only the change time moved: bytes written in place with the size and times put back look the same as
  // a name added or removed or new attributes, so the message names all of them.
  if (!at->unchanged_since(held.stamp))
    return fail(path_text(held.path) +
                " was changed since it was re-read (written in place, or its names or attributes changed); "
                "rescan before applying");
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

namespace {

// The kept file's state `st` judged against its stamp; a refusal is kept for the rest of its group.
std::optional<std::string> judge_kept(KeptFile& kept, const platform::SysResult<platform::FileState>& st) {
  if (!st)
    kept.changed = "kept file " + path_text(kept.path) + ": " +
                   st.error().to_error().with_context("reading " + path_text(kept.path)).chain();
  else if (st->kind != platform::FileKind::Regular)
    kept.changed = "kept file " + not_regular_text(kept.path, static_cast<platform::EntryKind>(st->kind)) +
                   "; nothing was changed";
  // A kept file saved anew since it was hashed (a new file renamed over it) may hold other content; the
  // copy may then be the last one of the scanned bytes.
  else if (!st->same_file(kept.stamp))
    kept.changed = "kept file " + swapped_text(kept.path) + "; nothing was changed";
  // Written in place: the same file with other bytes, even where its writer put its size and times back.
  else if (!st->same_content_times(kept.stamp))
    kept.changed =
        "kept file " + path_text(kept.path) + ": content changed since the scan; rescan before applying";
  // Only the change time moved: a name added or removed (a second removal of the same group, a backup
  // tool) or new attributes look the same as bytes written with the size and times put back.
  else if (!st->unchanged_since(kept.stamp))
    kept.changed = "kept file " + path_text(kept.path) +
                   ": changed since the scan (written in place, or its names or attributes changed); "
                   "rescan before applying";
  return kept.changed;
}

}  // namespace

std::optional<std::string> kept_moved_on(KeptFile& kept) {
  if (kept.changed) return kept.changed;
  return judge_kept(kept, platform::state_at(kept.dir, kept.path.filename()));
}

bool kept_after_own_change(KeptFile& kept) {
  if (kept.changed) return false;
  auto st = platform::state_at(kept.dir, kept.path.filename());
  // Only the change time may have moved, and the run moved it. A write that also put the size and the
  // modification time back between the last full check and this look is beyond what the file's state can
  // tell.
  if (st && st->kind == platform::FileKind::Regular && st->same_content_times(kept.stamp)) {
    kept.stamp.ctime_sec = st->ctime_sec;
    kept.stamp.ctime_nsec = st->ctime_nsec;
  }
  return !judge_kept(kept, st);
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

// After the run removed the copy of plan `done` (moved it, or renamed and unlinked its name): later
// copies of the batch that are the same file under other names (hard links of each other) had their state
// taken before, and the run's own change moved only its change time. Their state is brought forward while
// their size and modification time still hold.
template <class Plan>
void carry_forward(std::vector<std::optional<Plan>>& plans, size_t done, const HeldCopy& moved) {
  for (size_t j = done + 1; j < plans.size(); ++j) {
    if (!plans[j] || !plans[j]->held.stamp.same_file(moved.stamp)) continue;
    HeldCopy& other = plans[j]->held;
    auto st = platform::state_at(other.dir, other.name);
    if (st && is(*st, other.stamp) && st->same_content_times(other.stamp)) {
      other.stamp.ctime_sec = st->ctime_sec;
      other.stamp.ctime_nsec = st->ctime_nsec;
    }
  }
}

// Makes the recorded changes of a batch in order and hands each copy's outcome to `on_item` as soon as it
// is final. `stop` is asked again before every copy after the first: the changes not made yet are dropped
// (`drop` takes back each one's preparation and record) and the copies left out. An item to be looked at
// again, and every item after it, is handed on by the caller instead, in order, from `*held_from` on.
// Returns how many copies the batch took.
template <class Plan, class Commit, class Drop>
size_t run_commits(std::vector<BatchItem>& items, std::vector<std::optional<Plan>>& plans,
                   const std::function<bool()>& stop, Commit&& commit,
                   const std::function<void(const BatchItem&)>& on_item, Drop&& drop,
                   size_t* held_from = nullptr) {
  size_t holding = items.size();
  auto taken = [&](size_t n) {
    if (held_from) *held_from = std::min(holding, n);
    return n;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && stop && stop()) {
      for (size_t j = i; j < items.size(); ++j)
        if (plans[j]) drop(j);
      return taken(i);
    }
    if (plans[i]) {
      commit(i);
      if (items[i].outcome.ok) carry_forward(plans, i, plans[i]->held);
    }
    if (held_from && items[i].look_again && holding == items.size()) holding = i;
    if (on_item && i < holding) on_item(items[i]);
  }
  return taken(items.size());
}

}  // namespace

namespace {

struct QuarantinePlan {
  HeldCopy held;
  platform::DirHandle* qdir = nullptr;  // the held quarantine folder
  fs::path folder;                      // its path as the caller gave it
  std::string short_hash;
  KeptFile* kept = nullptr;  // the group's kept file, when it was re-hashed
  uint64_t n = 0;            // the counter of `target_name`
  fs::path target_name;      // in the quarantine folder
  fs::path target;           // the folder joined with it, as recorded and shown
};

// Holds the quarantine folder, created with its parents (each new one private to the user where
// `private_folder` is set; existing ones keep their mode); a link in place of the folder itself is refused.
Result<platform::DirHandle> hold_quarantine_folder(const fs::path& folder, bool private_folder) {
  if (auto made = private_folder ? platform::create_private_dirs(folder) : platform::create_dirs(folder);
      !made)
    return fail(made.error().to_error());
  const fs::path leaf = folder.filename();
  auto dir =
      leaf.empty() ? platform::open_dir_below(folder, {}) : platform::open_dir_below(folder_of(folder), leaf);
  if (!dir) return fail(dir.error().to_error());
  return std::move(*dir);
}

}  // namespace

std::string without_nothing_changed(std::string why) {
  constexpr std::string_view tail = "; nothing was changed";
  if (why.ends_with(tail)) why.resize(why.size() - tail.size());
  return why;
}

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
      if (platform::state_at(*plan.qdir, candidate)) continue;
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
    if (kept && kept->changed) {
      items.back().outcome.message = "refusing to move: " + *kept->changed;
      continue;
    }
    // The kept file under another name (a linked folder, a bind mount, a hard link): moving it would take
    // the kept file with it.
    if (auto id = platform::entry_identity(copy);
        kept && id && id->device == kept->stamp.device && id->inode == kept->stamp.inode) {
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
      qdir = qdirs.insert_or_assign(folder, hold_quarantine_folder(folder, job.private_folder)).first;
    if (!qdir->second) {
      items.back().outcome.message = "cannot create quarantine folder " + path_text(folder) + " (" +
                                     qdir->second.error().chain() +
                                     "). Choose a writable folder, or use hard links";
      continue;
    }
    QuarantinePlan plan{std::move(*held), &*qdir->second, folder, short_hash_hex(job.hash), job.kept};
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
      // The kept file written to since it was hashed: this copy may hold the last of the scanned bytes.
      if (std::optional<std::string> why = plan.kept ? kept_moved_on(*plan.kept) : std::nullopt) {
        cancels.push_back(cancel);
        outcome.message = "refusing to move: " + *why;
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
      auto landed = platform::state_at(*plan.qdir, plan.target_name);
      // The move changes the change time; size and modification time tell bytes written in place since the
      // last look.
      if (!landed || !is(*landed, plan.held.id) || !landed->same_content_times(plan.held.stamp)) {
        // Another file took the copy's place between the last check and the move, or new bytes went into
        // the copy: it goes back.
        const bool written = landed && is(*landed, plan.held.id);
        auto back =
            platform::rename_noreplace_at(*plan.qdir, plan.target_name, plan.held.dir, plan.held.name);
        if (back) {
          cancels.push_back(cancel);
          outcome.message = written
                                ? "refusing to move: " + path_text(copy) +
                                      " was written to while it was being moved; it was put back with its "
                                      "new content. Rescan before applying"
                                : "refusing to move: " + swapped_text(copy) + "; nothing was changed";
        } else if (written) {
          outcome.message = path_text(copy) + " was written to while it was being moved; it is now at " +
                            path_text(plan.target) + " and could not be moved back (" +
                            back.error().to_error().chain() + "). Fix: move it back to " + path_text(copy);
        } else {
          outcome.message = path_text(copy) +
                            " was replaced while it was being moved; the file that took its "
                            "place is now at " +
                            path_text(plan.target) + " and could not be moved back (" +
                            back.error().to_error().chain() + ")";
        }
        break;
      }
      // The kept file must still stand as it was hashed now that the copy left: a second removal of the
      // same group that keeps this copy may have taken it away meanwhile.
      if (std::optional<std::string> why = plan.kept ? kept_moved_on(*plan.kept) : std::nullopt) {
        auto back =
            platform::rename_noreplace_at(*plan.qdir, plan.target_name, plan.held.dir, plan.held.name);
        if (back) {
          cancels.push_back(cancel);
          outcome.message =
              "refusing to move: " + without_nothing_changed(*why) + "; the copy was put back as it was";
        } else {
          outcome.message = "the kept file changed while the copy was being moved (" + *why +
                            "); the copy is at " + path_text(plan.target) + " and could not be put back (" +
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

struct RelinkPlan {
  HeldCopy held;
  fs::path temp;             // the new link's name in held.dir
  fs::path aside;            // where the copy waits while its name changes hands, without the exchange
  KeptFile* kept = nullptr;  // the kept file it links to
  const CopyJob* job = nullptr;
  std::string volume;                            // the volume of the copy's folder, where it could be told
  std::optional<UndoRecord::FolderMark> folder;  // the copy's folder itself, where it could be told
};

UndoRecord::FileMark mark_of(const platform::FileState& st) {
  return UndoRecord::FileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
}

// The record of a planned relink, with the names of the run and the files they are to hold.
UndoRecord::Relink relink_record(const RelinkPlan& plan) {
  return UndoRecord::Relink{plan.held.path,
                            plan.job->keep,
                            short_hash_hex(plan.job->hash),
                            platform::process_id(),
                            path_text(plan.temp),
                            path_text(plan.aside),
                            mark_of(plan.kept->stamp),
                            mark_of(plan.held.stamp),
                            plan.volume,
                            plan.folder};
}

// The kept file of a copy handed over without one (a single hard link): held, not hashed, and checked from
// here on like a re-hashed one.
Result<KeptFile> hold_kept(const fs::path& keep) {
  const std::string unreadable = "refusing to relink: kept file reading " + path_text(keep);
  auto dir = platform::open_dir_below(folder_of(keep), {});
  if (!dir) return fail(unreadable);
  auto st = platform::state_at(*dir, keep.filename());
  if (!st) return fail(unreadable);
  // A link there would turn the copy into a link to that link, and its content would be gone.
  if (st->kind != platform::FileKind::Regular)
    return fail("refusing to relink: kept file " +
                not_regular_text(keep, static_cast<platform::EntryKind>(st->kind)));
  return KeptFile{keep, std::move(*dir), *st, std::nullopt};
}

// The errors of a volume (or system) that lacks a kind of rename altogether.
bool call_missing(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// The refusal of a copy written to in place while it was being linked: it keeps its name and new bytes.
std::string written_while_linked_text(const fs::path& copy) {
  return path_text(copy) +
         " was written to while it was being linked; it was put back with its new content. Rescan before "
         "applying";
}

// The same copy where it could not be put back: where its bytes, new ones included, are now.
std::string written_not_put_back_text(const fs::path& copy, const platform::SysError& error,
                                      const std::string& at) {
  return path_text(copy) + " was written to while it was being linked and could not be put back (" +
         error.to_error().chain() + "); its content, with the new bytes, is at " + at;
}

// The refusal of a copy whose name another program saved a new file at while the copy was being linked.
std::string saved_meanwhile_text(const fs::path& copy) {
  return "another file was saved at " + path_text(copy) + " while the copy was being linked";
}

// The refusal of a copy whose name another run of the program gave to its own link of the kept file.
std::string linked_by_other_run_text(const fs::path& copy, const fs::path& keep) {
  return "refusing to relink: another run of the program linked " + path_text(copy) + " to " +
         path_text(keep) + " meanwhile; that link keeps the name";
}

// After the run's new link at `temp` turned out not to be the kept file as it was hashed (a file saved at
// the kept file's name just before the link was made): the link goes while it is still another name of the
// file now at the kept file's name; otherwise the refusal names it.
std::string drop_foreign_link(const HeldCopy& held, const fs::path& temp, const KeptFile& kept) {
  const std::string why = "refusing to relink: kept file " + swapped_text(kept.path);
  auto st = platform::stat_at(held.dir, temp);
  if (!st && st.error().code == ENOENT) return why + "; nothing was changed";
  auto at_keep = platform::stat_at(kept.dir, kept.path.filename());
  if (st && at_keep && st->kind == platform::FileKind::Regular && st->links >= 2 && at_keep->same_file(*st) &&
      platform::remove_at(held.dir, temp))
    return why + "; nothing was changed";
  return why + "; the link this run made to it is at " + path_text(folder_of(held.path) / temp) +
         ": delete it once you no longer need it";
}

}  // namespace

platform::SysStatus move_to_run_name(const platform::DirHandle& dir, const fs::path& name,
                                     const fs::path& to) {
  auto moved = platform::rename_noreplace_at(dir, name, dir, to);
  if (moved || !call_missing(moved.error().code)) return moved;
  auto there = platform::state_at(dir, to);
  if (there) return platform::sys_fail(EEXIST, "rename");
  if (there.error().code != ENOENT) return std::unexpected(there.error());
  return platform::rename_replace_at(dir, name, dir, to);
}

platform::SysStatus give_name(const platform::DirHandle& dir, const fs::path& from, const fs::path& to,
                              const platform::FileState& file,
                              std::optional<platform::SysError>* from_stays) {
  auto moved = platform::rename_noreplace_at(dir, from, dir, to);
  if (moved || !call_missing(moved.error().code)) return moved;
  if (auto linked = platform::link_at(dir, from, dir, to); !linked) return linked;
  if (auto st = platform::state_at(dir, from); st && is(*st, file))
    if (auto removed = platform::remove_at(dir, from); !removed && from_stays) *from_stays = removed.error();
  return {};
}

std::vector<BatchItem> relink_batch(std::span<const CopyJob> jobs, const UndoJournal& journal,
                                    const std::function<bool()>& stop,
                                    const std::function<void(const BatchItem&)>& on_item) {
  std::vector<BatchItem> items;
  std::vector<std::optional<RelinkPlan>> plans;
  std::map<fs::path, Result<KeptFile>> unhashed;  // kept files handed over without a re-hash, held once
  std::map<uint64_t, std::string> volumes;        // each device's volume, told once per batch
  uint64_t bytes = 0;

  // Removes the run's own link `temp` again, after checking it is still the kept file's link; the kept
  // file's state is brought past the link's removal.
  auto drop_temp = [&](const HeldCopy& held, const fs::path& temp, KeptFile& kept) {
    auto st = platform::state_at(held.dir, temp);
    if (st && is(*st, kept.stamp) && platform::remove_at(held.dir, temp)) (void)kept_after_own_change(kept);
  };

  for (const CopyJob& job : jobs) {
    if (items.size() >= kBatchCopies || bytes >= kBatchBytes || (stop && stop())) break;
    const fs::path& copy = job.copy;
    const fs::path& keep = job.keep;
    items.push_back(BatchItem{refused(copy, job.decided.value_or("")), {}});
    plans.emplace_back();
    if (job.decided) continue;
    std::string& message = items.back().outcome.message;
    KeptFile* kept = job.kept;
    if (!kept) {
      auto found = unhashed.find(keep);
      if (found == unhashed.end() || !found->second)
        found = unhashed.insert_or_assign(keep, hold_kept(keep)).first;
      if (!found->second) {
        message = found->second.error().message();
        continue;
      }
      kept = &*found->second;
    }
    if (kept->changed) {
      message = "refusing to relink: " + *kept->changed;
      continue;
    }
    if (auto id = platform::entry_identity(copy);
        job.kept && id && id->device == kept->stamp.device && id->inode == kept->stamp.inode) {
      message = kept_elsewhere_text(keep);
      continue;
    }
    auto held = hold_unchanged_copy(copy, job.hash);
    if (!held) {
      message = "refusing to relink: " + held.error().message();
      continue;
    }
    bytes += held->size;
    if (std::optional<std::string> why = kept_moved_on(*kept)) {
      message = "refusing to relink: " + *why;
      continue;
    }
    if (held->stamp.same_file(kept->stamp)) {
      message =
          "refusing to relink: it is already the kept file " + path_text(keep) + "; nothing was changed";
      continue;
    }
    // The names this run will use beside the copy, recorded before either is made.
    const std::string base = copy_file_name(copy);
    // Which volume the names are made on: one mounted at the same path later holds none of them. Where it
    // cannot be told, the record goes without it, as records did before it was kept.
    auto volume = volumes.find(held->stamp.device);
    if (volume == volumes.end())
      volume = volumes.emplace(held->stamp.device, platform::volume_id(held->dir).value_or("")).first;
    // And which folder: another one moved to its path on the same volume holds none of them either.
    std::optional<UndoRecord::FolderMark> folder;
    if (auto st = platform::stat_dir(held->dir)) folder = UndoRecord::FolderMark{st->device, st->inode};
    plans.back() = RelinkPlan{
        std::move(*held), relink_temp_name(base), relink_temp_name(base), kept, &job, volume->second, folder};
  }

  // On record, flushed once, before the first name of the batch is made or changed: each relink with the
  // names of the run it uses and the files they are to hold, so a run that dies at any step leaves the next
  // run all it needs to put every name back. A relink that cannot be recorded is not made.
  std::vector<UndoRecord> records;
  for (const auto& plan : plans)
    if (plan) records.push_back({relink_record(*plan)});
  if (Status recorded = append_undo_records(journal, records); !recorded) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!plans[i]) continue;
      items[i].outcome.message =
          "refusing to relink: " + journal_refusal(journal, recorded.error(), "the link") +
          "; nothing was changed. Fix: make the journal's folder writable, then retry";
    }
    if (on_item)
      for (const BatchItem& item : items) on_item(item);
    return items;
  }

  std::vector<UndoRecord> cancels;
  // A name of the run found taken (a leftover of an earlier process that had this one's id) is left alone:
  // the plan takes the next name, recorded before it is used.
  auto rerecord = [&](RelinkPlan& plan, fs::path RelinkPlan::*name) -> Status {
    const UndoRecord::Relink before = relink_record(plan);
    plan.*name = relink_temp_name(copy_file_name(plan.held.path));
    const UndoRecord again[] = {{UndoRecord::Cancel{"relink", before.path, before.target}},
                                {relink_record(plan)}};
    return append_undo_records(journal, again);
  };
  // Every link of the batch under its recorded name, each checked to be the kept file as it was hashed.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!plans[i]) continue;
    RelinkPlan& plan = *plans[i];
    KeptFile& kept = *plan.kept;
    auto refuse = [&](std::string why) {
      items[i].outcome.message = std::move(why);
      cancels.push_back({UndoRecord::Cancel{"relink", plan.held.path, plan.job->keep}});
      plans[i].reset();
    };
    if (kept.changed) {
      refuse("refusing to relink: " + *kept.changed);
      continue;
    }
    std::optional<std::string> link_refusal;
    for (int attempt = 1;; ++attempt) {
      auto linked =
          platform::create_hard_link_at(kept.dir, plan.job->keep.filename(), plan.held.dir, plan.temp);
      if (linked) {
        link_refusal.reset();
        break;
      }
      link_refusal = link_failure_message(linked.error());
      if (attempt == 100 || !platform::state_at(plan.held.dir, plan.temp)) break;  // not a name taken
      if (Status again = rerecord(plan, &RelinkPlan::temp); !again) {
        link_refusal = "refusing to relink: " + journal_refusal(journal, again.error(), "the link") +
                       "; nothing was changed. Fix: make the journal's folder writable, then retry";
        break;
      }
    }
    if (link_refusal) {
      refuse(*link_refusal);
      continue;
    }
    // The new name must be the very file that was checked as the kept copy, and the kept file still as it
    // was hashed once the new link moved its change time.
    if (auto st = platform::state_at(plan.held.dir, plan.temp); !st || !is(*st, kept.stamp)) {
      refuse(drop_foreign_link(plan.held, plan.temp, kept));
      continue;
    }
    if (!kept_after_own_change(kept)) {
      drop_temp(plan.held, plan.temp, kept);
      refuse("refusing to relink: " + *kept.changed);
      continue;
    }
  }

  auto commit = [&](size_t i) {
    HeldCopy& held = plans[i]->held;
    const fs::path& temp = plans[i]->temp;
    const fs::path& copy = held.path;
    const fs::path& keep = plans[i]->job->keep;
    KeptFile& kept = *plans[i]->kept;
    ExtraCopyOutcome& outcome = items[i].outcome;
    const UndoRecord cancel{UndoRecord::Cancel{"relink", copy, keep}};
    auto shown = [&](const fs::path& entry) { return path_text(folder_of(copy) / entry); };
    bool name_left_empty = false;
    auto give_up = [&](std::string message) {
      drop_temp(held, temp, kept);
      if (name_left_empty)
        items[i].names_stand = true;
      else
        cancels.push_back(cancel);
      outcome.message = std::move(message);
    };
    // The last look before the copy's name changes: the copy and the kept file both as they were hashed.
    auto last_check = [&]() -> std::optional<std::string> {
      if (Status way = way_unchanged(held); !way) {
        if (auto now = platform::state_at(held.dir, held.name); now && is(*now, kept.stamp))
          return linked_by_other_run_text(copy, keep) + "; nothing was changed";
        return "refusing to relink: " + way.error().message() + "; nothing was changed";
      }
      if (std::optional<std::string> why = kept_moved_on(kept)) return "refusing to relink: " + *why;
      return std::nullopt;
    };
    // The copy's name leads to the kept file for good: the copy's own file, `own` under the run's name `old`,
    // goes once it is seen still to be the copy that was set aside.
    auto linked = [&](const fs::path& old, const platform::SysResult<platform::FileState>& own) {
      outcome = ExtraCopyOutcome{copy, true, "hard-linked to " + path_text(keep)};
      if (!own || !is(*own, held.id)) {
        outcome.message +=
            "; " + shown(old) + " is no longer the copy that was set aside and was left as it is";
        items[i].names_stand = true;
      } else if (auto removed = platform::remove_at(held.dir, old); !removed) {
        outcome.message += "; the replaced copy is still at " + shown(old) + " (" +
                           removed.error().to_error().chain() + "): delete it to free its space";
        items[i].names_stand = true;
      }
    };
    // Trades the names back after the exchange. A file another program saved at the copy's name meanwhile
    // would come out under the run's name instead of the link: it is traded back to its own name, and the
    // copy stays under the run's name. Gives that refusal, or nothing when the names went back as they were.
    auto exchange_back = [&]() -> std::expected<std::optional<std::string>, platform::SysError> {
      if (auto back = platform::exchange_at(held.dir, temp, held.name); !back)
        return std::unexpected(back.error());
      // Only a file seen not to be the link counts as a save; a look that fails leaves the names as traded.
      auto out = platform::state_at(held.dir, temp);
      if (!out || is(*out, kept.stamp)) return std::nullopt;
      if (auto again = platform::exchange_at(held.dir, temp, held.name); !again)
        return saved_meanwhile_text(copy) + "; it is now at " + shown(temp) +
               " and could not be moved back (" + again.error().to_error().chain() +
               "), and the copy is back at " + path_text(copy) + ". Fix: keep whichever of the two you need";
      return "refusing to relink: " + saved_meanwhile_text(copy) +
             "; that file keeps the name and its bytes, and the copy's own content is now at " + shown(temp);
    };
    // Once the copy's name leads to the kept file and the copy's own file waits under `old`, a name of the
    // run: the kept file must still hold what was hashed, or the names go back (`put_back`) and the copy
    // keeps its content under its own name. Only then is the copy's own file removed.
    auto finish = [&](const fs::path& old) {
      auto now = platform::state_at(held.dir, held.name);
      if (!now || !is(*now, kept.stamp)) {
        // Another entry took the copy's name after the link did: it stays, and so does the copy's file.
        cancels.push_back(cancel);
        outcome.message = path_text(copy) +
                          " was replaced while it was being linked; its own content is at " + shown(old) +
                          " and the entry that took its place was left alone";
        return;
      }
      if (!kept_after_own_change(kept)) {
        auto back = exchange_back();
        if (!back) {
          outcome.message = "the kept file " + path_text(keep) +
                            " changed while the copy was being linked to it; the copy's own content is at " +
                            shown(old) + " and could not be put back (" + back.error().to_error().chain() +
                            ")";
          // Under the run's name, on the record that stands with its names for a later run to settle.
          items[i].names_stand = true;
          return;
        }
        if (*back) {
          give_up(**back);
          return;
        }
        give_up("refusing to relink: " + without_nothing_changed(*kept.changed) +
                "; the copy was put back as it was");
        return;
      }
      // A writer that held the copy open may have written into it after the names changed: those bytes
      // are not the kept file's, so the copy comes back under its name.
      auto own = platform::state_at(held.dir, old);
      if (own && is(*own, held.id) && !own->same_content_times(held.stamp)) {
        auto back = exchange_back();
        if (!back) {
          outcome.message = written_not_put_back_text(copy, back.error(), shown(old));
          items[i].names_stand = true;
          return;
        }
        give_up(*back ? **back : "refusing to relink: " + written_while_linked_text(copy));
        return;
      }
      linked(old, own);
    };
    if (std::optional<std::string> why = last_check()) {
      give_up(*why);
      return;
    }
    // The link and the copy trade names in one step, so the name always holds one of them.
    auto swapped = platform::exchange_at(held.dir, temp, held.name);
    if (swapped) {
      // What came out under the run's name must be the copy that was hashed.
      auto out = platform::state_at(held.dir, temp);
      // The exchange moves the change time; size and modification time tell bytes written in place since
      // the last look.
      if (!out || !is(*out, held.id) || !out->same_content_times(held.stamp)) {
        const bool written = out && is(*out, held.id);
        auto traded = exchange_back();
        platform::SysStatus back;
        if (!traded) back = std::unexpected(traded.error());
        if (traded && *traded) {
          give_up(**traded);
        } else if (back && written) {
          give_up("refusing to relink: " + written_while_linked_text(copy));
        } else if (back) {
          give_up("refusing to relink: " + swapped_text(copy) + "; nothing was changed");
        } else if (written) {
          outcome.message = written_not_put_back_text(copy, back.error(), shown(temp));
          items[i].names_stand = true;
        } else {
          // The link stands under the copy's name (its record with it); the entry that had taken the
          // copy's place is kept under the run's name.
          outcome.message = path_text(copy) +
                            " was replaced while it was being linked; the file that took its "
                            "place is now at " +
                            shown(temp) + " and could not be put back (" + back.error().to_error().chain() +
                            ")";
        }
        return;
      }
      finish(temp);
      return;
    }
    if (!call_missing(swapped.error().code)) {
      give_up("could not replace the original (" + swapped.error().to_error().chain() + "); nothing changed");
      return;
    }
    // No swap on this volume, and no step may replace a name: the copy's name is freed only by moving the
    // checked copy aside to a name of the run, and the link takes that name only through a move that fails
    // where it is taken. A file another program saves at the copy's name meanwhile keeps it. The name may
    // stand empty for a moment; a kill then leaves the copy under the run's name (a name the leftover sweep
    // never takes: the copy's name no longer leads to that file) and the relink on record, whose kept file
    // holds the copy's bytes.
    // The copy goes aside under the name its record gives.
    platform::SysStatus aside;
    for (int attempt = 1;; ++attempt) {
      aside = move_to_run_name(held.dir, held.name, plans[i]->aside);
      if (aside || aside.error().code != EEXIST || attempt == 100) break;
      if (Status again = rerecord(*plans[i], &RelinkPlan::aside); !again) {
        give_up("refusing to relink: " + journal_refusal(journal, again.error(), "the link") +
                "; nothing was changed. Fix: make the journal's folder writable, then retry");
        return;
      }
    }
    if (!aside) {
      give_up("could not replace the original (" + aside.error().to_error().chain() + "); nothing changed");
      return;
    }
    const fs::path old = plans[i]->aside;
    const std::string left_aside = "refusing to relink: " + saved_meanwhile_text(copy) +
                                   "; that file keeps the name and its bytes, and the copy's own content is "
                                   "now at " +
                                   shown(old);
    // What left the copy's name must be the copy as it was checked: a file saved there since the last look
    // goes back under that name, never replacing what may stand there now.
    auto landed = platform::state_at(held.dir, old);
    if (!landed || !is(*landed, held.id) || !landed->same_content_times(held.stamp)) {
      auto back = landed ? give_name(held.dir, old, held.name, *landed)
                         : platform::SysStatus(std::unexpected(landed.error()));
      if (!back) {
        drop_temp(held, temp, kept);
        cancels.push_back(cancel);
        outcome.message = saved_meanwhile_text(copy) + "; it is now at " + shown(old) +
                          " and could not be moved back (" + back.error().to_error().chain() +
                          "). Fix: rename it to " + path_text(copy) + " once no other file stands there";
        return;
      }
      if (landed && is(*landed, held.id))
        give_up("refusing to relink: " + path_text(copy) +
                " was written to since it was re-read; rescan before applying");
      else if (landed && is(*landed, kept.stamp))
        give_up(linked_by_other_run_text(copy, keep));
      else
        give_up("refusing to relink: " + saved_meanwhile_text(copy) +
                "; it keeps its name and its bytes, and nothing was changed");
      return;
    }
    // The move changed the copy's change time, and nothing else.
    held.stamp.ctime_sec = landed->ctime_sec;
    held.stamp.ctime_nsec = landed->ctime_nsec;
    // The copy goes back under its name where that is free again: `back_text` says so. A file saved there
    // keeps it, and the copy stays under the run's name.
    auto copy_back = [&](std::string back_text, const std::string& why) {
      auto back = give_name(held.dir, old, held.name, held.stamp);
      if (back) return back_text;
      if (back.error().code == EEXIST) return left_aside;
      // The copy's name may stand empty now: the relink's record, with the name the copy waits under,
      // stays for the next run to put it back.
      name_left_empty = true;
      return why + "; the copy's own content is at " + shown(old) + " and could not be moved back (" +
             back.error().to_error().chain() + "). Fix: rename it to " + path_text(copy);
    };
    if (auto placed = give_name(held.dir, temp, held.name, kept.stamp); !placed) {
      const std::string why = "could not replace the original (" + placed.error().to_error().chain() + ")";
      give_up(copy_back(why + "; nothing changed", why));
      return;
    }
    // From here the copy's name leads to the link. Something else there now came after the link did.
    auto now = platform::state_at(held.dir, held.name);
    if (!now) {
      // The link took the name, and the relink stays on record: only the look failed, so nothing is taken
      // for a save and nothing is moved blindly. The copy's own file waits under the run's name; once the
      // batch is done the name is looked at again (another run of the program may have held it for a
      // moment).
      outcome.message = path_text(copy) + " could not be read after its link to " + path_text(keep) +
                        " took its name (" + now.error().to_error().chain() +
                        "); the copy's own content is at " + shown(old) +
                        ": delete it once the name is seen to lead to the kept file";
      items[i].names_stand = true;
      items[i].look_again = true;
      return;
    }
    if (!is(*now, kept.stamp)) {
      give_up(copy_back("refusing to relink: " + swapped_text(copy) + "; the copy was put back as it was",
                        "refusing to relink: " + swapped_text(copy)));
      return;
    }
    // The link leaves the copy's name again and the copy goes back: `stuck` says why, when the link cannot
    // leave.
    // `put_back` is the whole line once the copy is back, where `why` does not already say so.
    auto undo_link = [&](const std::string& why, const std::string& stuck,
                         std::optional<std::string> put_back = std::nullopt) {
      // The link leaves the copy's name for the run's name it came from, never replacing one.
      if (auto off = move_to_run_name(held.dir, held.name, temp); !off) {
        // The link stays under the copy's name, and its record with it.
        outcome.message = stuck + "; the copy's own content is at " + shown(old) +
                          " and could not be put back (" + off.error().to_error().chain() + ")";
        items[i].names_stand = true;
        return;
      }
      auto off = platform::state_at(held.dir, temp);
      if (off && !is(*off, kept.stamp)) {
        // A file saved at the copy's name just then came out instead: it goes back.
        auto back = off ? give_name(held.dir, temp, held.name, *off)
                        : platform::SysStatus(std::unexpected(off.error()));
        if (back)
          give_up(left_aside);
        else
          give_up(saved_meanwhile_text(copy) + "; it is now at " + shown(temp) +
                  " and could not be moved back (" + back.error().to_error().chain() +
                  "). Fix: rename it to " + path_text(copy) +
                  " once no other file stands there; the copy's own content is at " + shown(old));
        return;
      }
      give_up(copy_back(put_back.value_or(without_nothing_changed(why) + "; the copy was put back as it was"),
                        why));
    };
    if (!kept_after_own_change(kept)) {
      undo_link("refusing to relink: " + *kept.changed,
                "the kept file " + path_text(keep) + " changed while the copy was being linked to it");
      return;
    }
    // A writer that held the copy open may have written into it under the run's name: those bytes are not
    // the kept file's, so the copy comes back.
    auto own = platform::state_at(held.dir, old);
    if (own && is(*own, held.id) && !own->same_content_times(held.stamp)) {
      held.stamp = *own;  // the copy goes back with what it now holds
      const std::string written = "refusing to relink: " + written_while_linked_text(copy);
      undo_link(written, written_while_linked_text(copy), written);
      return;
    }
    linked(old, own);
  };
  size_t held_from = items.size();
  const size_t consumed = run_commits(
      items, plans, stop, commit, on_item,
      [&](size_t i) {
        drop_temp(plans[i]->held, plans[i]->temp, *plans[i]->kept);
        cancels.push_back({UndoRecord::Cancel{"relink", plans[i]->held.path, plans[i]->job->keep}});
      },
      &held_from);
  items.resize(consumed);
  // A copy's name found empty just after its link took it: another run of the program may have held the
  // name for a moment. Where it now leads to the kept file, the relink stands and the copy's own file goes
  // by its record.
  for (size_t i = held_from; i < items.size(); ++i) {
    if (!items[i].look_again || !plans[i]) continue;
    const RunNamesSettled settled = settle_run_names(relink_record(*plans[i]), journal);
    if (settled.kind != RunNamesSettled::Kind::Linked) continue;
    // A name that stays (a file moved off a name and not given it back, or a name that could not be
    // removed) keeps this run's record standing.
    items[i].names_stand =
        !settled.moved_off.empty() || !settled.copy_name_left_at.empty() || !settled.link_left_at.empty();
    items[i].outcome =
        ExtraCopyOutcome{plans[i]->held.path, true, "hard-linked to " + path_text(plans[i]->job->keep)};
    if (!settled.copy_left_at.empty())
      items[i].outcome.message += "; the copy's own content, set aside at " +
                                  path_text(settled.copy_left_at) +
                                  " while its name could not be seen, was removed once the name led to the "
                                  "kept file's equal bytes";
    else if (!settled.copy_name_left_at.empty())
      items[i].outcome.message += "; the copy's own content, set aside at " +
                                  path_text(settled.copy_name_left_at) + ", could not be removed (" +
                                  settled.copy_name_error + "): delete it to free its space";
  }
  if (on_item)
    for (size_t i = held_from; i < items.size(); ++i) on_item(items[i]);
  (void)append_undo_records(journal, cancels);
  return items;
}

}  // namespace tarvo::reclaim_detail
