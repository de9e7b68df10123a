// The one file-changing action that waits for the user's confirmation, and the progress record and message of
// the removal job that carries a confirmed batch removal out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "model/model.hpp"

#include "reclaim/reclaim.hpp"

namespace tarvo {

// Remove the extra copies of one exact group; `finding` is a copy taken when the button was pressed.
struct RemoveGroup {
  Finding finding;
  RemovalMode mode = RemovalMode::Quarantine;
};
// Remove the extra copies of every remaining same-volume exact group.
struct RemoveAllGroups {
  RemovalMode mode = RemovalMode::Quarantine;
};
// Write the union file of one near-duplicate pair.
struct MergeGroup {
  Finding finding;
};
// Write the union files of every near-duplicate pair.
struct MergeAllGroups {};
// Make one compare side an exact mirror of the other.
struct Mirror {
  CopyDirection direction = CopyDirection::ToRight;
};

using PendingAction = std::variant<RemoveGroup, RemoveAllGroups, MergeGroup, MergeAllGroups, Mirror>;

// Progress and cancel record of one removal job, shared by the window and the job.
struct RemovalProgress {
  explicit RemovalProgress(uint64_t total_copies) : total(total_copies) {}
  const uint64_t total;
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> removed{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> cancel{false};
};
using RemovalProgressPtr = std::shared_ptr<RemovalProgress>;

// What the removal job did to one group.
struct GroupOutcome {
  uint64_t id = 0;
  uint64_t removed = 0;
  uint64_t failed = 0;
};

// The success message of the removal channel.
struct RemovalOutcome {
  std::vector<GroupOutcome> groups;
  fs::path journal;                   // empty when the run recorded nothing and its journal is gone again
  std::vector<std::string> failures;  // the first 20 failed copies
  RemovalMode mode = RemovalMode::Quarantine;
  // Recycle Bin removals that fell back to a quarantine folder: how many, and the first 20 of them (each
  // copy with where it now lies).
  uint64_t quarantined = 0;
  std::vector<ExtraCopyResult> quarantined_copies;
  // Leftover links of interrupted hard-link runs that the run removed: how many, and the first.
  uint64_t swept_links = 0;
  fs::path first_swept_link;
  // What the run did first with the names stopped runs had left beside copies, one line each, and how many
  // of those names it removed, with the first.
  std::vector<std::string> stopped_runs;
  // The same, short, for the window apart from the status.
  std::vector<SettleLine> stopped_runs_brief;
  uint64_t settled_names = 0;
  fs::path first_settled_name;
};

}  // namespace tarvo
