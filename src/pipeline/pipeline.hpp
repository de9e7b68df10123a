// The scan pipeline: the walk, the size, sample and digest grouping with the hash cache, the exact findings
// and the near-duplicate stage, run in order as one job. It sits above the stages it drives; they know
// nothing of it.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "model/progress.hpp"

namespace tarvo {

// The scan: walks the roots, groups files by size, sample hash and full digest (reusing the hash cache),
// makes the exact findings and, with `deep`, the near-duplicate findings. Fails with "no roots given — pass
// at least one directory or file", with "scan cancelled — partial results discarded" when the progress
// record's cancel flag is seen (a walk-only scan included, so a partial listing is never taken for a whole
// one), or with the near-duplicate stage's error. A root equal to or inside another root is walked once, so
// no file is recorded twice and no finding names its kept file among the extra copies.
Result<ScanResult> run_scan(const ScanOptions& options, ScanProgress& progress);

// Gives a digest to every record without one (in file-list order, on the process-wide pool); returns how many
// records had none. A record that cannot be read, or is reached after a cancel, stays without a digest.
uint64_t hash_missing_files(std::vector<FileRec>& files, ScanProgress& progress);

// Redoes the near-duplicate findings of an exact result in place: earlier near findings are replaced, new
// ids continue after every id the result ever held. Fails as find_near_duplicates does.
Status run_near_match_phase(ScanResult& result, const ScanOptions& options, ScanProgress& progress);

}  // namespace tarvo
