// Removal of many extra copies, as the removal job runs it: every copy re-hashed, then journaled and moved
// into the quarantine folder beside its kept file, replaced by a hard link to it, or sent to the Recycle Bin.
// Only the removal is timed; writing the tree is not.
//
//   tarvo_removal_bench [--mode quarantine|hardlink|recycle] [--same-name] [--copies N] [--per-group G]
//                       [--dir DIR] [--keep] [--earlier-runs K] [--earlier-copies M]
//
// N extra copies (default 300000) in groups of G (default 100) copies of one small content, each group in
// a folder of its own under DIR (default /tmp/tarvo-removal-bench, which should lie on a real disk: the
// journal's flushes are what is measured). With --same-name every copy is called "copy.txt", each in a
// folder of its own inside its group's folder. The Recycle Bin is the trash in a data folder of its own
// under DIR (XDG_DATA_HOME is set to it). The tree is removed afterwards unless --keep is given.
// --earlier-runs K first runs K untimed removals of M copies each (default 10,000), their modes taking
// turns (quarantine, hard-link, Recycle Bin), with their journals in the same folder: the timed run then
// finds their journals beside its own, as a removal in the window does (a Recycle Bin run records nothing
// and leaves no journal).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "reclaim/reclaim.hpp"

namespace {

using namespace tarvo;

bool write_small(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Writes `copies` small copies in groups of `per_group` under `tree`, the groups numbered from `first`.
bool make_tree(const fs::path& tree, size_t copies, size_t per_group, bool same_name, size_t first,
               std::vector<RemovalGroup>& groups) {
  for (size_t made = 0, g = first; made < copies; ++g) {
    const fs::path folder = tree / ("g" + std::to_string(g));
    fs::create_directories(folder);
    const std::string content = "the content of group " + std::to_string(g) + "\n";
    RemovalGroup group;
    group.keep = folder / "keep.txt";
    group.id = g;
    if (!write_small(group.keep, content)) return false;
    auto digest = hash_file_full(group.keep);
    if (!digest) return false;
    group.hash = *digest;
    for (size_t i = 0; i < per_group && made < copies; ++i, ++made) {
      if (same_name) {
        fs::create_directories(folder / ("c" + std::to_string(i)));
        group.others.push_back(folder / ("c" + std::to_string(i)) / "copy.txt");
      } else {
        group.others.push_back(folder / ("copy-" + std::to_string(i) + ".txt"));
      }
      if (!write_small(group.others.back(), content)) return false;
    }
    groups.push_back(std::move(group));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t copies = 300000, per_group = 100, earlier_runs = 0, earlier_copies = 10000;
  fs::path dir = "/tmp/tarvo-removal-bench";
  bool keep_tree = false, same_name = false;
  RemovalMode mode = RemovalMode::Quarantine;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copies" && i + 1 < argc) {
      copies = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--per-group" && i + 1 < argc) {
      per_group = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = path_from_utf8(argv[++i]);
    } else if (arg == "--mode" && i + 1 < argc) {
      const std::string_view word = argv[++i];
      if (word == "quarantine") {
        mode = RemovalMode::Quarantine;
      } else if (word == "hardlink") {
        mode = RemovalMode::Hardlink;
      } else if (word == "recycle") {
        mode = RemovalMode::Recycle;
      } else {
        std::fprintf(stderr, "unknown mode %s (quarantine, hardlink or recycle)\n", argv[i]);
        return 2;
      }
    } else if (arg == "--same-name") {
      same_name = true;
    } else if (arg == "--earlier-runs" && i + 1 < argc) {
      earlier_runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--earlier-copies" && i + 1 < argc) {
      earlier_copies = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--keep") {
      keep_tree = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--mode quarantine|hardlink|recycle] [--same-name] [--copies N] [--per-group G] "
          "[--dir DIR] [--keep] [--earlier-runs K] [--earlier-copies M]\n",
          argv[0]);
      return 2;
    }
  }
  if (per_group == 0) per_group = 1;
  std::error_code ec;
  dir = fs::absolute(dir);
  fs::remove_all(dir, ec);
  const fs::path tree = dir / "tree";
  // The trash of a data folder of our own, on the tree's device, so the user's own trash is never touched.
  const fs::path data_home = dir / "data-home";
  fs::create_directories(data_home / "Trash" / "files");
  fs::create_directories(data_home / "Trash" / "info");
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);

  // Earlier runs, untimed, each with a journal of its own in the folder the timed run's journal goes to.
  const RemovalMode earlier_modes[] = {RemovalMode::Quarantine, RemovalMode::Hardlink, RemovalMode::Recycle};
  for (size_t k = 0; k < earlier_runs; ++k) {
    std::vector<RemovalGroup> earlier;
    if (!make_tree(dir / "earlier" / std::to_string(k), earlier_copies, per_group, false, 0, earlier))
      return std::fprintf(stderr, "cannot write the tree\n"), 1;
    auto earlier_journal = create_undo_journal_file(dir / ".tarvo");
    if (!earlier_journal) return std::fprintf(stderr, "%s\n", earlier_journal.error().chain().c_str()), 1;
    (void)remove_groups_extra_copies(earlier, earlier_modes[k % 3], *earlier_journal);
  }

  std::vector<RemovalGroup> groups;
  if (!make_tree(tree, copies, per_group, same_name, 0, groups))
    return std::fprintf(stderr, "cannot write the tree\n"), 1;

  auto journal = create_undo_journal_file(dir / ".tarvo");
  if (!journal) return std::fprintf(stderr, "%s\n", journal.error().chain().c_str()), 1;
  size_t moved = 0, failed = 0, fallbacks = 0;
  auto count = [&](const ExtraCopyResult& r) {
    (r.ok ? moved : failed) += 1;
    // A Recycle Bin removal that ended in a quarantine folder.
    if (r.ok && r.line.find("Recycle Bin unavailable") != std::string::npos) ++fallbacks;
  };
  const auto start = std::chrono::steady_clock::now();
#ifdef TARVO_REMOVAL_BENCH_GROUP_BY_GROUP
  for (const RemovalGroup& group : groups) {
    const GroupRemovalOutcome out = remove_group_extra_copies(group, mode, *journal);
    for (const ExtraCopyResult& r : out.copies) count(r);
  }
#else
  // As the removal job calls it: every group in one run.
  for (const GroupRemovalOutcome& out : remove_groups_extra_copies(groups, mode, *journal))
    for (const ExtraCopyResult& r : out.copies) count(r);
#endif
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s removal%s: %zu copies in %zu groups: %zu removed, %zu failed, %.2f s, %.0f copies/s\n",
              removal_mode_word(mode), same_name ? " (one name)" : "", copies, groups.size(), moved, failed,
              seconds, seconds > 0 ? moved / seconds : 0.0);
  if (mode == RemovalMode::Recycle)
    std::printf("  of them %zu into a quarantine folder because the Recycle Bin refused them\n", fallbacks);
  if (!keep_tree) fs::remove_all(dir, ec);
  return failed == 0 ? 0 : 1;
}
