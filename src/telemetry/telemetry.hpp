// The maintainer's log file and the opt-in local usage metrics. Everything here is silent on failure where
// the caller cannot act on it: a lost log line or usage event never disturbs the user's work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/base.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarvo::telemetry {

// ---- log file ----

// "tarvo.log" beside the running executable when this user can keep a log of its own there, else in the
// user's data folder (`resolve_usage_dir`, created private); empty when neither can be used. Never fails.
fs::path resolve_log_path();
// Appends "HH:MM:SS {text}\n" (UTC time of day of the system clock) to the log file, opening and closing it
// for this one line. Callable from any thread; every failure is ignored.
void append_log_line(std::string text);
void append_log_line_str(std::string_view text);
// The entry `append_log_line` writes for `text` at Unix second `unix_secs` (negative reads as 0).
std::string log_entry(int64_t unix_secs, std::string_view text);
// A short line that sends the user to the log file, with `log`'s path text after its last "the log file" (as
// whole words): a user told only "the log file" cannot find it. The last, because a path the line names
// before it may hold the same words. Unchanged without such words, when that path already follows them, or
// when `log` is empty.
std::string name_log_path(std::string text, const fs::path& log);
// The same with the log file the program writes to now (`resolve_log_path`).
std::string name_log_path(std::string text);

// For tests: the log file goes to `path` (empty: nowhere can be opened; none: where the program itself would
// put it) while the guard lives.
class LogPathOverride {
 public:
  explicit LogPathOverride(std::optional<fs::path> path);
  ~LogPathOverride();
  LogPathOverride(const LogPathOverride&) = delete;
  LogPathOverride& operator=(const LogPathOverride&) = delete;

 private:
  std::optional<fs::path> previous_;
};

// ---- usage metrics ----

// "usage.jsonl" is moved to "usage.1.jsonl" before a line would take it past this size.
inline constexpr uint64_t USAGE_LOG_LIMIT_BYTES = 2097152;
// Longest text value kept, in characters; also the longest event name and field key, in bytes.
inline constexpr size_t USAGE_VALUE_MAX_CHARS = 64;
// A field whose key, lower-cased, contains any of these could carry something personal and is dropped.
inline constexpr std::array<std::string_view, 17> USAGE_REDACTED_KEY_PARTS = {
    "path",     "name",      "content",    "text", "message", "note",  "email", "user",      "machine",
    "hostname", "clipboard", "screenshot", "dir",  "folder",  "drive", "root",  "diagnostic"};

// Coarse size labels that events carry instead of byte counts.
enum class SizeBucket : uint8_t { Under1MiB, From1To100MiB, From100MiBTo1GiB, From1To100GiB, Over100GiB };
SizeBucket size_bucket(uint64_t bytes);
// "<1 MiB", "1–100 MiB", "100 MiB–1 GiB", "1–100 GiB", ">100 GiB" (en dashes).
const char* size_bucket_label(SizeBucket b);
inline const char* size_bucket_text(uint64_t bytes) {
  return size_bucket_label(size_bucket(bytes));
}

// The folder of "settings.json" and "usage.jsonl": TARVO_DATA_DIR when set and not empty, else "Tarvo" in the
// local application-data folder; nothing when neither can be named. Creates nothing.
std::optional<fs::path> resolve_usage_dir();
// The boolean `anonymous_usage` of the folder's "settings.json"; false for a missing or unreadable file,
// malformed JSON, a value that is not an object or a member that is not a bool.
bool read_usage_opt_in(const fs::path& dir);
// Sets `anonymous_usage` in "settings.json", keeping every other key, written sorted and pretty through a
// flushed temporary file. Fails with a message naming the folder or file and the fix; the old file is kept.
Status write_usage_opt_in(bool enabled);
// Appends one usage record when the user has opted in (read anew on every call) and `name` is a valid event
// name. Silent on every failure; with metrics off nothing is created, not even the folder.
void record_usage_event(std::string_view name, json::Value fields);

// True for 1 to 64 ASCII letters, digits and "_".
bool valid_usage_event_name(std::string_view name);
// The members of `fields` that are safe to keep, as an object sorted by key; an empty object when `fields` is
// not an object.
json::Value scrub_usage_fields(const json::Value& fields);
// The compact record line (with its "\n") of one event whose fields are already scrubbed.
std::string usage_line(uint64_t at, std::string_view session, std::string_view name,
                       const json::Value& fields);
// Appends `line` to "usage.jsonl" in `dir`, first moving it to "usage.1.jsonl" when it is not empty and the
// line would take it past `limit` bytes. Fails (writing nothing) when the rotation or the append fails.
platform::SysStatus append_usage_line(const fs::path& dir, std::string_view line,
                                      uint64_t limit = USAGE_LOG_LIMIT_BYTES);

// The session id of this process: 16 lower-case hex digits, made at the first call and kept.
const std::string& usage_session_id();
// SipHash with `c` compression and `d` finalisation rounds (1-3 for session ids), 64-bit output.
uint64_t siphash(const std::array<uint8_t, 16>& key, std::span<const uint8_t> data, int c, int d);

}  // namespace tarvo::telemetry
