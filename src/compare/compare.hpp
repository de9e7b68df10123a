// What two folders hold relative to each other (folder A on the left, folder B on the right), and the one-row
// summaries of the copy plans built from such a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "model/model.hpp"

namespace tarvo {

enum class CompareRowKind : uint8_t { Missing = 0, Duplicate = 1, Unverified = 2 };

// A path present on one side only.
struct CompareRow {
  fs::path relative;
  fs::path path;
  std::optional<fs::path> other_path;      // a duplicate's file on the other side
  std::optional<fs::path> other_relative;  // that file relative to the other side's root
  uint64_t size = 0;
  CompareRowKind kind = CompareRowKind::Missing;
};

// A relative path present on both sides with the same bytes.
struct SyncedPair {
  fs::path relative;
  fs::path left_path;
  fs::path right_path;
  uint64_t size = 0;
};

// A relative path present on both sides with different bytes.
struct ChangedPair {
  fs::path relative;
  fs::path left_path;
  fs::path right_path;
  uint64_t left_size = 0;
  uint64_t right_size = 0;
};

// The result of comparing folder A (left) with folder B (right); the roots are kept as passed.
struct CompareReport {
  fs::path left_root;
  fs::path right_root;
  std::vector<SyncedPair> in_sync;
  std::vector<ChangedPair> changed;
  std::vector<CompareRow> only_left;
  std::vector<CompareRow> only_right;
  std::vector<std::string> notes;
  uint64_t left_files = 0;
  uint64_t left_bytes = 0;
  uint64_t right_files = 0;
  uint64_t right_bytes = 0;
  uint64_t aligned_files = 0;
  uint64_t aligned_bytes = 0;
  uint64_t changed_files = 0;
  uint64_t only_left_paths = 0;
  uint64_t only_left_missing = 0;
  uint64_t only_left_missing_bytes = 0;
  uint64_t only_left_duplicates = 0;
  uint64_t only_left_unverified = 0;
  uint64_t only_right_paths = 0;
  uint64_t only_right_missing = 0;
  uint64_t only_right_missing_bytes = 0;
  uint64_t only_right_duplicates = 0;
  uint64_t only_right_unverified = 0;
  uint64_t bytes_read = 0;
  uint64_t cache_hits = 0;
  uint64_t elapsed_ms = 0;
  bool same_volume = false;
};

// The marker of a copy plan summary that has not been built (or of no running copy).
inline constexpr uint8_t kNoCopyDirection = 255;

// One row of the copy plan table: what a copy in `direction` (a CopyDirection value, or kNoCopyDirection)
// does.
struct CopyPlanSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t conflicts = 0;
  uint64_t duplicates = 0;
  uint64_t unverified = 0;
  uint8_t direction = 0;
};

// The result of mirroring one folder onto the other.
struct MirrorResult {
  fs::path source;
  fs::path target;
  std::optional<fs::path> journal;
  uint64_t copied = 0;
  uint64_t copy_failed = 0;
  uint64_t bytes = 0;
  uint64_t removed = 0;
  uint64_t remove_failed = 0;
  uint64_t unverified = 0;
  uint64_t only_source = 0;
  uint64_t only_target = 0;
  uint64_t changed = 0;
  CopyDirection direction = CopyDirection::ToRight;
  bool exact = false;  // nothing differs between source and target any more
};

}  // namespace tarvo
