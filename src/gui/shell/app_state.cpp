#include "gui/shell/app_state.hpp"

#include <algorithm>
#include <system_error>

#include "gui/review/screens.hpp"
#include "json/json.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

const char* view_name(View view) {
  switch (view) {
    case View::Compare:
      return "Compare";
    case View::Library:
      return "Library";
    case View::Litter:
      return "Litter";
    case View::Drives:
      return "Drives";
    case View::Duplicates:
      break;
  }
  return "Clean";
}

const char* guide_stage_name(GuideStage stage) {
  switch (stage) {
    case GuideStage::Folders:
      return "Folders";
    case GuideStage::Scan:
      return "Scan";
    case GuideStage::Review:
      return "Review";
    case GuideStage::Compare:
      return "Compare";
    case GuideStage::Library:
      return "Library";
    case GuideStage::Drives:
      return "Drives";
    case GuideStage::Runbook:
      return "Runbook";
    case GuideStage::Privacy:
      return "Privacy";
  }
  return "Folders";
}

namespace {

std::string current_dir_text() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : path_text(cwd);
}

}  // namespace

std::unique_ptr<AppState> create_app_state(LaunchOptions options) {
  auto state = std::make_unique<AppState>();
  AppState& s = *state;

  // The compare folders are the first two folders as given: "tarvo X X" compares X with itself, which the
  // comparison itself then refuses with its own words.
  if (!options.folders.empty()) s.compare_left = path_text(options.folders[0]);
  if (options.folders.size() > 1) s.compare_right = path_text(options.folders[1]);
  // A folder given twice (spelled another way, or in another letter case where that names the same folder)
  // is one root, as when it is added twice in the window.
  std::vector<fs::path> folders;
  for (const fs::path& f : options.folders)
    if (std::none_of(folders.begin(), folders.end(), [&](const fs::path& r) { return same_root_path(r, f); }))
      folders.push_back(f);
  options.folders = std::move(folders);
  s.roots = options.folders;
  if (!options.folders.empty()) {
    // Only a checkpoint of exactly these folders is shown; a damaged one reads as absent.
    if (std::optional<Checkpoint> restored = load_checkpoint(options.folders)) {
      s.result = std::make_shared<const ScanResult>(std::move(restored->result));
      s.cached = true;
      s.checkpoint_saved_at = restored->saved_at;
    }
  }

  if (std::optional<fs::path> usage_dir = telemetry::resolve_usage_dir()) {
    s.usage_opt_in = telemetry::read_usage_opt_in(*usage_dir);
  }
  s.drive_list = platform::list_volumes();
  s.auto_scan = !options.folders.empty();

  if (options.drives) s.view = View::Drives;
  if (options.compare) {
    s.view = View::Compare;
    s.compare_left = path_text(options.compare->first);
    s.compare_right = path_text(options.compare->second);
    s.auto_compare = true;
  }

  // The start line names the view before a library start applies, so a library start logs "Clean".
  std::optional<fs::path> exe = platform::executable_path();
  telemetry::append_log_line(strprintf("start version=%s exe=%s cwd=%s roots=%zu view=%s", TARVO_VERSION,
                                       exe ? path_text(*exe).c_str() : "", current_dir_text().c_str(),
                                       s.roots.size(), view_name(s.view)));

  s.holders_letter = options.holders;
  if (options.library) {
    s.view = View::Library;
    s.auto_library = true;
    s.auto_library_accept = options.library_accept;
  }

  push_log_str(s, "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off.");
  // The usage record keeps only the view: the scrubber drops every key that contains "root".
  json::Value fields = json::Value::object();
  fields.set("view", json::Value::string(view_name(s.view)));
  fields.set("roots", json::Value::u64(s.roots.size()));
  telemetry::record_usage_event("app_started", std::move(fields));
  return state;
}

}  // namespace tarvo
