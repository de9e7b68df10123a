/*
 * Checks what create_app_state builds from the parsed command line: the view, roots, compare
 * folders, auto-start flags and holders letter, plus the start line it logs and the app_started
 * usage event it records. The fixture points the data folder, the local app data and the log file
 * at a temporary folder and opts in to usage metrics through settings.json, so every case writes
 * only there. Further tests check that without the opt-in no usage file appears, and that a saved
 * checkpoint is restored only for exactly its folders, in any order, while a damaged checkpoint
 * reads as absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../support/temp_env.hpp"
#include "gui/shell/app_state.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

const char* const kGreeting =
    "ready. add a folder, then scan. dry run is on: nothing changes until you turn it off.";

// A missing file reads as an empty string, because nothing can be copied out of a stream that
// never opened.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh data folder (opted in to usage metrics) and log file, with the environment pointing at them.
class StartFixture : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so dir_ can use tmp_. The environment guards and
  // the log override are in place before the constructor body creates the folders and writes the
  // opt-in setting.
  StartFixture()
      : dir_(tmp_.path()),
        data_env_("TARVO_DATA_DIR", (dir_ / "data").c_str()),
        local_env_("LOCALAPPDATA", (dir_ / "local").c_str()),
        log_(dir_ / "tarvo.log") {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "local");
    std::ofstream(dir_ / "data" / "settings.json") << "{\"anonymous_usage\": true}";
  }
  std::string log_text() const { return read_all(dir_ / "tarvo.log"); }
  std::string usage_text() const { return read_all(dir_ / "data" / "usage.jsonl"); }

  // The order matters both ways. tmp_ must exist before dir_ is set from it, and destruction runs
  // in reverse, so the log path and environment are restored before the temporary folder is
  // removed.
  testing::TempDir tmp_;
  fs::path dir_;
  testing::EnvGuard data_env_;
  testing::EnvGuard local_env_;
  telemetry::LogPathOverride log_;
};

#ifdef _WIN32
// Decides whether "/nowhere/a" and "/NOWHERE/A" count as one root or two in the table below.
constexpr bool kCaseIgnored = true;
#else
constexpr bool kCaseIgnored = false;
#endif

// logged_view and usage_view can differ. With --library, for example, the start line says Clean
// while the usage event says Library.
struct CreateCase {
  const char* name;
  std::vector<std::string> args;
  View view;
  const char* logged_view;  // the view of the start line
  const char* usage_view;   // the view of the app_started event
  size_t roots;
  std::string compare_left, compare_right;
  bool auto_scan, auto_compare, auto_library, auto_library_accept;
  std::optional<char> holders;
};

TEST_F(StartFixture, CreationFromTheCommandLine) {
  // The table shows that roots are deduplicated while the compare folders are simply the first two
  // arguments. Three folders give 3 roots, with compare_left "/nowhere/a" and compare_right
  // "/nowhere/b". --compare adds no roots, and "e:" for --holders becomes the letter 'E'.
  const CreateCase cases[] = {
      {"no arguments", {}, View::Duplicates, "Clean", "Clean", 0, "", "", false, false, false, false, {}},
      {"one folder",
       {"/nowhere/a"},
       View::Duplicates,
       "Clean",
       "Clean",
       1,
       "/nowhere/a",
       "",
       true,
       false,
       false,
       false,
       {}},
      {"two folders",
       {"/nowhere/a", "/nowhere/b", "/nowhere/c"},
       View::Duplicates,
       "Clean",
       "Clean",
       3,
       "/nowhere/a",
       "/nowhere/b",
       true,
       false,
       false,
       false,
       {}},
      // One folder given twice is one root, as when it is added twice in the window; in another letter case
      // it is the same folder only where the file system ignores case. The compare folders are the first two
      // as given all the same.
      {"one folder twice",
       {"/nowhere/a", "/nowhere/a"},
       View::Duplicates,
       "Clean",
       "Clean",
       1,
       "/nowhere/a",
       "/nowhere/a",
       true,
       false,
       false,
       false,
       {}},
      {"one folder spelled two ways",
       {"/nowhere/a", "/nowhere//a/"},
       View::Duplicates,
       "Clean",
       "Clean",
       1,
       "/nowhere/a",
       "/nowhere//a/",
       true,
       false,
       false,
       false,
       {}},
      {"one folder in two letter cases",
       {"/nowhere/a", "/NOWHERE/A"},
       View::Duplicates,
       "Clean",
       "Clean",
       kCaseIgnored ? 1u : 2u,
       "/nowhere/a",
       "/NOWHERE/A",
       true,
       false,
       false,
       false,
       {}},
      {"compare",
       {"--compare", "/x/A", "/x/B"},
       View::Compare,
       "Compare",
       "Compare",
       0,
       "/x/A",
       "/x/B",
       false,
       true,
       false,
       false,
       {}},
      {"library with a folder",
       {"/nowhere/a", "--library"},
       View::Library,
       "Clean",
       "Library",
       1,
       "/nowhere/a",
       "",
       true,
       false,
       true,
       false,
       {}},
      {"library accept",
       {"--library-accept"},
       View::Library,
       "Clean",
       "Library",
       0,
       "",
       "",
       false,
       false,
       true,
       true,
       {}},
      {"holders",
       {"--holders", "e:"},
       View::Drives,
       "Drives",
       "Drives",
       0,
       "",
       "",
       false,
       false,
       false,
       false,
       'E'},
  };
  for (const CreateCase& c : cases) {
    // Both files are removed before each case, so each check sees only that case's start line and
    // event.
    fs::remove(dir_ / "tarvo.log");
    fs::remove(dir_ / "data" / "usage.jsonl");
    Result<LaunchOptions> options = parse_launch_args(c.args);
    ASSERT_TRUE(options.has_value()) << c.name;
    std::unique_ptr<AppState> s = create_app_state(*options);

    EXPECT_EQ(s->view, c.view) << c.name;
    EXPECT_EQ(s->roots.size(), c.roots) << c.name;
    EXPECT_EQ(s->compare_left, c.compare_left) << c.name;
    EXPECT_EQ(s->compare_right, c.compare_right) << c.name;
    EXPECT_EQ(s->auto_scan, c.auto_scan) << c.name;
    EXPECT_EQ(s->auto_compare, c.auto_compare) << c.name;
    EXPECT_EQ(s->auto_library, c.auto_library) << c.name;
    EXPECT_EQ(s->auto_library_accept, c.auto_library_accept) << c.name;
    EXPECT_EQ(s->holders_letter, c.holders) << c.name;
    // The activity log holds the greeting and nothing else, whatever the arguments were.
    EXPECT_EQ(s->activity_log, std::deque<std::string>{kGreeting}) << c.name;
    EXPECT_FALSE(s->result) << c.name;
    EXPECT_FALSE(s->cached) << c.name;
    EXPECT_TRUE(s->usage_opt_in) << c.name;
    EXPECT_TRUE(s->dry_run) << c.name;
    EXPECT_FALSE(s->status_text) << c.name;

    std::string log = log_text();
    // The log must end with this tail, so the start line is the last line written. For "two
    // folders" the tail is " roots=3 view=Clean\n".
    std::string tail = strprintf(" roots=%zu view=%s\n", c.roots, c.logged_view);
    EXPECT_NE(log.find(" start version=0.1.0 exe="), std::string::npos) << c.name << ": " << log;
    EXPECT_TRUE(log.ends_with(tail)) << c.name << ": " << log;
    EXPECT_NE(log.find(" cwd=" + fs::current_path().string() + " "), std::string::npos) << log;

    std::string usage = usage_text();
    EXPECT_NE(usage.find("\"app_started\""), std::string::npos) << c.name << ": " << usage;
    EXPECT_NE(usage.find(strprintf("\"view\":\"%s\"", c.usage_view)), std::string::npos)
        << c.name << ": " << usage;
    // The usage event must not mention roots, neither their count nor their paths.
    EXPECT_EQ(usage.find("roots"), std::string::npos) << c.name << ": " << usage;
  }
}

TEST_F(StartFixture, WithoutOptInNoUsageIsRecorded) {
  // With settings.json gone there is no opt-in, and the usage file is not even created.
  fs::remove(dir_ / "data" / "settings.json");
  std::unique_ptr<AppState> s = create_app_state(LaunchOptions{});
  EXPECT_FALSE(s->usage_opt_in);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "usage.jsonl"));
}

TEST_F(StartFixture, CheckpointOfExactlyTheCommandLineFoldersIsRestoredAsCached) {
  ScanResult saved;
  saved.roots = {dir_ / "a", dir_ / "b"};
  FileRec file;
  file.path = dir_ / "a" / "x.txt";
  file.size = 5;
  saved.files.push_back(file);
  saved.stats.total_files = 1;
  ASSERT_TRUE(save_checkpoint(saved).has_value());

  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    bool restored;
  };
  // Matching ignores folder order but not folder count: a subset or a superset of the saved roots
  // restores nothing.
  const Case cases[] = {
      {"same folders", {dir_ / "a", dir_ / "b"}, true},
      {"same folders, other order", {dir_ / "b", dir_ / "a"}, true},
      {"one of them", {dir_ / "a"}, false},
      {"more folders", {dir_ / "a", dir_ / "b", dir_ / "c"}, false},
  };
  for (const Case& c : cases) {
    LaunchOptions options;
    options.folders = c.folders;
    std::unique_ptr<AppState> s = create_app_state(options);
    EXPECT_EQ(s->cached, c.restored) << c.name;
    ASSERT_EQ(s->result != nullptr, c.restored) << c.name;
    EXPECT_EQ(s->checkpoint_saved_at.has_value(), c.restored) << c.name;
    // Even a restored result does not stop the first frame from scanning again.
    EXPECT_TRUE(s->auto_scan) << c.name;  // the first frame still rescans
    if (c.restored) {
      EXPECT_EQ(s->result->files, saved.files) << c.name;
      // A restored checkpoint carries the time it was saved, which must be positive.
      EXPECT_GT(*s->checkpoint_saved_at, 0u) << c.name;
    }
  }

  // A damaged checkpoint reads as absent.
  std::ofstream(make_checkpoint_path(saved.roots), std::ios::trunc) << "{ not json";
  // The same folders as the saved checkpoint, now read after its file was overwritten with text
  // that is not JSON.
  LaunchOptions options;
  options.folders = saved.roots;
  std::unique_ptr<AppState> s = create_app_state(options);
  EXPECT_FALSE(s->cached);
  EXPECT_FALSE(s->result);
}

}  // namespace
}  // namespace tarvo
