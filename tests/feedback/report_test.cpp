/*
 * Checks fit_feedback_state, which keeps a state whose compact JSON fits in 32768 bytes and
 * otherwise replaces it with a preview object. It also checks build_feedback_report and
 * write_feedback_report, which produce report.json. The tests cover the preview's length, cuts at
 * character boundaries, growth from escaping, the report's exact text layout, and the error when
 * the file cannot be written.
 */
#include <gtest/gtest.h>

#include "../support/fs_fixture.hpp"
#include "feedback/feedback.hpp"

namespace tarvo {
namespace {

// The system the report names is the one the program runs on, as the usage records name it.
#if defined(_WIN32)
#define TARVO_TEST_OS_NAME "windows"
#else
// Joined into the expected report text by string-literal concatenation, so one expectation serves
// both systems.
#define TARVO_TEST_OS_NAME "linux"
#endif

using testing::read_all;
using testing::TempDir;

// A state whose compact JSON text is exactly `bytes` long: one string of filler between its quotes.
json::Value state_of_bytes(size_t bytes, std::string_view filler = "a") {
  // With a one-byte filler the loop stops at bytes-2 characters, and the two quotes bring the
  // compact text to exactly bytes; for 32768 that is 32766 letters.
  std::string s;
  while (s.size() + 2 < bytes) s += filler;
  return json::Value::string(s);
}

// At 32768 bytes the state is kept unchanged with no note. At 32769 or more it becomes an object
// holding the first 16384 bytes of the compact text, the full size, the 32768 limit and
// truncated=true.
TEST(FitFeedbackState, KeepsOrTruncatesByCompactSize) {
  struct Case {
    const char* name;
    json::Value state;
    bool kept;
    size_t preview_bytes;
  };
  const Case cases[] = {
      {"exactly the limit", state_of_bytes(32768), true, 0},
      {"one byte over", state_of_bytes(32769), false, 16384},
      {"plain 40000 bytes", state_of_bytes(40000), false, 16384},
  };
  for (const Case& c : cases) {
    FittedState fitted = fit_feedback_state(c.state);
    if (c.kept) {
      EXPECT_EQ(fitted.state, c.state) << c.name;
      EXPECT_FALSE(fitted.note) << c.name;
      continue;
    }
    const std::string compact = json::to_compact(c.state);
    const json::Value* preview = fitted.state.find("preview");
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ(*preview->as_string(), compact.substr(0, c.preview_bytes)) << c.name;
    EXPECT_EQ(fitted.state.find("serialized_bytes")->as_number()->u, compact.size()) << c.name;
    EXPECT_EQ(fitted.state.find("limit_bytes")->as_number()->u, 32768u) << c.name;
    EXPECT_EQ(*fitted.state.find("truncated")->as_bool(), true) << c.name;
    // The note gives the full compact size, not the size of the preview.
    EXPECT_EQ(*fitted.note, "state was " + std::to_string(compact.size()) +
                                " bytes serialized; it was truncated to fit the 32768-byte report limit")
        << c.name;
  }
}

// A quote plus 8191 two-byte pairs makes 16383 bytes, and the 16384th byte starts the next pair.
// So the cut steps back one byte and the preview stays valid UTF-8.
TEST(FitFeedbackState, PreviewNeverEndsInsideACharacter) {
  // The compact text is a quote followed by two-byte characters: byte 16384 is a second byte.
  std::string two_byte;
  for (int i = 0; i < 20000; ++i) two_byte += "\xC3\xA9";
  FittedState fitted = fit_feedback_state(json::Value::string(two_byte));
  const std::string& preview = *fitted.state.find("preview")->as_string();
  EXPECT_EQ(preview.size(), 16383u);
  EXPECT_TRUE(is_valid_utf8(preview));
}

// The filler gives 39998 quotes, so the compact state is 79998 bytes. A 16384-byte preview would
// escape to about 32768 bytes and leave no room for the other members, so it is halved to 8192,
// which escapes to roughly 16384.
TEST(FitFeedbackState, HalvesAPreviewThatEscapingMakesTooLong) {
  // Quotes double in size when escaped twice (once in the state, once in the preview string).
  FittedState fitted = fit_feedback_state(state_of_bytes(40000, "\""));
  const std::string& preview = *fitted.state.find("preview")->as_string();
  EXPECT_EQ(preview.size(), 8192u);
  EXPECT_LE(json::to_compact(fitted.state).size(), 32768u);
}

// The expected text shows members sorted by key at every level, two-space indentation, the message
// kept as raw UTF-8, empty notes written as [], a null state written as null, and one final
// newline.
TEST(FeedbackReport, MembersInKeyOrderAndOneNewlineAtTheEnd) {
  TempDir dir;
  FeedbackRequest r{.message = "Grüße — ok",
                    .kind = "idea",
                    .view = "Compare",
                    .roots = 2,
                    .include_screenshot = true,
                    .include_diagnostics = false,
                    .deep = true,
                    .dry_run = false};
  // The arguments are the request, a null state, the created_at value copied into the report, and
  // an empty notes list.
  json::Value report = build_feedback_report(r, json::Value::null(), 1700000000, {});
  ASSERT_TRUE(write_feedback_report(dir.path(), report));
  const std::string text = read_all(dir / "report.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"app\": {\n"
            "    \"build\": \"cc722bb93\",\n"
            "    \"id\": \"tarvo\",\n"
            "    \"name\": \"Tarvo\",\n"
            "    \"version\": \"0.1.0\"\n"
            "  },\n"
            "  \"consent\": {\n"
            "    \"diagnostics\": false,\n"
            "    \"screenshot\": true\n"
            "  },\n"
            "  \"created_at\": 1700000000,\n"
            "  \"environment\": {\n"
            "    \"deep\": true,\n"
            "    \"dry_run\": false,\n"
            "    \"os\": \"" TARVO_TEST_OS_NAME
            "\",\n"
            "    \"roots\": 2,\n"
            "    \"view\": \"Compare\"\n"
            "  },\n"
            "  \"kind\": \"idea\",\n"
            "  \"message\": \"Grüße — ok\",\n"
            "  \"notes\": [],\n"
            "  \"schema\": \"tarvo.feedback/1\",\n"
            "  \"state\": null\n"
            "}\n");
}

TEST(FeedbackReport, WriteFailureNamesThePathAndTheFix) {
  TempDir dir;
  // A folder where the file should go cannot be opened for writing.
  std::filesystem::create_directory(dir / "report.json");
  auto written = write_feedback_report(dir.path(), json::Value::object());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().chain().starts_with("could not write the feedback report " +
                                                  (dir / "report.json").string() + ": "))
      << written.error().chain();
  // The message both names the path and ends with a fix the user can act on.
  EXPECT_TRUE(written.error().chain().ends_with(". Fix: make the feedback folder writable, then send again."))
      << written.error().chain();
}

}  // namespace
}  // namespace tarvo
