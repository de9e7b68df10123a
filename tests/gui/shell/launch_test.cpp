/*
 * Checks how the GUI's command-line words become LaunchOptions, and the texts shown when a launch
 * fails. A table of argument lists goes through parse_launch_args, and each result is compared
 * whole with options built by two helpers, so every field is checked in every row. A second table
 * holds malformed options whose error chain must equal a fixed fatal text. Two tests check that
 * folder names keep their exact bytes or their UTF-8 text. The last test fixes the whole text
 * shown when the window cannot start.
 */
#include <gtest/gtest.h>

#include "gui/shell/launch.hpp"

namespace tarvo {
namespace {

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  LaunchOptions want;
};

// Builds the expected options for the folder modes; every field not passed keeps its default,
// including an empty compare pair.
LaunchOptions opts(std::vector<fs::path> folders, bool drives = false,
                   std::optional<char> holders = std::nullopt, bool library = false, bool accept = false) {
  LaunchOptions o;
  o.folders = std::move(folders);
  o.drives = drives;
  o.holders = holders;
  o.library = library;
  o.library_accept = accept;
  return o;
}

// Builds the expected options for compare mode: only the pair is set, because the table expects
// --compare to clear folders, drives, holders and library.
LaunchOptions compare_opts(const char* a, const char* b) {
  LaunchOptions o;
  o.compare = std::pair{fs::path(a), fs::path(b)};
  return o;
}

TEST(LaunchArgsTest, ParsesAndAppliesPrecedence) {
  // Precedence as the rows fix it: --compare takes the next two words verbatim and clears
  // everything else, and the last pair wins. --library keeps folders but clears drives and
  // holders. --holders turns drives on and keeps the upper-cased first ASCII letter of its value,
  // the last one given. Folders keep their order and their duplicates.
  const ArgCase cases[] = {
      {"no arguments", {}, opts({})},
      {"folders in order", {"/a", "b c", "/a"}, opts({"/a", "b c", "/a"})},
      {"empty argument is an empty folder", {""}, opts({fs::path()})},
      {"options are case-sensitive", {"--DRIVES"}, opts({"--DRIVES"})},
      {"drives", {"--drives", "/x"}, opts({"/x"}, true)},
      {"compare takes the next two verbatim",
       {"--compare", "--drives", "X:"},
       compare_opts("--drives", "X:")},
      {"second compare pair wins", {"--compare", "A", "B", "--compare", "C", "D"}, compare_opts("C", "D")},
      {"compare drops folders and library",
       {"--compare", "A", "B", "/f", "--library"},
       compare_opts("A", "B")},
      {"compare drops drives and holders", {"--holders", "e", "--compare", "A", "B"}, compare_opts("A", "B")},
      {"holders takes the first ascii letter", {"--holders", "\\\\?\\e:"}, opts({}, true, 'E')},
      {"holders skips non-ascii letters",
       {"--holders",
        "\xC3\xA9"
        "9z"},
       opts({}, true, 'Z')},
      {"later holders replaces the letter", {"--holders", "L:", "--holders", "m"}, opts({}, true, 'M')},
      {"library keeps folders", {"/f", "--library"}, opts({"/f"}, false, std::nullopt, true)},
      {"library drops holders and drives",
       {"--holders", "L:", "--drives", "--library"},
       opts({}, false, std::nullopt, true)},
      {"library-accept alone", {"--library-accept"}, opts({}, false, std::nullopt, true, true)},
      {"holders and folders combine", {"/f", "--holders", "d"}, opts({"/f"}, true, 'D')},
  };
  for (const ArgCase& c : cases) {
    Result<LaunchOptions> got = parse_launch_args(c.args);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().chain();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(LaunchArgsTest, MalformedOptionsGiveTheirFatalTexts) {
  // Each row must fail with exactly its fixed text, so the error chain carries no context added on
  // top of it.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--compare", "A"}, kCompareNeedsTwoFoldersText},
      {{"--compare"}, kCompareNeedsTwoFoldersText},
      {{"--holders"}, kHoldersNeedsLetterText},
      {{"--holders", "12:"}, kHoldersNeedsLetterText},
      {{"--holders", ""}, kHoldersNeedsLetterText},
      // A later valid pair does not rescue an option that already failed to find its value.
      {{"--holders", "--", "--holders", "L"}, kHoldersNeedsLetterText},
  };
  for (const auto& [args, text] : cases) {
    Result<LaunchOptions> got = parse_launch_args(args);
    ASSERT_FALSE(got.has_value()) << args.size();
    EXPECT_EQ(got.error().chain(), text);
  }
  // Pins the compare text itself, because the table only compares against the constant.
  EXPECT_EQ(std::string(kCompareNeedsTwoFoldersText),
            "--compare needs two folder paths:\n"
            "tarvo-gui.exe --compare \"X:\\\" \"Y:\\\"\n"
            "\n"
            "Unlock both encrypted vaults first so both mounted folders exist.");
}

#ifndef _WIN32
// Linux names are bytes; a Windows name is UTF-16 and has no such form.
TEST(LaunchArgsTest, FolderBytesAreKeptExactly) {
  // These bytes are not valid UTF-8, so the path must come back through native() byte for byte,
  // with no conversion on the way.
  std::string invalid = "/tmp/\xFF\xFEname";
  Result<LaunchOptions> got = parse_launch_args({invalid});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->folders.size(), 1u);
  EXPECT_EQ(got->folders[0].native(), invalid);
}
#endif

// Arguments are UTF-8 text: a name outside the Windows ANSI code page reaches the path whole.
TEST(LaunchArgsTest, FoldersNamedOutsideTheAnsiCodePageKeepTheirNames) {
  const std::string greek = "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82";  // κόσμος
  // The expected path is built from a u8 literal, so it holds the same name whatever the narrow
  // code page is.
  const fs::path want = fs::path(u8"\u03BA\u03CC\u03C3\u03BC\u03BF\u03C2");
  Result<LaunchOptions> folders = parse_launch_args({greek});
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(folders->folders, std::vector<fs::path>{want});
  // The compare pair goes through the same conversion as plain folder arguments.
  Result<LaunchOptions> pair = parse_launch_args({"--compare", greek, "b"});
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->compare.has_value());
  EXPECT_EQ(pair->compare->first, want);
}

TEST(LaunchArgsTest, WindowFailureTextNamesTheCauseAndTheWayOut) {
  // The expected text is a fixed heading, then the error built by format_window_error with its
  // cause in parentheses and its hint, then a fixed block of terminal commands.
  Error e = format_window_error("GLFW: no display");
  EXPECT_EQ(window_start_failure_text(e),
            "Tarvo could not start the window.\n"
            "\n"
            "could not open a window (GLFW: no display). `tarvo scan <folder>` runs the same engine without "
            "a GPU.\n"
            "\n"
            "The same engine runs without a GPU: open a terminal and run\n"
            "tarvo compare \"<mounted A>\" \"<mounted B>\"\n"
            "tarvo scan <folder>   or   tarvo drives");
}

}  // namespace
}  // namespace tarvo
