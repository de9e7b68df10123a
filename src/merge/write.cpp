#include <chrono>

#include "hash/hash.hpp"
#include "merge/merge.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

extern "C" {
#include "blake3.h"
}

namespace tarvo {

namespace {

Digest blake3_of(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

// The merge's one journal line: the new file and the short hash of its bytes. A failed append is ignored:
// the union file is still placed and the merge succeeds.
void journal_union_write(const UndoJournal& journal, const fs::path& output, std::string_view bytes) {
  const Digest digest = blake3_of(bytes);
  (void)append_undo_record(journal, UndoRecord{UndoRecord::Write{output, short_hash_hex(digest)}});
}

// Reads one input of a merge whole. Only the regular file the scan listed is read: a link or anything else
// that stands at its path now is refused rather than followed, or a union written beside the kept file could
// carry the bytes of whatever the link leads to (a private file of the user, read by the program on their
// behalf). The opened file must be the one that was looked at, so a swap between the look and the open is
// refused too.
Result<std::string> read_whole(const fs::path& path) {
  auto reading = [&](const platform::SysError& e) {
    return fail(e.to_error().with_context("reading " + path_text(path)));
  };
  if (int e = platform::injected_fault("lstat", path)) return reading(platform::SysError{e, "lstat"});
  auto seen = platform::stat_path(path, false);
  if (!seen) return reading(seen.error());
  auto changed = [&]() {
    return fail(path_text(path) +
                " is no longer the regular file the scan found (a link, a folder or another file stands at "
                "its path now); nothing was written. Fix: scan again, then merge again");
  };
  if (seen->kind != platform::FileKind::Regular) return changed();
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return reading(file.error());
  auto opened = platform::stat_file(*file);
  if (!opened) return reading(opened.error());
  if (opened->kind != platform::FileKind::Regular || !opened->same_file(*seen)) return changed();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read_at(out.size(), buf);
    if (!n) return reading(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Error already_exists(const fs::path& output) {
  return Error(path_text(output) + " already exists — refusing to overwrite a file you may care about");
}

// Places the finished temporary file under the final name without ever replacing anything there: a
// no-replace rename, or a hard link where the file system cannot do that rename.
platform::SysStatus place_without_replacing(const fs::path& temp, const fs::path& output) {
  auto moved = platform::rename_noreplace(temp, output);
  if (moved) return {};
  const int e = moved.error().code;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return moved;
  if (auto linked = platform::hard_link(temp, output); !linked) return linked;
  (void)platform::remove_file(temp);
  return {};
}

// Ends a merge whose new unfinished file could not be put on record with which file it is: nothing is
// written to it, and it goes again at once, only while its name still leads to the file this merge made and
// holds (`made`, read from the open file). Where it stays, the record of its name lets a later run remove it
// while it is still the empty file made.
Error drop_unrecorded_part(const fs::path& output, const fs::path& temp, const UndoJournal& journal,
                           platform::File& file, const platform::SysResult<platform::FileStat>& made,
                           const Error& cause) {
  const std::string head = "writing " + path_text(output) + ": the unfinished file " + path_text(temp) +
                           " could not be recorded in the undo journal " + path_text(journal.path) +
                           " once it was made (" + cause.chain() + ")";
  const std::string fix = "free up space or make that folder writable, then merge again";
  std::string left;  // why the file stays, empty once it is gone
  if (!made) {
    left = "which file it is could not be read";
  } else {
    auto dir = platform::open_dir_below(temp.parent_path().empty() ? fs::path(".") : temp.parent_path(), {});
    auto there = dir ? platform::stat_at(*dir, temp.filename())
                     : platform::SysResult<platform::FileStat>(std::unexpected(dir.error()));
    if (!there && there.error().code == ENOENT) {
      // Its name is gone already: nothing of this merge is left.
    } else if (!there) {
      left = "its folder could not be read (" + errno_text(there.error().code) + ")";
    } else if (there->kind != platform::FileKind::Regular || !there->same_file(*made)) {
      file.close();
      return Error(head + "; another file has its name now and stays. Fix: " + fix);
    } else if (auto removed = platform::remove_at(*dir, temp.filename()); !removed) {
      left = "it could not be removed (" + errno_text(removed.error().code) + ")";
    }
  }
  file.close();
  if (!left.empty())
    return Error(head + ", and it stays: " + left + ". Fix: delete " + path_text(temp) + ", " + fix);
  (void)append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"write", temp, {}}},
                           JournalFlush::WithNext);
  return Error(head + "; it was removed again and nothing was written. Fix: " + fix);
}

// The temporary file of `output`'s union, created exclusively under the first free name beside it. Each
// name is on record in the journal before the file is made, and the file once made, so a merge stopped
// while it writes leaves nothing that a later run cannot find and remove by its record; a name that could not
// be made is cancelled, and where that cancel cannot be written the merge fails rather than leave a record
// that names another's file. These records wait for the next flushed one (the union's own). Nothing is made
// when a name cannot be recorded first, and nothing is written to a file made when it cannot be recorded.
Result<platform::File> create_part(const fs::path& output, const UndoJournal& journal, fs::path& temp) {
  const std::string name = native_utf8(output.filename());
  const std::string end(kMergePartEnd);
  const uint32_t pid = platform::process_id();
  platform::SysResult<platform::File> file = std::unexpected(platform::SysError{EEXIST, "open"});
  for (int n = 1; n <= 1000 && !file && file.error().code == EEXIST; ++n) {
    temp = output.parent_path() / path_from_utf8(n == 1 ? name + end : name + "." + std::to_string(n) + end);
    // The moment the name goes on record: a file at the name stamped made before it is not this merge's,
    // even where the record of which file it made never follows.
    const platform::SystemTime named = platform::wall_now();
    const auto since = named.time_since_epoch();
    const auto sec = std::chrono::floor<std::chrono::seconds>(since);
    const UndoRecord::Moment moment{
        sec.count(),
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec).count())};
    auto noted = append_undo_record(
        journal, UndoRecord{UndoRecord::Write{temp, std::string(kTemporaryHash), pid, std::nullopt, moment}},
        JournalFlush::WithNext);
    if (!noted)
      return fail(
          "writing " + path_text(output) + ": the unfinished file " + path_text(temp) +
          " could not be recorded in the undo journal " + path_text(journal.path) + " before it was made (" +
          noted.error().chain() +
          "); nothing was written. Fix: free up space or make that folder writable, then merge again");
    // The file made is stamped after that moment, so a later run can tell it from one that held the name.
    platform::wait_for_stamps_after(named);
    file = platform::open_file(temp, platform::OpenMode::CreateExclusive);
    if (!file) {
      // The name's record must not outlive the attempt: a later run would take whatever file has the name
      // for the one this merge made.
      auto taken_back = append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"write", temp, {}}},
                                           JournalFlush::WithNext);
      if (!taken_back) {
        const std::string what = file.error().code == EEXIST
                                     ? "the name " + path_text(temp) +
                                           " for its unfinished file is taken by another file, which stays"
                                     : "the unfinished file " + path_text(temp) + " could not be made (" +
                                           file.error().to_error().chain() + ")";
        return fail(
            "writing " + path_text(output) + ": " + what +
            ", and the record of that name in the undo journal " + path_text(journal.path) +
            " could not be taken back (" + taken_back.error().chain() +
            "); nothing was written. Fix: free up space or make that folder writable, then merge again");
      }
      continue;
    }
    // Which file it is, read from the open file itself: what a later run checks before removing it.
    const auto st = platform::stat_file(*file);
    const Status recorded =
        st ? append_undo_record(
                 journal,
                 UndoRecord{UndoRecord::Write{
                     temp, std::string(kTemporaryHash), pid,
                     UndoRecord::MadeFile{st->device, st->inode, st->mtime_sec, st->mtime_nsec}}},
                 JournalFlush::WithNext)
           : Status(std::unexpected(st.error().to_error()));
    if (!recorded) return fail(drop_unrecorded_part(output, temp, journal, *file, st, recorded.error()));
  }
  if (!file) return fail(file.error().to_error().with_context("writing " + path_text(output)));
  return std::move(*file);
}

// Writes `bytes` to a new file under `output`. The bytes go to an exclusive temporary name beside it and
// are flushed first, so nothing but a complete file ever sits under the union name: a half-written one
// would look like a finished merge and block every retry. The journal's record is written just before the
// complete file takes its name, and cancelled when it could not take it. On any failure the temporary file is
// removed again; nothing else is ever removed. Once the temporary name is gone (placed or removed), its
// records are taken back, so they stand only for a merge that was stopped. `name_taken`, when given, is set
// when the name turned out to be taken at the moment of placing.
Status write_new_file(const fs::path& output, std::string_view bytes, const UndoJournal& journal,
                      bool* name_taken = nullptr) {
  fs::path temp;
  auto file = create_part(output, journal, temp);
  if (!file) return fail(file.error());
  auto temp_gone = [&] {
    (void)append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"write", temp, {}}},
                             JournalFlush::WithNext);
  };
  auto failed = [&](const platform::SysError& cause) -> Status {
    file->close();
    if (auto removed = platform::remove_file(temp); !removed && removed.error().code != ENOENT) {
      return fail(cause.to_error().with_context(strprintf(
          "writing %s; the unfinished file %s could not be removed (%s). Fix: delete it, then merge again",
          path_text(output).c_str(), path_text(temp).c_str(), errno_text(removed.error().code).c_str())));
    }
    temp_gone();
    if (cause.code == EEXIST) {
      if (name_taken) *name_taken = true;
      return fail(already_exists(output));
    }
    return fail(cause.to_error().with_context("writing " + path_text(output)));
  };
  if (auto w = file->write_all(bytes); !w) return failed(w.error());
  if (auto f = file->sync(); !f) return failed(f.error());
  if (auto c = file->close(); !c) return failed(c.error());
  journal_union_write(journal, output, bytes);
  if (auto placed = place_without_replacing(temp, output); !placed) {
    // The record went first; a union that never took its name must not stay recorded as written.
    (void)append_undo_record(journal, UndoRecord{UndoRecord::Cancel{"write", output, {}}});
    return failed(placed.error());
  }
  // Placed by a link, the temporary name may still be there when its removal failed: its records stay.
  if (!platform::entry_exists(temp)) temp_gone();
  return {};
}

// The file a finding's index points at, or an error for a result that breaks its own invariant.
Result<const FileRec*> file_at(const ScanResult& result, const Finding& finding, uint64_t index) {
  if (index < result.files.size()) return &result.files[index];
  return fail(
      strprintf("finding %llu refers to file %llu, but the scan result holds %llu files; nothing was "
                "changed. Fix: this "
                "is a Tarvo bug; please report it.",
                static_cast<unsigned long long>(finding.id), static_cast<unsigned long long>(index),
                static_cast<unsigned long long>(result.files.size())));
}

bool starts_like_zip(std::string_view bytes) {
  return bytes.size() >= 4 && (bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
                               bytes.starts_with(std::string_view("PK\x05\x06", 4)));
}

}  // namespace

Result<fs::path> make_union_output_path(const ScanResult& result, const Finding& finding) {
  auto kept = file_at(result, finding, finding.keep);
  if (!kept) return fail(kept.error());
  const fs::path& path = (*kept)->path;
  const std::string name = native_utf8(path.filename());
  std::string stem = "merge";
  std::optional<std::string> extension;
  if (!name.empty()) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      stem = name;
    } else {
      stem = name.substr(0, dot);
      extension = name.substr(dot + 1);
    }
  }
  std::string union_name = stem + ".union";
  if (extension) union_name += "." + *extension;
  fs::path out = path;
  return out.replace_filename(path_from_utf8(union_name));
}

namespace {

// Reads the finding's two files and merges them; nothing is written. The unfinished union of another merge
// is never an input: its bytes are a part of a union, written by a merge that was stopped or still runs.
Result<UnionResult> build_union(const ScanResult& result, const Finding& finding,
                                const UndoJournal& journal) {
  if (finding.others.size() != 1) return fail("union needs exactly one other copy");
  auto kept_rec = file_at(result, finding, finding.keep);
  if (!kept_rec) return fail(kept_rec.error());
  auto other_rec = file_at(result, finding, finding.others.front());
  if (!other_rec) return fail(other_rec.error());
  for (const FileRec* input : {*kept_rec, *other_rec}) {
    if (auto named = merge_part_on_record(input->path, journal))
      return fail(
          path_text(input->path) +
          " is the unfinished union file of a merge that was stopped or still runs, named in the undo "
          "journal " +
          path_text(*named) +
          ", not a file to merge; nothing was written. Fix: merge the files it was being made from "
          "instead; a later merge or removal removes it by that record once its merge is gone");
  }

  auto kept = read_whole((*kept_rec)->path);
  if (!kept) return fail(kept.error());
  auto other = read_whole((*other_rec)->path);
  if (!other) return fail(other.error());

  const bool kept_is_base = kept->size() >= other->size();
  const std::string& base = kept_is_base ? *kept : *other;
  const std::string& donor = kept_is_base ? *other : *kept;
  UnionResult merged = merge_contents(base, donor);

  if (starts_like_zip(base)) {
    auto entries = read_zip_central_directory(merged.bytes);
    if (entries) {
      merged.notes.push_back(strprintf("output parses as a zip container with %llu entries",
                                       static_cast<unsigned long long>(*entries)));
    } else {
      merged.notes.push_back("output is not a valid zip (" + entries.error() +
                             ") — keep the originals, this merge is unsafe to adopt");
      merged.verified = false;
    }
  }
  return merged;
}

bool name_exists(const fs::path& output) {
  std::error_code ec;
  return fs::symlink_status(output, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Result<UnionResult> write_union_merge(const ScanResult& result, const Finding& finding,
                                      const fs::path& output, const UndoJournal& journal, bool* name_taken) {
  Result<UnionResult> merged = build_union(result, finding, journal);
  if (!merged) return merged;
  if (name_exists(output)) {
    if (name_taken) *name_taken = true;
    return fail(already_exists(output));
  }
  if (auto written = write_new_file(output, merged->bytes, journal, name_taken); !written)
    return fail(written.error());
  return merged;
}

}  // namespace tarvo
