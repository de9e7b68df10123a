/*
 * Tests for host_library_view, each drawn alone in a ScreenHarness on a 1040 × 640 screen,
 * covering how the Library view adds roots from the typed field, the folder picker and the volume
 * buttons, removes roots, and renders a LibraryOutcome. Each test fills AppState fields directly,
 * draws a frame so the view's items exist, then clicks items by id or finds them by text and
 * checks the resulting state, text, colour or position. The folder chooser is swapped for a stub
 * only inside the picker test and cleared after its click.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../support/fs_fixture.hpp"
#include "../review/review_harness.hpp"
#include "gui/tools/library.hpp"
#include "platform/dialogs.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

ScreenHarness library_view() {
  return ScreenHarness([](AppState& s, const ui::Context&) { host_library_view(s); }, 1040, 640);
}

platform::VolumeInfo volume(char letter, std::string label, std::string root) {
  platform::VolumeInfo v;
  v.letter = letter;
  v.label = std::move(label);
  v.root = std::move(root);
  v.fs = "ext4";
  v.kind = platform::VolumeKind::Removable;
  v.total = 2048;
  v.free = 1024;
  return v;
}

// Only Label items count, so the row-count checks below measure the shown "+ " and "- " lines of
// the changed section and not buttons or hover text.
std::vector<std::string> texts_starting(const ScreenHarness& t, std::string_view prefix) {
  std::vector<std::string> out;
  for (const ui::Item& item : t.h.items())
    if (item.kind == ItemKind::Label && item.text.starts_with(prefix)) out.push_back(item.text);
  return out;
}

// The refusal of a typed path that holds U+FFFD, whatever is on disk.
std::string refusal(const std::string& typed) {
  // The typed text goes into the message as passed, so callers pass it already trimmed: the
  // sibling case types sibling + " " but expects refusal(sibling), while the field keeps the
  // trailing space.
  return "not added: " + typed +
         " \xE2\x80\x94 characters past U+FFFF, or bytes that are not UTF-8 in a name, cannot be typed here; "
         "use Browse for folder\xE2\x80\xA6";
}

TEST(LibraryViewTest, AddTakesTypedFoldersAndDriveLetters) {
  testing::TempDir tmp;
  // docs is a real folder and note.txt a plain file, giving one accepted path and one "not a
  // folder" refusal.
  fs::create_directories(tmp / "docs");
  testing::write_file(tmp / "note.txt", "x");
  const std::string docs = (tmp / "docs").string();
  // "{emoji} smile" typed into the field holds U+FFFD in the emoji's place, which names the sibling.
  const std::string base = path_utf8(tmp.path()).value() + "/";
  const std::string sibling = base + "\xEF\xBF\xBD smile";
  // The emoji-named folder exists on disk, while the field holds U+FFFD in the emoji's place; the
  // U+FFFD-named sibling is also created so the refusal is shown not to depend on whether that
  // exact text names a folder.
  fs::create_directories(path_from_utf8(base + "\xF0\x9F\x98\x80 smile"));
  fs::create_directories(path_from_utf8(sibling));
  struct Case {
    std::string typed;
    std::vector<fs::path> before;
    std::vector<fs::path> after;
    std::string field_after;
    std::optional<std::string> status;
  };
  // A success empties the field and a refusal keeps the text. A trailing space is trimmed before
  // adding, "e:" resolves through drive_list to drive E's root (tmp), an unknown letter is
  // reported with a trailing backslash ("q:\\"), and "abc:" is taken as a plain path because only
  // two characters name a drive.
  const Case cases[] = {
      {docs + " ", {}, {docs}, "", std::nullopt},
      {docs + "/", {docs}, {docs}, "", std::nullopt},  // already a root: only the field empties
      {"e:", {}, {tmp.path()}, "", std::nullopt},      // the drive's root, whatever the letter's case
      {"q:", {}, {}, "q:", "not a folder: q:\\"},      // no such drive
      {"abc:", {}, {}, "abc:", "not a folder: abc:"},  // only two characters name a drive
      // What a character past U+FFFF became in the field: refused whatever is on disk, and the status
      // points to the folder picker.
      {"/\xEF\xBF\xBD", {}, {}, "/\xEF\xBF\xBD", refusal("/\xEF\xBF\xBD")},
      {sibling + " ", {}, {}, sibling + " ", refusal(sibling)},
      {(tmp / "note.txt").string(),
       {},
       {},
       (tmp / "note.txt").string(),
       "not a folder: " + (tmp / "note.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ScreenHarness t = library_view();
    t.state->drive_list = {volume('E', "Vault", tmp.path().string())};
    t.state->roots = c.before;
    t.state->folder_input = c.typed;
    // The frame must come before the click: the add button is created by the frame, and click
    // returns false when it is absent.
    t.h.frame();
    ASSERT_TRUE(t.h.click("library-add"));
    EXPECT_EQ(t.state->roots, c.after);
    EXPECT_EQ(t.state->folder_input, c.field_after);
    EXPECT_EQ(t.state->status_text, c.status);
    EXPECT_TRUE(t.state->activity_log.empty());  // a typed path writes no log line
  }
  // Input of spaces only hides the add button altogether rather than drawing it disabled, so find
  // returns null.
  ScreenHarness blank = library_view();
  blank.state->folder_input = "   ";
  blank.h.frame();
  EXPECT_EQ(blank.find("library-add"), nullptr);
}

#ifndef _WIN32  // a name whose bytes are not UTF-8; see tests/windows-not-yet-ported.txt
// A folder whose name holds bytes that are not UTF-8 is shown with U+FFFD; that text typed or pasted back
// is refused with both causes named, whether or not a folder of that text exists.
TEST(LibraryViewTest, ANameWhoseBytesAreNotUtf8CannotBeTypedAndTheStatusSaysWhy) {
  testing::TempDir tmp;
  // The 0xFF byte makes the folder name invalid UTF-8; path_text shows it with U+FFFD, which the
  // assertion on shown relies on.
  const fs::path odd = tmp / "bad\xFF name";
  fs::create_directories(odd);
  const std::string shown = path_text(odd);
  ASSERT_NE(shown.find("bad\xEF\xBF\xBD name"), std::string::npos);
  // The false pass runs first because the folder created in the true pass stays on disk; the
  // second pass proves the refusal holds even when a folder named by the shown text exists.
  for (bool shown_exists : {false, true}) {
    SCOPED_TRACE(shown_exists);
    if (shown_exists) fs::create_directories(path_from_utf8(shown));
    ScreenHarness t = library_view();
    t.state->folder_input = shown;
    t.h.frame();
    ASSERT_TRUE(t.h.click("library-add"));
    EXPECT_EQ(t.state->status_text, refusal(shown));
    EXPECT_TRUE(t.state->roots.empty());
    EXPECT_EQ(t.state->folder_input, shown);
  }
}
#endif

// The picked folder tmp/pick is already a root spelled with a trailing separator, so the root
// count stays at 1, yet the pick is still logged and remembered as last_picked_folder.
TEST(LibraryViewTest, PickedFolderIsLoggedAndAddedOnce) {
  testing::TempDir tmp;
  std::optional<fs::path> start_seen;
  platform::set_folder_chooser_for_test(
      [&](std::string_view, const std::optional<fs::path>& start) -> std::optional<fs::path> {
        start_seen = start;
        return tmp / "pick";
      });
  ScreenHarness t = library_view();
  // The chooser must be opened at the last picked folder; the stub records the start it was given
  // in start_seen.
  t.state->last_picked_folder = tmp.path();
  t.state->roots = {tmp / "pick/"};
  t.h.frame();
  ASSERT_TRUE(t.h.click("library-browse"));
  // Clearing the stub keeps later tests from getting this fake picker.
  platform::set_folder_chooser_for_test({});
  EXPECT_EQ(start_seen, tmp.path());
  EXPECT_EQ(t.state->activity_log.back(), "added " + (tmp / "pick").string());
  EXPECT_EQ(t.state->last_picked_folder, tmp / "pick");
  EXPECT_EQ(t.state->roots.size(), 1u);
}

TEST(LibraryViewTest, RootButtonsAndVolumeButtons) {
  ScreenHarness t = library_view();
  // Two roots share the last name "photos", so only the hover text tells them apart; "//" has no
  // last name and shows whole.
  t.state->roots = {"/srv/a/photos", "/mnt/b/photos", "//"};
  // Volume E has a label of spaces only and root "/", which is already a root as "//".
  t.state->drive_list = {volume('D', "Data", "/srv/data"), volume('E', "  ", "/")};
  t.h.frame();
  const ui::Item* first = t.find("library-root-0");
  const ui::Item* second = t.find("library-root-1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "photos  x");
  EXPECT_EQ(second->text, "photos  x");
  EXPECT_EQ(second->hover, "/mnt/b/photos");
  EXPECT_EQ(t.find("library-root-2")->text, "//  x");  // no own name: the whole text

  const ui::Item* d = t.find("library-volume-D");
  const ui::Item* e = t.find("library-volume-E");
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->text, "D: Data");
  EXPECT_TRUE(d->enabled);
  EXPECT_EQ(d->hover,
            "D:  Data  removable  ext4  1.0 KiB free of 2.0 KiB - click to add this volume as a root");
  // A blank label is left out of the button text; format_volume_row spells it "(no label)"
  // instead.
  EXPECT_EQ(e->text, "E:");
  EXPECT_FALSE(e->enabled);  // already a root, spelled with a trailing separator
  EXPECT_EQ(format_volume_row(volume('E', "  ", "/media/usb")),
            "E:  (no label)  removable  ext4  1.0 KiB free of 2.0 KiB");

  // Clicking a volume appends its root at the end of roots; the following frame draws that button
  // disabled.
  ASSERT_TRUE(t.h.click("library-volume-D"));
  EXPECT_EQ(t.state->roots.back(), fs::path("/srv/data"));
  t.h.frame();
  EXPECT_FALSE(t.find("library-volume-D")->enabled);
  // The second root's " x" button removes /mnt/b/photos and keeps the order of the remaining
  // roots.
  ASSERT_TRUE(t.h.click("library-root-1"));
  EXPECT_EQ(t.state->roots, (std::vector<fs::path>{"/srv/a/photos", "//", "/srv/data"}));
}

TEST(LibraryViewTest, TheSystemVolumeIsAddedAtOnceLikeAnyOther) {
  // SystemDrive marks C: as the system volume; both ways of adding it must add "/" immediately
  // with no status text, and the guard restores the variable afterwards.
  testing::EnvGuard env("SystemDrive", "C:");
  struct Case {
    const char* name;
    std::function<void(ScreenHarness&)> add;
  };
  const Case cases[] = {
      {"its volume button", [](ScreenHarness& t) { ASSERT_TRUE(t.h.click("library-volume-C")); }},
      {"typed",
       [](ScreenHarness& t) {
         t.state->folder_input = "/";
         t.h.frame();
         ASSERT_TRUE(t.h.click("library-add"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenHarness t = library_view();
    t.state->drive_list = {volume('C', "", "/"), volume('D', "Data", "/srv/data")};
    t.h.frame();
    c.add(t);
    EXPECT_EQ(t.state->roots, std::vector<fs::path>{"/"});
    EXPECT_FALSE(t.state->status_text.has_value());
    EXPECT_TRUE(t.state->folder_input.empty());
  }
}

// With no outcome yet, the intro text is drawn and no report scroll area exists.
TEST(LibraryViewTest, IntroBeforeTheFirstOutcome) {
  ScreenHarness t = library_view();
  t.h.frame();
  EXPECT_NE(t.find("The library remembers"), nullptr);
  EXPECT_EQ(t.count(ItemKind::ScrollArea), 0u);
}

TEST(LibraryViewTest, ChipsSummaryAndVerdicts) {
  LibraryOutcome base;
  base.path = "/data/tarvo-catalog.json";
  base.documents = 1500;
  base.paths = 2100;
  base.hashed = 12;
  base.reused = 1400;
  // 61500 ms is rendered as "1m 01s" in the summary line below.
  base.elapsed_ms = 61500;
  base.policy = CanonicalPolicy::Oldest;
  base.report.stable = {"s1", "s2"};
  base.report.aliases = 1234;
  struct Case {
    const char* name;
    std::function<void(LibraryOutcome&)> change;
    std::string verdict;
    ui::Color color;
    bool no_news_line;
  };
  // Each case changes a copy of base and expects one verdict line in one colour. The "no new,
  // changed, moved or lost" line shows whenever those four lists are empty, so it still appears
  // with only unresolved items or a refused accept.
  const Case cases[] = {
      {"only stable", [](LibraryOutcome&) {},
       "nothing changed since the last check — the aliases are copies you already know about",
       ui::colors::green, true},
      {"only new", [](LibraryOutcome& o) { o.report.new_ = {"n"}; },
       "dry run — press Accept (record) to stop these being reported as work", ui::colors::orange, false},
      {"unresolved", [](LibraryOutcome& o) { o.report.unresolved = {"u"}; },
       "dry run — press Accept (record) to stop these being reported as work", ui::colors::orange, true},
      {"accepted with work",
       [](LibraryOutcome& o) {
         o.accepted = true;
         o.report.new_ = {"n"};
       },
       "recorded — the next check reports these as stable", ui::colors::green, false},
      // Lost and absent contents stay in the catalogue and are reported again by every pass: an accept
      // records them but does not quiet them.
      {"accepted with a lost content",
       [](LibraryOutcome& o) {
         o.accepted = true;
         o.report.lost = {{"l", "/gone"}};
       },
       "recorded — the next check reports the contents found as stable; 1 lost content(s) stay reported "
       "until found again (the catalogue keeps them)",
       ui::colors::green, false},
      {"accepted with lost and absent contents",
       [](LibraryOutcome& o) {
         o.accepted = true;
         o.report.lost = {{"l", "/gone"}};
         o.report.absent = {{"a", "/e/x"}, {"b", "/e/y"}};
       },
       "recorded — the next check reports the contents found as stable; 1 lost and 2 absent content(s) stay "
       "reported until found again (the catalogue keeps them)",
       ui::colors::green, false},
      {"check with new and lost contents",
       [](LibraryOutcome& o) {
         o.report.new_ = {"n"};
         o.report.lost = {{"l", "/gone"}};
       },
       "dry run — press Accept (record) to stop these being reported as work; 1 lost content(s) stay "
       "reported after it until found again (the catalogue keeps them)",
       ui::colors::orange, false},
      {"check with only a lost content",
       [](LibraryOutcome& o) {
         o.report.lost = {{"l", "/gone"}};
       },
       "dry run — Accept (record) records 1 lost content(s), but they stay reported until found again (the "
       "catalogue keeps them)",
       ui::colors::orange, false},
      {"refused accept",
       [](LibraryOutcome& o) {
         // unread_paths names the first unreadable path and counts the rest: two paths give
         // "/lib/locked.pdf and 1 more".
         o.accept_refused = true;
         o.unread = 2;
         o.unread_paths = {"/lib/locked.pdf", "/lib/private"};
       },
       "nothing was recorded — /lib/locked.pdf and 1 more could not be read; unlock or close it, or move it "
       "out of the library folders (or remove its folder from the roots), and Accept again",
       ui::colors::red, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryOutcome o = base;
    c.change(o);
    ScreenHarness t = library_view();
    t.state->library_outcome = std::make_shared<const LibraryOutcome>(o);
    t.h.frame();
    const ui::Item* verdict = t.find(c.verdict);
    ASSERT_NE(verdict, nullptr);
    EXPECT_EQ(verdict->color, c.color);
    EXPECT_EQ(t.find("No new, changed, moved or lost content in this pass.") != nullptr, c.no_news_line);
    EXPECT_EQ(t.find("The library remembers"), nullptr);
  }
  ScreenHarness t = library_view();
  LibraryOutcome o = base;
  o.report.new_ = {"n"};
  o.unread = 4;
  t.state->library_outcome = std::make_shared<const LibraryOutcome>(o);
  t.h.frame();
  // Chip colours: a non-zero new count is blue, a zero count grey and stable green. The aliases
  // count gets a thousands separator ("1,234"), while the hashed and reused figures do not
  // ("reused 1400").
  EXPECT_EQ(t.find("1 new")->color, ui::colors::blue);
  EXPECT_EQ(t.find("0 changed")->color, ui::colors::grey);
  EXPECT_EQ(t.find("2 stable")->color, ui::colors::green);
  EXPECT_NE(t.find("1,234 aliases"), nullptr);
  EXPECT_NE(t.find("1,500 documents · 2,100 paths · policy oldest · 1m 01s"), nullptr);
  EXPECT_NE(t.find("· hashed 12, reused 1400"), nullptr);
  EXPECT_TRUE(t.find("/data/tarvo-catalog.json")->mono);
  EXPECT_NE(t.find("4 file(s) could not be read — left out of this pass"), nullptr);
}

TEST(LibraryViewTest, ReportSectionsAndTheirLimits) {
  LibraryOutcome o;
  // 25 changed documents each gain three paths and lose one, so the section's limits must cut both
  // the documents and the paths per document.
  for (int i = 0; i < 25; ++i) {
    o.report.changed.push_back(
        {"k",
         {strprintf("/r/new%02d/a", i), strprintf("/r/new%02d/b", i), strprintf("/r/new%02d/c", i)},
         {"/r/old"}});
  }
  o.report.moved = {{"k", "/r/from", "/r/to"}};
  o.report.conventions = {{"photos/year/mm", 30, "/r/photos/2019/07/a.jpg"}, {"scans", 12, "/r/scans/b.pdf"}};
  // Eight conventions in all; only the first six (photos, scans, other0 to other3) are listed.
  for (int i = 0; i < 6; ++i) o.report.conventions.push_back({strprintf("other%d", i), 1, "/r/x"});
  ScreenHarness t = library_view();
  t.state->library_outcome = std::make_shared<const LibraryOutcome>(o);
  t.h.frame();
  EXPECT_EQ(texts_starting(t, "+ ").size(), 40u);  // 20 documents, two added paths each
  EXPECT_EQ(texts_starting(t, "- ").size(), 20u);
  // Documents 00 to 19 are shown and 20 onward are not, which puts the limit at 20 documents.
  EXPECT_EQ(texts_starting(t, "+ /r/new19/").size(), 2u);
  EXPECT_TRUE(texts_starting(t, "+ /r/new20/").empty());
  EXPECT_EQ(t.find("+ /r/new00/a")->color, ui::colors::orange);
  EXPECT_NE(t.find("/r/from  ->  /r/to"), nullptr);
  EXPECT_NE(t.find("COMPETING FOLDER CONVENTIONS"), nullptr);
  EXPECT_NE(t.find("photos/year/mm              "), nullptr);  // padded to 28 characters
  EXPECT_NE(t.find("30 documents"), nullptr);
  EXPECT_NE(t.find("    e.g. /r/photos/2019/07/a.jpg"), nullptr);
  // Keys are padded to 28 characters: "other3" is 6 long, plus 22 spaces.
  EXPECT_NE(t.find("other3" + std::string(22, ' ')), nullptr);
  EXPECT_EQ(t.find("other4                      "), nullptr);  // six conventions at most
  // The majority count is out of the sum of all eight conventions: 30 + 12 + 6 × 1 = 48.
  EXPECT_NE(t.find("the majority is 'photos/year/mm' (30 of 48); that is what 'canonical: layout' picks"),
            nullptr);
  EXPECT_EQ(t.find("LOST — catalogued, and gone from a drive that was scanned"), nullptr);

  // A single convention is not a competition, so that section is hidden, while a lost entry brings
  // the red LOST heading and a red path row.
  LibraryOutcome one;
  one.report.conventions = {{"photos", 3, "/r/p/a"}};
  one.report.lost = {{"k", "/r/lost.pdf"}};
  ScreenHarness u = library_view();
  u.state->library_outcome = std::make_shared<const LibraryOutcome>(one);
  u.h.frame();
  EXPECT_EQ(u.find("COMPETING FOLDER CONVENTIONS"), nullptr);
  EXPECT_EQ(u.find("LOST — catalogued, and gone from a drive that was scanned")->color, ui::colors::red);
  EXPECT_EQ(u.find("/r/lost.pdf")->color, ui::colors::red);
}

// Letters that take two cells or more on screen (Han, Kana, Hangul) do not push the counts to the right.
TEST(LibraryViewTest, ConventionCountsLineUpWhateverTheKeysLetters) {
  LibraryOutcome o;
  // Keys mixing Latin, Han, Kana and Hangul, plus one longer than the padded column.
  o.report.conventions = {
      {"photos/year/mm", 60, "/r/a"},
      {"\xE7\x85\xA7\xE7\x89\x87/\xE5\xB9\xB4", 50, "/r/b"},  // 照片/年
      {"\xE5\x86\x99\xE7\x9C\x9F/\xE3\x82\xA2\xE3\x83\xAB\xE3\x83\x90\xE3\x83\xA0", 40,
       "/r/c"},                                                                    // 写真/アルバム
      {"\xEC\x82\xAC\xEC\xA7\x84/\xEC\x97\xB0\xEB\x8F\x84", 30, "/r/d"},           // 사진/연도
      {"docs/\xE6\x96\x87\xE6\x9B\xB8/\xED\x95\x9C\xEA\xB8\x80-mix", 20, "/r/e"},  // docs/文書/한글-mix
      {"a-key-longer-than-the-column-itself", 10, "/r/f"},
  };
  ScreenHarness t = library_view();
  t.state->library_outcome = std::make_shared<const LibraryOutcome>(o);
  t.h.frames(3);  // the letters are baked between frames; the layout measures them from then on
  const ui::Item* latin = t.find("60 documents");
  ASSERT_NE(latin, nullptr);
  for (const char* count : {"50 documents", "40 documents", "30 documents", "20 documents"}) {
    SCOPED_TRACE(count);
    const ui::Item* other = t.find(count);
    ASSERT_NE(other, nullptr);
    // Each count's left edge must be within half a pixel of the all-Latin key's count, whatever
    // the key's letters.
    EXPECT_NEAR(other->rect.x0, latin->rect.x0, 0.5f);
  }
  // A key wider than the column is not cut: its count follows it.
  const ui::Item* long_key = t.find("a-key-longer-than-the-column-itself");
  ASSERT_NE(long_key, nullptr);
  // The over-long key's count starts right of the key's right edge, so the key is not cut or
  // overlapped.
  EXPECT_GT(t.find("10 documents")->rect.x0, long_key->rect.x1);
}

}  // namespace
}  // namespace tarvo
