/*
 * Checks how a saved feedback bundle reaches an operator inbox. find_operator_inbox_from walks up
 * from the executable's folder unless TARVO_FEEDBACK_INBOX is set and non-empty.
 * write_feedback_bundle first writes the local bundle and then tries the copy, and
 * copy_bundle_to_inbox chooses a free folder name in the inbox. Every refusal or failure shows up
 * twice: in the returned inbox_copy and inbox_failure, and as a note inside the local report.json.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "../support/fs_fixture.hpp"
#include "feedback/feedback.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// A plain request shared by the tests; include_diagnostics keeps its default unless a test sets
// it.
FeedbackRequest request() {
  FeedbackRequest r;
  r.message = "hello";
  r.kind = "idea";
  r.view = "Clean";
  return r;
}

// Parses a written report.json and returns its notes array as strings, so tests compare the whole
// array and an extra note fails as surely as a missing one.
std::vector<std::string> notes_in(const fs::path& report) {
  std::vector<std::string> out;
  auto v = json::parse_text(read_all(report));
  for (const json::Value& n : *v->find("notes")->as_array()) out.push_back(*n.as_string());
  return out;
}

// Sorted because directory_iterator gives no fixed order, so the result can be compared with a
// literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The searched folders are bin itself plus f, e, d, c and b, so an inbox in dir/a (the sixth
// ancestor) is out of reach.
TEST(OperatorInbox, SearchesTheExecutablesFolderAndFiveAncestors) {
  TempDir dir;
  const fs::path exe = dir / "a" / "b" / "c" / "d" / "e" / "f" / "bin";
  fs::create_directories(exe);
  EnvGuard env("TARVO_FEEDBACK_INBOX", "");  // set but empty counts as unset
  struct Case {
    const char* name;
    fs::path folder;  // where a "feedback-inbox" folder is made
    fs::path file;    // where a "feedback-inbox" file is made (nearer, to be skipped)
    std::optional<fs::path> found;
  };
  // The third case puts a file named feedback-inbox in f, one level up, and a folder in c, four
  // levels up; the nearer file is passed over and the folder in c is returned.
  const Case cases[] = {
      {"two levels up",
       exe.parent_path().parent_path(),
       {},
       exe.parent_path().parent_path() / "feedback-inbox"},
      {"six levels up", dir / "a", {}, std::nullopt},
      {"a file is skipped", dir / "a" / "b" / "c", exe.parent_path(),
       dir / "a" / "b" / "c" / "feedback-inbox"},
  };
  // Each case removes what it made, so the next case searches a tree holding only its own inbox.
  for (const Case& c : cases) {
    fs::create_directories(c.folder / "feedback-inbox");
    if (!c.file.empty()) write_file(c.file / "feedback-inbox", "not a folder");
    // found is std::nullopt when no inbox should be found.
    EXPECT_EQ(find_operator_inbox_from(exe), c.found) << c.name;
    fs::remove_all(c.folder / "feedback-inbox");
    if (!c.file.empty()) fs::remove(c.file / "feedback-inbox");
  }
  // A non-empty variable is returned as given, without any search and even though the path does
  // not exist.
  EnvGuard named("TARVO_FEEDBACK_INBOX", "/somewhere/inbox");
  EXPECT_EQ(find_operator_inbox_from(exe), fs::path("/somewhere/inbox"));
}

// In each case the local bundle is still saved, but no copy is made, and the same sentence becomes
// both the report's only note and inbox_failure. The link case shows that a path leading to the
// feedback folder is refused just like the folder itself.
TEST(OperatorInbox, InboxThatCannotTakeTheBundle) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: see tests/windows-not-yet-ported.txt";
#endif
  TempDir dir;
  const fs::path feedback = dir / "fb";
  fs::create_directories(feedback);
  write_file(dir / "inbox-file", "x");
  fs::create_directory_symlink(feedback, dir / "link-to-feedback");
  struct Case {
    const char* name;
    fs::path inbox;
    std::string note;
  };
  const Case cases[] = {
      {"a file", dir / "inbox-file",
       "TARVO_FEEDBACK_INBOX does not name an existing folder; the bundle stayed local"},
      {"missing", dir / "missing",
       "TARVO_FEEDBACK_INBOX does not name an existing folder; the bundle stayed local"},
      {"the feedback folder itself", feedback,
       "TARVO_FEEDBACK_INBOX is the feedback folder itself; the bundle stayed local"},
      {"the feedback folder through a link", dir / "link-to-feedback",
       "TARVO_FEEDBACK_INBOX is the feedback folder itself; the bundle stayed local"},
  };
  for (const Case& c : cases) {
    // no.log does not exist; with diagnostics off the save still succeeds.
    auto saved = write_feedback_bundle(feedback, request(), std::nullopt, c.inbox, dir / "no.log");
    ASSERT_TRUE(saved) << c.name;
    EXPECT_FALSE(saved->inbox_copy) << c.name;
    EXPECT_EQ(notes_in(saved->report_path), std::vector<std::string>{c.note}) << c.name;
    EXPECT_EQ(saved->inbox_failure, c.note) << c.name;
  }
}

// With diagnostics on, the log is copied into the bundle as tarvo.log. The inbox copy must then
// hold exactly the same three files, byte for byte.
TEST(OperatorInbox, CopyIsWholeAndEqualToTheLocalBundle) {
  TempDir dir;
  fs::create_directories(dir / "inbox");
  write_file(dir / "tarvo.log", "line\n");
  FeedbackRequest r = request();
  r.include_diagnostics = true;
  auto saved = write_feedback_bundle(dir / "fb", r, std::nullopt, dir / "inbox", dir / "tarvo.log");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->inbox_copy);
  // The copy sits under the canonical inbox path and keeps the local bundle's folder name.
  EXPECT_EQ(*saved->inbox_copy, fs::canonical(dir / "inbox") / saved->folder.filename());
  EXPECT_EQ(names_in(*saved->inbox_copy),
            (std::vector<std::string>{"README.txt", "report.json", "tarvo.log"}));
  for (const char* name : {"README.txt", "report.json", "tarvo.log"})
    EXPECT_EQ(read_all(*saved->inbox_copy / name), read_all(saved->folder / name)) << name;
  // A copy that succeeds adds no note to the report.
  EXPECT_TRUE(notes_in(saved->report_path).empty());
  EXPECT_FALSE(saved->inbox_failure);
}

// Both the base name and the -1 name are taken, so the copy becomes -2; the file in the nested sub
// folder must arrive as well.
TEST(OperatorInbox, TakenNamesGetNumberedSuffixes) {
  TempDir dir;
  const fs::path bundle = dir / "fb" / "1700000000-abcdef01";
  write_file(bundle / "report.json", "{}\n");
  write_file(bundle / "sub" / "deeper.txt", "d");
  fs::create_directories(dir / "inbox" / "1700000000-abcdef01");
  fs::create_directories(dir / "inbox" / "1700000000-abcdef01-1");
  std::vector<std::string> notes;
  auto copy = copy_bundle_to_inbox(bundle, dir / "inbox", request(), json::Value::null(), 1, notes);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->filename(), "1700000000-abcdef01-2");
  EXPECT_EQ(read_all(*copy / "sub" / "deeper.txt"), "d");
  EXPECT_TRUE(notes.empty());
}

// The fault makes the "copy" step fail with ENOSPC; the system's text for that error goes into the
// note in parentheses, and the inbox is left with no partial folder.
TEST(OperatorInbox, FailedCopyLeavesNothingAndSaysWhyLocally) {
  TempDir dir;
  fs::create_directories(dir / "inbox");
  platform::FaultGuard full("copy", {}, ENOSPC);
  auto saved = write_feedback_bundle(dir / "fb", request(), std::nullopt, dir / "inbox", dir / "no.log");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->inbox_copy);
  EXPECT_TRUE(names_in(dir / "inbox").empty());
  const std::string note =
      "the bundle could not be copied into the inbox (No space left on device); it stayed local";
  EXPECT_EQ(notes_in(saved->report_path), std::vector<std::string>{note});
  EXPECT_EQ(saved->inbox_failure, note);
}

}  // namespace
}  // namespace tarvo
