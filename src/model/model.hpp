// The records one scan produces (the scanned roots, one record per file, the findings and the counters) and
// their JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"

namespace tarvo {

namespace json {
class Reader;
class Writer;
class Value;
}  // namespace json

using Digest = std::array<uint8_t, 32>;

// An optional list held behind one pointer, used like std::optional<std::vector<T>>: 8 bytes in a record
// that has none, as most records of a scan have. Copies are deep.
template <class T>
class OptionalList {
 public:
  using value_type = std::vector<T>;

  OptionalList() = default;
  OptionalList(std::nullopt_t) {}                                                               // NOLINT
  OptionalList(std::vector<T> list) : p_(std::make_unique<std::vector<T>>(std::move(list))) {}  // NOLINT
  OptionalList(std::optional<std::vector<T>> list) {                                            // NOLINT
    if (list) p_ = std::make_unique<std::vector<T>>(std::move(*list));
  }
  OptionalList(const OptionalList& o) : p_(o.p_ ? std::make_unique<std::vector<T>>(*o.p_) : nullptr) {}
  OptionalList(OptionalList&&) noexcept = default;
  OptionalList& operator=(const OptionalList& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::vector<T>>(*o.p_) : nullptr;
    return *this;
  }
  OptionalList& operator=(OptionalList&&) noexcept = default;
  OptionalList& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  OptionalList& operator=(std::vector<T> list) {
    p_ = std::make_unique<std::vector<T>>(std::move(list));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }
  std::vector<T>& emplace() { return *(p_ = std::make_unique<std::vector<T>>()); }
  std::vector<T>& operator*() { return *p_; }
  const std::vector<T>& operator*() const { return *p_; }
  std::vector<T>* operator->() { return p_.get(); }
  const std::vector<T>* operator->() const { return p_.get(); }
  const std::vector<T>& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  friend bool operator==(const OptionalList& a, const OptionalList& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }
  friend bool operator==(const OptionalList& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const OptionalList& a, const std::vector<T>& b) { return a.p_ && *a.p_ == b; }

 private:
  std::unique_ptr<std::vector<T>> p_;
};

// One scanned file.
struct FileRec {
  PathText path;  // as one text; .fs() or a conversion gives the fs::path
  uint64_t size = 0;
  int64_t mtime = 0;  // whole Unix seconds, 0 before 1970
  std::optional<Digest> hash;
  // The near stage's chunk lists; none for most files.
  OptionalList<uint64_t> chunks;
  OptionalList<uint32_t> chunk_lens;
  OptionalList<uint64_t> chunk_set;
  // Upper-case drive letter of the file's root. A stored record may hold any one character here, so it is a
  // whole code point rather than a byte.
  std::optional<char32_t> volume;
  // In memory only; never written, empty after reading.
  std::optional<uint64_t> partial_hash;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileRec&, const FileRec&) = default;
};

enum class FindingKind : uint8_t { Exact = 0, Contains = 1, Extends = 2, Diverged = 3, Similar = 4 };

// The stored name of a kind ("Exact", "Contains", ...).
const char* finding_kind_name(FindingKind kind);

// One relationship between two or more files of a result.
struct Finding {
  uint64_t id = 0;
  FindingKind kind = FindingKind::Exact;
  uint64_t keep = 0;
  std::vector<uint64_t> others;
  float similarity = 0.0f;
  uint64_t reclaim_bytes = 0;
  uint64_t keep_only_bytes = 0;
  uint64_t gain_bytes = 0;
  bool cross_volume = false;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// The 22 counters of one scan, in their stored order.
struct Stats {
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  uint64_t skipped_files = 0;
  uint64_t size_groups = 0;
  uint64_t size_candidate_files = 0;
  uint64_t size_candidate_bytes = 0;
  uint64_t partial_candidate_files = 0;
  uint64_t exact_groups = 0;
  uint64_t same_volume_groups = 0;
  uint64_t same_volume_bytes = 0;
  uint64_t cross_volume_groups = 0;
  uint64_t cross_volume_bytes = 0;
  uint64_t exact_dupe_files = 0;
  uint64_t exact_wasted_bytes = 0;
  uint64_t chunked_files = 0;
  uint64_t near_pairs = 0;
  uint64_t mergeable_pairs = 0;
  uint64_t gain_bytes = 0;
  uint64_t bytes_read = 0;
  uint64_t cache_hits = 0;
  uint64_t elapsed_ms = 0;
  uint64_t unreadable = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The result of one scan.
struct ScanResult {
  std::vector<fs::path> roots;
  std::vector<FileRec> files;
  std::vector<Finding> findings;
  Stats stats;
  // Folders the walk could not list (or whose listing broke off), entries it could not look up, and roots
  // that could not be found: what lies there is unknown. Kept in memory only, never stored.
  std::vector<fs::path> unlisted;
  // Why the first of `unlisted` could not be read (the system's text), or empty when it could not be told.
  // In memory only.
  std::string unlisted_cause;

  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// The direction of a copy run: A is the left folder, B the right one.
enum class CopyDirection : uint8_t { ToRight = 0, ToLeft = 1, Both = 2 };

// The stored name of a direction: "to-right", "to-left" or "both".
const char* copy_direction_name(CopyDirection direction);

// The compared folder a path belongs to: left is folder A, right is folder B.
enum class FileSide : uint8_t { Left = 0, Right = 1 };

// The stored name of a side: "left" or "right".
const char* file_side_name(FileSide side);

// One copied file of a receipt.
struct ReceiptFile {
  FileSide side = FileSide::Left;  // the folder that holds the copy
  fs::path relative;               // relative to that folder's root
  uint64_t size = 0;
  std::string blake3;  // 64 lower-case hex digits as written; a receipt read back may hold anything here

  friend bool operator==(const ReceiptFile&, const ReceiptFile&) = default;
};

// The record of one verified copy run.
struct Receipt {
  uint32_t version = 1;
  int64_t created_at = 0;  // whole Unix seconds, 0 before 1970
  fs::path left_root;
  fs::path right_root;
  CopyDirection direction = CopyDirection::ToRight;
  bool complete = false;  // no planned file failed, was cancelled or lacks its journal record
  std::vector<ReceiptFile> files;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// How the library picks the canonical copy of a document.
enum class CanonicalPolicy : uint8_t { Layout = 0, Oldest = 1, Shortest = 2 };

// The stored name of a policy: "layout", "oldest" or "shortest".
const char* canonical_policy_name(CanonicalPolicy policy);

// One catalogued content of the library.
struct Document {
  uint64_t size = 0;
  fs::path canonical;                  // the copy that stands for the content
  std::vector<fs::path> paths;         // every path where the content was seen, in path order
  int64_t mtime = 0;                   // of the canonical copy, Unix seconds
  int64_t first_seen = 0;              // Unix seconds of the pass that first catalogued it
  std::optional<int64_t> resolved_at;  // Unix seconds of the last accept; none until the first

  friend bool operator==(const Document&, const Document&) = default;
};

// The catalogue's documents by key (the content digest as 64 lower-case hex digits), in key byte order.
using CatalogEntries = std::map<std::string, Document>;

// ---- JSON form ----
// Records are written in declaration order with every field present (an absent optional value as null), and
// read back from an object or an array of values in declaration order. The readers read one value at the
// reader's position and return the record or the first error (with its position); the text and byte forms
// differ only in the input their reader was made for. Records read back have no partial_hash and mtime_ns 0.

// Writes `result` as one object at the writer's current depth. A root or file path without exact text is
// written as its lossy text with its exact native form as hex under "roots_bytes" / "path_bytes", and reads
// back exactly. Fails only on a volume letter that is no character; the writer's output is then unusable.
Status write_scan_result_json(const ScanResult& result, json::Writer& w);

Result<ScanResult> read_scan_result_from_text(json::Reader& r);
Result<ScanResult> read_scan_result_from_bytes(json::Reader& r);
// A JSON array of file records.
Result<std::vector<FileRec>> read_file_recs_from_text(json::Reader& r);
Result<std::vector<FileRec>> read_file_recs_from_bytes(json::Reader& r);
// A JSON array of findings.
Result<std::vector<Finding>> read_findings_from_text(json::Reader& r);
Result<std::vector<Finding>> read_findings_from_bytes(json::Reader& r);
Result<Stats> read_stats_from_text(json::Reader& r);
Result<Stats> read_stats_from_bytes(json::Reader& r);
// A kind stored by name, or as an object with the name as its one key and null as its value.
Result<FindingKind> read_finding_kind_from_text(json::Reader& r);
Result<FindingKind> read_finding_kind_from_bytes(json::Reader& r);

// The entries object of a catalogue: member keys taken as they stand (a key given twice keeps its later
// document); each document an object or an array of its six values, `resolved_at` missing or null for none.
// Fails with "invalid type: {}, expected a map" for anything but an object, or the first error of a document.
Result<CatalogEntries> read_catalog_entries(json::Reader& r);
// A policy stored by name (or as an object with the name as its one key and null as its value); another
// name fails with "unknown variant `{}`, expected one of `layout`, `oldest`, `shortest`".
Result<CanonicalPolicy> read_canonical_policy(json::Reader& r);
// A JSON array of receipt rows, each in object or array form with all four fields.
Result<std::vector<ReceiptFile>> read_receipt_files(json::Reader& r);
// A side stored by name ("left", "right"), or as an object with the name as its one key and null as its
// value.
Result<FileSide> read_file_side(json::Reader& r);
// A direction stored by name ("to-right", "to-left", "both"), in the same two forms.
Result<CopyDirection> read_copy_direction(json::Reader& r);
// Sets the member "side" of an object value to the side's name, replacing an earlier "side" member in place.
void put_side_field(json::Value& object, FileSide side);
// Writes the member "version" with `version` as a plain decimal at the writer's current object member.
void write_version_field(json::Writer& w, uint32_t version);

// The readers accept indexes and chunk lists as stored. Before a result read back is used, this checks that
// every finding's `keep` and `others` index into `files` and that each file's `chunk_lens` has one entry per
// entry of `chunks` when both are present. Fails with a text naming the first fault.
Status validate_scan_result(const ScanResult& result);

}  // namespace tarvo
