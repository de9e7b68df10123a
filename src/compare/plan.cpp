// The copy plan and the mirror plan: what a write would do, built from a comparison's report alone.
#include <unordered_map>

#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"

namespace tarvo {
namespace {

constexpr const char* kConflictReason = "same relative path, different bytes";

CopyItem item_of(const CompareRow& row, const fs::path& destination_root, FileSide lands_on) {
  return CopyItem{row.relative, row.path, destination_root / row.relative, row.size, lands_on};
}

}  // namespace

std::string case_skip_text(const CaseSkip& skip) {
  if (skip.already_there)
    return path_text(skip.source) + " was not copied: " + path_text(skip.other) +
           " already exists, and its name differs from this one only in letter case. The destination ignores "
           "letter case, so it cannot hold both, and Tarvo never overwrites a file. Fix: rename one of the "
           "two, compare again, then copy.";
  return path_text(skip.source) + " was not copied: its name differs from " + path_text(skip.other) +
         " only in letter case, and that file is copied in its place. The destination ignores letter case, "
         "so it cannot hold both. Fix: rename one of the two, compare again, then copy.";
}

std::string possible_reservation_text(const fs::path& path) {
  return path_text(path) +
         " was left out of the comparison: it is an empty file that a stopped copy may have made to reserve "
         "this name; remove it if it is not yours, then copy again.";
}

std::string reserved_skip_text(const ReservedSkip& skip) {
  if (skip.source)
    return path_text(*skip.source) + " was not copied: " + path_text(skip.empty_file) +
           " is an empty file that a stopped copy may have made to reserve this name; remove it if it is not "
           "yours, then copy again.";
  return path_text(skip.empty_file) +
         " was not copied: it is an empty file that a stopped copy may have made to reserve this name; "
         "remove "
         "it if it is not yours, then copy again.";
}

CopyPlan build_copy_plan(const CompareReport& report, CopyDirection direction) {
  CopyPlan plan;
  plan.left_root = report.left_root;
  plan.right_root = report.right_root;
  plan.direction = direction;
  auto take = [&](const std::vector<CompareRow>& rows, const fs::path& destination_root, FileSide lands_on) {
    // Where the destination ignores letter case, the source file each folded name is copied from: the first
    // of the side's names that differ only in case.
    std::unordered_map<std::string, fs::path> placed;
    for (const CompareRow& row : rows) {
      switch (row.kind) {
        case CompareRowKind::Duplicate:
          ++plan.duplicates;
          break;
        case CompareRowKind::Unverified:
          ++plan.unverified;
          break;
        case CompareRowKind::Missing: {
          CopyItem item = item_of(row, destination_root, lands_on);
          if (row.case_twin) {
            plan.case_skips.push_back(CaseSkip{row.relative, row.path, item.destination,
                                               destination_root / *row.case_twin, true, lands_on});
            break;
          }
          if (row.case_clash) {
            auto [at, first] =
                placed.try_emplace(compare_key(native_utf8(row.relative), NameCase::Folded), row.path);
            if (!first) {
              plan.case_skips.push_back(
                  CaseSkip{row.relative, row.path, item.destination, at->second, false, lands_on});
              break;
            }
          }
          plan.bytes += row.size;
          plan.items.push_back(std::move(item));
          break;
        }
      }
    }
  };
  auto left_out = [&](const std::vector<CompareRow>& rows, const fs::path& destination_root,
                      FileSide lands_on) {
    for (const CompareRow& row : rows) plan.name_skipped.push_back(item_of(row, destination_root, lands_on));
  };
  if (direction == CopyDirection::ToRight || direction == CopyDirection::Both) {
    take(report.only_left, report.right_root, FileSide::Right);
    left_out(report.left_name_skipped, report.right_root, FileSide::Right);
  }
  if (direction == CopyDirection::ToLeft || direction == CopyDirection::Both) {
    take(report.only_right, report.left_root, FileSide::Left);
    left_out(report.right_name_skipped, report.left_root, FileSide::Left);
  }
  plan.conflicts.reserve(report.changed.size());
  for (const ChangedPair& c : report.changed)
    plan.conflicts.push_back(CopyConflict{c.relative, kConflictReason, c.left_size, c.right_size});
  for (const auto* rows : {&report.left_stopped_temps, &report.right_stopped_temps})
    for (const CompareRow& row : *rows) plan.stopped_temps.push_back(row.path);
  // An empty file that may be a stopped copy's stands in the way of the other side's file where its own side
  // receives, and is itself no file to copy where its side sends.
  const bool to_right = direction != CopyDirection::ToLeft, to_left = direction != CopyDirection::ToRight;
  for (const PossibleReservation& r : report.possible_reservations) {
    const bool on_left = r.side == FileSide::Left;
    const fs::path& other_root = on_left ? report.right_root : report.left_root;
    if (r.other_path && (on_left ? to_left : to_right))
      plan.reserved_skips.push_back(ReservedSkip{r.relative, r.path, r.other_path, r.path, r.side});
    else if (!r.other_path && (on_left ? to_right : to_left))
      plan.reserved_skips.push_back(ReservedSkip{r.relative, r.path, std::nullopt, other_root / r.relative,
                                                 on_left ? FileSide::Right : FileSide::Left});
  }
  return plan;
}

Result<CopyPlan> compare_and_plan_copy(const fs::path& left, const fs::path& right, CopyDirection direction,
                                       bool include_hidden, ScanProgress& progress) {
  Result<CompareReport> report = compare_folders(CompareRequest{left, right, include_hidden}, progress);
  if (!report) return fail(report.error());
  return build_copy_plan(*report, direction);
}

MirrorPlan build_mirror_plan(const CompareReport& report, uint8_t direction, bool include_hidden) {
  const bool a_is_source = direction == 0;
  MirrorPlan plan;
  plan.source_root = a_is_source ? report.left_root : report.right_root;
  plan.target_root = a_is_source ? report.right_root : report.left_root;
  plan.direction = direction;
  plan.include_hidden = include_hidden;
  plan.source_listing_gaps = a_is_source ? report.left_listing_gaps : report.right_listing_gaps;
  const std::vector<CompareRow>& source_rows = a_is_source ? report.only_left : report.only_right;
  const std::vector<CompareRow>& target_rows = a_is_source ? report.only_right : report.only_left;
  // A row whose name the other side already holds in another letter case, while that side holds several
  // such names, is neither copied nor removed: those names refuse the mirror.
  for (const CompareRow& row : source_rows) {
    if (row.case_clash) {
      plan.case_clashes.push_back(row.path);
    } else if (row.case_twin) {
      continue;
    } else if (row.kind == CompareRowKind::Unverified) {
      plan.blockers.push_back(row.path);
    } else {
      plan.items.push_back(item_of(row, plan.target_root, FileSide::Right));
      plan.copy_bytes += row.size;
    }
  }
  for (const CompareRow& row : target_rows) {
    // A target file whose name another target file shares but for letter case is no proven extra: the
    // source may hold it under either name.
    if (row.case_clash) {
      plan.case_clashes.push_back(row.path);
    } else if (row.case_twin) {
      continue;
    } else if (row.kind == CompareRowKind::Unverified) {
      plan.blockers.push_back(row.path);
    } else {
      plan.extras.push_back(row);
      plan.extra_bytes += row.size;
    }
  }
  for (const CompareRow& row : a_is_source ? report.left_name_skipped : report.right_name_skipped)
    plan.name_skipped.push_back(item_of(row, plan.target_root, FileSide::Right));
  plan.conflicts.reserve(report.changed.size());
  for (const ChangedPair& c : report.changed) plan.conflicts.push_back(c.relative);
  // An empty file that may be a stopped copy's is neither copied, replaced nor removed: beside a file of the
  // other side it stops the mirror as a differing pair would; alone it is left as unproven rows are.
  for (const PossibleReservation& r : report.possible_reservations) {
    if (r.other_path)
      plan.conflicts.push_back(r.relative);
    else
      plan.blockers.push_back(r.path);
  }
  return plan;
}

std::optional<uint32_t> copy_temp_pid(std::string_view name) {
  constexpr std::string_view kStart = ".tarvo-copy-", kEnd = ".tmp";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd) || name.size() <= kStart.size() + kEnd.size())
    return std::nullopt;
  name = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  // Exactly three decimal numbers joined by "-": the process id, the time in nanoseconds, the attempt.
  uint64_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? name.find('-') : name.size();
    if (end == 0 || end == std::string_view::npos || end > 20) return std::nullopt;
    // Our writers write each number plainly: a leading zero is another writer's form.
    if (end > 1 && name[0] == '0') return std::nullopt;
    for (char c : name.substr(0, end)) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // A number past the largest our writers can write is not theirs, whatever it reads as modulo 2^64.
      if (numbers[i] > (UINT64_MAX - digit) / 10) return std::nullopt;
      numbers[i] = numbers[i] * 10 + digit;
    }
    name.remove_prefix(i < 2 ? end + 1 : end);
  }
  if (numbers[0] > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(numbers[0]);
}

}  // namespace tarvo
