/*
 * Reads the usage log back into a UsageSummary and its report text. summarize_usage reads
 * usage.jsonl and then usage.1.jsonl, rejects any file that is not UTF-8, and passes the text to a
 * Tally. The Tally parses each line with parse_line against kLineFields and counts events,
 * distinct sessions, event kinds and the time range. build_report then writes the readable lines
 * and copies those about failures into problem_lines. utc_time_text formats the report's
 * timestamps.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "json/json.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo::telemetry {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The number of event kinds listed by name; the rest are summed up as "... and N more".
constexpr size_t kEventsShown = 6;
// A line whose schema differs from this writer's value counts as a bad line.
constexpr const char* kUsageSchema = "tarvo.usage/1";

// A usage line as the reader takes it. Only the members the summary uses are kept; `app`, `os` and `fields`
// are checked for their type and dropped.
struct LineRecord {
  std::string schema;
  int64_t at = 0;
  std::string session;
  std::string event;
};

Status skip_string(json::Reader& r, LineRecord&) {
  std::string ignored;
  return json::read_text(r, ignored);
}

// Every member except `fields` must be present; `app` and `os` must be strings even though they
// are discarded, and `fields` is skipped whatever value it holds.
const std::array<json::Field<LineRecord>, 7> kLineFields = {{
    {"schema", json::Absent::Fails,
     [](json::Reader& r, LineRecord& o) { return json::read_text(r, o.schema); }},
    {"at", json::Absent::Fails, [](json::Reader& r, LineRecord& o) { return json::read_i64(r, o.at); }},
    {"session", json::Absent::Fails,
     [](json::Reader& r, LineRecord& o) { return json::read_text(r, o.session); }},
    {"app", json::Absent::Fails, skip_string},
    {"os", json::Absent::Fails, skip_string},
    {"event", json::Absent::Fails,
     [](json::Reader& r, LineRecord& o) { return json::read_text(r, o.event); }},
    {"fields", json::Absent::DefaultInObject, [](json::Reader& r, LineRecord&) { return r.skip_value(); }},
}};

// One line of the log as a record, or nothing when it is not exactly one well-formed usage object (the array
// form of a record is not something the writer ever produces, so it is refused too).
std::optional<LineRecord> parse_line(std::string_view line) {
  json::Reader r = json::Reader::text(line);
  auto kind = r.peek();
  // The kind is checked before read_record so that only the object form is accepted.
  if (!kind || *kind != json::Kind::Object) return std::nullopt;
  LineRecord rec;
  if (!json::read_record(r, "Record", kLineFields, rec)) return std::nullopt;
  // finish refuses anything after the object, such as two records on one line.
  if (!r.finish()) return std::nullopt;
  return rec;
}

struct Tally {
  UsageSummary& out;
  // A set gives the distinct count, and one Tally spans both files, so a session that crosses a
  // rotation is counted once.
  std::set<std::string> sessions;

  void count_text(std::string_view text) {
    size_t start = 0;
    // Text that ends in "\n" yields a final empty piece, which count_line ignores; blank lines are
    // never counted as bad.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      count_line(trim_unicode_space(text.substr(start, end - start)));
      if (end == text.size()) break;
      start = end + 1;
    }
  }

  void count_line(std::string_view line) {
    if (line.empty()) return;
    std::optional<LineRecord> rec = parse_line(line);
    // A record with an empty event name counts as bad, but `at` is not range-checked, so a
    // negative time is accepted.
    if (!rec || rec->schema != kUsageSchema || rec->event.empty()) {
      ++out.bad_lines;
      return;
    }
    ++out.events;
    sessions.insert(std::move(rec->session));
    ++out.by_event[rec->event];
    // These are the minimum and maximum rather than the first and last seen, because the older
    // file is read second.
    out.first_at = out.first_at ? std::min(*out.first_at, rec->at) : rec->at;
    out.last_at = out.last_at ? std::max(*out.last_at, rec->at) : rec->at;
  }
};

// "name count" of the six largest counts (ties by name), joined with ", ".
std::string by_event_text(const std::map<std::string, uint64_t>& by_event) {
  std::vector<std::pair<std::string_view, uint64_t>> entries(by_event.begin(), by_event.end());
  // The map is already sorted by name, so this stable sort by descending count breaks ties by
  // name: {a:2, b:5, c:2} gives "b 5, a 2, c 2". The views point into the map's keys.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (size_t i = 0; i < entries.size() && i < kEventsShown; ++i) {
    if (i) text += ", ";
    text += entries[i].first;
    text += ' ';
    text += format_grouped(entries[i].second);
  }
  return text;
}

void build_report(UsageSummary& s, const std::optional<fs::path>& dir,
                  const std::vector<std::string>& failures) {
  auto& lines = s.report_lines;
  // Each problem goes to both lists in the same order, so problem_lines keeps report order.
  auto problem = [&](std::string line) {
    s.problem_lines.push_back(line);
    lines.push_back(std::move(line));
  };
  lines.push_back(s.enabled ? "usage metrics  ON (opt-in) - stored only on this machine"
                            : "usage metrics  OFF (opt-in) - nothing new is being recorded");
  if (s.events > 0) {
    std::string events =
        "events  " + format_grouped(s.events) + " in " + format_grouped(s.sessions) + " session(s)";
    if (s.first_at && s.last_at)
      events += ", " + utc_time_text(*s.first_at) + " to " + utc_time_text(*s.last_at);
    lines.push_back(std::move(events));
    lines.push_back("by event  " + by_event_text(s.by_event));
    if (s.by_event.size() > kEventsShown)
      lines.push_back("          ... and " + std::to_string(s.by_event.size() - kEventsShown) +
                      " more event kind(s)");
  } else if (s.bad_lines == 0) {
    lines.push_back("no events recorded yet");
  }
  if (s.bad_lines > 0)
    problem("bad lines  " + format_grouped(s.bad_lines) + " skipped (not JSON, or the wrong schema)");
  if (!dir) {
    problem(
        "storage  unavailable: LOCALAPPDATA is not set. Fix: set TARVO_DATA_DIR to a folder you can write "
        "to, then "
        "open insights again.");
  } else {
    lines.push_back("files  " + path_text(*dir / "usage.jsonl") + " and " +
                    path_text(*dir / "usage.1.jsonl"));
  }
  for (const std::string& failure : failures)
    problem("could not read " + failure +
            ". Fix: close any program holding that file open, then open insights again.");
  if (s.events > 0 && !s.enabled)
    lines.push_back(
        "these events were recorded earlier, while metrics were on; they stay on this machine until you "
        "export or "
        "clear them.");
}

}  // namespace

std::string utc_time_text(int64_t s) {
  // Floor division, so times before 1970 fall on the day they belong to; neither step can overflow.
  int64_t days = s / kSecondsPerDay;
  // C++ division truncates toward zero, so a negative remainder is moved up a day. For s = -1,
  // days = -1 and secs = 86399, which prints 1969-12-31 23:59:59.
  int64_t secs = s % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  // Civil date of a day count (H. Hinnant's days_from_civil inverse): eras of 400 years, each 146097 days,
  // counted from 0000-03-01. |days| stays below 1.1e14, so every intermediate value fits easily.
  const int64_t z = days + 719468;
  // Worked example for days 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
  // month 1, and year 369 + 1600 + 1 = 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;                           // [1, 31]
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;                            // [1, 12]
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return strprintf("%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                   static_cast<long long>(month), static_cast<long long>(day),
                   static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                   static_cast<long long>(secs % 60));
}

UsageSummary summarize_usage(const std::optional<fs::path>& usage_dir) {
  UsageSummary s;
  // The clamp keeps the cast to int64_t from turning negative.
  s.generated_at = static_cast<int64_t>(
      std::min<uint64_t>(platform::unix_seconds(platform::system_now()), static_cast<uint64_t>(INT64_MAX)));
  std::vector<std::string> failures;
  if (usage_dir) {
    s.enabled = read_usage_opt_in(*usage_dir);
    Tally tally{s, {}};
    for (const char* name : {"usage.jsonl", "usage.1.jsonl"}) {
      auto bytes = platform::read_file(*usage_dir / path_from_utf8(name));
      if (!bytes) {
        if (bytes.error().code != ENOENT)
          failures.push_back(std::string(name) + " (" + errno_text(bytes.error().code) + ")");
        continue;
      }
      // A file that is not valid UTF-8 is skipped whole and reported as a failure; its lines are
      // not counted as bad lines.
      if (!is_valid_utf8(*bytes)) {
        failures.push_back(std::string(name) + " (stream did not contain valid UTF-8)");
        continue;
      }
      tally.count_text(*bytes);
    }
    // Without a folder, the summary stays at zero and `enabled` stays false; the report still says
    // why.
    s.sessions = tally.sessions.size();
  }
  build_report(s, usage_dir, failures);
  return s;
}

}  // namespace tarvo::telemetry
