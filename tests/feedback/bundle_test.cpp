/*
 * Tests the feedback bundle writer from request to folder. A request is checked first, and a
 * refused one leaves no folder behind. An accepted one gets a fresh folder named for the creation
 * second, then report.json, README.txt and, with consent, screenshot.png and a copy of the tail of
 * tarvo.log. Faults are injected through platform::FaultGuard on named calls such as "create_dir"
 * and "open", and time through a fake clock, so collisions and failed writes can be produced on
 * demand. The last case checks which environment variables choose the feedback folder, and in what
 * order.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>

#include "../support/fs_fixture.hpp"
#include "feedback/feedback.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

// The system the report names is the one the program runs on, as the usage records name it.
#if defined(_WIN32)
#define TARVO_TEST_OS_NAME "windows"
#else
#define TARVO_TEST_OS_NAME "linux"
#endif

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// A minimal valid request that the cases start from: a non-blank message, kind "bug", view
// "Clean", a one-field state and one root. Cases pass their own message and kind to test the
// checks on them.
FeedbackRequest request(std::string message = "the scan missed a folder", std::string kind = "bug") {
  FeedbackRequest r;
  r.message = std::move(message);
  r.kind = std::move(kind);
  r.view = "Clean";
  r.state = json::Value::object({{"roots", json::Value::u64(1)}});
  r.roots = 1;
  return r;
}

// Counts the direct entries of a folder, and gives 0 when the folder does not exist. This lets a
// refused or rolled-back write be checked as "nothing left" whether or not the parent folder was
// ever made.
size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Reads and parses the bundle's report.json; dereferencing the parse result assumes the report
// parses.
json::Value report_of(const FeedbackOutcome& o) {
  return *json::parse_text(read_all(o.report_path));
}

// Collects the report's "notes" array; it assumes the array is present and every item is a string.
std::vector<std::string> notes_of(const json::Value& report) {
  std::vector<std::string> out;
  for (const json::Value& v : *report.find("notes")->as_array()) out.push_back(*v.as_string());
  return out;
}

TEST(FeedbackBundle, RefusesBadRequestsBeforeTouchingTheDisk) {
  TempDir dir;
  const fs::path feedback = dir / "feedback";
  std::string exactly_4000;
  // Each euro sign is three UTF-8 bytes, so this message is 12000 bytes but 4000 characters; its
  // acceptance shows that the limit counts characters, not bytes.
  for (int i = 0; i < 4000; ++i) exactly_4000 += "\xE2\x82\xAC";  // three bytes each
  struct Case {
    const char* name;
    std::string message;
    std::string kind;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"blank", " \n\t \n", "bug",
       "a feedback message is required. Fix: type what happened in the Feedback dialog, then press Send "
       "feedback again."},
      {"4000 characters", exactly_4000, "bug", ""},
      {"4001 characters", exactly_4000 + "x", "bug",
       "the feedback message is 4001 characters; the limit is 4000. Fix: shorten it and press Send feedback "
       "again."},
      {"kind with capitals and blanks", "hello", "  Praise ", ""},
      {"unknown kind", "hello", "feature",
       "the feedback kind is not one of bug, idea, praise, question. Fix: choose bug, idea, praise or "
       "question "
       "and press Send feedback again."},
  };
  // Each case starts with no feedback folder, so a refusal can be checked to have created none.
  for (const Case& c : cases) {
    fs::remove_all(feedback);
    // There is no screenshot frame, and the log path is one the test never writes.
    auto saved = write_feedback_bundle(feedback, request(c.message, c.kind), std::nullopt, std::nullopt,
                                       dir / "no.log");
    // An accepted request leaves exactly one bundle folder.
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().chain();
      EXPECT_EQ(entries_in(feedback), 1u) << c.name;
      continue;
    }
    // A refusal must give exactly the expected error text and leave no folder. The "  Praise "
    // case shows that kinds are trimmed and lowercased before they are checked.
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().chain(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(feedback)) << c.name << ": a refusal created a folder";
  }
}

// The message "  hi there \n" is trimmed to "hi there" and the kind " Praise" becomes "praise".
// The README's Kind line carries the same normalized kind as the report.
TEST(FeedbackBundle, NormalizedKindGoesIntoReportAndReadme) {
  TempDir dir;
  auto saved = write_feedback_bundle(dir / "fb", request("  hi there \n", " Praise"), std::nullopt,
                                     std::nullopt, dir / "no.log");
  ASSERT_TRUE(saved);
  json::Value report = report_of(*saved);
  EXPECT_EQ(*report.find("kind")->as_string(), "praise");
  EXPECT_EQ(*report.find("message")->as_string(), "hi there");
  EXPECT_NE(read_all(saved->folder / "README.txt").find("Kind:    praise\n"), std::string::npos);
}

TEST(FeedbackBundle, ReadmeGoldenBytes) {
  const std::string expected =
      "Tarvo feedback bundle\n"
      "=====================\n"
      "\n"
      "Created: 1700000000 (Unix seconds, UTC)\n"
      "App:     Tarvo 0.1.0 on " TARVO_TEST_OS_NAME
      "\n"
      "Kind:    bug\n"
      "\n"
      "What is in this folder\n"
      "----------------------\n"
      "  report.json     the structured report: message, kind, environment, notes\n"
      "  screenshot.png  the screenshot you consented to include\n"
      "  tarvo.log       the tail of the app log you consented to include\n"
      "\n"
      "What is NOT in this folder\n"
      "--------------------------\n"
      "Tarvo does not collect credentials, clipboard contents, file contents, or an\n"
      "environment dump. The report's \"state\" field is app state supplied by the UI and\n"
      "is capped at 32 KiB. The optional log and screenshot can show paths and file names,\n"
      "so review report.json, tarvo.log and screenshot.png before sharing this folder.\n"
      "\n"
      "What happens to this folder\n"
      "---------------------------\n"
      "This bundle was written locally and Tarvo did not upload it. If an operator inbox\n"
      "(TARVO_FEEDBACK_INBOX) was configured, a copy was placed there as well. Deleting\n"
      "this folder removes the local bundle.\n";
  // The two true flags produce the screenshot.png and tarvo.log lines of the folder listing.
  EXPECT_EQ(feedback_readme_text(1700000000, "bug", true, true), expected);
  // The expected text without them is built by erasing from "  screenshot.png" up to "
  // tarvo.log", and then from "  tarvo.log" up to the newline just before "What is NOT". That
  // keeps the report.json line and the blank line after the listing.
  std::string without = expected;
  without.erase(without.find("  screenshot.png"),
                without.find("  tarvo.log") - without.find("  screenshot.png"));
  without.erase(without.find("  tarvo.log"), without.find("\nWhat is NOT") - without.find("  tarvo.log"));
  EXPECT_EQ(feedback_readme_text(1700000000, "bug", false, false), without);
}

TEST(FeedbackBundle, LogTail) {
  TempDir dir;
  // The cut note names 2097152 bytes, so the tail limit is 2 MiB.
  const uint64_t limit = FEEDBACK_LOG_TAIL_BYTES;
  const std::string cut_note =
      "tarvo.log was larger than 2097152 bytes; the copy keeps at most its last 2097152 bytes, starting at a "
      "line boundary";
  // 3 MiB of 100-byte lines: the last 2 MiB begin inside a line.
  std::string three_mib;
  while (three_mib.size() < 3 * 1024 * 1024) three_mib += std::string(99, 'l') + "\n";
  // The loop stops at 31458 lines, which is 3145800 bytes. The last 2097152 bytes therefore start
  // at offset 1048648, which is 48 bytes into a line, so the expected copy drops everything up to
  // and including the first newline.
  const std::string tail = three_mib.substr(three_mib.size() - limit);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    bool folder = false;
    std::optional<std::string> expected;
    std::optional<std::string> note;
  };
  // A missing file and a folder in its place give the same note and no copy. An empty log gives an
  // empty copy with no note, and a log of exactly the limit is kept whole. In the last case the
  // cut lands in the y's, and the two continuation bytes after the newline are dropped as well,
  // leaving "rest".
  const Case cases[] = {
      {"missing", std::nullopt, false, std::nullopt,
       "diagnostics were requested but tarvo.log was not present"},
      {"a folder", std::nullopt, true, std::nullopt,
       "diagnostics were requested but tarvo.log was not present"},
      {"empty", std::string(), false, std::string(), std::nullopt},
      {"exactly the limit", std::string(limit, 'x'), false, std::string(limit, 'x'), std::nullopt},
      {"3 MiB", three_mib, false, tail.substr(tail.find('\n') + 1), cut_note},
      {"cut before a character's middle", std::string(limit, 'y') + "\n\x80\x80rest", false, "rest",
       cut_note},
  };
  for (const Case& c : cases) {
    // Each case gets its own subfolder named after the case, so the logs do not interfere.
    const fs::path log = dir / c.name / "tarvo.log";
    fs::create_directories(log.parent_path());
    if (c.content) write_file(log, *c.content);
    if (c.folder) fs::create_directories(log);
    std::vector<std::string> notes;
    std::optional<std::string> got = read_log_tail(log, notes);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{}) << c.name;
  }
}

// A zero size and empty pixels mean the PNG could not be decoded.
struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes with libpng's simplified API: it reads the header from memory, asks for 8-bit RGBA, and
// sizes the buffer with PNG_IMAGE_SIZE. A row stride of 0 means packed rows. Any failure returns
// an empty Decoded, so pixel comparisons then fail.
Decoded decode(const std::string& png_bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size())) return d;
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.width = image.width;
  d.height = image.height;
  return d;
}

TEST(FeedbackBundle, ScreenshotTable) {
  struct Case {
    const char* name;
    std::optional<CapturedFrame> frame;
    std::string note;
  };
  // Every bad frame yields no PNG and exactly one note. For example, 800x600x4 needs 1920000
  // bytes, so 4 short leaves 1919996. A zero width is refused even though 0 bytes needed matches 0
  // supplied. 0xFFFFFFFF squared times 4 does not fit in 64 bits, so the note calls the size
  // unrepresentable.
  const Case cases[] = {
      {"no frame", std::nullopt, "screenshot was requested but no frame was captured"},
      {"4 bytes short", CapturedFrame{std::vector<uint8_t>(800 * 600 * 4 - 4), 800, 600},
       "screenshot skipped: 800x600 needs 1920000 RGBA bytes, but 1919996 were supplied"},
      {"zero width", CapturedFrame{{}, 0, 600},
       "screenshot skipped: 0x600 needs 0 RGBA bytes, but 0 were supplied"},
      {"overflowing size", CapturedFrame{std::vector<uint8_t>(8), 0xFFFFFFFF, 0xFFFFFFFF},
       "screenshot skipped: 4294967295x4294967295 needs an unrepresentable number of RGBA bytes, but 8 were "
       "supplied"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    EXPECT_FALSE(encode_screenshot(c.frame, notes)) << c.name;
    EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.name;
  }
}

TEST(FeedbackBundle, ScreenshotDecodesToTheSamePixels) {
  // The odd 37x23 size and a pattern that varies every channel check that the round trip is exact.
  // Alpha is 128 on every fifth pixel, so a partly transparent pixel must come back unchanged.
  CapturedFrame frame{{}, 37, 23};
  for (uint32_t i = 0; i < frame.width * frame.height; ++i) {
    frame.pixels.push_back(static_cast<uint8_t>(i * 7));
    frame.pixels.push_back(static_cast<uint8_t>(i >> 3));
    frame.pixels.push_back(static_cast<uint8_t>(255 - i));
    frame.pixels.push_back(static_cast<uint8_t>(i % 5 == 0 ? 128 : 255));
  }
  std::vector<std::string> notes;
  auto png = encode_screenshot(frame, notes);
  ASSERT_TRUE(png);
  EXPECT_TRUE(notes.empty());
  Decoded d = decode(*png);
  EXPECT_EQ(d.width, 37u);
  EXPECT_EQ(d.height, 23u);
  EXPECT_EQ(d.rgba, frame.pixels);
}

TEST(FeedbackBundle, WritesEveryFileWithConsent) {
  TempDir dir;
  write_file(dir / "tarvo.log", "10:00:00 ui: hello\n");
  FeedbackRequest r = request();
  r.include_screenshot = true;
  r.include_diagnostics = true;
  // A uniform 4x4 frame, with a log far under the tail limit, so the log is copied whole and no
  // note is expected.
  CapturedFrame frame{std::vector<uint8_t>(4 * 4 * 4, 200), 4, 4};
  auto saved = write_feedback_bundle(dir / "fb", r, frame, std::nullopt, dir / "tarvo.log");
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->screenshot_path, saved->folder / "screenshot.png");
  EXPECT_EQ(decode(read_all(saved->folder / "screenshot.png")).rgba, frame.pixels);
  EXPECT_EQ(read_all(saved->folder / "tarvo.log"), "10:00:00 ui: hello\n");
  EXPECT_TRUE(notes_of(report_of(*saved)).empty());
  EXPECT_FALSE(saved->inbox_copy);
  // The name: the creation second, a hyphen and eight hex digits.
  const std::string name = saved->folder.filename().string();
  // The name is exactly eight characters past the hyphen, and its part before the hyphen must
  // equal the report's created_at.
  ASSERT_EQ(name.size(), name.find('-') + 9);
  EXPECT_EQ(name.substr(0, name.find('-')),
            std::to_string(report_of(*saved).find("created_at")->as_number()->u));
}

// With the program's folder not the user's to write (an installed program), the session logs to the user's
// data folder and the bundle carries that log: never the one beside the executable, which other users' runs
// wrote. Run as an ordinary user from a read-only program folder, the same holds without the fault.
TEST(FeedbackBundle, CarriesTheLogThisSessionWritesWhenTheProgramFolderIsNotTheUsers) {
  TempDir dir;
  // The user's data folder points into the temporary folder so that the session's log can be found
  // there.
  EnvGuard env("TARVO_DATA_DIR", path_text(dir / "data").c_str());
  // With no inbox configured, no copy is placed elsewhere.
  env.set("TARVO_FEEDBACK_INBOX", std::nullopt);
  // Access to the log beside the executable fails with EACCES, as for an installed program the
  // user cannot write.
  platform::FaultGuard installed("access", *platform::executable_dir() / "tarvo.log", EACCES);
  // No log path override is set, so the log path is chosen as the program itself chooses it.
  telemetry::LogPathOverride as_the_program_does(std::nullopt);
  telemetry::append_log_line_str("ui: this session's own line");
  FeedbackRequest r = request();
  r.include_diagnostics = true;
  auto saved = save_feedback(r, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().chain();
  const std::string log = read_all(saved->folder / "tarvo.log");
  EXPECT_NE(log.find("ui: this session's own line\n"), std::string::npos) << log;
  // The bundled log must equal the data folder's log byte for byte.
  EXPECT_EQ(log, read_all(dir / "data" / "tarvo.log"));
}

// A screenshot was consented to but no frame was captured. There must be no file and no path, just
// a note; consent stays recorded as true, and the README lists no screenshot.
TEST(FeedbackBundle, ScreenshotRequestedWithoutAFrame) {
  TempDir dir;
  FeedbackRequest r = request();
  r.include_screenshot = true;
  auto saved = write_feedback_bundle(dir / "fb", r, std::nullopt, std::nullopt, dir / "no.log");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->screenshot_path);
  EXPECT_FALSE(fs::exists(saved->folder / "screenshot.png"));
  json::Value report = report_of(*saved);
  EXPECT_EQ(notes_of(report).front(), "screenshot was requested but no frame was captured");
  EXPECT_TRUE(*report.find("consent")->find("screenshot")->as_bool());
  EXPECT_EQ(read_all(saved->folder / "README.txt").find("screenshot.png  the"), std::string::npos);
}

TEST(FeedbackBundle, NameCollisionTakesTheNextCounterInTheSameSecond) {
  TempDir dir;
  // All names fall in the same fixed second, so only the counter part can tell them apart.
  platform::FakeClock clock(platform::SystemTime{std::chrono::seconds(1700000000)});
  platform::ClockOverride use(clock);
  // Only the first "create_dir" call reports EEXIST, so the first folder succeeds on its second
  // name.
  platform::FaultGuard taken("create_dir", {}, EEXIST, 1);
  auto first = create_bundle_folder(dir / "fb");
  ASSERT_TRUE(first);
  EXPECT_EQ(taken.hits(), 1);
  auto second = create_bundle_folder(dir / "fb");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->filename().string().starts_with("1700000000-"));
  EXPECT_TRUE(second->filename().string().starts_with("1700000000-"));
  EXPECT_NE(*first, *second);
}

// The first error starts with the bundle folder's path inside fb, followed by a separator, so the
// refused path was a folder under fb. It must also carry the errno text and a fix that names fb.
TEST(FeedbackBundle, FolderCreationFailures) {
  TempDir dir;
  {
    platform::FaultGuard denied("create_dir", {}, EACCES);
    auto saved = write_feedback_bundle(dir / "fb", request(), std::nullopt, std::nullopt, dir / "no.log");
    ASSERT_FALSE(saved);
    const std::string chain = saved.error().chain();
    EXPECT_TRUE(chain.starts_with("could not create the feedback folder " + (dir / "fb").string() +
                                  char(fs::path::preferred_separator)));
    EXPECT_NE(
        chain.find(": Permission denied. Fix: make " + (dir / "fb").string() + " writable, then send again."),
        std::string::npos)
        << chain;
    EXPECT_EQ(entries_in(dir / "fb"), 0u);
  }
  {
    // When every name is taken, the writer gives up after exactly 1000 attempts.
    platform::FaultGuard all_taken("create_dir", {}, EEXIST);
    auto saved = write_feedback_bundle(dir / "fb", request(), std::nullopt, std::nullopt, dir / "no.log");
    ASSERT_FALSE(saved);
    EXPECT_EQ(all_taken.hits(), 1000);
    EXPECT_TRUE(saved.error().chain().starts_with("could not find an unused feedback folder name in"));
  }
  // A plain file stands where the parent folder should be, so creating the folder fails. The fix
  // then also points to TARVO_DATA_DIR.
  write_file(dir / "file", "x");
  auto saved =
      write_feedback_bundle(dir / "file" / "fb", request(), std::nullopt, std::nullopt, dir / "no.log");
  ASSERT_FALSE(saved);
  const std::string chain = saved.error().chain();
  EXPECT_TRUE(
      chain.starts_with("could not create the feedback folder " + (dir / "file" / "fb").string() + ": "))
      << chain;
  EXPECT_NE(chain.find(". Fix: make that folder writable, or set TARVO_DATA_DIR"), std::string::npos)
      << chain;
}

TEST(FeedbackBundle, FailedReportWriteLeavesNoBundle) {
  TempDir dir;
  // The disk appears full when report.json is opened. The half-made bundle folder must be removed,
  // so fb is left with no entries.
  platform::FaultGuard full("open", "*/report.json", ENOSPC);
  auto saved = write_feedback_bundle(dir / "fb", request(), std::nullopt, std::nullopt, dir / "no.log");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().chain().starts_with("could not write the feedback report "));
  EXPECT_EQ(entries_in(dir / "fb"), 0u);
}

// TARVO_DATA_DIR wins when set and non-empty, giving data/feedback; an empty value counts as
// unset. LOCALAPPDATA comes next, with a capitalized "Tarvo", and XDG_STATE_HOME last, with a
// lowercase "tarvo"; a null value unsets a variable.
TEST(FeedbackBundle, FeedbackFolderChoices) {
  EnvGuard env;
  env.set("TARVO_DATA_DIR", "");
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_STATE_HOME", "/state");
  EXPECT_EQ(resolve_feedback_dir(), fs::path("/state/tarvo/feedback"));
  env.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(resolve_feedback_dir(), fs::path("/local/Tarvo/feedback"));
  env.set("TARVO_DATA_DIR", "/data");
  EXPECT_EQ(resolve_feedback_dir(), fs::path("/data/feedback"));
}

}  // namespace
}  // namespace tarvo
