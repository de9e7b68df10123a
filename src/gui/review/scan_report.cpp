// The texts of the review header: the merge status, the scope line and the plain-text scan report.
#include "gui/review/review_parts.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "platform/platform.hpp"

namespace tarvo::review {

std::string near_status_text(const AppState& state, const ScanResult& result) {
  if (state.near_channel) return "running\xE2\x80\xA6";
  // A phase that stopped on this result checked nothing: saying "checked" would hide near-duplicates.
  const std::shared_ptr<const ScanResult> stopped = state.near_stopped_result.lock();
  if (stopped && stopped.get() == &result)
    return state.near_stopped_cancelled ? "cancelled \xE2\x80\x94 near-duplicates were not checked"
                                        : "stopped by an error \xE2\x80\x94 near-duplicates were not checked";
  if (near_checked(state, result) && result.stats.near_pairs > 0)
    return "MERGE NEEDED \xE2\x80\x94 " + format_grouped(result.stats.near_pairs) + " pair(s), " +
           format_size(result.stats.gain_bytes) + " recoverable" + near_cap_note(result.stats.near_pairs);
  if (near_checked(state, result)) return "checked \xE2\x80\x94 no file-content merge candidates";
  return "not checked \xE2\x80\x94 exact results only";
}

std::string build_scan_report(const AppState& state, const ScanResult& result, std::string_view near_status) {
  // The report describes the result, so its roots are the ones it was scanned from, not the folders the
  // user has added or removed since.
  std::string roots;
  for (const fs::path& root : result.roots) {
    if (!roots.empty()) roots += "; ";
    roots += path_text(root);
  }
  const Stats& s = result.stats;
  std::string out = "Tarvo scan report\n";
  out += "roots: " + roots + "\n";
  out += strprintf(
      "exact: %llu group(s), %llu duplicate file(s), %s same-volume reclaimable, %llu cross-volume "
      "protected\n",
      static_cast<unsigned long long>(s.exact_groups), static_cast<unsigned long long>(s.exact_dupe_files),
      format_size(s.same_volume_bytes).c_str(), static_cast<unsigned long long>(s.cross_volume_groups));
  out += "near: ";
  out += near_status;
  out += '\n';
  if (state.last_action) out += "last action: " + *state.last_action + "\n";
  if (state.last_merge) out += "last merge: " + *state.last_merge + "\n";
  if (state.last_failure) out += "last failure: " + *state.last_failure + "\n";
  return out;
}

std::string scope_line_text(const AppState& state, const ScanResult& result) {
  // Letters are listed per root as they are, repeats included, so two roots on one drive read "C:, C:".
  std::string letters;
  for (const fs::path& root : state.roots) {
    const std::optional<char> letter = platform::volume_root_of(root);
    if (!letter) continue;
    if (!letters.empty()) letters += ", ";
    letters += *letter;
    letters += ':';
  }
  const Stats& s = result.stats;
  return strprintf(
      "Reviewing %zu root(s) [%s] \xC2\xB7 %s exact group(s) \xC2\xB7 %s same-volume \xC2\xB7 %s "
      "cross-volume protected",
      state.roots.size(), letters.c_str(), format_grouped(s.exact_groups).c_str(),
      format_grouped(s.same_volume_groups).c_str(), format_grouped(s.cross_volume_groups).c_str());
}

}  // namespace tarvo::review
