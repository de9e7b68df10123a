// The anonymous usage share (where it lands, what it holds, names never reused, nothing partial left behind)
// and clearing the local usage log.
#include <gtest/gtest.h>

#include <cerrno>

#include "../support/temp_env.hpp"
#include "platform/platform.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo::telemetry {
namespace {

using tarvo::testing::EnvGuard;
using tarvo::testing::read_all;
using tarvo::testing::TempDir;
using tarvo::testing::write_file;

// The fake clock's second, which appears in every share filename, as in
// "usage-1700000000-00.json".
constexpr int64_t kNow = 1700000000;

// Unlike a bare record, this one ends with a line feed and carries a view field, so records
// concatenate directly into a log.
std::string record(std::string_view event, int64_t at, std::string_view session) {
  return "{\"schema\":\"tarvo.usage/1\",\"at\":" + std::to_string(at) + ",\"session\":\"" +
         std::string(session) + "\",\"app\":\"0.1.0\",\"os\":\"linux\",\"event\":\"" + std::string(event) +
         "\",\"fields\":{\"view\":\"Compare\"}}\n";
}

// Lists entry names sorted so tests can compare folder contents; a missing folder yields an empty
// list because the error code takes the failure instead of an exception.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A data folder, an inbox variable and a clock standing at kNow.
struct ShareEnv {
  // clock is declared before over because over is built from it, so over is destroyed first.
  TempDir tmp;
  EnvGuard env;
  platform::FakeClock clock{platform::SystemTime{} + std::chrono::seconds(kNow)};
  platform::ClockOverride over{clock};
  ShareEnv() {
    // LOCALAPPDATA is pointed into tmp as well, so any fallback to it also stays inside tmp.
    env.set("TARVO_DATA_DIR", (tmp / "data").c_str());
    env.set("TARVO_FEEDBACK_INBOX", (tmp / "inbox").c_str());
    env.set("LOCALAPPDATA", (tmp / "local").c_str());
  }
  fs::path data() const { return tmp / "data"; }
  fs::path share_dir() const { return tmp / "inbox" / "usage"; }
  // The first name tried at kNow, with suffix 00.
  fs::path first_name() const { return share_dir() / "usage-1700000000-00.json"; }
};

TEST(UsageShareTest, WritesCountsOnlyIntoTheInboxUsageFolder) {
  ShareEnv e;
  write_file(e.data() / "settings.json", "{\"anonymous_usage\": true}");
  // Two sessions (aaaa, bbbb) and times 10, 20, 30 out of order; the junk line is not counted and
  // does not appear in the share.
  write_file(e.data() / "usage.jsonl", record("scan_completed", 20, "aaaa") +
                                           record("app_started", 10, "aaaa") +
                                           record("app_started", 30, "bbbb") + "junk\n");
  auto path = share_anonymous_usage();
  ASSERT_TRUE(path.has_value()) << path.error().chain();
  EXPECT_EQ(*path, e.first_name());
  // The share holds only counts and the first and last times, never session ids or per-event
  // times; keys are sorted, indented by two spaces, and the text has no final line feed.
  EXPECT_EQ(read_all(*path),
            "{\n"
            "  \"app\": \"0.1.0\",\n"
            "  \"by_event\": {\n"
            "    \"app_started\": 2,\n"
            "    \"scan_completed\": 1\n"
            "  },\n"
            "  \"enabled\": true,\n"
            "  \"events\": 3,\n"
            "  \"first_at\": 10,\n"
            "  \"generated_at\": 1700000000,\n"
            "  \"last_at\": 30,\n"
            "  \"os\": \"" +
                std::string(platform::os_name()) +
                "\",\n"
                "  \"schema\": \"tarvo.usage-share/1\",\n"
                "  \"sessions\": 2\n"
                "}");
}

TEST(UsageShareTest, EmptyOrOffLogsStillShare) {
  struct Case {
    const char* name;
    const char* settings;  // null: no settings file
    bool with_data_dir;
    bool enabled;
  };
  const Case cases[] = {
      {"no usage log, metrics on", "{\"anonymous_usage\":true}", true, true},
      {"metrics off", "{\"anonymous_usage\":false}", true, false},
      {"no settings at all", nullptr, true, false},
  };
  // Each case gets a fresh ShareEnv, so no log exists; a share is still written, with zero counts,
  // an empty by_event and null times, and enabled follows the setting, a missing settings file
  // reading as off.
  for (const Case& c : cases) {
    ShareEnv e;
    if (c.settings) write_file(e.data() / "settings.json", c.settings);
    auto path = share_anonymous_usage();
    ASSERT_TRUE(path.has_value()) << c.name;
    const std::string doc = read_all(*path);
    EXPECT_NE(doc.find("\"by_event\": {}"), std::string::npos) << c.name << doc;
    EXPECT_NE(doc.find("\"events\": 0,"), std::string::npos) << c.name;
    // "sessions" is the last key, so it is followed by the closing brace with no comma.
    EXPECT_NE(doc.find("\"sessions\": 0\n}"), std::string::npos) << c.name;
    EXPECT_NE(doc.find("\"first_at\": null,"), std::string::npos) << c.name;
    EXPECT_NE(doc.find("\"last_at\": null,"), std::string::npos) << c.name;
    EXPECT_NE(doc.find(c.enabled ? "\"enabled\": true" : "\"enabled\": false"), std::string::npos) << c.name;
  }
}

TEST(UsageShareTest, WhichInbox) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> inbox, local;
    std::optional<fs::path> want;
  };
  // An empty TARVO_FEEDBACK_INBOX is treated like an unset one and falls back to
  // LOCALAPPDATA/Tarvo/feedback-inbox/usage; a set variable gets "usage" appended.
  const Case cases[] = {
      {"the variable", (tmp / "in").string(), (tmp / "loc").string(), tmp / "in" / "usage"},
      {"an empty variable falls back", std::string(), (tmp / "loc").string(),
       tmp / "loc" / "Tarvo" / "feedback-inbox" / "usage"},
      {"an unset variable falls back", std::nullopt, (tmp / "loc").string(),
       tmp / "loc" / "Tarvo" / "feedback-inbox" / "usage"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("TARVO_FEEDBACK_INBOX", c.inbox);
    env.set("LOCALAPPDATA", c.local);
    EXPECT_EQ(usage_share_dir(), c.want) << c.name;
  }
  // The fallback folder is created when missing, parents included.
  EnvGuard env;
  env.set("TARVO_DATA_DIR", (tmp / "data").c_str());
  env.set("TARVO_FEEDBACK_INBOX", "");
  env.set("LOCALAPPDATA", (tmp / "loc").c_str());
  // Nothing under tmp/loc exists yet, so the share succeeding shows the inbox folder is created
  // with all its parents.
  auto path = share_anonymous_usage();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), tmp / "loc" / "Tarvo" / "feedback-inbox" / "usage");
}

TEST(UsageShareTest, FailuresSayWhatToFixAndLeaveNothing) {
  ShareEnv e;
  // The _in form takes the inbox folder directly, so nullopt tests the case where no inbox could
  // be resolved.
  auto no_inbox = share_anonymous_usage_in(std::nullopt);
  ASSERT_FALSE(no_inbox.has_value());
  EXPECT_EQ(
      no_inbox.error().chain(),
      "the folder for the operator inbox could not be found. Fix: set TARVO_FEEDBACK_INBOX to a folder you "
      "can write to, then share again.");

  write_file(e.tmp / "a-file", "x");
  // A path through a regular file cannot become a folder, giving the system's "Not a directory"
  // text inside the message.
  auto blocked = share_anonymous_usage_in(e.tmp / "a-file" / "usage");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().chain(),
            "creating the anonymous usage inbox " + (e.tmp / "a-file" / "usage").string() +
                ": Not a directory. Fix: choose a writable folder with TARVO_FEEDBACK_INBOX, then share "
                "again.");

  {
    // Each FaultGuard lives only inside its braces, so the next share attempt runs without it.
    platform::FaultGuard denied("open", e.first_name(), EACCES);
    auto refused = share_anonymous_usage();
    ASSERT_FALSE(refused.has_value());
    // A refused open names the target file and states that no file was created.
    EXPECT_EQ(refused.error().chain(), "writing the anonymous usage report to " + e.first_name().string() +
                                           ". The file was not created.: Permission denied");
  }
  {
    platform::FaultGuard full("write", e.first_name(), ENOSPC);
    auto failed = share_anonymous_usage();
    ASSERT_FALSE(failed.has_value());
    // A failed write surfaces only the system error text as its chain.
    EXPECT_EQ(failed.error().chain(), "No space left on device");
  }
  {
    // A close failure also fails the share.
    platform::FaultGuard close_failed("close", e.first_name(), EIO);
    EXPECT_FALSE(share_anonymous_usage().has_value());
  }
  // Neither the refused create nor the failed writes left a file, complete or partial, in the inbox.
  EXPECT_TRUE(names_in(e.share_dir()).empty());
}

TEST(UsageShareTest, NamesAreNeverReused) {
  ShareEnv e;
  // Takes suffix 00 with foreign content; the share must move to 01 and leave that file untouched.
  fs::create_directories(e.share_dir());
  write_file(e.first_name(), "someone else's");
  auto next = share_anonymous_usage();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->filename(), "usage-1700000000-01.json");
  EXPECT_EQ(read_all(e.first_name()), "someone else's");

  // Fills 02 through 99, so with 00 and 01 every two-digit suffix for this second is used; the
  // next share fails and creates nothing, leaving exactly 100 files.
  for (int i = 2; i < 100; ++i)
    write_file(e.share_dir() / strprintf("usage-%lld-%02d.json", static_cast<long long>(kNow), i), "taken");
  auto full = share_anonymous_usage();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().chain(), "could not find a free anonymous usage filename in " +
                                      e.share_dir().string() + ". Nothing was written.");
  EXPECT_EQ(names_in(e.share_dir()).size(), 100u);

  // A second later the names are free again.
  e.clock.advance(std::chrono::seconds(1));
  auto later = share_anonymous_usage();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->filename(), "usage-1700000001-00.json");
}

TEST(ClearUsageDataTest, DeletesBothGenerationsAndKeepsTheSetting) {
  struct Case {
    const char* name;
    bool current, previous;
  };
  const Case cases[] = {
      {"both files", true, true},
      {"only the older file", false, true},
      {"neither file", false, false},
  };
  // Each case gets a new ShareEnv; clearing succeeds whether both, one or neither log exists, and
  // settings.json is never deleted.
  for (const Case& c : cases) {
    ShareEnv e;
    write_file(e.data() / "settings.json", "{\"anonymous_usage\":true}");
    if (c.current) write_file(e.data() / "usage.jsonl", "x\n");
    if (c.previous) write_file(e.data() / "usage.1.jsonl", "y\n");
    auto cleared = clear_usage_data();
    ASSERT_TRUE(cleared.has_value()) << c.name;
    EXPECT_EQ(names_in(e.data()), std::vector<std::string>{"settings.json"}) << c.name;
  }
}

TEST(ClearUsageDataTest, StopsAtTheFirstFileItCannotDelete) {
  struct Case {
    const char* locked;
    std::vector<std::string> left;
  };
  // The locked file shows the order: a busy usage.jsonl leaves both files, so it is deleted first
  // and its error stops the clear; a busy usage.1.jsonl leaves only itself, so usage.jsonl was
  // already gone.
  const Case cases[] = {
      {"usage.jsonl", {"usage.1.jsonl", "usage.jsonl"}},
      {"usage.1.jsonl", {"usage.1.jsonl"}},
  };
  for (const Case& c : cases) {
    ShareEnv e;
    write_file(e.data() / "usage.jsonl", "x\n");
    write_file(e.data() / "usage.1.jsonl", "y\n");
    platform::FaultGuard busy("unlink", e.data() / c.locked, EBUSY);
    auto cleared = clear_usage_data();
    ASSERT_FALSE(cleared.has_value()) << c.locked;
    // The message names the file and the system error, then the fix.
    EXPECT_EQ(cleared.error().chain(),
              "could not delete " + (e.data() / c.locked).string() +
                  ": Device or resource busy. Fix: close any program that has it open, then clear again.");
    EXPECT_EQ(names_in(e.data()), c.left) << c.locked;
  }
}

}  // namespace
}  // namespace tarvo::telemetry
