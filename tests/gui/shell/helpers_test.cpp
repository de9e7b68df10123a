/*
 * Table-driven tests of the shell's small text and path helpers: filtering rows by a lower-case
 * filter, showing names on one line, collapsing white space while masking paths, describing a
 * finding's relation, naming copy directions, and opening the folder picker. Each case table lists
 * input and expected output, and the loop reports the failing input with the result. The picker
 * test swaps in a fake chooser and a log file under a temp folder, and reads back the two lines
 * the picker writes for each case.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../../support/temp_env.hpp"
#include "base/base.hpp"
#include "gui/shell/helpers.hpp"
#include "platform/dialogs.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

TEST(FilterMatchesTest, CaseInsensitiveOnlyThroughTheCaller) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"report", "C:\\Docs\\Report.PDF", true},
      {"Report", "C:\\Docs\\Report.PDF", false},         // the caller did not lower-case the filter
      {"\xC3\xA4rger", "/home/\xC3\x84RGER.txt", true},  // full Unicode lower-casing of the row
      {"docs/x", "/docs/y", false},
  };
  // Each case runs on the text and on the same text as a path, and both overloads must agree.
  for (auto [filter, text, want] : cases) {
    EXPECT_EQ(filter_matches(filter, std::string_view(text)), want) << filter << " in " << text;
    EXPECT_EQ(filter_matches(filter, path_from_utf8(text)), want) << filter << " in path " << text;
  }
  // A path whose bytes are not UTF-8 is still searchable through its display text.
  EXPECT_TRUE(filter_matches("name", fs::path("/x/\xFF"
                                              "NAME")));
}

TEST(OneLineNameTest, ControlCharactersBecomeVisibleMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"two\nlines", "two<LF>lines"},
      {"a\r\nb\tc", "a<CR><LF>b<TAB>c"},
      {std::string("nul\0end", 7), "nul<U+0000>end"},
      {"esc\x1B[0m del\x7F", "esc<U+001B>[0m del<U+007F>"},
      {"next line \xC2\x85 nbsp \xC2\xA0 \xC3\xA9", "next line <U+0085> nbsp \xC2\xA0 \xC3\xA9"},  // C1 only
      {"cut \xC2", "cut \xC2"},
  };
  // LF, CR and TAB get short names; other control characters show as their code point. Printable
  // characters, the no-break space among them, pass through unchanged.
  for (const auto& [text, want] : cases) EXPECT_EQ(one_line_name(text), want) << text;
}

TEST(NormalizeWhitespaceTest, CollapsesSpaceAndHidesPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"  one   two\t\tthree\nfour  ", "one two three four"},
      {" \t\n ", ""},
      {"", ""},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "a b c"},  // Unicode white space splits words too
      {"reading C:\\Users\\x\\a.txt: access denied", "reading <path> access denied"},
      {"share \\\\server\\share\\f gone", "share <path> gone"},
      {"a \\ b", "a \\ b"},  // a lone backslash is no path
      // POSIX paths leak names just as drive paths do.
      {"reading /home/ann/secret plan.txt: No such file", "reading <path> plan.txt: No such file"},
      {"cannot open ~/notes/x.md now", "cannot open <path> now"},
      {"could not move (\"/srv/a b\")", "could not move <path> b\")"},
      {"could not move (/srv/x)", "could not move <path>"},
      {"3 / 5 done", "3 / 5 done"},  // a lone slash is no path
      {"and/or KiB/s ~user", "and/or KiB/s ~user"},
  };
  // When a space-separated word holds a path, the whole word is replaced with any bracket, quote
  // or trailing colon on it. So a path containing a space, like "/srv/a b", leaves its tail
  // behind, while a slash inside a word (and/or, KiB/s) or a bare ~user is no path.
  for (auto [in, want] : cases) EXPECT_EQ(normalize_whitespace(in), want) << in;
}

TEST(DescribeRelationTest, LabelsByKind) {
  auto finding = [](FindingKind kind, bool cross, uint64_t reclaim, uint64_t keep_only, uint64_t gain) {
    Finding f;
    f.kind = kind;
    f.cross_volume = cross;
    f.reclaim_bytes = reclaim;
    f.keep_only_bytes = keep_only;
    f.gain_bytes = gain;
    return f;
  };
  // Units step up at 1024: 1536 bytes show as 1.5 KiB, while 1023 stays in bytes. A cross-volume
  // exact copy reads as a protected backup whatever its size, and Contains ignores all three
  // numbers.
  const std::pair<Finding, const char*> cases[] = {
      {finding(FindingKind::Exact, false, 1536, 0, 0), "identical \xC2\xB7 1.5 KiB reclaimable"},
      {finding(FindingKind::Exact, false, 1023, 0, 0), "identical \xC2\xB7 1023 B reclaimable"},
      {finding(FindingKind::Exact, true, 1536, 0, 0),
       "identical \xC2\xB7 cross-volume backup copy (protected)"},
      {finding(FindingKind::Contains, false, 99, 5000, 7000), "the other copy adds nothing"},
      {finding(FindingKind::Extends, false, 0, 2048, 10), "2.0 KiB unique to this side, 10 B to recover"},
      {finding(FindingKind::Diverged, false, 0, 0, 3ull << 20),
       "0 B unique to this side, 3.0 MiB to recover"},
      {finding(FindingKind::Similar, false, 0, 1, 1), "1 B unique to this side, 1 B to recover"},
  };
  // The Extends, Diverged and Similar cases print keep_only_bytes as unique to this side and
  // gain_bytes as the amount to recover; 3 << 20 bytes is 3.0 MiB.
  for (const auto& [f, want] : cases) EXPECT_EQ(describe_relation(f), want);
}

TEST(CopyDirectionNameTest, StoredNames) {
  EXPECT_STREQ(copy_direction_name(CopyDirection::ToRight), "to-right");
  EXPECT_STREQ(copy_direction_name(CopyDirection::ToLeft), "to-left");
  EXPECT_STREQ(copy_direction_name(CopyDirection::Both), "both");
}

TEST(PickFolderTest, OpensOnlyInAnExistingFolderAndLogsBothEnds) {
  testing::TempDir tmp;
  telemetry::LogPathOverride log(tmp.path() / "tarvo.log");
  fs::path a_file = tmp.path() / "file.txt";
  std::ofstream(a_file) << "x";
  struct Case {
    const char* name;
    std::optional<fs::path> start;
    std::optional<fs::path> answer;  // what the user picks; nothing for a cancel
    std::optional<fs::path> opened_at;
    std::string opened_log, returned_log;
  };
  // A start is passed to the chooser only when it is an existing folder; a missing path and a file
  // both open at the default. The log still names the start that was asked for, and prints
  // "(default)" when none was given and "(nothing)" after a cancel.
  const Case cases[] = {
      {"no start, cancelled", std::nullopt, std::nullopt, std::nullopt, "(default)", "(nothing)"},
      {"existing start", tmp.path(), fs::path("/picked"), tmp.path(), tmp.path().string(), "/picked"},
      {"missing start", tmp.path() / "gone", fs::path("/p"), std::nullopt, (tmp.path() / "gone").string(),
       "/p"},
      {"a file as start", a_file, std::nullopt, std::nullopt, a_file.string(), "(nothing)"},
  };
  for (const Case& c : cases) {
    // The log is truncated before each case, so the first two lines read back belong to this case.
    std::ofstream(tmp.path() / "tarvo.log", std::ios::trunc).flush();
    std::string title;
    std::optional<fs::path> opened_at;
    platform::set_folder_chooser_for_test([&](std::string_view t, const std::optional<fs::path>& start) {
      title = t;
      opened_at = start;
      return c.answer;
    });
    EXPECT_EQ(pick_folder(c.start), c.answer) << c.name;
    // The fake is removed before the checks, so a failing check cannot leave it in place for later
    // tests.
    platform::set_folder_chooser_for_test(nullptr);
    EXPECT_EQ(title, "Choose a folder") << c.name;
    EXPECT_EQ(opened_at, c.opened_at) << c.name;
    std::ifstream in(tmp.path() / "tarvo.log");
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_TRUE(first.ends_with(" picker: opening at " + c.opened_log)) << first;
    EXPECT_TRUE(second.ends_with(" picker: returned " + c.returned_log)) << second;
  }
}

}  // namespace
}  // namespace tarvo
