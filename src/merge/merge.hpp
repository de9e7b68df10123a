// Union merge of a near-duplicate pair: a third file beside the kept file that holds the content of both, by
// a line union for clean text and a byte splice for everything else, checked for lost content (and, for zip
// archives, for a readable central directory) and recorded in the undo journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.hpp"
#include "journal/journal.hpp"
#include "model/model.hpp"

namespace tarvo {

// ---- byte splice and zip check ----

// What byte_splice made of a base and a donor.
struct SpliceOutcome {
  std::string bytes;               // the whole base, in order, with the donor's missing runs inserted
  std::vector<std::string> notes;  // split base chunks, then relocated donor chunks, when there are any
  uint64_t inserted_bytes = 0;     // output length minus base length
  uint64_t relocated_chunks = 0;   // donor chunks found in the base only before the current match position
  uint64_t trimmed_bytes = 0;      // donor bytes left out because the base already holds them
  uint64_t base_chunks_absent = 0;
  uint64_t donor_chunks_absent = 0;
  bool verified = false;  // no donor chunk lost, and only the base chunks that insertions may split

  friend bool operator==(const SpliceOutcome&, const SpliceOutcome&) = default;
};

// The base (the longer input) with the donor's runs that it lacks inserted where the two agree again, found
// through content-defined chunks, then chunked again to count what of either input no longer occurs.
// Never fails.
SpliceOutcome byte_splice(std::string_view base, std::string_view donor);

// Removes from the front of `run` the longest prefix found in `base` at a place where the run's first 16
// bytes occur, and returns its length; 0 (nothing removed) for a run under 17 bytes, a base under 16
// bytes, or no such place.
uint64_t consume_matched_prefix(std::string& run, std::string_view base);

// The number of entries in the zip central directory of `data`, or one of the texts "too small to be a zip
// archive", "no zip end-of-central-directory record found", "zip64 archives are not supported yet; compare
// these two files with the chunk view", "central directory ends early at entry {}", "central directory
// signature mismatch at entry {}", "entry name runs past the end of the archive". Reads nothing outside
// `data`.
std::expected<uint64_t, std::string> read_zip_central_directory(std::string_view data);

// ---- union merge ----

enum class MergeMethod : uint8_t { LineUnion = 0, ChunkSplice = 1, Identical = 2 };

// "line union", "chunk splice" or "already contained".
const char* merge_method_label(MergeMethod method);

// The outcome of one merge.
struct UnionResult {
  std::string bytes;  // the merged output, as written
  std::vector<std::string> notes;
  uint64_t added_bytes = 0;  // bytes beyond the base
  uint64_t conflicts = 0;    // conflict blocks of a line union
  uint64_t relocated_chunks = 0;
  uint64_t trimmed_bytes = 0;
  uint64_t base_chunks_absent = 0;
  uint64_t donor_chunks_absent = 0;
  bool verified = false;  // both inputs provably survive in the output
  MergeMethod method = MergeMethod::Identical;

  friend bool operator==(const UnionResult&, const UnionResult&) = default;
};

// Merges the finding's kept file and its one other copy into a new file at `output` and appends one `write`
// record to `journal`. Fails, with nothing written or journalled, when the finding has not exactly one other
// copy or points outside `result.files`, a file is a merge's unfinished union on record
// (`merge_part_on_record`) or cannot be read, or anything exists at `output` (then
// `name_taken`, when given, is set); fails when the output cannot be written, removing the partial file it
// created.
Result<UnionResult> write_union_merge(const ScanResult& result, const Finding& finding,
                                      const fs::path& output, const UndoJournal& journal,
                                      bool* name_taken = nullptr);

// The end of the name a union is written under before it takes its own: "{output}.tarvo-part", then
// "{output}.{n}.tarvo-part" (n = 2..1000) while that is taken.
inline constexpr std::string_view kMergePartEnd = ".tarvo-part";

// What a merge or removal run did first with the unfinished unions that stopped merges left.
struct StoppedMergeParts {
  std::vector<fs::path> removed;  // removed by their records
  // second names of unions that their merges placed by a link and stopped before removing: removed, each
  // union keeping its own name
  std::vector<fs::path> union_names;
  // recorded, their merge gone, but written less than `kStoppedTempQuiet` ago: left where they are
  std::vector<fs::path> waiting;
  // "removed {n} unfinished union file(s) (*.tarvo-part) ...; the first was {path}", "removed {n} second
  // name(s) (*.tarvo-part) of union files ...; the first was {path}" and "left {n} unfinished union file(s)
  // (*.tarvo-part) ...; the first is {path}", when there are any; then one line for each recorded file of a
  // merge gone that stays for another reason, naming it, why and the fix
  std::vector<std::string> notes;
};

// Removes the unfinished unions that merges no longer running left, by the records of the undo journals of
// this user's in the folder of `journal` (where every merge and removal run's journal goes). A merge counts
// as gone once no process that started before its journal runs under its process id. Only a file a merge
// recorded making, still that very file (same device and inode; where the merge was stopped before it
// recorded which file it made, an empty one stamped made after the merge put its name on record, so never
// a file that held the name before), with one name (or a second name of the union its merge
// placed, which keeps its own), this user's and unwritten for `kStoppedTempQuiet`, goes; its records are
// then closed in a journal that is as our writers leave it. A recorded file that stays for another reason is
// named with that reason. A file of that name form that no record names is never touched.
StoppedMergeParts clear_stopped_merge_parts(const UndoJournal& journal);

// The undo journal (of this user's, in the folder of `journal`) whose standing records name `path` as a
// merge's unfinished union, while it is still the file recorded; nothing for any other file. A merge never
// takes such a file as an input.
std::optional<fs::path> merge_part_on_record(const fs::path& path, const UndoJournal& journal);

// "{stem}.union{.ext}" beside the kept file (report.docx -> report.union.docx, .profile -> .profile.union);
// an error when the finding's `keep` does not index `result.files`.
Result<fs::path> make_union_output_path(const ScanResult& result, const Finding& finding);

// The union of `base` (the longer input, or the kept one at equal length) and `donor`: a copy for identical
// inputs, a line union for clean UTF-8 text that keeps every line of both, else a byte splice. Never fails.
UnionResult merge_contents(std::string_view base, std::string_view donor);

// The line union of two texts and its number of conflict blocks: equal and deleted lines from the base,
// inserted lines from the donor, replaced runs as "<<<<<<< base" / "=======" / ">>>>>>> donor" blocks;
// every line ends in "\n".
std::pair<std::string, uint64_t> union_lines(std::string_view base, std::string_view donor);

// True when every line of `input` occurs in `output` in the same order (lines compared with terminators).
bool check_lines_preserved(std::string_view output, std::string_view input);

}  // namespace tarvo
