// The catalogue file "tarvo-catalog.json": where it lives, how it is read (strictly, version 1 only) and how
// it is written (whole, through a temporary file flushed to disk with its folder, then renamed over it).
#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "catalog/catalog.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr const char* kCatalogName = "tarvo-catalog.json";

Error sys_error(const platform::SysError& e) {
  return e.to_error();
}

constexpr std::array<json::Field<Catalog>, 3> kCatalogFields = {{
    {"version", json::Absent::Fails,
     [](json::Reader& r, Catalog& c) { return json::read_u32(r, c.version); }},
    {"policy", json::Absent::Fails,
     [](json::Reader& r, Catalog& c) -> Status {
       auto p = read_canonical_policy(r);
       if (!p) return fail(p.error());
       c.policy = *p;
       return {};
     }},
    {"entries", json::Absent::Fails,
     [](json::Reader& r, Catalog& c) -> Status {
       auto e = read_catalog_entries(r);
       if (!e) return fail(e.error());
       c.entries = std::move(*e);
       return {};
     }},
}};

// A probe name no earlier run or other program can have left behind: a file of a fixed name might be the
// user's, and creating it exclusively under a fresh name is what keeps the probe from truncating anything.
std::string probe_name() {
  static std::atomic<uint64_t> counter{0};
  std::array<uint8_t, 8> random{};
  if (!platform::random_bytes(random)) {
    const uint64_t t = static_cast<uint64_t>(platform::mono_now().time_since_epoch().count());
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  std::string name = strprintf(".tarvo-write-probe-%u-%llu-", platform::process_id(),
                               static_cast<unsigned long long>(counter.fetch_add(1)));
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  return name;
}

bool folder_is_writable(const fs::path& folder) {
  if (!platform::create_dirs(folder)) return false;
  const fs::path probe = folder / path_from_utf8(probe_name());
  auto f = platform::open_file(probe, platform::OpenMode::CreateExclusive);
  if (!f) return false;
  const bool written = f->write_all("tarvo").has_value();
  const bool closed = f->close().has_value();
  (void)platform::remove_file(probe);  // a probe that cannot be deleted does not make the folder unusable
  return written && closed;
}

}  // namespace

std::vector<fs::path> catalog_folder_candidates() {
  std::vector<fs::path> out;
  if (auto exe = platform::executable_dir()) out.push_back(*exe);
  // An empty LOCALAPPDATA counts as unset, so it never turns into a folder inside the current one.
  if (auto local = platform::local_app_data_dir()) out.push_back(*local / "tarvo");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) out.push_back(cwd);
  return out;
}

fs::path choose_catalog_path_among(const std::vector<fs::path>& candidates) {
  for (const fs::path& folder : candidates) {
    if (folder_is_writable(folder)) return folder / path_from_utf8(kCatalogName);
  }
  return platform::temp_dir() / path_from_utf8(kCatalogName);
}

fs::path choose_catalog_path() {
  return choose_catalog_path_among(catalog_folder_candidates());
}

Result<Catalog> load_catalog(const fs::path& path) {
  const std::string shown = path_text(path);
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(sys_error(bytes.error()).with_context("reading catalogue " + shown));
  if (!is_valid_utf8(*bytes)) {
    return fail(Error("stream did not contain valid UTF-8").with_context("reading catalogue " + shown));
  }
  json::Reader r = json::Reader::text(*bytes);
  Catalog catalog;
  catalog.version = 0;
  Status read = json::read_record(r, "Catalog", kCatalogFields, catalog);
  if (read) read = r.finish();
  if (!read) return fail(read.error().with_context(shown + " is not a valid catalogue"));
  if (catalog.version != 1) {
    return fail(
        strprintf("catalogue %s is version %u, this build writes version %u — run with --reset to start a "
                  "fresh one",
                  shown.c_str(), catalog.version, 1u));
  }
  return catalog;
}

namespace {

// A stored path's exact text; a name without one (bytes that are not UTF-8) is named, with why it cannot be
// kept, since the catalogue must read back the very path it recorded.
Status put_catalog_path(json::Writer& w, const fs::path& p) {
  if (auto s = w.path(p); !s)
    return fail(s.error().with_context(
        "the catalogue cannot store " + path_text(p) +
        " (its name is not valid text here, so it would not read back as the same file)"));
  return {};
}

}  // namespace

Result<std::string> catalog_text(const Catalog& catalog) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("version");
  w.u64(catalog.version);
  w.key("policy");
  w.string(canonical_policy_name(catalog.policy));
  w.key("entries");
  w.begin_object();
  for (const auto& [key, doc] : catalog.entries) {
    w.key(key);
    w.begin_object();
    w.key("size");
    w.u64(doc.size);
    w.key("canonical");
    if (auto s = put_catalog_path(w, doc.canonical); !s) return fail(s.error());
    w.key("paths");
    w.begin_array();
    for (const fs::path& p : doc.paths)
      if (auto s = put_catalog_path(w, p); !s) return fail(s.error());
    w.end_array();
    w.key("mtime");
    w.i64(doc.mtime);
    w.key("first_seen");
    w.i64(doc.first_seen);
    w.key("resolved_at");
    w.i64_or_null(doc.resolved_at);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

Status save_catalog(const Catalog& catalog, const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto s = platform::create_dirs(folder); !s) {
      return fail(sys_error(s.error()).with_context("creating " + path_text(folder)));
    }
  }
  auto text = catalog_text(catalog);
  if (!text) return fail(text.error());

  // The catalogue is the user's whole library memory: the new text and the temporary file's name are on the
  // device before the rename makes them the catalogue, so a power cut leaves the old file or the new one.
  // The temporary file is this save's own (a link or another writer's file at a known name is never
  // written through) and is removed whenever the save does not complete.
  auto file = platform::WholeFileWrite::begin(path);
  auto write = [&]() -> platform::SysStatus {
    if (!file) return std::unexpected(file.error());
    if (auto s = file->write(*text); !s) return s;
    if (auto s = file->file().sync(); !s) return s;
    return platform::sync_dir(folder);
  }();
  if (!write) {
    const fs::path shown = file ? file->temp_path() : path;
    return fail(
        sys_error(write.error())
            .with_context("writing " + path_text(shown) +
                          ". If this says access denied, that folder is protected here: pass --catalogue "
                          "with a path you can write, for example beside tarvo.exe. The catalogue is only "
                          "written when you Accept."));
  }
  const fs::path temp = file->temp_path();
  if (auto s = file->commit(/*flush=*/false); !s) {
    // Nothing to rename: the temporary file (or its folder) was removed by someone else, another program's
    // clean-up for instance; an editor holding the catalogue would not explain that.
    if (s.error().code == ENOENT)
      return fail(sys_error(s.error()).with_context(
          "replacing " + path_text(path) + ": its new version " + path_text(temp) +
          " was removed by another program before it could take the catalogue's place; the catalogue was "
          "not changed. Fix: record again, and keep other programs from cleaning that folder while Tarvo "
          "saves."));
    return fail(sys_error(s.error()).with_context("replacing " + path_text(path) +
                                                  " (a file may be open in an editor; close it and retry)"));
  }
  (void)platform::sync_dir(folder);  // the rename itself; the catalogue is complete either way
  return {};
}

}  // namespace tarvo
