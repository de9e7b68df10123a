// The litter rules: partial downloads grouped by the file they were meant to become, namesakes paired
// across folders, browser profiles as one report-only incident each, single-file leftovers and empty
// folders; then the report order and the byte totals. Grouping uses ordered maps keyed by texts, so the
// result never depends on hashing.
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "litter/litter.hpp"

namespace tarvo {

namespace {

constexpr uint64_t kSecsPerDay = 86400;

// Only the text is lower-cased, so the suffix must be given in lower case.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return to_lower_ascii(text.substr(text.size() - suffix.size())) == suffix;
}

bool in_list(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A modification time in the future counts as age 0 rather than wrapping around.
uint64_t age_secs(uint64_t now, uint64_t mtime) {
  return mtime > now ? 0 : now - mtime;
}

// Files with no parent share the key "." and so count as one folder.
std::string folder_key(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : lowercase_text(parent);
}

LitterFile litter_file(const InspectedFile& f, std::vector<std::string> notes) {
  return LitterFile{f.mtime, f.path, std::move(notes), f.size, f.hidden, f.system};
}

// Runs the rules over one walk and collects incidents. claimed holds the lower-cased paths already
// placed in a partial-download or truncated-copy incident; single_files skips those, so it must
// run after both.
struct Rules {
  const LitterWalk& walk;
  const LitterOptions& options;
  uint64_t now;
  std::vector<LitterIncident> incidents;
  std::set<std::string> claimed;

  // Partials are grouped by lower-cased folder and pairing name, with the name's case kept, so
  // "setup.exe.part" and "Setup.exe.part" form separate groups; the completed-file check compares
  // names without case.
  void partial_downloads() {
    std::set<std::pair<std::string, std::string>> completed;
    std::map<std::pair<std::string, std::string>, std::vector<const InspectedFile*>> groups;
    for (const InspectedFile& f : walk.files) {
      if (is_partial_download(f.path)) {
        groups[{folder_key(f.path), pairing_name(f.path)}].push_back(&f);
      } else {
        completed.emplace(folder_key(f.path), to_lower_ascii(pairing_name(f.path)));
      }
    }
    for (const auto& [key, files] : groups) {
      const std::string& target = key.second;
      LitterIncident incident;
      std::optional<uint64_t> newest;
      for (const InspectedFile* f : files) {
        incident.bytes += f->size;
        if (f->mtime) newest = std::max(newest.value_or(0), *f->mtime);
      }
      // A group in which no file has a modification time gets the age now, which counts as very
      // old.
      const uint64_t age = newest ? age_secs(now, *newest) : now;
      const bool done = completed.contains({key.first, to_lower_ascii(target)});
      incident.evidence = {
          strprintf("%zu partial file(s) share the target name \"%s\"", files.size(), target.c_str()),
          done ? "a completed file with the same target exists in this folder"
               : "no completed file with the same target exists in the scanned roots",
          strprintf("newest attempt is %llu day(s) old", static_cast<unsigned long long>(age / kSecsPerDay))};
      // Under seven days means possibly still in progress; after that a completed namesake or two
      // or more partials give High, and a lone partial gives Medium. For example, one 10-day-old
      // partial with no completed file becomes an orphaned partial at Medium.
      if (age < kRecentPartialSecs) {
        incident.title = "Recent partial: " + target + " (may be in progress)";
        incident.kind = LitterKind::OrphanedPartial;
        incident.confidence = LitterConfidence::Low;
      } else if (done || files.size() >= 2) {
        incident.title = "Abandoned download: " + target;
        incident.kind = LitterKind::AbandonedDownload;
        incident.confidence = LitterConfidence::High;
      } else {
        incident.title = "Orphaned partial: " + target;
        incident.kind = LitterKind::OrphanedPartial;
        incident.confidence = LitterConfidence::Medium;
      }
      for (const InspectedFile* f : files) {
        incident.files.push_back(litter_file(*f, {"partial-download extension"}));
        claimed.insert(lowercase_text(f->path));
      }
      incidents.push_back(std::move(incident));
    }
  }

  // Groups non-partial files from all roots by lower-cased pairing name and, after a stable sort
  // by size, compares only the smallest and the largest of each group.
  void truncated_copies() {
    std::map<std::string, std::vector<const InspectedFile*>> groups;
    for (const InspectedFile& f : walk.files) {
      if (!is_partial_download(f.path)) groups[to_lower_ascii(pairing_name(f.path))].push_back(&f);
    }
    for (auto& [name, files] : groups) {
      if (files.size() < 2) continue;
      std::stable_sort(files.begin(), files.end(),
                       [](const InspectedFile* a, const InspectedFile* b) { return a->size < b->size; });
      const InspectedFile& small = *files.front();
      const InspectedFile& large = *files.back();
      const fs::path small_parent = small.path.parent_path();
      const fs::path large_parent = large.path.parent_path();
      // Skips the pair when both files sit in the same folder or neither has a parent.
      if (small_parent.empty() == large_parent.empty() &&
          (small_parent.empty() || small_parent == large_parent))
        continue;
      if (small.size >= large.size) continue;
      // A smaller file without a modification time counts as 0 days old and fails the age check
      // unless age_days is 0.
      const uint64_t small_days = small.mtime ? age_secs(now, *small.mtime) / kSecsPerDay : 0;
      uint64_t scaled = 0;
      // Sizes up to 4096 bytes always qualify; otherwise ten times the small size must stay under
      // the large one: 102,400 bytes against 2,097,152 passes, because 1,024,000 is less. An
      // overflowing product does not qualify.
      const bool far_smaller =
          small.size <= kSmallTargetBytes ||
          (!__builtin_mul_overflow(small.size, kTruncationRatio, &scaled) && scaled < large.size);
      if (!far_smaller || small_days < options.age_days) continue;
      claimed.insert(lowercase_text(small.path));
      claimed.insert(lowercase_text(large.path));
      LitterIncident incident;
      incident.title = "Possible truncated copy: " + name;
      incident.evidence = {
          strprintf("same normalized name \"%s\" in two folders, with very different sizes", name.c_str()),
          strprintf("target %s is %s versus source %s at %s", format_size(small.size).c_str(),
                    path_text(small.path).c_str(), format_size(large.size).c_str(),
                    path_text(large.path).c_str()),
          strprintf("target is %llu day(s) old", static_cast<unsigned long long>(small_days)),
          "content was not read; this is a pairing candidate, not proof of a failed copy"};
      if (small.hidden) incident.evidence.push_back("hidden attribute");
      incident.files = {litter_file(large, {"larger namesake"}),
                        litter_file(small, {"much smaller namesake; possibly truncated"})};
      // Only the small file's size counts toward the incident.
      incident.bytes = small.size;
      incident.confidence =
          small.size <= kSmallTargetBytes ? LitterConfidence::Medium : LitterConfidence::Low;
      incident.kind = LitterKind::PossibleTruncatedCopy;
      incidents.push_back(std::move(incident));
    }
  }

  // Creates one report-only incident per profile, in map key order, with no files; newest is
  // printed as raw seconds.
  void browser_profiles() {
    for (const auto& [key, profile] : walk.profiles) {
      LitterIncident incident;
      incident.title = profile.browser + " profile data: " + path_text(profile.root);
      incident.evidence = {"browser-managed cache, cookies and local storage",
                           strprintf("last modified %llu", static_cast<unsigned long long>(profile.newest)),
                           "use the browser's own clear-data screen; Tarvo does not touch this"};
      incident.bytes = profile.bytes;
      incident.report_only = true;
      incident.confidence = LitterConfidence::ReportOnly;
      incident.kind = LitterKind::BrowserProfileData;
      incidents.push_back(std::move(incident));
    }
  }

  // Checks each unclaimed file against the rules in order and keeps the first match. Thumbnail
  // stores, Finder metadata and crash files count at any age, while installers and temporary names
  // must be old; a file without a modification time is never old.
  void single_files() {
    for (const InspectedFile& f : walk.files) {
      if (claimed.contains(lowercase_text(f.path))) continue;
      const std::string name = to_lower_ascii(last_component_text(f.path));
      const std::string ext = lowercase_extension(f.path);
      const bool old = f.mtime && age_secs(now, *f.mtime) / kSecsPerDay >= options.age_days;
      LitterIncident incident;
      std::string reason;
      if (name == "ehthumbs.db" || name == "thumbs.db") {
        incident.title = "Windows thumbnail store";
        reason = "generated by Explorer; not user content";
        incident.kind = LitterKind::ThumbnailStore;
        incident.confidence = LitterConfidence::High;
      } else if (name == ".ds_store") {
        incident.title = "macOS Finder metadata";
        reason = "created by Finder; not user content";
        incident.kind = LitterKind::FinderMetadata;
        incident.confidence = LitterConfidence::High;
      } else if (in_list(ext, kCrashExtensions)) {
        incident.title = "Crash report";
        reason = "crash dump or Windows Error Reporting file";
        incident.kind = LitterKind::CrashDump;
        incident.confidence = LitterConfidence::High;
      } else if (in_list(ext, kInstallerExtensions) && old) {
        incident.title = "Old installer";
        reason = strprintf("installer extension .%s, older than %llu days", ext.c_str(),
                           static_cast<unsigned long long>(options.age_days));
        incident.kind = LitterKind::OldInstaller;
        incident.confidence = LitterConfidence::Medium;
      } else if ((name.ends_with(".tmp") || name.ends_with(".temp") || name.starts_with("~$")) && old) {
        incident.title = "Old temporary file";
        reason = "temporary name and old modification time";
        incident.kind = LitterKind::OldTemporaryFile;
        incident.confidence = LitterConfidence::Medium;
      } else {
        continue;
      }
      incident.evidence.push_back(std::move(reason));
      if (f.hidden) incident.evidence.push_back("hidden attribute");
      if (f.system) incident.evidence.push_back("system attribute");
      // The file's notes are the full evidence, including the attribute lines.
      incident.files = {litter_file(f, incident.evidence)};
      incident.bytes = f.size;
      incidents.push_back(std::move(incident));
    }
  }

  // Empty folders carry 0 bytes, so the report sort places them last, ordered by title.
  void empty_folders() {
    for (const fs::path& folder : walk.empty_folders) {
      LitterIncident incident;
      incident.title = "Empty folder: " + path_text(folder);
      incident.files = {LitterFile{std::nullopt, folder, {"directory contains no entries"}, 0, false, false}};
      incident.evidence = {"directory contains no files or subdirectories",
                           "empty folders are sometimes intentional; no action is implied"};
      incident.confidence = LitterConfidence::Low;
      incident.kind = LitterKind::EmptyFolder;
      incidents.push_back(std::move(incident));
    }
  }
};

}  // namespace

std::string_view litter_kind_label(LitterKind kind) {
  switch (kind) {
    case LitterKind::AbandonedDownload:
      return "abandoned download";
    case LitterKind::OrphanedPartial:
      return "orphaned partial";
    case LitterKind::ThumbnailStore:
      return "thumbnail store";
    case LitterKind::FinderMetadata:
      return "finder metadata";
    case LitterKind::CrashDump:
      return "crash dump";
    case LitterKind::OldInstaller:
      return "old installer";
    case LitterKind::OldTemporaryFile:
      return "old temporary file";
    case LitterKind::BrowserProfileData:
      return "browser profile data";
    case LitterKind::PossibleTruncatedCopy:
      return "possible truncated copy";
    case LitterKind::EmptyFolder:
      return "empty folder";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view litter_confidence_label(LitterConfidence confidence) {
  switch (confidence) {
    case LitterConfidence::High:
      return "high";
    case LitterConfidence::Medium:
      return "medium";
    case LitterConfidence::Low:
      return "low";
    case LitterConfidence::ReportOnly:
      return "report only";
  }
  return "";
}

bool is_partial_download(const fs::path& path) {
  return in_list(lowercase_extension(path), kPartialDownloadExtensions);
}

// The marks are checked in sequence: "Report (2) - Copy" loses " - Copy" and then " (2)" to give
// "Report", but "Report - Copy (2)" loses only " (2)". An empty " ()" counts as all digits and is
// removed too.
std::string normalize_copy_name(std::string_view stem) {
  std::string_view text = trim_unicode_space(stem);
  if (text.size() >= 7 && ends_with_ascii_nocase(text, " - copy")) text.remove_suffix(7);
  if (text.size() >= 5 && ends_with_ascii_nocase(text, " copy")) text.remove_suffix(5);
  if (text.ends_with(')')) {
    const size_t open = text.rfind(" (");
    if (open != std::string_view::npos) {
      const std::string_view inside = text.substr(open + 2, text.size() - 1 - (open + 2));
      if (std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; }))
        text = text.substr(0, open);
    }
  }
  return std::string(text);
}

// The partial suffix is removed repeatedly ("a.zip.part.part" gives "a.zip"); then the stem before
// the last dot is normalized and the extension is put back with its case: "Photo (3).JPG" gives
// "Photo.JPG".
std::string pairing_name(const fs::path& path) {
  std::string name = last_component_text(path);
  if (is_partial_download(path)) {
    const std::string suffix = "." + lowercase_extension(path);
    while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return normalize_copy_name(name);
  return normalize_copy_name(std::string_view(name).substr(0, dot)) + name.substr(dot);
}

// The rules run in a fixed order so that the claims come before single_files. Incidents are then
// stably sorted by bytes descending and then by title, and the totals are summed: every incident
// counts toward identified_bytes, and High or report-only incidents also count toward their own
// totals.
LitterReport litter_report_from_walk(std::vector<fs::path> roots, LitterWalk walk,
                                     const LitterOptions& options, uint64_t now) {
  Rules rules{walk, options, now, {}, {}};
  rules.partial_downloads();
  rules.truncated_copies();
  rules.browser_profiles();
  rules.single_files();
  rules.empty_folders();

  LitterReport report;
  report.roots = std::move(roots);
  report.incidents = std::move(rules.incidents);
  std::stable_sort(report.incidents.begin(), report.incidents.end(),
                   [](const LitterIncident& a, const LitterIncident& b) {
                     if (a.bytes != b.bytes) return a.bytes > b.bytes;
                     return a.title < b.title;
                   });
  for (const LitterIncident& incident : report.incidents) {
    report.identified_bytes += incident.bytes;
    if (incident.confidence == LitterConfidence::High) report.high_confidence_bytes += incident.bytes;
    if (incident.report_only) report.report_only_bytes += incident.bytes;
  }
  report.notes = std::move(walk.notes);
  report.files_inspected = walk.files_inspected;
  report.unreadable = walk.unreadable;
  return report;
}

}  // namespace tarvo
