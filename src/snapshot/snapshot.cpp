#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "blake3.h"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using json::Absent;
using json::Field;
using json::Reader;

// A scan and its near-duplicate phase save the checkpoint of the same roots one after the other, so the later
// result is the one that stays.
std::mutex g_save_lock;

// The checkpoint document as stored.
struct Payload {
  std::string schema;
  uint64_t saved_at = 0;
  std::vector<std::string> roots;
  ScanResult result;
};

const std::array<Field<Payload>, 4> kPayloadFields = {{
    {"schema", Absent::Fails, [](Reader& r, Payload& p) { return json::read_text(r, p.schema); }},
    {"saved_at", Absent::Fails, [](Reader& r, Payload& p) { return json::read_u64(r, p.saved_at); }},
    {"roots", Absent::Fails,
     [](Reader& r, Payload& p) {
       return json::read_seq(
           r, p.roots, [](Reader& rr, std::string& s) { return json::read_path_text(rr, s, "a string"); });
     }},
    {"result", Absent::Fails,
     [](Reader& r, Payload& p) -> Status {
       Result<ScanResult> res = read_scan_result_from_bytes(r);
       if (!res) return fail(res.error());
       p.result = std::move(*res);
       return {};
     }},
}};

// A stored checkpoint of this system's schema whose result is safe to use; anything else is nothing.
std::optional<Payload> read_checkpoint_file(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  Reader r = Reader::bytes(*bytes);
  Payload p;
  if (!json::read_record(r, "Payload", kPayloadFields, p) || !r.finish()) return std::nullopt;
  if (p.schema != kCheckpointSchema) return std::nullopt;
  // The result is indexed by the screens as soon as it is loaded: a finding that points outside `files`
  // would read past the list, so such a file counts as damaged.
  if (!validate_scan_result(p.result)) return std::nullopt;
  return p;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

fs::path resolve_data_dir() {
  if (auto dir = platform::env_nonempty("TARVO_DATA_DIR")) return path_from_utf8(*dir);
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo";
  return platform::temp_dir() / "Tarvo";
}

std::vector<std::string> stringify_roots(const std::vector<fs::path>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const fs::path& r : roots) out.push_back(path_text(r));
  return out;
}

fs::path make_checkpoint_path(const std::vector<fs::path>& roots) {
  std::vector<std::string> keys;
  for (std::string& text : stringify_roots(roots)) {
#ifdef _WIN32
    keys.push_back(to_lower_unicode(text));
#else
    // Folders that differ only in letter case are different folders here; folding them would let the save
    // for one replace the checkpoint of the other.
    keys.push_back(std::move(text));
#endif
  }
  std::sort(keys.begin(), keys.end());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const std::string& key : keys) {
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(key.size()) >> (8 * i));
    blake3_hasher_update(&hasher, len, sizeof len);
    blake3_hasher_update(&hasher, key.data(), key.size());
  }
  uint8_t digest[32];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return resolve_data_dir() / "snapshots" / path_from_utf8(name + ".json");
}

bool match_roots(const std::vector<std::string>& stored, const std::vector<fs::path>& current) {
  return stored.size() == current.size() && sorted(stored) == sorted(stringify_roots(current));
}

Status write_json_atomic(const fs::path& target, std::string_view bytes) {
  if (auto s = platform::write_file_atomic(target, bytes, /*flush=*/true); !s)
    return fail(s.error().to_error());
  return {};
}

Result<fs::path> save_checkpoint(const ScanResult& result) {
  const fs::path path = make_checkpoint_path(result.roots);
  const fs::path folder = path.parent_path();
  if (auto s = platform::create_dirs(folder); !s) {
    return fail(s.error().to_error().with_context(
        "could not create " + path_text(folder) +
        ". Fix: set TARVO_DATA_DIR to a folder you can write to, then save again."));
  }

  // The document goes to a temporary file beside the target in pieces as it is written, and replaces the
  // target only when whole: a result of a million files is never held as one text.
  // Each save writes a temporary file of its own (two processes may save the same roots at once); the
  // lock only keeps this process's saves from racing to be the last rename.
  std::lock_guard lock(g_save_lock);
  auto save_failed = [&](Error e) {
    return fail(e.with_context("could not save the scan checkpoint to " + path_text(path) +
                               ". Fix: make that folder writable, or set TARVO_DATA_DIR to another folder, "
                               "then save again."));
  };
  auto file = platform::WholeFileWrite::begin(path);
  if (!file) return save_failed(file.error().to_error());
  platform::SysStatus written;
  json::Writer w(json::Style::Pretty);
  w.stream_to([&](std::string_view piece) {
    if (written) written = file->write(piece);
  });
  w.begin_object();
  w.key("schema");
  w.string(kCheckpointSchema);
  w.key("saved_at");
  w.u64(platform::unix_seconds(platform::system_now()));
  w.key("roots");
  w.begin_array();
  for (const std::string& root : stringify_roots(result.roots)) w.string(root);
  w.end_array();
  w.key("result");
  if (Status s = write_scan_result_json(result, w); !s) {
    return fail(s.error().with_context(
        "the scan result could not be written as JSON. Fix: this is a Tarvo bug; please report it."));
  }
  w.end_object();
  w.flush();
  if (written) written = file->write("\n");
  if (written) written = file->commit(/*flush=*/true);
  if (!written) return save_failed(written.error().to_error());
  return path;
}

std::optional<Checkpoint> load_checkpoint(const std::vector<fs::path>& roots) {
  std::optional<Payload> p = read_checkpoint_file(make_checkpoint_path(roots));
  if (!p || !match_roots(p->roots, roots) || !match_roots(stringify_roots(p->result.roots), roots))
    return std::nullopt;
  return Checkpoint{std::move(p->result), p->saved_at};
}

std::optional<Checkpoint> find_latest_checkpoint() {
  const fs::path folder = resolve_data_dir() / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(native_utf8(it->path().filename()));
  }
  if (ec) return std::nullopt;
  // Name order, so that the winner among equal times does not depend on the file system's listing order.
  std::sort(names.begin(), names.end());
  std::optional<Checkpoint> best;
  for (const std::string& name : names) {
    if (!name.ends_with(".json") || name == ".json") continue;
    std::optional<Payload> p = read_checkpoint_file(folder / path_from_utf8(name));
    if (!p) continue;
    if (!best || p->saved_at > best->saved_at) best = Checkpoint{std::move(p->result), p->saved_at};
  }
  return best;
}

}  // namespace tarvo
