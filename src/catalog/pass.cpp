// One library pass: list the roots, take the catalogued digest of every unchanged canonical copy, read the
// rest, reconcile, and on an accept record the result.
#include <chrono>
#include <system_error>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "hash/hash.hpp"
#include "index/index.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

ScanOptions pass_options(const std::vector<fs::path>& roots) {
  ScanOptions o;
  o.roots = roots;
  o.min_size = 1;
  o.deep_min_size = 16384;
  o.deep_max_size = 536870912;
  o.max_deep_files = 50000;
  o.max_findings = 5000;
  o.similarity_threshold = 0.55f;
  o.deep = false;
  o.include_hidden = false;
  o.use_cache = true;
  o.list_only = true;
  return o;
}

// One text per path that equal paths share, for the reuse lookup.
std::string lookup_key(const fs::path& p) {
  std::string key;
  for (const PathComponent& c : path_parts(p).parts) {
    key.push_back(static_cast<char>('0' + static_cast<int>(c.kind)));
    key += c.text;
    key.push_back('\0');
  }
  return key;
}

struct Reuse {
  uint64_t size;
  int64_t mtime;
  Digest digest;
};

uint64_t reuse_catalogued_digests(const Catalog& catalog, std::vector<FileRec>& files) {
  if (catalog.entries.empty()) return 0;
  std::unordered_map<std::string, Reuse> lookup;
  lookup.reserve(catalog.entries.size());
  for (const auto& [key, doc] : catalog.entries) {
    std::optional<Digest> digest = parse_hash_hex(key);
    if (!digest) continue;
    lookup.insert_or_assign(lookup_key(doc.canonical), Reuse{doc.size, doc.mtime, *digest});
  }
  uint64_t reused = 0;
  for (FileRec& f : files) {
    auto it = lookup.find(lookup_key(f.path));
    if (it == lookup.end() || it->second.size != f.size || it->second.mtime != f.mtime) continue;
    f.hash = it->second.digest;
    ++reused;
  }
  return reused;
}

bool file_info_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

Result<LibraryOutcome> run_library_pass(const std::vector<fs::path>& roots, const fs::path& catalog_path,
                                        CanonicalPolicy policy, bool accept, ScanProgress& progress) {
  const platform::MonoTime started = platform::mono_now();

  Catalog catalog;
  if (file_info_readable(catalog_path)) {
    auto loaded = load_catalog(catalog_path);
    if (!loaded) return fail(loaded.error());
    catalog = std::move(*loaded);
  }
  catalog.policy = policy;

  LibraryOutcome out;
  out.path = catalog_path;
  out.policy = policy;
  auto finish = [&]() -> LibraryOutcome {
    const auto elapsed = platform::mono_now() - started;
    out.elapsed_ms =
        elapsed.count() > 0
            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
            : 0;
    return std::move(out);
  };
  // A cancelled pass reports nothing and records nothing: a part of the library read is not the library,
  // and its missing files would show as lost.
  auto cancelled = [&]() -> LibraryOutcome {
    out.cancelled = true;
    out.accept_refused = accept;
    return finish();
  };

  auto scanned = run_scan(pass_options(roots), progress);
  if (!scanned) {
    if (progress.cancelled()) return cancelled();
    return fail(scanned.error());
  }
  ScanResult scan = std::move(*scanned);

  out.reused = reuse_catalogued_digests(catalog, scan.files);
  out.hashed = hash_missing_files(scan.files, progress);
  if (progress.cancelled()) return cancelled();
  // What could not be read, files and folders alike: its content is unknown, so the catalogued paths there
  // would be taken for gone.
  for (const FileRec& f : scan.files) {
    if (f.hash) continue;
    ++out.unread;
    if (out.unread_paths.size() < kUnreadPathsShown) out.unread_paths.push_back(f.path);
  }
  for (const fs::path& p : scan.unlisted) {
    ++out.unread;
    if (out.unread_paths.size() < kUnreadPathsShown) out.unread_paths.push_back(p);
  }

  const int64_t now = static_cast<int64_t>(platform::unix_seconds(platform::system_now()));
  out.report = reconcile_library(catalog, scan, roots, now);

  if (accept) {
    // A partial pass must never be recorded as the whole library: documents whose files could not be read
    // would be stamped as accepted without their paths, and the next check would call them settled.
    if (out.unread > 0) {
      out.accept_refused = true;
    } else {
      for (auto& [key, doc] : catalog.entries) doc.resolved_at = now;
      if (auto s = save_catalog(catalog, catalog_path); !s) return fail(s.error());
      out.accepted = true;
    }
  }

  out.documents = catalog.entries.size();
  for (const auto& [key, doc] : catalog.entries) out.paths += doc.paths.size();
  out.files = scan.stats.total_files;
  out.bytes = scan.stats.total_bytes;
  return finish();
}

}  // namespace tarvo
