#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../support/temp_env.hpp"
#include "gui/review/review.hpp"
#include "gui/review/screens.hpp"
#include "gui/shell/frame.hpp"
#include "platform/dialogs.hpp"
#include "review_harness.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

ScreenHarness folders_stage() {
  return ScreenHarness([](AppState& s, const ui::Context&) { draw_folders_stage(s); });
}

// Replaces the native chooser for one test with a scripted answer.
struct ChooserScript {
  explicit ChooserScript(std::optional<fs::path> answer) {
    platform::set_folder_chooser_for_test(
        [this, answer](std::string_view, const std::optional<fs::path>& start) {
          starts.push_back(start);
          return answer;
        });
  }
  ~ChooserScript() { platform::set_folder_chooser_for_test({}); }
  std::vector<std::optional<fs::path>> starts;
};

#ifdef _WIN32
constexpr bool kCaseIgnored = true;
#else
constexpr bool kCaseIgnored = false;
#endif

TEST(SameRootPathTest, ComparesComponentsNotSpelling) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"C:\\Data\\Photos", "c:/Data/Photos/", true},
      {"C:\\Data\\\\Photos\\", "C:\\Data\\Photos", true},
      // Names keep their case, except where the file system ignores it (folders that cannot be looked up
      // are taken by their spelling).
      {"C:\\Data\\Photos", "C:\\data\\Photos", kCaseIgnored},
      {"C:\\Data\\Photos", "C:\\data\\Photo", false},
      {"/srv/files", "/srv//files/", true},
      {"/srv/files", "srv/files", false},  // absolute and relative differ
      {"\\\\nas\\share", "\\nas\\share", false},
      {"/srv/files", "/srv/files/more", false},
  };
  for (auto [a, b, same] : cases) EXPECT_EQ(same_root_path(a, b), same) << a << " vs " << b;
}

TEST(FoldersStageTest, TypedPathIsCleanedCheckedAndAddedOnce) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "photos");
  testing::write_file(tmp / "notes.txt", "x");
  const std::string photos = (tmp / "photos").string();
  struct Case {
    std::string typed;
    std::vector<fs::path> roots_before;
    std::vector<fs::path> roots_after;
    std::string input_after;
    std::optional<std::string> status;  // failure status
  };
  const Case cases[] = {
      {"  \"" + photos + "\"  ", {}, {photos}, "", std::nullopt},
      {photos + "/", {photos}, {photos}, "", std::nullopt},  // already listed: cleared, not added
      {(tmp / "notes.txt").string(),
       {},
       {},
       (tmp / "notes.txt").string(),
       "not a folder: " + (tmp / "notes.txt").string()},
      {"  " + (tmp / "gone").string() + " ",
       {},
       {},
       "  " + (tmp / "gone").string() + " ",
       "not a folder: " + (tmp / "gone").string()},
      {"\"\"", {}, {}, "\"\"", "not a folder: "},
  };
  for (const Case& c : cases) {
    ScreenHarness t = folders_stage();
    t.state->roots = c.roots_before;
    t.state->folder_input = c.typed;
    t.h.frame();
    ASSERT_TRUE(t.h.click("Add")) << c.typed;
    EXPECT_EQ(t.state->roots, c.roots_after) << c.typed;
    EXPECT_EQ(t.state->folder_input, c.input_after) << c.typed;
    EXPECT_EQ(t.state->status_text, c.status) << c.typed;
    if (c.status) {
      EXPECT_TRUE(t.state->status_failed) << c.typed;
    }
    EXPECT_TRUE(t.state->activity_log.empty()) << c.typed;
  }
}

// A typed folder whose name lies outside the Windows ANSI code page is found and listed under its own name.
TEST(FoldersStageTest, TypedFolderNamedOutsideTheAnsiCodePageIsAdded) {
  testing::TempDir tmp;
  const fs::path greek = tmp / fs::path(u8"\u03BA\u03CC\u03C3\u03BC\u03BF\u03C2");
  fs::create_directories(greek);
  ScreenHarness t = folders_stage();
  t.state->folder_input = path_utf8(greek).value();
  t.h.frame();
  ASSERT_TRUE(t.h.click("Add"));
  EXPECT_EQ(t.state->roots, std::vector<fs::path>{greek});
  EXPECT_EQ(t.state->status_text, std::nullopt);
}

TEST(FoldersStageTest, AddShowsOnlyForNonBlankText) {
  const std::pair<const char*, bool> cases[] = {{"", false}, {"   \t", false}, {"\"", true}, {" x ", true}};
  for (auto [typed, shown] : cases) {
    ScreenHarness t = folders_stage();
    t.state->folder_input = typed;
    t.h.frame();
    EXPECT_EQ(t.find(ItemKind::Button, "Add") != nullptr, shown) << '"' << typed << '"';
  }
}

TEST(FoldersStageTest, TypingIntoTheFieldThenAdd) {
  testing::TempDir tmp;
  ScreenHarness t = folders_stage();
  t.h.frame();
  t.h.click("folder-input");
  t.h.type_text("  " + tmp.path().string() + "  ");
  t.h.frame();
  EXPECT_EQ(t.state->folder_input, "  " + tmp.path().string() + "  ");
  ASSERT_TRUE(t.h.click("Add"));
  EXPECT_EQ(t.state->roots, std::vector<fs::path>{tmp.path()});
}

// Enter in the field does what Add does; a path that is no folder is refused the same way.
TEST(FoldersStageTest, EnterInTheFieldAddsTheFolder) {
  testing::TempDir tmp;
  ScreenHarness t = folders_stage();
  t.h.frame();
  t.h.click("folder-input");
  t.h.type_text(tmp.path().string());
  t.h.frame();
  t.h.press_key(ui::Key::Enter);
  t.h.frame();
  EXPECT_EQ(t.state->roots, std::vector<fs::path>{tmp.path()});
  EXPECT_TRUE(t.state->folder_input.empty());

  t.h.click("folder-input");
  t.h.type_text((tmp / "missing").string());
  t.h.frame();
  t.h.press_key(ui::Key::Enter);
  t.h.frame();
  EXPECT_EQ(t.state->roots, std::vector<fs::path>{tmp.path()});
  EXPECT_EQ(t.state->status_text, "not a folder: " + (tmp / "missing").string());
}

// The refusal of a typed path that holds U+FFFD, whatever is on disk.
std::string refusal(const std::string& typed) {
  return "not added: " + typed +
         " \xE2\x80\x94 characters past U+FFFF, or bytes that are not UTF-8 in a name, cannot be typed here; "
         "use Browse for folder\xE2\x80\xA6";
}

// The field keeps 16-bit characters: a character past U+FFFF typed into it turns into U+FFFD before the path
// is looked up. A path that holds U+FFFD is refused before the disk is asked, with the reason and the way
// instead, so a sibling whose name has U+FFFD where the typed name had the other character is never added in
// the typed folder's stead.
TEST(FoldersStageTest, ACharacterPastUFFFFCannotBeTypedAndTheStatusSaysSo) {
  testing::TempDir tmp;
  const std::string smile = "\xF0\x9F\x98\x80 \xE2\x98\x83";  // U+1F600, U+2603
  const std::string replaced = "\xEF\xBF\xBD \xE2\x98\x83";   // U+FFFD, U+2603
  const std::string ideograph = "\xF0\xA0\x80\x80";           // U+20000
  const std::string base = path_utf8(tmp.path()).value() + "/";
  fs::create_directories(path_from_utf8(base + smile));
  fs::create_directories(path_from_utf8(base + replaced));
  fs::create_directories(path_from_utf8(base + ideograph));
  fs::create_directories(path_from_utf8(base + "named " + replaced));
  struct Case {
    std::string typed;  // typed key by key into the field
    std::string status;
  };
  const Case cases[] = {
      {base + smile, refusal(base + replaced)},  // names the sibling: refused all the same
      {base + ideograph, refusal(base + "\xEF\xBF\xBD")},
      {base + "named " + replaced, refusal(base + "named " + replaced)},  // pasted as it is on disk
      {"\"" + base + smile + "\" ", refusal(base + replaced)},            // cleaned as any typed path
      {base + "gone", "not a folder: " + base + "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ScreenHarness t = folders_stage();
    t.h.frame();
    t.h.click("folder-input");
    t.h.type_text(c.typed);
    t.h.frame();
    ASSERT_TRUE(t.h.click("Add"));
    EXPECT_EQ(t.state->status_text, c.status);
    EXPECT_TRUE(t.state->status_failed);
    EXPECT_TRUE(t.state->roots.empty());
    EXPECT_FALSE(t.state->folder_input.empty());  // a refused path stays to be mended
  }
}

// The refusal of a short path is one line of the status line at the window's smallest width.
TEST(FoldersStageTest, TheRefusalOfAShortPathIsOneStatusLineAtTheSmallestWidth) {
  ScreenHarness t(
      [](AppState& s, const ui::Context&) {
        draw_folders_stage(s);
        draw_status_toast(s);
      },
      1040, 640);
  t.state->folder_input = "C:\\Photos\\\xEF\xBF\xBD smile";  // what the field holds after "{emoji} smile"
  t.h.frame();
  ASSERT_TRUE(t.h.click("Add"));
  t.h.frame();
  const std::string status = refusal("C:\\Photos\\\xEF\xBF\xBD smile");
  ASSERT_EQ(t.state->status_text, status);
  const ui::Item* line = t.find(ItemKind::Label, status);
  ASSERT_NE(line, nullptr);
  EXPECT_LT(line->rect.height(), 1.5f * ui::text_height("x", {}, 1000));
}

#ifndef _WIN32  // a name whose bytes are not UTF-8; see tests/windows-not-yet-ported.txt
// A folder whose name holds bytes that are not UTF-8 is shown with U+FFFD; that text typed or pasted back
// is refused with both causes named, whether or not a folder of that text exists.
TEST(FoldersStageTest, ANameWhoseBytesAreNotUtf8CannotBeTypedAndTheStatusSaysWhy) {
  testing::TempDir tmp;
  const fs::path odd = tmp / "bad\xFF name";
  fs::create_directories(odd);
  const std::string shown = path_text(odd);
  ASSERT_NE(shown.find("bad\xEF\xBF\xBD name"), std::string::npos);
  for (bool shown_exists : {false, true}) {
    SCOPED_TRACE(shown_exists);
    if (shown_exists) fs::create_directories(path_from_utf8(shown));
    ScreenHarness t = folders_stage();
    t.h.frame();
    t.h.click("folder-input");
    t.h.type_text(shown);
    t.h.frame();
    ASSERT_TRUE(t.h.click("Add"));
    EXPECT_EQ(t.state->status_text, refusal(shown));
    EXPECT_TRUE(t.state->roots.empty());
    EXPECT_EQ(t.state->folder_input, shown);
  }
}
#endif

TEST(FoldersStageTest, RootButtonsRemoveTheirRootAndKeepTheOrder) {
  ScreenHarness t = folders_stage();
  t.state->roots = {"/a", "/b", "/c"};
  t.h.frame();
  const ui::Item* b = t.find(ItemKind::Button, "/b  x");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->hover, "/b");
  t.h.click("/b  x");
  EXPECT_EQ(t.state->roots, (std::vector<fs::path>{"/a", "/c"}));
  // "/c  x" now stands where "/b  x" stood: a second click aimed at "/b" does not remove "/c".
  EXPECT_FALSE(t.h.click("/c  x"));
  EXPECT_EQ(t.state->roots, (std::vector<fs::path>{"/a", "/c"}));
  t.h.advance_clock(std::chrono::milliseconds(600));
  t.h.click("/a  x");
  t.h.frame();  // "/c  x" moves to where "/a  x" stood
  t.h.advance_clock(std::chrono::milliseconds(600));
  t.h.click("/c  x");
  EXPECT_TRUE(t.state->roots.empty());
  t.h.frame();
  EXPECT_EQ(t.h.find_all_containing("  x").size(), 0u);
  EXPECT_EQ(t.count(ItemKind::Rect), 2u);  // the two rules parting the groups stay
}

TEST(FoldersStageTest, BrowseLogsEveryPickAndListsAFolderOnce) {
  {
    ChooserScript chooser(fs::path("/srv/photos"));
    ScreenHarness t = folders_stage();
    t.state->last_picked_folder = fs::path("/srv");
    t.h.frame();
    ASSERT_TRUE(t.h.click("Browse for folder…"));
    EXPECT_EQ(t.find(ItemKind::Button, "Browse for folder…")->hover, "open the Windows folder picker");
    EXPECT_EQ(t.state->roots, std::vector<fs::path>{"/srv/photos"});
    EXPECT_EQ(t.state->last_picked_folder, fs::path("/srv/photos"));
    ASSERT_TRUE(t.h.click("Browse for folder…"));
    EXPECT_EQ(t.state->roots, std::vector<fs::path>{"/srv/photos"});
    EXPECT_EQ(t.state->activity_log, (std::deque<std::string>{"added /srv/photos", "added /srv/photos"}));
  }
  {
    ChooserScript chooser(std::nullopt);
    ScreenHarness t = folders_stage();
    t.h.frame();
    ASSERT_TRUE(t.h.click("Browse for folder…"));
    EXPECT_TRUE(t.state->roots.empty());
    EXPECT_FALSE(t.state->last_picked_folder.has_value());
    EXPECT_TRUE(t.state->activity_log.empty());
  }
}

TEST(FoldersStageTest, GroupingComboAndFilterField) {
  ScreenHarness t = folders_stage();
  t.h.frame();
  EXPECT_EQ(t.find("pivot")->text, "no grouping");
  t.h.click("pivot");
  t.h.frame();
  for (const char* entry : {"no grouping", "by relationship", "by folder", "by extension"})
    EXPECT_NE(t.find(ItemKind::Selectable, entry), nullptr) << entry;
  EXPECT_TRUE(t.h.click("by folder"));
  EXPECT_EQ(t.state->findings_pivot, 2);
  t.h.frame();
  EXPECT_EQ(t.find("pivot")->text, "by folder");

  t.h.click("findings-filter");
  t.h.type_text("Report");
  t.h.frame();
  EXPECT_EQ(t.state->findings_filter, "Report");
}

}  // namespace
}  // namespace tarvo
