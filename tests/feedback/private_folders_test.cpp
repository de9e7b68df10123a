// Where bundles and usage shares are kept when no data folder is configured, and which "feedback-inbox"
// folders the search may hand bundles to: never a folder another user made first. Another user's folder is
// made with chown, which needs root (as CI runs); elsewhere those cases are skipped.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../support/fs_fixture.hpp"
#include "feedback/feedback.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::TempDir;

constexpr uid_t kOtherUser = 65534;  // "nobody"

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A folder as another user would leave it: theirs, open to everyone.
bool make_foreign_folder(const fs::path& p) {
  fs::create_directories(p);
  return ::chown(p.c_str(), kOtherUser, kOtherUser) == 0 && ::chmod(p.c_str(), 0777) == 0;
}

FeedbackRequest request() {
  FeedbackRequest r;
  r.message = "the scan missed a folder";
  r.kind = "bug";
  r.view = "Clean";
  r.state = json::Value::object({});
  return r;
}

// The usual Linux session: no data folder variables, a home and a shared temporary folder.
struct PlainSession {
  TempDir tmp;
  EnvGuard env;
  PlainSession() {
    for (const char* name :
         {"TARVO_DATA_DIR", "LOCALAPPDATA", "XDG_STATE_HOME", "XDG_DATA_HOME", "TARVO_FEEDBACK_INBOX"})
      env.set(name, nullptr);
    env.set("HOME", (tmp / "home").c_str());
    env.set("TMPDIR", (tmp / "shared-tmp").c_str());
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "shared-tmp");
  }
};

TEST(PrivateFeedbackFolders, BundlesGoToTheHomeDataFolderNeverTheSharedTemporaryOne) {
  PlainSession s;
  const bool foreign = make_foreign_folder(s.tmp / "shared-tmp" / "Tarvo");
  const fs::path want = s.tmp / "home" / ".local" / "share" / "Tarvo" / "feedback";
  EXPECT_EQ(resolve_feedback_dir(), want);

  auto saved = save_feedback(request(), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->folder.parent_path(), want);
  EXPECT_EQ(mode_of(want), 0700u);
  EXPECT_EQ(mode_of(saved->folder), 0700u);
  EXPECT_EQ(mode_of(saved->folder / "report.json"), 0600u);
  EXPECT_EQ(mode_of(saved->folder / "README.txt"), 0600u);
  if (foreign) {
    EXPECT_TRUE(fs::is_empty(s.tmp / "shared-tmp" / "Tarvo"));
  }
}

TEST(PrivateFeedbackFolders, AFeedbackFolderAnotherUserMadeIsRefused) {
  TempDir tmp;
  const fs::path theirs = tmp / "feedback";
  if (!make_foreign_folder(theirs)) GTEST_SKIP() << "needs root to make another user's folder";
  EXPECT_EQ(platform::create_private_dirs(theirs).error().code, EPERM);
  auto saved = write_feedback_bundle(theirs, request(), std::nullopt, std::nullopt, tmp / "no.log");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().chain().starts_with("could not create the feedback folder " + theirs.string()))
      << saved.error().chain();
  EXPECT_TRUE(fs::is_empty(theirs));
}

// A data folder shared with a group on purpose (set-group-id, group-writable) is named by TARVO_DATA_DIR and
// the program's own folder cannot take the log: start-up's log line, the log file and a feedback bundle all
// go through it, and it keeps the mode its owner gave it. Only the folders made here are private.
TEST(PrivateFeedbackFolders, AnExistingFolderKeepsItsModeOnlyNewOnesArePrivate) {
  PlainSession s;
  const fs::path data = s.tmp / "team-data";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 02775), 0);
  s.env.set("TARVO_DATA_DIR", data.c_str());
  platform::FaultGuard exe_folder_closed("access", {}, EACCES);
  telemetry::LogPathOverride as_the_program_does(std::nullopt);

  EXPECT_EQ(telemetry::resolve_log_path(), data / "tarvo.log");
  telemetry::append_log_line_str("start version=test");
  EXPECT_TRUE(fs::is_regular_file(data / "tarvo.log"));
  EXPECT_EQ(mode_of(data), 02775u);

  auto saved = save_feedback(request(), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->folder.parent_path(), data / "feedback");
  EXPECT_EQ(mode_of(data), 02775u);
  // Made here, inside a set-group-id folder: the system passes that bit on; nobody else may enter.
  EXPECT_EQ(mode_of(data / "feedback") & 0777, 0700u);

  // Called again on folders that exist, new and old alike, and on a path with missing parents.
  ASSERT_TRUE(platform::create_private_dirs(data));
  ASSERT_TRUE(platform::create_private_dirs(data / "feedback"));
  ASSERT_TRUE(platform::create_private_dirs(data / "a" / "b"));
  EXPECT_EQ(mode_of(data), 02775u);
  EXPECT_EQ(mode_of(data / "feedback") & 0777, 0700u);
  EXPECT_EQ(mode_of(data / "a") & 0777, 0700u);
  EXPECT_EQ(mode_of(data / "a" / "b") & 0777, 0700u);

  // A link in the place of the folder is not a folder of ours.
  fs::create_directory_symlink(data, s.tmp / "link");
  EXPECT_EQ(platform::create_private_dirs(s.tmp / "link").error().code, ENOTDIR);
}

TEST(PrivateFeedbackFolders, UsageShareFallbackIsPrivateAndRefusesAnotherUsersFolder) {
  PlainSession s;
  s.env.set("TARVO_DATA_DIR", (s.tmp / "data").c_str());
  auto shared = telemetry::share_anonymous_usage();
  ASSERT_TRUE(shared) << shared.error().chain();
  const fs::path folder = s.tmp / "home" / ".local" / "share" / "Tarvo" / "feedback-inbox" / "usage";
  EXPECT_EQ(shared->parent_path(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(*shared), 0600u);

  fs::remove_all(s.tmp / "home" / ".local");
  if (!make_foreign_folder(folder)) GTEST_SKIP() << "needs root to make another user's folder";
  auto refused = telemetry::share_anonymous_usage();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with("creating the anonymous usage inbox " + folder.string()))
      << refused.error().chain();
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(OperatorInboxSearch, SkipsFoldersOthersMadeOrCanWriteInto) {
  TempDir tmp;
  EnvGuard env("TARVO_FEEDBACK_INBOX", nullptr);
  const fs::path exe = tmp / "a" / "b" / "c" / "bin";
  fs::create_directories(exe);
  fs::create_directories(tmp / "a" / "feedback-inbox");  // ours, closed to others: the one to take
  ::chmod((tmp / "a" / "feedback-inbox").c_str(), 0755);
  // Ours but open to everyone: anyone could plant a folder under a bundle's name.
  fs::create_directories(tmp / "a" / "b" / "feedback-inbox");
  ::chmod((tmp / "a" / "b" / "feedback-inbox").c_str(), 0777);
  EXPECT_EQ(find_operator_inbox_from(exe), tmp / "a" / "feedback-inbox");

  if (!make_foreign_folder(tmp / "a" / "b" / "c" / "feedback-inbox"))
    GTEST_SKIP() << "needs root to make another user's folder";
  ::chmod((tmp / "a" / "b" / "c" / "feedback-inbox").c_str(), 0755);  // theirs, even closed to others
  EXPECT_EQ(find_operator_inbox_from(exe), tmp / "a" / "feedback-inbox");
  // A link another user left, leading to a folder that would pass by itself: the search goes past it (a
  // link of ours would be taken as it stands, by its own path).
  fs::create_directory_symlink(tmp / "a" / "feedback-inbox", exe / "feedback-inbox");
  EXPECT_EQ(find_operator_inbox_from(exe), exe / "feedback-inbox");
  ASSERT_EQ(::lchown((exe / "feedback-inbox").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(find_operator_inbox_from(exe), tmp / "a" / "feedback-inbox");
}

}  // namespace
}  // namespace tarvo
#endif
