/*
 * Tests the recording side of usage metrics: size buckets, the name, field and line rules applied
 * to each event, reading and writing the opt-in setting, appending to usage.jsonl with turnover to
 * usage.1.jsonl past USAGE_LOG_LIMIT_BYTES, and the SipHash function. record_usage_event ties
 * these together: it writes only after write_usage_opt_in(true), drops invalid names, scrubs
 * fields and may turn the log over before appending. Tests point TARVO_DATA_DIR at temporary
 * folders through EnvGuard and pin time with a FakeClock. platform::FaultGuard injects errors into
 * named file operations to check messages and that the old file survives.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "../support/temp_env.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::telemetry {
namespace {

using tarvo::testing::EnvGuard;
using tarvo::testing::TempDir;

// Returns "<missing>" for an absent or unreadable file, so tests can tell that apart from an empty
// file.
std::string read_or_missing(const fs::path& p) {
  return platform::read_file(p).value_or("<missing>");
}

// Creates or truncates p and writes text; ASSERT_* here returns from this helper only, so a failed
// setup is reported while the calling test keeps running.
void put(const fs::path& p, std::string_view text) {
  auto f = platform::open_file(p, platform::OpenMode::CreateTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all(text).has_value());
}

// Used only with literal JSON text known to be valid.
json::Value parse(std::string_view text) {
  return json::parse_text(text).value();
}

TEST(SizeBucketTest, Boundaries) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  // Ranges are half-open: exactly 1 MiB moves to the next label while 1 MiB minus one stays below;
  // labels use an en dash.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "<1 MiB"},
      {MiB - 1, "<1 MiB"},
      {MiB, "1\u2013100 MiB"},
      {100 * MiB - 1, "1\u2013100 MiB"},
      {100 * MiB, "100 MiB\u20131 GiB"},
      {GiB, "1\u2013100 GiB"},
      {100 * GiB - 1, "1\u2013100 GiB"},
      {100 * GiB, ">100 GiB"},
      {UINT64_MAX, ">100 GiB"},
  };
  for (auto [n, want] : cases) EXPECT_STREQ(size_bucket_text(n), want) << n;
}

TEST(UsageEventTest, NameRules) {
  // Names must be 1 to 64 characters of ASCII letters, digits and underscores: "Abc_09_" plus 57 Z
  // is exactly 64 and passes, 65 a's fail, and a hyphen, a space or a non-ASCII letter fails.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(65, 'a'), false},
      {"scan-completed", false},
      {"scan completed", false},
      {"caf\u00e9", false},
      {"Abc_09_" + std::string(57, 'Z'), true},
      {"app_started", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(valid_usage_event_name(name), want) << name;
}

TEST(UsageEventTest, ScrubKeepsOnlyHarmlessMembersSortedByKey) {
  // 64 en dashes are 192 bytes of UTF-8, yet this string is kept while the 65-character string of
  // x is dropped.
  std::string dashes;
  for (int i = 0; i < 64; ++i) dashes += "\u2013";
  json::Value fields = json::Value::object();
  // The expected text shows roots and Zed are both unsigned numbers but only Zed stays, and
  // screenshot and diagnostics go though the boolean ok stays, so keys are filtered as well as
  // values; keys with a blank or over 64 characters go, as do empty strings, 65-character strings,
  // strings with ':' or '/', and every array or object, while null, integers and floats stay.
  const std::pair<std::string, json::Value> members[] = {
      {"elapsed_ms", json::Value::u64(12)},
      {"view", json::Value::string("Compare")},
      {"roots", json::Value::u64(2)},
      {"direction", json::Value::string("to-right")},
      {"screenshot", json::Value::boolean(true)},
      {"diagnostics", json::Value::boolean(true)},
      {"sourcePath", json::Value::u64(1)},
      {"MyFOLDER", json::Value::u64(1)},
      {"has blank", json::Value::u64(1)},
      {std::string(65, 'k'), json::Value::u64(1)},
      {std::string(64, 'k'), json::Value::u64(1)},
      {"bytes", json::Value::string("1\u2013100 MiB")},
      {"small", json::Value::string("<1 MiB")},
      {"ver", json::Value::string("0.1.0")},
      {"colon", json::Value::string("a:b")},
      {"slash", json::Value::string("a/b")},
      {"empty", json::Value::string("")},
      {"long", json::Value::string(std::string(65, 'x'))},
      {"dashes", json::Value::string(dashes)},
      {"arr", parse("[1]")},
      {"obj", parse("{}")},
      {"nothing", json::Value::null()},
      {"ok", json::Value::boolean(false)},
      {"neg", json::Value::i64(-3)},
      {"ratio", json::Value::f64(1.5)},
      {"Zed", json::Value::u64(7)},
      {"kind", json::Value::string("bug")},
  };
  for (const auto& [k, v] : members) fields.set(k, v);
  // Keys sort by byte value, so "Zed" comes before "bytes"; the output is compact.
  std::string want = "{\"Zed\":7,\"bytes\":\"1\u2013100 MiB\",\"dashes\":\"" + dashes +
                     "\",\"elapsed_ms\":12,\"kind\":\"bug\",\"" + std::string(64, 'k') +
                     "\":1,\"neg\":-3,\"nothing\":null,\"ok\":false,\"ratio\":1.5,\"small\":\"<1 "
                     "MiB\",\"ver\":\"0.1.0\",\"view\":\"Compare\"}";
  EXPECT_EQ(json::to_compact(scrub_usage_fields(fields)), want);
  // Anything that is not an object scrubs to an empty object.
  for (const char* not_object : {"null", "5", "[1,2]", "\"x\""})
    EXPECT_EQ(json::to_compact(scrub_usage_fields(parse(not_object))), "{}") << not_object;
}

TEST(UsageEventTest, LineHasFixedKeyOrderAndNoBlanks) {
#ifdef _WIN32
  const std::string os = "windows";
#else
  const std::string os = "linux";
#endif
  // Keys come in this fixed order (schema, at, session, app, os, event, fields) with no blanks and
  // one trailing line feed.
  EXPECT_EQ(
      usage_line(1700000000, "0123456789abcdef", "app_started", parse("{\"view\":\"Compare\"}")),
      "{\"schema\":\"tarvo.usage/1\",\"at\":1700000000,\"session\":\"0123456789abcdef\",\"app\":\"0.1.0\","
      "\"os\":\"" +
          os + "\",\"event\":\"app_started\",\"fields\":{\"view\":\"Compare\"}}\n");
}

TEST(UsageSettingsTest, OptInReading) {
  TempDir d;
  // Only a boolean true in a settings file that is one complete object counts; a missing file, a
  // string or number, blank text, a non-object, trailing text or an unclosed object all read as
  // off.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"{\"anonymous_usage\":true}", true},
      {"{\"anonymous_usage\": false, \"x\": 1}", false},
      {"{\"anonymous_usage\":\"true\"}", false},
      {"{\"anonymous_usage\":1}", false},
      {"   \n", false},
      {"[true]", false},
      {"{\"anonymous_usage\":true} x", false},
      {"{\"anonymous_usage\":true", false},
  };
  for (auto [content, want] : cases) {
    std::error_code ec;
    // Removes the previous case's file; the error code lets the first pass run when there is none.
    fs::remove(d.path() / "settings.json", ec);
    if (content) put(d.path() / "settings.json", content);
    EXPECT_EQ(read_usage_opt_in(d.path()), want) << (content ? content : "(missing)");
  }
  fs::remove(d.path() / "settings.json");
  // A folder named settings.json cannot be read as a file and reads as off rather than failing.
  fs::create_directory(d.path() / "settings.json");
  EXPECT_FALSE(read_usage_opt_in(d.path()));
}

TEST(UsageSettingsTest, UsageFolderChoices) {
  struct Case {
    const char* data_dir;
    const char* local;
    std::optional<fs::path> want;
  };
  // A non-empty TARVO_DATA_DIR is used as is; empty or unset falls back to LOCALAPPDATA with Tarvo
  // appended.
  const Case cases[] = {
      {"/d", "/l", fs::path("/d")},
      {"", "/l", fs::path("/l/Tarvo")},
      {nullptr, "/l", fs::path("/l/Tarvo")},
  };
  for (const Case& c : cases) {
    EnvGuard a("TARVO_DATA_DIR", c.data_dir), b("LOCALAPPDATA", c.local);
    EXPECT_EQ(resolve_usage_dir(), c.want);
  }
}

TEST(UsageSettingsTest, WritingKeepsOtherKeysSortedAndReplacesNonObjects) {
  TempDir d;
  EnvGuard env("TARVO_DATA_DIR", (d.path() / "data").c_str());
  const fs::path settings = d.path() / "data" / "settings.json";
  struct Case {
    const char* before;
    bool enabled;
    const char* after;
  };
  // Existing members survive with keys sorted at every depth and a two-space indent;
  // anonymous_usage is replaced whatever its old type, and text that is not JSON or not an object
  // is replaced by a fresh object; output ends with a line feed.
  const Case cases[] = {
      {nullptr, true, "{\n  \"anonymous_usage\": true\n}\n"},
      {"{\"zeta\":1,\"alpha\":{\"b\":[2],\"a\":null},\"anonymous_usage\":\"yes\"}", false,
       "{\n  \"alpha\": {\n    \"a\": null,\n    \"b\": [\n      2\n    ]\n  },\n  \"anonymous_usage\": "
       "false,\n"
       "  \"zeta\": 1\n}\n"},
      {"not json", true, "{\n  \"anonymous_usage\": true\n}\n"},
      {"[1, 2]", false, "{\n  \"anonymous_usage\": false\n}\n"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(settings, ec);
    if (c.before) {
      // The first case has no data folder at all, so the write must create it.
      fs::create_directories(settings.parent_path());
      put(settings, c.before);
    }
    auto r = write_usage_opt_in(c.enabled);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(read_or_missing(settings), c.after) << (c.before ? c.before : "(missing)");
    // No temporary file is left behind after a successful write.
    EXPECT_FALSE(fs::exists(d.path() / "data" / "settings.json.tmp"));
    // Reading back through read_usage_opt_in confirms the written form round-trips.
    EXPECT_EQ(read_usage_opt_in(settings.parent_path()), c.enabled);
  }
}

TEST(UsageSettingsTest, WriteFailuresNameThePlaceAndKeepTheOldFile) {
  TempDir d;
  const fs::path data = d.path() / "data";
  const std::string settings = path_text(data / "settings.json");
  put(d.path() / "plain-file", "x");
  {
    // A path below a regular file cannot be created, so the error names that path and points to
    // TARVO_DATA_DIR.
    EnvGuard env("TARVO_DATA_DIR", (d.path() / "plain-file" / "sub").c_str());
    auto r = write_usage_opt_in(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(),
              "could not create " + path_text(d.path() / "plain-file" / "sub") +
                  ": Not a directory. Fix: choose a folder you can write to with TARVO_DATA_DIR, then set "
                  "usage metrics again.");
  }
  EnvGuard env("TARVO_DATA_DIR", data.c_str());
  fs::create_directories(data);
  // Prior content; every failure below must leave it byte for byte.
  put(data / "settings.json", "{\"keep\":1}");
  struct Case {
    const char* op;
    std::string message;
  };
  // A read fault stops the save before anything is written, with its own message; fsync and rename
  // faults share the save message.
  const Case cases[] = {
      {"read",
       "could not read " + settings +
           ": Input/output error. Fix: make that file readable, or delete it and set usage metrics again."},
      {"fsync",
       "could not save the usage setting to " + settings +
           ": Input/output error. Fix: make that folder writable, or delete the file and set it again."},
      {"rename",
       "could not save the usage setting to " + settings +
           ": Input/output error. Fix: make that folder writable, or delete the file and set it again."},
  };
  for (const Case& c : cases) {
    // r is declared outside the block so the fault guard ends before the checks, which read the
    // file themselves.
    Status r;
    {
      // An empty path is given instead of a file name; the fault still hits settings.json, as the
      // expected messages show.
      platform::FaultGuard fault(c.op, {}, EIO);
      r = write_usage_opt_in(true);
    }
    ASSERT_FALSE(r.has_value()) << c.op;
    EXPECT_EQ(r.error().chain(), c.message);
    // Each error carries exactly two layers.
    EXPECT_EQ(r.error().layers().size(), 2u);
    EXPECT_EQ(read_or_missing(data / "settings.json"), "{\"keep\":1}");
    EXPECT_FALSE(fs::exists(data / "settings.json.tmp")) << c.op;
  }
}

TEST(UsageLogTest, RotationHappensOnlyPastTheLimit) {
  TempDir d;
  const fs::path current = d.path() / "usage.jsonl";
  const fs::path previous = d.path() / "usage.1.jsonl";
  // 100 bytes short of the limit: a 101-byte line would end one byte past it and rotates, a
  // 100-byte line ends exactly at it and does not.
  const std::string almost_full(USAGE_LOG_LIMIT_BYTES - 100, 'x');
  struct Case {
    size_t line_len;  // with its line feed
    bool rotates;
  };
  for (Case c : {Case{101, true}, Case{100, false}}) {
    put(current, almost_full);
    put(previous, "older generation\n");
    std::string line(c.line_len - 1, 'n');
    line.push_back('\n');
    ASSERT_TRUE(append_usage_line(d.path(), line).has_value());
    if (c.rotates) {
      EXPECT_EQ(read_or_missing(current), line);
      // On rotation the full file becomes usage.1.jsonl, replacing the older generation, and the
      // new line starts a fresh usage.jsonl.
      EXPECT_EQ(platform::file_size_of(previous).value_or(0), almost_full.size());
    } else {
      EXPECT_EQ(platform::file_size_of(current).value_or(0), USAGE_LOG_LIMIT_BYTES);
      EXPECT_EQ(read_or_missing(previous), "older generation\n");
    }
  }
  // An empty log never rotates, however long the line.
  put(current, "");
  fs::remove(previous);
  // The third argument sets the limit to 5 bytes, below this 11-byte line, so only the empty log
  // keeps rotation from happening.
  ASSERT_TRUE(append_usage_line(d.path(), "0123456789\n", 5).has_value());
  EXPECT_EQ(read_or_missing(current), "0123456789\n");
  EXPECT_FALSE(fs::exists(previous));
}

TEST(UsageLogTest, FailedRotationLosesOnlyTheNewLine) {
  TempDir d;
  // With a limit of 8, "first\n" (6 bytes) plus "second\n" (7) would reach 13, so each append must
  // rotate first.
  put(d.path() / "usage.jsonl", "first\n");
  put(d.path() / "usage.1.jsonl", "old\n");
  for (const char* op : {"unlink", "rename"}) {
    // An unlink or rename failure during rotation fails the append and leaves usage.jsonl as it
    // was, without the new line.
    platform::FaultGuard fault(op, {}, EIO);
    EXPECT_FALSE(append_usage_line(d.path(), "second\n", 8).has_value()) << op;
    EXPECT_EQ(read_or_missing(d.path() / "usage.jsonl"), "first\n");
  }
  // With no fault the rotation goes through: "first\n" moves to usage.1.jsonl, replacing "old\n".
  EXPECT_TRUE(append_usage_line(d.path(), "second\n", 8).has_value());
  EXPECT_EQ(read_or_missing(d.path() / "usage.1.jsonl"), "first\n");
}

TEST(UsageLogTest, RecordingFollowsTheOptIn) {
  TempDir d;
  const fs::path data = d.path() / "nested" / "data";
  EnvGuard env("TARVO_DATA_DIR", data.c_str());
  platform::FakeClock clock(platform::SystemTime(std::chrono::seconds(1700000000)));
  platform::ClockOverride use(clock);
  auto app_started = [] { return parse("{\"view\":\"Compare\",\"roots\":2}"); };

  record_usage_event("app_started", app_started());
  EXPECT_FALSE(fs::exists(d.path() / "nested"));  // metrics off: nothing on disk at all

  // Turning metrics on creates the nested data folder along with the settings file.
  ASSERT_TRUE(write_usage_opt_in(true).has_value());
  record_usage_event("app_started", app_started());
  // The invalid name produces no line, the non-object fields value is recorded as an empty object,
  // and roots is scrubbed from app_started, as the expected lines show.
  record_usage_event("bad-name", app_started());
  record_usage_event("scan_completed", json::Value::u64(3));
  // The same id appears on every line, which is why one value builds all expected lines.
  const std::string& session = usage_session_id();
  ASSERT_EQ(session.size(), 16u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_or_missing(data / "usage.jsonl"),
            usage_line(1700000000, session, "app_started", parse("{\"view\":\"Compare\"}")) +
                usage_line(1700000000, session, "scan_completed", parse("{}")));

  // The next line would pass the limit by one byte: the log turns over first.
  const std::string next = usage_line(1700000000, session, "app_started", parse("{\"view\":\"Compare\"}"));
  // Filler of LIMIT - next.size() + 1 bytes makes file plus next total LIMIT + 1.
  put(data / "usage.jsonl", std::string(USAGE_LOG_LIMIT_BYTES - next.size() + 1, 'x'));
  record_usage_event("app_started", app_started());
  EXPECT_EQ(read_or_missing(data / "usage.jsonl"), next);
  EXPECT_TRUE(fs::exists(data / "usage.1.jsonl"));

  ASSERT_TRUE(write_usage_opt_in(false).has_value());
  // After opting out, an event no longer changes the log.
  record_usage_event("app_started", app_started());
  EXPECT_EQ(read_or_missing(data / "usage.jsonl"), next);
}

TEST(SessionIdTest, SipHashMatchesKnownValues) {
  std::array<uint8_t, 16> key{};
  std::vector<uint8_t> msg(20);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  // first(n) views the bytes 0..n-1 of msg.
  auto first = [&](size_t n) { return std::span<const uint8_t>(msg.data(), n); };
  // SipHash-2-4 reference vector (key 00..0f, 15 bytes 00..0e) checks the shared round code.
  std::array<uint8_t, 16> ref_key;
  for (size_t i = 0; i < 16; ++i) ref_key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(siphash(ref_key, first(15), 2, 4), 0xa129ca6149be45e5ull);
  // SipHash-1-3 under the zero key, as CPython 3.11 computes it for bytes with PYTHONHASHSEED=0.
  const uint8_t a = 'a';
  // Lengths 1, 8, 15 and 20 cover a lone tail, exactly one 8-byte block, a block with a 7-byte
  // tail, and two blocks with a 4-byte tail; the last two arguments set the compression and
  // finalization round counts.
  EXPECT_EQ(siphash(key, std::span<const uint8_t>(&a, 1), 1, 3), 0x407448d2b89b1813ull);
  EXPECT_EQ(siphash(key, first(8), 1, 3), 0xead411e67ebe2eeaull);
  EXPECT_EQ(siphash(key, first(15), 1, 3), 0xf30eb725bb91c9eaull);
  EXPECT_EQ(siphash(key, first(20), 1, 3), 0x639e355ae68c0100ull);
}

}  // namespace
}  // namespace tarvo::telemetry
