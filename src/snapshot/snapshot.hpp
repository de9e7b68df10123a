// The data folder and the scan checkpoints kept in it: one JSON document per set of roots in its "snapshots"
// folder, replaced whole by every save, loaded at start-up for the folders of the command line, and the
// newest of them restored on request. Also the replace-by-rename writer of whole JSON documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"

namespace tarvo {

// ---- records ----

// What loading a checkpoint gives: the result as stored (in-memory-only file fields empty) and its save time.
struct Checkpoint {
  ScanResult result;
  uint64_t saved_at = 0;  // whole Unix seconds

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

inline constexpr std::string_view kCheckpointSchema = "tarvo.snapshot/1";

// ---- data folder and names ----

// The data folder: TARVO_DATA_DIR, else the local application-data folder joined with "Tarvo", else the
// temporary folder joined with "Tarvo". Never fails and creates nothing.
fs::path resolve_data_dir();
// The checkpoint file of a set of roots: "snapshots/<16 hex digits>.json" in the data folder; the same for
// any order of the same roots (and, where the file system ignores case, for any letter case).
fs::path make_checkpoint_path(const std::vector<fs::path>& roots);
// Each root as text, in order, with bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::string> stringify_roots(const std::vector<fs::path>& roots);
// True when both lists, each sorted by bytes, are equal element by element (letter case counts).
bool match_roots(const std::vector<std::string>& stored, const std::vector<fs::path>& current);

// ---- saving and loading ----

// Writes `bytes` to a temporary file beside the target (unique to the call, created exclusively), flushes it
// to disk and renames it over the target; on failure the temporary file is deleted, the target is
// unchanged, and the failed step's error is returned.
Status write_json_atomic(const fs::path& target, std::string_view bytes);
// Saves `result` as the checkpoint of its roots and gives the file's path. Fails with "could not create
// {}...", "the scan result could not be written as JSON..." or "could not save the scan checkpoint to {}...",
// each with the underlying error as its cause. Saves in one process never overlap.
Result<fs::path> save_checkpoint(const ScanResult& result);
// The checkpoint of exactly these roots; nothing when it is missing, damaged, of another schema or of other
// roots (letter case counts).
std::optional<Checkpoint> load_checkpoint(const std::vector<fs::path>& roots);
// The checkpoint with the greatest save time among all in the data folder (ties: the first in name order);
// damaged ones are skipped, and a listing that fails part way gives nothing.
std::optional<Checkpoint> find_latest_checkpoint();

}  // namespace tarvo
