// Removal of the extra copies of exact duplicate groups: into a quarantine folder, by hard links to the kept
// copy, or to the Recycle Bin (with the quarantine folders as fallbacks). Every copy is re-hashed right
// before it is touched and refused when it changed since the scan; every quarantine move and hard link is
// journaled. These are engine functions: they return outcomes as values and never touch the application
// state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/base.hpp"
#include "journal/journal.hpp"
#include "model/model.hpp"
#include "platform/platform.hpp"

namespace tarvo {

struct StoppedMergeParts;

// How extra copies are removed; stored as one byte.
enum class RemovalMode : uint8_t { Quarantine = 0, Hardlink = 1, Recycle = 2 };

// One exact group of a removal: `keep` is never touched; every path of `others` must still hash to `hash`.
struct RemovalGroup {
  fs::path keep;
  std::vector<fs::path> others;
  uint64_t id = 0;
  Digest hash{};

  friend bool operator==(const RemovalGroup&, const RemovalGroup&) = default;
};

// The result of a quarantine move or a hard link of one copy. `message` is "moved to {}", "hard-linked to {}"
// or the refusal.
struct ExtraCopyOutcome {
  fs::path path;
  bool ok = false;
  std::string message;
};

// The result of a Recycle Bin removal of one copy; `ok` when the copy left its place (into the Recycle Bin or
// a quarantine folder). `message` names the copy itself.
struct RecycleOutcome {
  bool ok = false;
  std::string message;
  fs::path quarantined_to;  // where the copy lies when it went to a quarantine folder instead of the bin
};

// One extra copy handled by `remove_group_extra_copies`, with the line the callers log and keep:
// "{path}: {message}" for quarantine and hard link, the Recycle Bin message unchanged.
struct ExtraCopyResult {
  fs::path path;
  bool ok = false;
  std::string line;
  fs::path
      quarantined_to;  // a Recycle Bin removal that fell back to a quarantine folder: where the copy lies
};

// A short line for the window about what the settling of stopped runs found; `waits` where something in
// it asks the user to act (shown as a warning).
struct SettleLine {
  std::string text;
  bool waits = false;

  friend bool operator==(const SettleLine&, const SettleLine&) = default;
};

// What a group removal did. A group whose kept copy is gone or changed is refused whole: `refusal` holds why,
// every extra copy is reported as failed and no file is touched.
struct GroupRemovalOutcome {
  std::vector<ExtraCopyResult> copies;  // one per extra copy handled, in order
  std::optional<std::string> refusal;
  bool cancelled = false;  // stopped at the cancel flag before a copy
  // Links that killed hard-link runs had left and that this run removed (each another name of the file the
  // copy's name beside it still is): how many, and the first. A run's last outcome carries its whole count.
  uint64_t swept_links = 0;
  fs::path first_swept_link;
  // What the run did first with the names earlier runs that were stopped part-way left beside copies, one
  // line each (see `settle_stopped_runs`), and how many of those names it removed, with the first; then
  // with the unfinished unions of stopped merges (`clear_stopped_merge_parts`). A run's last outcome carries
  // them (a run cancelled before its first group, an outcome of its own).
  std::vector<std::string> stopped_runs;
  // The same, short, for the window apart from the run's own status: what was found and what to do first;
  // the lines above (full paths, every Fix) go to the log file.
  std::vector<SettleLine> stopped_runs_brief;
  uint64_t settled_names = 0;
  fs::path first_settled_name;
};

// What a removal run did with the names that stopped hard-link runs left beside their copies.
struct StoppedRuns {
  uint64_t put_back = 0;  // copies whose empty name they took again
  uint64_t removed = 0;   // copies' own files removed where the name holds the kept file's equal bytes
  uint64_t left = 0;      // copies left under a run's name because another file holds their name now
  // One line for each copy about what stands of it at the end of the pass, however many journals name it
  // (a later look at a name replaces what an earlier look said of it, whichever way):
  // "{copy}: a stopped run had left this name empty; the copy was put back from {path}" (with "; a rescan
  // will offer it again" where {path} was offered to the run), "{copy}: a stopped run's relink stands; the
  // copy's own content it left at {path} was removed ({copy} holds the kept file's equal bytes)". Where names
  // stand and stay, the line ends with the fix: "{copy}: a stopped run left the copy at {path}; {copy} holds
  // another file now. Fix: ...", "{copy}: a stopped run left the copy at {path}; it could not be put back
  // ({error}). Fix: ...", "{copy}: a stopped run may have left the copy under a name of its own in {folder},
  // which could not be read ({error}). Fix: ...". Then, about the other names: "{copy}: a stopped run left a
  // name of the kept file {kept} at {link}; it is that file's only name now, so it stays. Fix: ..." or
  // "...; it could not be removed ({error}). Fix: ...", "{copy}: the file under {name}, a name a stopped run
  // used, was moved to {path} as that name was being removed, and could not be moved back ({error}). Fix:
  // ...", and for a removed name that was offered to the run and that no line above names: "{copy}: a
  // stopped run had left {name}, a second name of a file, beside it; it was removed (the file keeps its other
  // name)". Where a name of the run still holds the copy: "{copy}: a stopped run left a second name of the
  // copy at {path}; it could not be removed ({error}). Fix: ...", "{copy}: a stopped run had left this name
  // empty; the copy was put back, but the name {path} the run had given it still holds it and could not be
  // removed ({error}). Fix: ...", "{copy}: a stopped run's relink stands; the copy's own content it left at
  // {path} could not be removed ({error}). Fix: ...". Once for each journal and folder whose records wait
  // for the folder their run used, naming the folder (no name of the run: the folder at hand is not the one
  // that holds them): "{folder}: not there now; a stopped removal recorded names of its own in it, which
  // wait until it is back. Fix: put the folder back there, then run the removal again; if it is gone for
  // good, move the journal {journal} out of its folder", "{folder}: on another volume now than when a
  // stopped removal used it; ... Fix: mount that volume so that this folder is on it again, ...",
  // "{folder}: another folder has taken the place of the one a stopped removal used; ... Fix: move this
  // folder away and put that one back here, ...", and, where neither the volume nor the folder's identity
  // tells it and no name of the run holds what the records name, "{folder}: cannot be told to be the folder
  // a stopped removal used (...), so nothing there is touched. Fix: ...". Where the copy's name stands empty
  // and no name of its run holds the copy: "{copy}: stands empty; none of the names a stopped run used
  // beside it holds the copy now (...), so nothing of that run is left there" (the record closes), or, where
  // names of the run's form stand there holding other files, "{copy}: stands empty, and {names}, names a
  // stopped run used beside it, now hold files that run did not leave there; they stay. Fix: ...". Any
  // other record that stays: "{copy}: {names}, names a stopped run left beside it, could not be settled
  // this time and stay. Fix: run the removal again once nothing else is changing {folder}". Last, once for
  // each folder where names of a run's form stand that no line above names, holding what the pass cannot
  // show to be that run's (their records stay open): "{folder}: {n} names a stopped removal used there
  // still stand, holding what this removal cannot show to be that run's, so they stay: {name} ({what it
  // holds}), ... and {k} more. Fix: each holds a file the stopped run had set aside; compare it with the
  // copy it is named after and delete what you do not need, then run the removal again". A name a line
  // says stands there stood there as the line was made.
  std::vector<std::string> notes;
  // The same for the window, short: one warning for each folder that waits, one for the copies whose
  // lines ask the user to act, one for each folder where names of a run's form stay, and a plain one for
  // what was put back or removed.
  std::vector<SettleLine> brief;
  // The names the pass removed, each checked to hold what its record says: how many, and the first.
  uint64_t names_removed = 0;
  fs::path first_name_removed;
  // The paths offered to the run whose file the pass moved back to its copy's name, removed, or moved off,
  // in their lexically normal form: they are no longer there, and a line above names each. Also those that
  // the line for their folder says stay, holding what the pass cannot show to be their run's: the run
  // leaves them as the user finds them, since one made a second name of the kept file would look to the
  // next run's first step like the run's own link, and go.
  std::set<fs::path> taken;
  // The names of a run's form that the line for their folder says stay, in their lexically normal form: no
  // sweep of the run's leftover links takes them either.
  std::set<fs::path> names_left;
  // A file the settling moved off a name to a name of this run stays there: that name stands on this run's
  // own record, so its journal is not closed.
  bool names_stand = false;
};

// Reads the other journals in the folder of `journal` (where every removal run's journal goes) and settles
// the names that hard-link runs no longer running left beside their copies (a process that started after a
// journal was created is not the run that wrote it, whatever its id), by their records alone: a copy
// set aside under a run's name goes back to its empty name (never replacing anything) and its relink is
// cancelled; where the link had taken the name, nothing moves, and the copy's own file goes once it is seen
// to hold the bytes the name leads to; where another file holds the name, both stay and the note names
// where the copy is. The run's own link of the kept file goes while it is another name of that file. A
// name that stays where it should go (a put-back that fails, a folder that cannot be read, the link) keeps
// its record standing and is named with the fix. A record is settled only in the folder its run used
// (`settle_run_names`): where another folder or another volume is at the path, nothing is touched and the
// record stands. A name the settling moves a file to is on record in `journal` first.
// What is settled is closed in that run's journal, only
// where that journal is plainly one of this user's (one name, the user's, every line a record); any other
// file among the journals is read and left as it is. A journal whose run left nothing standing costs one
// short read. `offered` are the paths the run is about to act on (a rescan after a stop offers names of the
// stopped run as copies): those the pass takes away are given back in `taken`.
StoppedRuns settle_stopped_runs(const UndoJournal& journal, const std::set<fs::path>& offered = {});
// The window's short lines for what the clean-up of stopped merges' unfinished unions did before a removal:
// the first of its lines as it is, and, where some of those files stay for a reason the user must deal with,
// a warning that counts them (each is named with its fix in the log file).
std::vector<SettleLine> stopped_merge_parts_brief(const StoppedMergeParts& parts);
// Takes this run's hold on its own journal, kept while the returned file is open: a later run in another
// window then leaves the journal and its records to this run. Nothing when the hold cannot be had.
std::optional<platform::File> hold_own_journal(const UndoJournal& journal);
// Ends a run's journal, when it holds any record, with the line that says no name of the run stands beside
// a copy (a run that is not a hard-link run never has any), so later runs read no further.
void close_own_journal(const UndoJournal& journal);
// The journal line that closes every name of a hard-link run: nothing of it stands beside any copy.
std::string run_names_settled_line();
// Appends that line to `journal`.
Status close_run_names(const UndoJournal& journal);

// The display word of a mode: "quarantine", "hard-link", "Recycle Bin".
const char* removal_mode_word(RemovalMode mode);

// The group of an `Exact`, same-volume, not yet handled finding whose kept file has a full hash (and whose
// indexes lie inside `files`); nothing for every other finding.
std::optional<RemovalGroup> make_removal_group(const Finding& finding, const std::vector<FileRec>& files,
                                               const std::unordered_set<uint64_t>& handled);

// Nothing when the file still hashes to `expected`. Fails with "reading {}" (cause: the OS error) or
// "content changed since the scan; rescan before applying".
Status check_unchanged_since_scan(const fs::path& path, const Digest& expected);

// ".tarvo-quarantine" in the kept file's folder ("." when the path has no parent).
fs::path local_quarantine_folder(const fs::path& keep);
// The Recycle Bin's last fallback: "quarantine" in TARVO_DATA_DIR when set and not empty, else
// "Tarvo/quarantine" in the local application-data folder, else in the temporary folder.
fs::path app_data_quarantine_folder();

// Re-hashes `copy` and moves it into `folder` as "{short}__{name}" (or "{short}__{n}__{name}" while taken),
// never replacing anything, then journals the move. Every refusal and failure leaves the copy in place.
ExtraCopyOutcome quarantine_extra_copy(const fs::path& copy, const fs::path& folder, const Digest& hash,
                                       const UndoJournal& journal);

// Re-hashes `copy` and replaces it by a hard link to `keep` (made under a name of this run beside it,
// "{name}.{pid}-{n}.tarvo-tmp", which then takes the copy's place), then journals the relink. A link that
// cannot be made leaves the copy in place.
ExtraCopyOutcome hard_link_extra_copy(const fs::path& keep, const fs::path& copy, const Digest& hash,
                                      const UndoJournal& journal);

// Re-hashes `copy` and sends it to the Recycle Bin; when that fails, quarantines it into `local_folder`, then
// into the app-data quarantine folder. `ok` false only when every way failed or the copy was refused.
RecycleOutcome recycle_extra_copy(const fs::path& copy, const fs::path& local_folder, const Digest& hash,
                                  const UndoJournal& journal);

// Sends one file to the Recycle Bin (on Linux the freedesktop.org trash of its device). Fails with a text
// naming the path: already gone, no usable trash, a move that failed or left the file in place.
std::expected<void, std::string> move_to_recycle_bin(const fs::path& path);

// First settles what stopped runs left (`settle_stopped_runs`, noted in the last outcome, as are the
// unfinished unions of stopped merges that `clear_stopped_merge_parts` removes next); then removes
// the extra copies of `groups` in `mode`, group after group and copy after copy, as
// `remove_group_extra_copies` does for each; the quarantine moves and relinks of many copies (of one group
// or several) are recorded with one journal flush before they are made. One outcome per group started, in
// order; the last is marked cancelled when the cancel stopped the run inside it or before its first copy.
// `on_copy` receives each copy with the index of its group. A hard-link run also removes, from the folders it
// links in, the links that runs no longer running left there under that temporary form, when they are
// another name of the copy beside them and no copy or kept file of this run has their name; the last
// outcome says how many went and names the first. A run that recorded nothing (a Recycle Bin run, one
// whose every copy was refused, one cancelled before its first copy) removes its own empty journal as it
// ends (`remove_empty_undo_journal`); `journal_removed`, when given, says whether it did.
std::vector<GroupRemovalOutcome> remove_groups_extra_copies(
    std::span<const RemovalGroup> groups, RemovalMode mode, const UndoJournal& journal,
    const std::atomic<bool>* cancel = nullptr,
    const std::function<void(size_t, const ExtraCopyResult&)>& on_copy = {}, bool* journal_removed = nullptr);

// Removes the extra copies of one group in `mode`, one after another. The kept copy is re-hashed first: when
// it is gone or changed, removing its copies would destroy the last copies of the scanned content, so the
// group is refused whole. `cancel` is read before each copy; `on_copy` is called after each one;
// `journal_removed` as above.
GroupRemovalOutcome remove_group_extra_copies(const RemovalGroup& group, RemovalMode mode,
                                              const UndoJournal& journal,
                                              const std::atomic<bool>* cancel = nullptr,
                                              const std::function<void(const ExtraCopyResult&)>& on_copy = {},
                                              bool* journal_removed = nullptr);

}  // namespace tarvo
