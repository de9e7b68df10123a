// The Privacy card: its layout, the usage switch, the five buttons with their outcomes, the report block, and
// the terms page opened only as a web address handed to the browser as one argument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "../review/review_harness.hpp"
#include "../shell/shell_env.hpp"
#include "gui/tools/privacy_card.hpp"
#include "hash/hash.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using testing::EnvGuard;
using testing::read_all;
using testing::ShellEnv;
using testing::TempDir;
using testing::write_file;

// The button labels in drawing order. LayoutAndButtons expects them at items 4 to 8.
const char* const kButtons[] = {"View usage report", "Clear local usage data",
                                "Share anonymous usage with operator", "Clear scan cache", "Read the terms"};
// The line shown when the summary counts no events.
const char* const kNoEvents = "No usage events recorded on this machine.";

// One newline-ended JSON line with a fixed time, session "s" and empty fields. Concatenated
// records form a valid usage.jsonl, and because they share a session and a time, the report shows
// one session with the same start and end.
std::string record(std::string_view event) {
  return "{\"schema\":\"tarvo.usage/"
         "1\",\"at\":1700000000,\"session\":\"s\",\"app\":\"0.1.0\",\"os\":\"linux\","
         "\"event\":\"" +
         std::string(event) + "\",\"fields\":{}}\n";
}

// A harness 1320×860 that draws only the privacy card. The constructor runs one frame so items
// exist before a test clicks.
struct Card {
  ShellEnv env;
  ScreenHarness s{[](AppState& state, const ui::Context& ctx) { draw_privacy_card(state, ctx); }, 1320, 860};
  Card() { s.h.frame(); }
  AppState& state() { return *s.state; }
  std::string status() const { return s.state->status_text.value_or("<none>"); }
  // The labels after the separator, in order.
  std::vector<const ui::Item*> report_block() const {
    std::vector<const ui::Item*> out;
    bool after = false;
    // The card draws a separator only above a report, so without a report this returns nothing.
    for (const ui::Item& item : s.h.items()) {
      if (item.kind == ui::ItemKind::Separator)
        after = true;
      else if (after && item.kind == ui::ItemKind::Label)
        out.push_back(&item);
    }
    return out;
  }
  std::vector<std::string> report_texts() const {
    std::vector<std::string> out;
    for (const ui::Item* item : report_block()) out.push_back(item->text);
    return out;
  }
};

// Items are checked by position: heading, explanation, a small grey item, the checkbox, then the
// five buttons.
TEST(PrivacyCardTest, LayoutAndButtons) {
  Card c;
  const auto& items = c.s.h.items();
  ASSERT_GE(items.size(), 9u);
  EXPECT_EQ(items[0].text, "Privacy \u2014 anonymous usage");
  EXPECT_EQ(
      items[1].text,
      "Off by default. When enabled, Tarvo stores counts and function names on this machine only: no file "
      "names, paths, contents or credentials. There is no automatic network upload; an explicit "
      "operator-inbox share is available below.");
  EXPECT_FLOAT_EQ(items[2].size, 10.5f);
  EXPECT_EQ(items[2].color, ui::colors::grey);
  EXPECT_EQ(items[3].kind, ui::ItemKind::Checkbox);
  EXPECT_EQ(items[3].text, "Keep anonymous usage metrics on this machine");
  // Only the share button, index 2, has hover text.
  for (size_t i = 0; i < 5; ++i) {
    const ui::Item& b = items[4 + i];
    EXPECT_EQ(b.kind, ui::ItemKind::Button);
    EXPECT_EQ(b.text, kButtons[i]);
    EXPECT_TRUE(b.enabled) << b.text;
    EXPECT_EQ(b.hover.empty(), i != 2) << b.text;
  }
  const std::string share_hover = items[6].hover;
  EXPECT_EQ(share_hover.size(), 279u);
  EXPECT_TRUE(
      share_hover.ends_with("The operator inbox is TARVO_FEEDBACK_INBOX or "
                            "%LOCALAPPDATA%\\Tarvo\\feedback-inbox\\usage."));
  EXPECT_EQ(c.s.count(ui::ItemKind::Separator), 0u);  // no report yet
}

// Each case clicks the checkbox once. When the settings cannot be written, the switch keeps its
// old value, the status reports the failure and nothing is logged.
TEST(PrivacyCardTest, OptInChangeSucceedsOrKeepsTheOldState) {
  struct Case {
    const char* name;
    bool start;
    bool blocked;  // the data folder cannot be created
    bool want;
    std::string log_line;
  };
  const Case cases[] = {
      {"turn on", false, false, true, "anonymous usage metrics enabled"},
      {"turn off", true, false, false, "anonymous usage metrics disabled"},
      {"turn on, settings cannot be written", false, true, false, ""},
  };
  for (const Case& k : cases) {
    Card c;
    EnvGuard env;
    if (k.blocked) {
      // "a-file" is a regular file, so creating "a-file/data" fails with "Not a directory".
      write_file(c.env.dir() / "a-file", "x");
      env.set("TARVO_DATA_DIR", (c.env.dir() / "a-file" / "data").c_str());
    }
    c.state().usage_opt_in = k.start;
    // Draws the checkbox with the starting value before the click.
    c.s.h.frame();
    ASSERT_TRUE(c.s.h.click("Keep anonymous usage metrics on this machine")) << k.name;
    // A second frame so the checkbox's selected flag shows the new value.
    c.s.h.frame();
    EXPECT_EQ(c.state().usage_opt_in, k.want) << k.name;
    EXPECT_EQ(c.s.find(ui::ItemKind::Checkbox, "Keep anonymous usage metrics on this machine")->selected,
              k.want)
        << k.name;
    if (k.blocked) {
      EXPECT_TRUE(c.state().status_failed) << k.name;
      EXPECT_EQ(c.status(),
                "could not change usage setting: could not create " +
                    (c.env.dir() / "a-file" / "data").string() +
                    ": Not a directory. Fix: choose a folder you can write to with TARVO_DATA_DIR, then set "
                    "usage metrics again.");
      EXPECT_TRUE(c.state().activity_log.empty()) << k.name;
    } else {
      ASSERT_FALSE(c.state().activity_log.empty()) << k.name;
      EXPECT_EQ(c.state().activity_log.back(), k.log_line) << k.name;
      // The saved setting is read back from the data folder, not just from AppState.
      EXPECT_EQ(telemetry::read_usage_opt_in(c.env.data()), k.want) << k.name;
      EXPECT_FALSE(c.state().status_text) << k.name;
    }
  }
}

TEST(PrivacyCardTest, ReportBlock) {
  struct Case {
    const char* name;
    std::string log;  // usage.jsonl; empty: none
    bool unreadable;
    std::vector<std::string> want;  // "{files}" for the files line
    bool first_default_style;
  };
  // The read error for a log holding a byte that is not valid UTF-8.
  const std::string read_failure =
      "could not read usage.jsonl (stream did not contain valid UTF-8). Fix: close any program holding that "
      "file "
      "open, then open insights again.";
  // When nothing is counted, the first line is kNoEvents in default style and any further lines
  // are small and grey. In the "events" case all lines are small and grey, and the first one says
  // OFF because opt-in is off.
  const Case cases[] = {
      {"nothing recorded", "", false, {kNoEvents}, true},
      {"nothing counted, an unreadable log", "\xFF\n", false, {kNoEvents, read_failure}, true},
      {"nothing counted, only bad lines",
       "junk\n",
       false,
       {kNoEvents, "bad lines  1 skipped (not JSON, or the wrong schema)"},
       true},
      {"events",
       record("app_started") + record("app_started") + record("scan_completed"),
       false,
       {"usage metrics  OFF (opt-in) - nothing new is being recorded",
        "events  3 in 1 session(s), 2023-11-14 22:13:20 UTC to 2023-11-14 22:13:20 UTC",
        "by event  app_started 2, scan_completed 1", "{files}",
        "these events were recorded earlier, while metrics were on; they stay on this machine until you "
        "export or "
        "clear them."},
       false},
  };
  for (const Case& k : cases) {
    Card c;
    // An empty log means no file is written at all.
    if (!k.log.empty()) write_file(c.env.data() / "usage.jsonl", k.log);
    ASSERT_TRUE(c.s.h.click("View usage report")) << k.name;
    c.s.h.frame();
    std::vector<std::string> want = k.want;
    // The files line names both usage.jsonl and usage.1.jsonl, even though only the first is
    // written here.
    for (std::string& line : want)
      if (line == "{files}")
        line = "files  " + (c.env.data() / "usage.jsonl").string() + " and " +
               (c.env.data() / "usage.1.jsonl").string();
    EXPECT_EQ(c.report_texts(), want) << k.name;
    const auto block = c.report_block();
    for (size_t i = 0; i < block.size(); ++i) {
      // A size of 0 and no colour mean the label keeps the default style.
      const bool plain = i == 0 && k.first_default_style;
      EXPECT_FLOAT_EQ(block[i]->size, plain ? 0.0f : 10.5f) << k.name << " line " << i;
      EXPECT_EQ(block[i]->color, plain ? std::nullopt : std::optional(ui::colors::grey))
          << k.name << " line " << i;
    }
    // Viewing the report sets no status, even when a read error is shown in the block.
    EXPECT_FALSE(c.state().status_text) << k.name;
  }
}

// Eleven report lines are given, and only the first eight are drawn.
TEST(PrivacyCardTest, ReportBlockShowsAtMostEightLines) {
  Card c;
  telemetry::UsageSummary summary;
  summary.events = 5;
  for (int i = 0; i < 11; ++i) summary.report_lines.push_back("line " + std::to_string(i));
  c.state().usage_summary = summary;
  c.s.h.frame();
  EXPECT_EQ(c.report_texts(), (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4",
                                                        "line 5", "line 6", "line 7"}));
}

// With a report shown, a failed delete keeps the summary, the block and the file. A successful one
// drops the summary, so the separator and block go too.
TEST(PrivacyCardTest, ClearWhileAReportIsShown) {
  for (bool fails : {false, true}) {
    Card c;
    write_file(c.env.data() / "usage.jsonl", record("app_started"));
    ASSERT_TRUE(c.s.h.click("View usage report"));
    c.s.h.frame();
    ASSERT_FALSE(c.report_block().empty());
    // An optional, so the unlink fault exists only in the failing pass and ends with that pass.
    std::optional<platform::FaultGuard> busy;
    if (fails) busy.emplace("unlink", c.env.data() / "usage.jsonl", EBUSY);
    ASSERT_TRUE(c.s.h.click("Clear local usage data"));
    c.s.h.frame();
    EXPECT_EQ(c.state().status_failed, fails);
    if (fails) {
      EXPECT_EQ(c.status(),
                "could not clear usage data: could not delete " + (c.env.data() / "usage.jsonl").string() +
                    ": Device or resource busy. Fix: close any program that has it open, then clear again.");
      EXPECT_TRUE(c.state().usage_summary);
      EXPECT_FALSE(c.report_block().empty());
      EXPECT_TRUE(fs::exists(c.env.data() / "usage.jsonl"));
    } else {
      EXPECT_EQ(c.status(), "local usage data cleared");
      EXPECT_FALSE(c.state().usage_summary);
      EXPECT_EQ(c.s.count(ui::ItemKind::Separator), 0u);
      EXPECT_FALSE(fs::exists(c.env.data() / "usage.jsonl"));
    }
  }
}

// On success the status names a new usage-… file under inbox/usage, and that file exists. Pointing
// the inbox at a regular file then makes creating the usage folder fail.
TEST(PrivacyCardTest, ShareStatus) {
  Card c;
  EnvGuard env("TARVO_FEEDBACK_INBOX", (c.env.dir() / "inbox").c_str());
  ASSERT_TRUE(c.s.h.click("Share anonymous usage with operator"));
  EXPECT_FALSE(c.state().status_failed);
  const std::string prefix =
      "anonymous usage shared with the operator: " + (c.env.dir() / "inbox" / "usage" / "usage-").string();
  EXPECT_TRUE(c.status().starts_with(prefix)) << c.status();
  EXPECT_TRUE(
      fs::exists(c.status().substr(std::string("anonymous usage shared with the operator: ").size())));

  write_file(c.env.dir() / "a-file", "x");
  // The second guard overrides the first. The two are restored in reverse order at scope end,
  // giving back the original value.
  EnvGuard blocked("TARVO_FEEDBACK_INBOX", (c.env.dir() / "a-file").c_str());
  ASSERT_TRUE(c.s.h.click("Share anonymous usage with operator"));
  EXPECT_TRUE(c.state().status_failed);
  EXPECT_EQ(c.status(),
            "could not share anonymous usage: creating the anonymous usage inbox " +
                (c.env.dir() / "a-file" / "usage").string() +
                ": Not a directory. Fix: choose a writable folder with TARVO_FEEDBACK_INBOX, then share "
                "again.");
}

// The first click deletes the cache. The second finds nothing and reports that without a failure.
// An injected EIO on unlink then leaves the file in place and marks the status failed.
TEST(PrivacyCardTest, ClearScanCacheTwiceThenAFailure) {
  Card c;
  auto cache = hash_cache_path();
  ASSERT_TRUE(cache);
  // The content is arbitrary; a file only has to exist at the cache path.
  write_file(*cache, "TRVC2");
  ASSERT_TRUE(c.s.h.click("Clear scan cache"));
  EXPECT_EQ(c.status(), "scan cache cleared; the next scan re-reads candidates");
  EXPECT_FALSE(fs::exists(*cache));
  ASSERT_TRUE(c.s.h.click("Clear scan cache"));
  EXPECT_EQ(c.status(), "scan cache was already empty");
  EXPECT_FALSE(c.state().status_failed);

  write_file(*cache, "TRVC2");
  platform::FaultGuard io("unlink", *cache, EIO);
  ASSERT_TRUE(c.s.h.click("Clear scan cache"));
  EXPECT_TRUE(c.state().status_failed);
  EXPECT_EQ(c.status(), "could not clear scan cache: Input/output error");
  EXPECT_TRUE(fs::exists(*cache));
}

TEST(PrivacyCardTest, WebAddressesOnly) {
  // Only http and https pass, in either case, and they need something after "://" with no spaces,
  // no newline and no leading blank. Other schemes, option-like text and the empty string fail.
  const std::pair<const char*, bool> cases[] = {
      {"https://tarvo.app/terms", true},
      {"http://example.test/a?b=1&c=$(x)", true},
      {"HTTPS://EXAMPLE.TEST", true},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"--help", false},
      {"ftp://example.test", false},
      {"https://example.test/a b", false},
      {"https://example.test/\nx", false},
      {" https://example.test", false},
      {"", false},
  };
  for (auto [address, ok] : cases) EXPECT_EQ(is_web_address(address), ok) << address;
  // The built-in terms address must pass its own check.
  EXPECT_TRUE(is_web_address(terms_page_address()));
}

#ifndef _WIN32
// The terms page opens through xdg-open on Linux (ShellExecute on Windows, which a test cannot stand in for):
// these tests put a script in its place.

// A stand-in "xdg-open" first on PATH that writes its argument count and arguments to a file.
struct FakeOpener {
  // The directory holding the script, and the guard that restores PATH when the opener goes away.
  TempDir bin;
  EnvGuard path;
  fs::path record() const { return bin / "opened.txt"; }
  FakeOpener() {
    // The script writes the argument count and then each argument on its own line to a temp file,
    // then renames it. The record therefore appears complete, and the waiting test never reads
    // half a file.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record().string() +
                                     ".tmp\"\nmv \"" + record().string() + ".tmp\" \"" + record().string() +
                                     "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // If PATH was unset, /usr/bin:/bin follows the script's directory.
    const char* old = getenv("PATH");
    path.set("PATH", (bin.path().string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
  }
};

TEST(PrivacyCardTest, ReadTheTermsHandsTheAddressOverAsOneArgument) {
  Card c;
  FakeOpener opener;
  // Characters a shell would act on stay part of the one argument.
  const std::string address = "https://example.test/terms?a=1&b=$(touch${IFS}pwned);x|y`id`";
  TermsPageAddressOverride over(address);
  ASSERT_TRUE(c.s.h.click("Read the terms"));
  // The record may appear only after the click returns, so the test polls for it.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(opener.record()); }));
  // "1" means exactly one argument, and that argument equals the address byte for byte.
  EXPECT_EQ(read_all(opener.record()), "1\n" + address + "\n");
  // A successful open sets no status.
  EXPECT_FALSE(c.state().status_text);
}

TEST(PrivacyCardTest, ReadTheTermsRefusesAnythingButAWebAddress) {
  Card c;
  FakeOpener opener;
  TermsPageAddressOverride over("javascript:alert(1)");
  ASSERT_TRUE(c.s.h.click("Read the terms"));
  // The refusal fails the status with the rejected address quoted.
  EXPECT_TRUE(c.state().status_failed);
  EXPECT_EQ(
      c.status(),
      "the terms page was not opened: \"javascript:alert(1)\" is not a web address (http:// or https://)");
  // Gives any opener that was wrongly started time to write its record before checking that there
  // is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(opener.record()));
}

// Without a browser opener the button still says what happened and what to do, in the card as well as in
// the toast behind the guide's backdrop.
TEST(PrivacyCardTest, ReadTheTermsWithoutAnOpenerSaysWhyAndWhereToGo) {
  Card c;
  TempDir empty;
  // An empty directory as PATH, so no xdg-open can be found.
  EnvGuard path("PATH", empty.path().c_str());
  ASSERT_TRUE(c.s.h.click("Read the terms"));
  ASSERT_TRUE(c.state().status_text);
  EXPECT_TRUE(c.state().status_failed);
  EXPECT_TRUE(c.status().starts_with("the terms page could not be opened: no web browser could be started"))
      << c.status();
  // The message names the default terms address so the user can open it by hand.
  EXPECT_NE(c.status().find("https://tarvo.app/terms in a browser yourself"), std::string::npos)
      << c.status();
  c.s.h.frame();
  // On the next frame the card itself draws the status text.
  EXPECT_NE(c.s.h.find(c.status()), nullptr) << "the card shows its own outcome";
}
#endif

}  // namespace
}  // namespace tarvo
