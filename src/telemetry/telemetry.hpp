// The maintainer's log file and the opt-in local usage metrics. Everything here is silent on failure where
// the caller cannot act on it: a lost log line or usage event never disturbs the user's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.hpp"

namespace tarvo::telemetry {

// ---- log file ----

// "tarvo.log" beside the running executable, or in the temporary folder when the executable's folder cannot
// be named. Never fails.
fs::path resolve_log_path();
// Appends "HH:MM:SS {text}\n" (UTC time of day of the system clock) to the log file, opening and closing it
// for this one line. Callable from any thread; every failure is ignored.
void append_log_line(std::string text);
void append_log_line_str(std::string_view text);
// The entry `append_log_line` writes for `text` at Unix second `unix_secs` (negative reads as 0).
std::string log_entry(int64_t unix_secs, std::string_view text);

// For tests: the log file goes to `path` (empty: nowhere can be opened) while the guard lives.
class LogPathOverride {
 public:
  explicit LogPathOverride(fs::path path);
  ~LogPathOverride();
  LogPathOverride(const LogPathOverride&) = delete;
  LogPathOverride& operator=(const LogPathOverride&) = delete;

 private:
  std::optional<fs::path> previous_;
};

}  // namespace tarvo::telemetry
