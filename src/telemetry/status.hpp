// The status message and the activity log of the window's state. Written over any state type that has the
// four fields below, so the shell's state and the tests' small stand-in share one implementation:
//   std::optional<std::string> status_text;  platform::MonoTime status_set_at;  bool status_failed;
//   a std::deque<std::string> or std::vector<std::string> activity_log (oldest first).
// Window thread only: these touch the state without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

// The activity log keeps this many lines, dropping the oldest first.
inline constexpr size_t kActivityLogMax = 200;

template <class State>
concept StatusState = requires(State& s) {
  s.status_text = std::optional<std::string>();
  s.status_set_at = platform::MonoTime();
  s.status_failed = true;
  s.activity_log.push_back(std::string());
  s.activity_log.erase(s.activity_log.begin());
};

// Appends `line` to the activity log; when it already held 200 or more lines the oldest one goes. Writes
// nothing to the log file.
template <StatusState State>
void push_log(State& s, std::string line) {
  const size_t before = s.activity_log.size();
  s.activity_log.push_back(std::move(line));
  if (before >= kActivityLogMax) s.activity_log.erase(s.activity_log.begin());
}

template <StatusState State>
void push_log_str(State& s, std::string_view line) {
  push_log(s, std::string(line));
}

// Writes "ui: [FAIL ]{text}" to the log file, then makes `text` the status message as of now, replacing any
// earlier one at once.
template <StatusState State>
void set_status(State& s, std::string text, bool failed) {
  std::string line = failed ? "ui: FAIL " : "ui: ";
  line += text;
  telemetry::append_log_line(std::move(line));
  s.status_text = std::move(text);
  s.status_set_at = platform::mono_now();
  s.status_failed = failed;
}

template <StatusState State>
void set_status_str(State& s, std::string_view text, bool failed) {
  set_status(s, std::string(text), failed);
}

}  // namespace tarvo
