// The usage summary: which log lines count, the report lines word for word, and the UTC dates of any second.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>

#include "../support/temp_env.hpp"
#include "platform/platform.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo::telemetry {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::write_file;

// Builds one well-formed usage line with every required member; at and session default to shared
// values, so records made with defaults fall into one session and one second.
std::string record(std::string_view event, int64_t at = 1700000000,
                   std::string_view session = "0123456789abcdef") {
  return "{\"schema\":\"tarvo.usage/1\",\"at\":" + std::to_string(at) + ",\"session\":\"" +
         std::string(session) + "\",\"app\":\"0.1.0\",\"os\":\"linux\",\"event\":\"" + std::string(event) +
         "\",\"fields\":{}}";
}

// Joins n copies of line, each followed by a line feed, so 3 copies give three counted lines; n of
// zero or less gives an empty string.
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// The first report line for each setting state; tests compare whole lines against these, so any
// wording change must be made here too.
const char* kOn = "usage metrics  ON (opt-in) - stored only on this machine";
const char* kOff = "usage metrics  OFF (opt-in) - nothing new is being recorded";
// Appended after the files line only when metrics are off yet the logs still hold events, as the
// "metrics off with old lines" case shows.
const char* kEarlier =
    "these events were recorded earlier, while metrics were on; they stay on this machine until you export "
    "or clear "
    "them.";

TEST(UsageSummaryTest, NoUsageFolder) {
  // With no folder at all the summary is empty and disabled, and the storage problem appears both
  // as the last report line and as the only problem line.
  UsageSummary s = summarize_usage(std::nullopt);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.events, 0u);
  EXPECT_EQ(s.sessions, 0u);
  EXPECT_FALSE(s.first_at);
  const std::string storage =
      "storage  unavailable: LOCALAPPDATA is not set. Fix: set TARVO_DATA_DIR to a folder you can write to, "
      "then "
      "open insights again.";
  EXPECT_EQ(s.report_lines, (std::vector<std::string>{kOff, "no events recorded yet", storage}));
  EXPECT_EQ(s.problem_lines, std::vector<std::string>{storage});
}

// Each case writes the two log files (an absent text leaves the file out) and the setting, then compares the
// whole report; "{files}" stands for the "files" line of the folder.
TEST(UsageSummaryTest, GoldenReports) {
  // Seven kinds with g_seven written twice make eight events, so g_seven sorts first by count and
  // the rest by name; only six kinds fit on the by-event line, which leaves f_six for the "... and
  // 1 more" line.
  std::string seven;
  for (const char* e : {"a_one", "b_two", "c_three", "d_four", "e_five", "f_six", "g_seven"})
    seven += record(e) + "\n";
  seven += record("g_seven") + "\n";
  // Exactly six kinds fill the by-event line with no overflow line after it.
  std::string six;
  for (const char* e : {"a_one", "b_two", "c_three", "d_four", "e_five", "f_six"}) six += record(e) + "\n";
  struct Case {
    const char* name;
    bool opt_in;
    std::optional<std::string> current, previous;
    std::vector<std::string> want;
  };
  // All default records share one second, so first and last times are equal in every case that
  // uses this suffix.
  const std::string when = ", 2023-11-14 22:13:20 UTC to 2023-11-14 22:13:20 UTC";
  // Worked examples in the table: 1000 plus 234 events across both files print as "1,234"; the
  // CRLF case has two sessions (the default one and "s2"), and its blank lines are neither counted
  // nor reported as bad; equal counts are ordered by name; INT64_MAX written before INT64_MIN
  // still prints as the last time.
  const Case cases[] = {
      {"a folder without logs", true, std::nullopt, std::nullopt, {kOn, "no events recorded yet", "{files}"}},
      {"only bad lines",
       true,
       "not json\n{\"schema\":\"tarvo.other/1\"}\n",
       std::nullopt,
       {kOn, "bad lines  2 skipped (not JSON, or the wrong schema)", "{files}"}},
      {"CRLF, blank lines and lines of Unicode blanks",
       true,
       record("scan_completed") + "\r\n\r\n   \t\n\xE2\x80\x83\xC2\xA0\n" +
           record("app_started", 1700000000, "s2") + "\r\n",
       "\xE2\x80\xA8" + record("app_started") + "\xE3\x80\x80",
       {kOn, "events  3 in 2 session(s)" + when, "by event  app_started 2, scan_completed 1", "{files}"}},
      {"seven event kinds",
       true,
       seven,
       std::nullopt,
       {kOn, "events  8 in 1 session(s)" + when,
        "by event  g_seven 2, a_one 1, b_two 1, c_three 1, d_four 1, e_five 1",
        "          ... and 1 more event kind(s)", "{files}"}},
      {"six event kinds",
       true,
       six,
       std::nullopt,
       {kOn, "events  6 in 1 session(s)" + when,
        "by event  a_one 1, b_two 1, c_three 1, d_four 1, e_five 1, f_six 1", "{files}"}},
      {"equal counts by name",
       true,
       repeat(record("scan_completed"), 3) + repeat(record("app_started"), 3),
       std::nullopt,
       {kOn, "events  6 in 1 session(s)" + when, "by event  app_started 3, scan_completed 3", "{files}"}},
      {"grouped counts across both files",
       true,
       repeat(record("app_started"), 1000),
       repeat(record("app_started"), 234) + "oops\n",
       {kOn, "events  1,234 in 1 session(s)" + when, "by event  app_started 1,234",
        "bad lines  1 skipped (not JSON, or the wrong schema)", "{files}"}},
      {"metrics off with old lines",
       false,
       record("app_started"),
       std::nullopt,
       {kOff, "events  1 in 1 session(s)" + when, "by event  app_started 1", "{files}", kEarlier}},
      {"times from both ends of the range",
       true,
       record("app_started", INT64_MAX) + "\n" + record("app_started", INT64_MIN) + "\n" +
           record("app_started", -1),
       std::nullopt,
       {kOn, "events  3 in 1 session(s), -292277022657-01-27 08:29:52 UTC to 292277026596-12-04 15:30:07 UTC",
        "by event  app_started 3", "{files}"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A settings file is always written, "{}" when off, so enabled follows the anonymous_usage key
    // rather than whether the file exists.
    write_file(dir / "settings.json", c.opt_in ? "{\"anonymous_usage\": true}" : "{}");
    if (c.current) write_file(dir / "usage.jsonl", *c.current);
    if (c.previous) write_file(dir / "usage.1.jsonl", *c.previous);
    std::vector<std::string> want = c.want;
    // The files line names both generations even when neither file exists, as the first case
    // shows; its paths depend on the temp folder, so the placeholder is replaced for each case.
    for (std::string& line : want)
      if (line == "{files}")
        line = "files  " + (dir / "usage.jsonl").string() + " and " + (dir / "usage.1.jsonl").string();
    UsageSummary s = summarize_usage(dir.path());
    EXPECT_EQ(s.report_lines, want) << c.name;
    EXPECT_EQ(s.enabled, c.opt_in) << c.name;
  }
}

TEST(UsageSummaryTest, CountsAndTimesOfCountedLines) {
  TempDir dir;
  // The -7 record sits in the middle and the last record is earlier than the first, so first_at
  // and last_at must come from the smallest and largest values, not from line order; the trailing
  // "bad" line adds only to bad_lines.
  write_file(dir / "usage.jsonl", record("app_started", 50, "one") + "\n" +
                                      record("scan_completed", -7, "two") + "\n" +
                                      record("app_started", 9, "one") + "\nbad\n");
  // generated_at is taken from the clock, so the fake clock pins it to a known second.
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(1700000123));
  platform::ClockOverride over(clock);
  UsageSummary s = summarize_usage(dir.path());
  EXPECT_EQ(s.events, 3u);
  // Sessions "one" and "two" give 2, although "one" appears twice.
  EXPECT_EQ(s.sessions, 2u);
  EXPECT_EQ(s.bad_lines, 1u);
  EXPECT_EQ(s.first_at, -7);
  EXPECT_EQ(s.last_at, 50);
  EXPECT_EQ(s.generated_at, 1700000123);
  EXPECT_EQ(s.by_event, (std::map<std::string, uint64_t>{{"app_started", 2}, {"scan_completed", 1}}));
}

// Every line is judged on its own: one that is not exactly a usage record is a bad line, never a partial
// count.
TEST(UsageSummaryTest, StrictLineRules) {
  // head lacks at and fields, so each case adds exactly the members it tests through with; "at
  // missing" is head plus the closing brace alone.
  const std::string head =
      R"({"schema":"tarvo.usage/1","session":"s","app":"0.1.0","os":"linux","event":"e")";
  auto with = [&](std::string members) { return head + "," + members + "}"; };
  struct Case {
    const char* name;
    std::string line;
    bool counted;
  };
  // Rules shown by the table: at must be a JSON integer within int64, so one past either end, a
  // fraction, an exponent or a string fails; any repeated member rejects the line; event must be
  // non-empty but session may be empty; fields may be absent or of any type; unknown members are
  // ignored; "unclosed" cuts the line to 40 characters, inside head.
  const Case cases[] = {
      {"plain record", with(R"("at":5,"fields":{})"), true},
      {"no fields member", with(R"("at":5)"), true},
      {"fields of any kind", with(R"("at":5,"fields":[1,"x",null])"), true},
      {"unknown members are ignored", with(R"("at":5,"extra":{"a":1})"), true},
      {"empty session", R"({"schema":"tarvo.usage/1","at":1,"session":"","app":"a","os":"o","event":"e"})",
       true},
      {"smallest at", with(R"("at":-9223372036854775808)"), true},
      {"largest at", with(R"("at":9223372036854775807)"), true},
      {"at below the range", with(R"("at":-9223372036854775809)"), false},
      {"at above the range", with(R"("at":9223372036854775808)"), false},
      {"at with a fraction", with(R"("at":5.0)"), false},
      {"at with an exponent", with(R"("at":5e2)"), false},
      {"at as text", with(R"("at":"5")"), false},
      {"at missing", head + "}", false},
      {"member given twice", with(R"("at":5,"at":6)"), false},
      {"event given twice", with(R"("at":5,"event":"f")"), false},
      {"text after the object", with(R"("at":5)") + " x", false},
      {"a second object", with(R"("at":5)") + with(R"("at":5)"), false},
      {"another schema", R"({"schema":"tarvo.usage/2","at":1,"session":"s","app":"a","os":"o","event":"e"})",
       false},
      {"empty event", R"({"schema":"tarvo.usage/1","at":1,"session":"s","app":"a","os":"o","event":""})",
       false},
      {"app of another type",
       R"({"schema":"tarvo.usage/1","at":1,"session":"s","app":1,"os":"o","event":"e"})", false},
      {"array form", R"(["tarvo.usage/1",1,"s","a","o","e",{}])", false},
      {"not an object", "42", false},
      {"unclosed", with(R"("at":5)").substr(0, 40), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each line gets its own folder, so events and bad_lines reflect that single line.
    write_file(dir / "usage.jsonl", c.line + "\n");
    UsageSummary s = summarize_usage(dir.path());
    EXPECT_EQ(s.events, c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(s.bad_lines, c.counted ? 0u : 1u) << c.name;
  }
}

TEST(UsageSummaryTest, UnreadableCurrentLogStillCountsTheOlderOne) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<platform::FaultGuard>(const fs::path&)> arm;
    std::string current;
    std::string error;
  };
  // In the UTF-8 case the valid app_started line before the bad bytes is not counted either: one
  // bad part makes the whole current file unreadable, so only the older file's scan_completed
  // remains. The read-error case makes opening usage.jsonl fail with EIO; the UTF-8 case arms no
  // fault.
  const Case cases[] = {
      {"not UTF-8", [](const fs::path&) { return nullptr; }, record("app_started") + "\n\xFF\xFE\n",
       "stream did not contain valid UTF-8"},
      {"read error", [](const fs::path& p) { return std::make_unique<platform::FaultGuard>("open", p, EIO); },
       record("app_started") + "\n", "Input/output error"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", "{\"anonymous_usage\":true}");
    write_file(dir / "usage.jsonl", c.current);
    write_file(dir / "usage.1.jsonl", record("scan_completed") + "\n");
    // The guard is held until the end of the iteration, covering the summarize_usage call.
    auto fault = c.arm(dir / "usage.jsonl");
    UsageSummary s = summarize_usage(dir.path());
    // The message carries the system error text in parentheses and must be both the last report
    // line and the only problem line.
    const std::string failure = "could not read usage.jsonl (" + c.error +
                                "). Fix: close any program holding that file open, then open insights again.";
    EXPECT_EQ(s.events, 1u) << c.name;
    EXPECT_EQ(s.by_event, (std::map<std::string, uint64_t>{{"scan_completed", 1}})) << c.name;
    ASSERT_FALSE(s.report_lines.empty());
    EXPECT_EQ(s.report_lines.back(), failure) << c.name;
    EXPECT_EQ(s.problem_lines, std::vector<std::string>{failure}) << c.name;
  }
}

TEST(UtcTimeTextTest, AnySecondHasADate) {
  // Cases cover the epoch and one second before it, the century leap rule (2000 has a February 29,
  // 2100 does not), the start of year 1 and year 0 just before it, year -1 printed as "-001", a
  // five-digit year, and both ends of int64, so no second of the type fails to format.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-86400, "1969-12-31 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {4107542399, "2100-02-28 23:59:59 UTC"},
      {4107542400, "2100-03-01 00:00:00 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"},
      {-62135596800, "0001-01-01 00:00:00 UTC"},
      {-62135596801, "0000-12-31 23:59:59 UTC"},
      {-62167219201, "-001-12-31 23:59:59 UTC"},
      {253402300800, "10000-01-01 00:00:00 UTC"},
      {INT64_MAX, "292277026596-12-04 15:30:07 UTC"},
      {INT64_MIN, "-292277022657-01-27 08:29:52 UTC"},
  };
  for (auto [secs, want] : cases) EXPECT_EQ(utc_time_text(secs), want) << secs;
}

}  // namespace
}  // namespace tarvo::telemetry
