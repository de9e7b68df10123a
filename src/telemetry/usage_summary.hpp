// What the usage report of the Privacy card counted in the usage log, how that count is made, and the two
// actions on the log that the card offers: an anonymous summary dropped into the operator inbox, and
// clearing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"

namespace tarvo::telemetry {

struct UsageSummary {
  bool enabled = false;
  int64_t generated_at = 0;  // Unix seconds
  uint64_t sessions = 0;
  uint64_t events = 0;
  uint64_t bad_lines = 0;
  std::optional<int64_t> first_at;
  std::optional<int64_t> last_at;
  std::map<std::string, uint64_t> by_event;  // ordered by name in byte order
  std::vector<std::string> report_lines;
  // The lines of `report_lines` that say something went wrong (no storage, bad lines, a file that could not
  // be read), in report order; a screen that replaces the report with a short "nothing recorded" sentence
  // still shows these.
  std::vector<std::string> problem_lines;
};

// Reads "usage.jsonl" and then "usage.1.jsonl" in `usage_dir` (none: there is no usage folder) and counts the
// valid usage records; never fails: a missing folder, an unreadable file or a bad line becomes a count and a
// report line.
UsageSummary summarize_usage(const std::optional<fs::path>& usage_dir);

// "YYYY-MM-DD hh:mm:ss UTC" of a signed Unix second count in the proleptic Gregorian calendar; defined for
// every 64-bit value (years before 1 are written with a minus sign, years past 9999 with more digits).
std::string utc_time_text(int64_t unix_secs);

// Attempt numbers 00 to 99 are tried for the share file's name before the share gives up.
inline constexpr int USAGE_SHARE_ATTEMPTS = 100;

// The folder anonymous usage summaries are dropped into: "usage" in TARVO_FEEDBACK_INBOX when set and not
// empty, else in "Tarvo/feedback-inbox" of the local application-data folder; nothing when neither can be
// named. Creates nothing.
std::optional<fs::path> usage_share_dir();
// The share document of a summary: counts only, pretty-printed with sorted keys and no final line end.
std::string usage_share_document(const UsageSummary& summary);
// Summarises the usage log (whatever the opt-in says) and writes the counts as a new file
// "usage-{secs}-{NN}.json" in the share folder, which is created when missing; never replaces a file. Gives
// the path written; fails with a message saying what to fix, the system error as its cause. A failed write
// removes the file it had created, so the inbox never holds a truncated summary.
Result<fs::path> share_anonymous_usage();
// The same with the share folder given (none: no inbox could be named). With `private_folder` the folders it
// creates and the file are the user's alone, and a folder another user made is refused.
Result<fs::path> share_anonymous_usage_in(const std::optional<fs::path>& share_dir,
                                          bool private_folder = false);
// Deletes "usage.jsonl" and then "usage.1.jsonl" of the usage folder; missing files (or no folder) are fine.
// Stops at the first other failure with a message naming the file. The opt-in setting is kept.
Status clear_usage_data();

}  // namespace tarvo::telemetry
