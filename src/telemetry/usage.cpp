/*
 * Decides what a usage event may carry and appends it as one JSON line to a size-capped log in the
 * usage folder. record_usage_event ties the steps together: it resolves the folder, reads the
 * opt-in, checks the name, scrubs the fields, builds the line with usage_line, and only then
 * creates the folder and calls append_usage_line, which keeps at most one older generation.
 * write_usage_opt_in is the writer of settings.json here and keeps that file's other keys.
 */
#include <algorithm>
#include <cerrno>

#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::telemetry {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A key needs 1 to 64 bytes of letters, digits, "-" or "_", and no redacted part anywhere in its
// lower-cased form: "fileCount" is kept, while "FileName" becomes "filename", which contains
// "name", and is dropped.
bool key_allowed(std::string_view key) {
  if (key.empty() || key.size() > USAGE_VALUE_MAX_CHARS) return false;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; }))
    return false;
  std::string lower = to_lower_ascii(key);
  for (std::string_view part : USAGE_REDACTED_KEY_PARTS)
    if (lower.find(part) != std::string::npos) return false;
  return true;
}

// Short labels only: letters, digits, blank, "-", ".", "<", ">", "_" and the en dash of the size buckets.
// Anything that could spell a path, an address or a sentence is refused.
bool text_value_allowed(const std::string& s) {
  // The length limit counts code points, not bytes: "1–100 MiB" is 9 characters although its en
  // dash takes 3 bytes. An empty string is refused.
  if (!is_valid_utf8(s)) return false;
  std::u32string chars = utf8_to_u32(s);
  if (chars.empty() || chars.size() > USAGE_VALUE_MAX_CHARS) return false;
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) {
    if (c == U'\u2013') return true;
    if (c >= 0x80) return false;
    char a = static_cast<char>(c);
    return ascii_alnum(a) || a == ' ' || a == '-' || a == '.' || a == '<' || a == '>' || a == '_';
  });
}

// Arrays and objects are refused whatever they hold, so nested text never bypasses the string
// check.
bool value_allowed(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::Number:
      return true;
    case json::Kind::String:
      return text_value_allowed(*v.as_string());
    case json::Kind::Array:
    case json::Kind::Object:
      break;
  }
  return false;
}

fs::path settings_path(const fs::path& dir) {
  return dir / "settings.json";
}

Error sys_cause(const platform::SysError& e, std::string message) {
  return e.to_error().with_context(std::move(message));
}

}  // namespace

// Each bucket excludes its upper bound: 1048576 bytes is From1To100MiB, and 104857600 is
// From100MiBTo1GiB.
SizeBucket size_bucket(uint64_t n) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  if (n < MiB) return SizeBucket::Under1MiB;
  if (n < 100 * MiB) return SizeBucket::From1To100MiB;
  if (n < GiB) return SizeBucket::From100MiBTo1GiB;
  if (n < 100 * GiB) return SizeBucket::From1To100GiB;
  return SizeBucket::Over100GiB;
}

// A value that matches no case leaves the switch and also gets ">100 GiB".
const char* size_bucket_label(SizeBucket b) {
  switch (b) {
    case SizeBucket::Under1MiB:
      return "<1 MiB";
    case SizeBucket::From1To100MiB:
      return "1\u2013100 MiB";
    case SizeBucket::From100MiBTo1GiB:
      return "100 MiB\u20131 GiB";
    case SizeBucket::From1To100GiB:
      return "1\u2013100 GiB";
    case SizeBucket::Over100GiB:
      break;
  }
  return ">100 GiB";
}

std::optional<fs::path> resolve_usage_dir() {
  if (auto d = platform::env_nonempty("TARVO_DATA_DIR")) return path_from_utf8(*d);
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo";
  return std::nullopt;
}

// Only a member that is a bool and is true turns metrics on; a string "true" or the number 1 reads
// as off.
bool read_usage_opt_in(const fs::path& dir) {
  auto bytes = platform::read_file(settings_path(dir));
  if (!bytes) return false;
  auto value = json::parse_bytes(*bytes);
  if (!value) return false;
  const json::Value* member = value->find("anonymous_usage");
  return member && member->as_bool() && *member->as_bool();
}

Status write_usage_opt_in(bool enabled) {
  auto dir = resolve_usage_dir();
  if (!dir)
    return fail(
        "the folder Tarvo stores its settings in could not be found. Fix: set TARVO_DATA_DIR to a folder you "
        "can "
        "write to, then set usage metrics again.");
  // The folder is made before the read so that the later atomic write has somewhere to go.
  if (auto made = platform::create_dirs(*dir); !made)
    return fail(
        sys_cause(made.error(), "could not create " + path_text(*dir) +
                                    ". Fix: choose a folder you can write to with TARVO_DATA_DIR, then "
                                    "set usage metrics again."));
  const fs::path target = settings_path(*dir);
  json::Value settings = json::Value::object();
  auto bytes = platform::read_file(target);
  // ENOENT just means there are no settings yet, so the empty object is used; any other read error
  // stops before the write, so a file that could not be read is never overwritten.
  if (bytes) {
    // Whatever is not a JSON object is replaced: the file holds nothing else of ours to keep.
    if (auto parsed = json::parse_bytes(*bytes); parsed && parsed->as_object()) settings = std::move(*parsed);
  } else if (bytes.error().code != ENOENT) {
    return fail(sys_cause(bytes.error(), "could not read " + path_text(target) +
                                             ". Fix: make that file readable, or delete it and set usage "
                                             "metrics again."));
  }
  // Setting after the parse lets the new value replace any earlier one, and sorting gives the file
  // the same layout on every write.
  settings.set("anonymous_usage", json::Value::boolean(enabled));
  json::sort_keys(settings);
  std::string text = json::to_pretty(settings) + "\n";
  if (auto saved = platform::write_file_atomic(target, text, true); !saved)
    return fail(
        sys_cause(saved.error(), "could not save the usage setting to " + path_text(target) +
                                     ". Fix: make that folder writable, or delete the file and set it "
                                     "again."));
  return {};
}

bool valid_usage_event_name(std::string_view name) {
  return !name.empty() && name.size() <= USAGE_VALUE_MAX_CHARS &&
         std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
}

json::Value scrub_usage_fields(const json::Value& fields) {
  json::Members kept;
  if (const json::Members* members = fields.as_object()) {
    for (const auto& [key, value] : *members)
      if (key_allowed(key) && value_allowed(value)) kept.emplace_back(key, value);
  }
  // The sort is stable, so equal keys keep the order they were given in: {"a":1,"b":2,"a":3} sorts
  // to a:1, a:3, b:2 and ends as a:3, b:2. A later duplicate that was refused earlier never
  // reaches this step, so the earlier allowed value survives.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A key given twice keeps its last value, as a map built member by member would.
  json::Members unique;
  for (auto& member : kept) {
    if (!unique.empty() && unique.back().first == member.first)
      unique.back().second = std::move(member.second);
    else
      unique.push_back(std::move(member));
  }
  return json::Value::object(std::move(unique));
}

std::string usage_line(uint64_t at, std::string_view session, std::string_view name,
                       const json::Value& fields) {
  // The member names and the schema text must match what the report reader in usage_report.cpp
  // expects.
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("schema");
  w.string("tarvo.usage/1");
  w.key("at");
  w.u64(at);
  w.key("session");
  w.string(session);
  w.key("app");
  w.string(TARVO_VERSION);
  w.key("os");
  w.string(platform::os_name());
  w.key("event");
  w.string(name);
  w.key("fields");
  json::write_value(w, fields);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

platform::SysStatus append_usage_line(const fs::path& dir, std::string_view line, uint64_t limit) {
  const fs::path current = dir / "usage.jsonl";
  const fs::path previous = dir / "usage.1.jsonl";
  // A missing or empty file, or one whose size cannot be read, is never rotated, so a single line
  // longer than the limit is still written.
  if (auto size = platform::file_size_of(current); size && *size > 0) {
    // The sum is clamped to UINT64_MAX if it wraps. With limit 2097152, a 2097100-byte file and a
    // 60-byte line give 2097160, which is over the limit, so the file rotates.
    uint64_t after = *size + line.size();
    if (after < *size) after = UINT64_MAX;
    if (after > limit) {
      // The older generation is deleted (a missing one is fine) and the current file takes its
      // name, so at most two files exist.
      if (auto gone = platform::remove_file(previous); !gone && gone.error().code != ENOENT)
        return std::unexpected(gone.error());
      if (auto moved = platform::rename_replace(current, previous); !moved) return moved;
    }
  }
  auto file = platform::open_file(current, platform::OpenMode::Append);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(line); !w) return w;
  // The close result is returned, so a failure at close is reported too.
  return file->close();
}

void record_usage_event(std::string_view name, json::Value fields) {
  try {
    auto dir = resolve_usage_dir();
    // The opt-in is checked before anything is written or created, so the session id is only made
    // when an event is actually kept.
    if (!dir || !read_usage_opt_in(*dir) || !valid_usage_event_name(name)) return;
    uint64_t at = platform::unix_seconds(platform::system_now());
    std::string line = usage_line(at, usage_session_id(), name, scrub_usage_fields(fields));
    if (!platform::create_dirs(*dir)) return;
    (void)append_usage_line(*dir, line);
  } catch (...) {
    // Recording is best effort by design; an allocation failure loses this one event.
  }
}

}  // namespace tarvo::telemetry
