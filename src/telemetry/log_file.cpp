#include <cctype>
#include <mutex>

#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::telemetry {
namespace {

std::mutex g_override_lock;
std::optional<fs::path> g_override;

// The platform layer's clean-ups (a save that removes the temporary files of earlier, stopped saves) say
// what they removed in this log.
[[maybe_unused]] const bool g_platform_lines = (platform::set_log_line_writer(&append_log_line_str), true);

}  // namespace

fs::path resolve_log_path() {
  {
    std::lock_guard g(g_override_lock);
    if (g_override) return *g_override;
  }
  if (auto dir = platform::executable_dir()) {
    fs::path beside = *dir / "tarvo.log";
    if (platform::own_file_writable(beside)) return beside;
  }
  // An installed or shared program folder: the log is kept with the user's other files, never beside the
  // executable (where another user's log would be appended to and later sent in a feedback bundle) and never
  // in the shared temporary folder.
  auto data = resolve_usage_dir();
  if (!data || !platform::create_private_dirs(*data)) return {};
  return *data / "tarvo.log";
}

std::string log_entry(int64_t unix_secs, std::string_view text) {
  int64_t day = unix_secs < 0 ? 0 : unix_secs % 86400;
  std::string line = strprintf("%02d:%02d:%02d ", static_cast<int>(day / 3600),
                               static_cast<int>(day / 60 % 60), static_cast<int>(day % 60));
  line.append(text);
  line.push_back('\n');
  return line;
}

namespace {

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where the last whole-word `phrase` in `text` ends, or npos.
size_t end_of_last(std::string_view text, std::string_view phrase) {
  for (size_t at = text.rfind(phrase); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(phrase, at - 1)) {
    const size_t end = at + phrase.size();
    if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]))) return end;
  }
  return std::string_view::npos;
}

}  // namespace

std::string name_log_path(std::string text, const fs::path& log) {
  if (log.empty()) return text;
  const size_t end = end_of_last(text, "the log file");
  if (end == std::string::npos) return text;
  const std::string named = " " + path_text(log);
  if (std::string_view(text).substr(end).starts_with(named)) return text;
  text.insert(end, named);
  return text;
}

std::string name_log_path(std::string text) {
  return name_log_path(std::move(text), resolve_log_path());
}

void append_log_line_str(std::string_view text) {
  try {
    uint64_t secs = platform::unix_seconds(platform::system_now());
    std::string entry = log_entry(static_cast<int64_t>(secs % 86400), text);
    auto file = platform::open_file(resolve_log_path(), platform::OpenMode::Append);
    if (!file) return;
    // One write of the whole entry, so lines from several threads never interleave inside a line.
    (void)file->write_all(entry);
  } catch (...) {
    // Out of memory while building a log line: the line is lost, the caller carries on.
  }
}

void append_log_line(std::string text) {
  append_log_line_str(text);
}

LogPathOverride::LogPathOverride(std::optional<fs::path> path) {
  std::lock_guard g(g_override_lock);
  previous_ = g_override;
  g_override = std::move(path);
}

LogPathOverride::~LogPathOverride() {
  std::lock_guard g(g_override_lock);
  g_override = previous_;
}

}  // namespace tarvo::telemetry
