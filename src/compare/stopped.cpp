// What a stopped copy may have left among the files compared, as the undo journals of its run say: the
// comparison names such files for what they are, never as the user's files or as differences.

#include <algorithm>

#include "compare/compare.hpp"
#include "compare/compare_internal.hpp"
#include "custody/leftovers.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// Moves each row of `rows` that a copy's standing record names as the temporary file it made, still that
// very file, into `temps`.
void set_apart_recorded_temps(std::vector<CompareRow>& rows, std::vector<CompareRow>& temps,
                              RecordedTemps& records) {
  std::erase_if(rows, [&](const CompareRow& row) {
    const std::optional<std::string> name = path_utf8(row.path.filename());
    const std::optional<uint32_t> pid = name ? copy_temp_pid(*name) : std::nullopt;
    if (!pid) return false;
    const std::optional<UndoRecord::MadeFile> made = records.made(row.path, *pid);
    if (!made) return false;
    // Its content and times changed as it was written; which file it is did not. A file with a second name
    // is no longer the copy's alone.
    auto now = platform::stat_path(row.path, false);
    if (!now || now->kind != platform::FileKind::Regular || now->links != 1 || now->device != made->device ||
        now->inode != made->inode)
      return false;
    temps.push_back(row);
    return true;
  });
}

}  // namespace

void set_apart_stopped_copy_files(CompareReport& report) {
  const std::vector<fs::path> roots = {report.left_root, report.right_root};
  if (!report.left_name_skipped.empty() || !report.right_name_skipped.empty()) {
    std::vector<fs::path> folders;
    for (const auto* rows : {&report.left_name_skipped, &report.right_name_skipped})
      for (const CompareRow& row : *rows) folders.push_back(row.path.parent_path());
    RecordedTemps records(roots, folders);
    set_apart_recorded_temps(report.left_name_skipped, report.left_stopped_temps, records);
    set_apart_recorded_temps(report.right_name_skipped, report.right_stopped_temps, records);
  }

  // Only an empty file can be a reserved name: the journals are read only when one differs or is one-sided.
  auto empty_row = [](const CompareRow& row) { return row.size == 0; };
  const bool any_empty =
      std::any_of(report.changed.begin(), report.changed.end(),
                  [](const ChangedPair& c) { return c.left_size == 0 || c.right_size == 0; }) ||
      std::any_of(report.only_left.begin(), report.only_left.end(), empty_row) ||
      std::any_of(report.only_right.begin(), report.only_right.end(), empty_row);
  if (!any_empty) return;
  const std::set<fs::path> reserved = unidentified_reservations(roots);
  if (reserved.empty()) return;
  auto named = [&](const fs::path& path) { return reserved.contains(path.lexically_normal()); };
  std::vector<PossibleReservation>& out = report.possible_reservations;
  std::erase_if(report.changed, [&](const ChangedPair& c) {
    if (c.left_size == 0 && named(c.left_path)) {
      out.push_back(PossibleReservation{c.relative, c.left_path, FileSide::Left, c.right_path, c.right_size});
      return true;
    }
    if (c.right_size == 0 && named(c.right_path)) {
      const fs::path right_path = c.right_path;
      // B's own spelling of the name, where names are matched without regard to letter case.
      fs::path relative = right_path.lexically_relative(report.right_root);
      if (relative.empty() || *relative.begin() == "..") relative = c.relative;
      out.push_back(PossibleReservation{relative, right_path, FileSide::Right, c.left_path, c.left_size});
      return true;
    }
    return false;
  });
  auto one_sided = [&](std::vector<CompareRow>& rows, FileSide side) {
    std::erase_if(rows, [&](const CompareRow& row) {
      if (row.size != 0 || !named(row.path)) return false;
      out.push_back(PossibleReservation{row.relative, row.path, side, std::nullopt, 0});
      return true;
    });
  };
  one_sided(report.only_left, FileSide::Left);
  one_sided(report.only_right, FileSide::Right);
  std::stable_sort(out.begin(), out.end(), [](const PossibleReservation& x, const PossibleReservation& y) {
    return relative_path_less(x.relative, y.relative);
  });
}

}  // namespace tarvo
