// The first half of the frame: Ctrl+O, dropped folders, the command line's one-shot starts, repaint pacing
// and which panes each view shows.
#include <gtest/gtest.h>

#include "gui/shell/frame.hpp"
#include "platform/dialogs.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ShellEnv;

// Copies the activity log into a vector of strings so it can be compared directly with a case's
// expected log lines.
std::vector<std::string> log_of(const AppState& s) {
  return {s.activity_log.begin(), s.activity_log.end()};
}

// Ties a harness to one AppState: each harness frame runs update_app on that state. The state is
// held by reference, so it must outlive the Frames object.
struct Frames {
  AppState& state;
  ui::Harness h;
  explicit Frames(AppState& s) : state(s) {
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
};

// Each case sets the picker's answer and whether Ctrl is held. The test then checks whether the
// picker opened, where it opened, the root count, the log and the remembered folder. In the "other
// spelling" case, a/"" names the existing root, so the root count stays 1, yet the log still shows
// the picked path.
TEST(CtrlOTest, PickedFoldersAreLoggedAndAddedOnce) {
  ShellEnv env;
  fs::path a = env.dir() / "a", b = env.dir() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  struct Case {
    const char* name;
    bool ctrl;
    std::optional<fs::path> answer;
    std::vector<fs::path> roots;
    std::vector<std::string> log;
    bool asked;
  };
  const Case cases[] = {
      {"new folder", true, b, {a, b}, {"added " + b.string()}, true},
      {"already a root (other spelling)", true, a / "", {a}, {"added " + (a / "").string()}, true},
      {"cancelled", true, std::nullopt, {a}, {}, true},
      {"O without Ctrl", false, b, {a}, {}, false},
  };
  for (const Case& c : cases) {
    AppState state;
    state.roots = {a};
    state.last_picked_folder = a;
    std::optional<fs::path> opened_at;
    bool asked = false;
    // Routes the folder chooser to this lambda. It records that it was called and the folder it
    // started at, then returns the case's answer.
    platform::set_folder_chooser_for_test([&](std::string_view, const std::optional<fs::path>& start) {
      asked = true;
      opened_at = start;
      return c.answer;
    });
    Frames f(state);
    f.h.press_key(ui::Key::O, c.ctrl);
    f.h.press_key(ui::Key::O, c.ctrl);  // two presses in one frame open one picker
    f.h.frame();
    // Clears the hook before the next iteration, because the lambda captures this iteration's
    // locals (asked, opened_at, c) by reference.
    platform::set_folder_chooser_for_test(nullptr);
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.asked) {
      // The picker must start at last_picked_folder, which every case sets to a.
      EXPECT_EQ(opened_at, a) << c.name;
    }
    // Only the count is compared, so the "already a root" case passes when roots is still {a}.
    EXPECT_EQ(state.roots.size(), c.roots.size()) << c.name;
    EXPECT_EQ(log_of(state), c.log) << c.name;
    // The remembered folder changes only when Ctrl was held and a folder was picked. For example,
    // "cancelled" (no answer) and "O without Ctrl" both leave it at a.
    EXPECT_EQ(state.last_picked_folder, c.answer && c.ctrl ? *c.answer : a) << c.name;
  }
}

// Cases cover adding roots and filling the Compare sides. In the first case, b is added, the
// existing root a is skipped, the file becomes a root and the empty path adds nothing, so only two
// "added" lines are logged. On Compare, the first two folders fill A then B, and a third is
// refused with a failed status.
TEST(DroppedPathsTest, FoldersBecomeRootsOrCompareSidesInOrder) {
  ShellEnv env;
  fs::path a = env.dir() / "a", b = env.dir() / "b", c3 = env.dir() / "c", file = env.dir() / "notes.txt";
  for (const fs::path& d : {a, b, c3}) fs::create_directories(d);
  testing::write_file(file, "x");
  struct Case {
    const char* name;
    View view;
    std::string left, right;
    std::vector<fs::path> dropped;
    std::vector<fs::path> roots;  // after the drop (a is a root before)
    std::string want_left, want_right;
    std::vector<std::string> log;
    std::optional<std::string> status;
  };
  // In the last case, a whitespace-only A (" \t") counts as empty and is replaced by c3, while
  // "/keep" in B stays. The dropped file is added as a root even in the Compare view.
  const Case cases[] = {
      {"new, duplicate and a file",
       View::Duplicates,
       "",
       "",
       {b, a, file, fs::path()},
       {a, b, file},
       "",
       "",
       {"added " + b.string(), "added " + file.string()},
       std::nullopt},
      {"litter view adds roots too",
       View::Litter,
       "",
       "",
       {b},
       {a, b},
       "",
       "",
       {"added " + b.string()},
       std::nullopt},
      {"three folders onto Compare",
       View::Compare,
       "",
       "",
       {a, b, c3},
       {a},
       a.string(),
       b.string(),
       {"compare A: " + a.string(), "compare B: " + b.string()},
       "both compare folders are set - clear one before dropping another"},
      {"blank A is replaced, a file becomes a root",
       View::Compare,
       " \t",
       "/keep",
       {c3, file},
       {a, file},
       c3.string(),
       "/keep",
       {"compare A: " + c3.string(), "added " + file.string()},
       std::nullopt},
  };
  for (const Case& c : cases) {
    AppState state;
    state.roots = {a};
    state.view = c.view;
    state.compare_left = c.left;
    state.compare_right = c.right;
    Frames f(state);
    f.h.drop_paths(c.dropped);
    f.h.frame();
    EXPECT_EQ(state.roots, c.roots) << c.name;
    // An empty expected side means the side must keep the value the case started with.
    EXPECT_EQ(state.compare_left, c.want_left.empty() ? c.left : c.want_left) << c.name;
    EXPECT_EQ(state.compare_right, c.want_right.empty() ? c.right : c.want_right) << c.name;
    EXPECT_EQ(log_of(state), c.log) << c.name;
    EXPECT_EQ(state.status_text, c.status) << c.name;
    // status_failed is checked only when a status message is expected.
    if (c.status) {
      EXPECT_TRUE(state.status_failed) << c.name;
    }
  }
}

// create_app_state with folders sets auto_scan. The first frame must clear it and start the scan,
// and pump_until keeps running frames until a result arrives.
TEST(OneShotTest, FoldersOnTheCommandLineAreScannedOnceTheWindowIsUp) {
  ShellEnv env;
  fs::path root = env.dir() / "photos";
  testing::write_duplicates(root);
  LaunchOptions options;
  options.folders = {root};
  std::unique_ptr<AppState> state = create_app_state(options);
  ASSERT_TRUE(state->auto_scan);
  Frames f(*state);
  f.h.frame();
  EXPECT_FALSE(state->auto_scan);
  ASSERT_TRUE(testing::pump_until(f.h, [&] { return state->result != nullptr; }));
  EXPECT_EQ(state->result->findings.size(), 1u);
  EXPECT_TRUE(env.logged("scan: start roots=" + root.string() + " deep=false"));
  EXPECT_TRUE(env.logged("scan: done files=3 findings=1 "));
}

// Every case points at a folder that does not exist. After three frames, every auto flag must be
// false, which shows the start is attempted once rather than on each frame.
TEST(OneShotTest, FlagsAreClearedFirstSoARefusedStartIsNotRetried) {
  ShellEnv env;
  fs::path gone = env.dir() / "gone";
  const std::pair<const char*, LaunchOptions> cases[] = {
      {"missing folder", LaunchOptions{.folders = {gone}}},
      {"compare pair", LaunchOptions{.compare = std::pair{gone, gone}}},
      {"library accept", LaunchOptions{.folders = {gone}, .library = true, .library_accept = true}},
  };
  for (const auto& [name, options] : cases) {
    std::unique_ptr<AppState> state = create_app_state(options);
    Frames f(*state);
    f.h.frames(3);
    EXPECT_FALSE(state->auto_scan || state->auto_compare || state->auto_library) << name;
    size_t not_found = 0;
    // Adding a bool counts matching lines. The compare case has no folders, so it expects 0; a
    // scan expects 1; a library start expects 2.
    for (const std::string& line : state->activity_log) not_found += line == "not found: " + gone.string();
    // A library start also checks the folders, after the scan has refused them.
    EXPECT_EQ(not_found, options.folders.empty() ? 0u : options.library ? 2u : 1u) << name;
    if (!options.folders.empty()) {
      // The wording differs by start kind: "root(s)" for a library start, "folder(s)" for a scan.
      EXPECT_EQ(state->status_text, options.library ? "1 root(s) do not exist - remove them and retry"
                                                    : "1 folder(s) do not exist - remove them and retry")
          << name;
    }
    // A refused start must leave no scan or library progress object behind.
    EXPECT_FALSE(state->scan_progress) << name;
    EXPECT_FALSE(state->library_progress) << name;
  }
}

// An active scan, compare or copy must ask for a repaint every 120 ms, in any view. Library
// progress alone, or an idle window, must not.
TEST(RepaintPacingTest, ScanCompareAndCopyKeepTheWindowMoving) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> setup;
    bool paced;
  };
  const Case cases[] = {
      {"idle", [](AppState&) {}, false},
      // In the Compare view the scan strip (and its spinner) is not drawn, yet the window keeps moving.
      {"scan in the Compare view",
       [](AppState& s) {
         s.view = View::Compare;
         s.scan_progress = std::make_shared<ScanProgress>();
       },
       true},
      {"compare in the Drives view",
       [](AppState& s) {
         s.view = View::Drives;
         s.compare_progress = std::make_shared<ScanProgress>();
       },
       true},
      {"copy", [](AppState& s) { s.copy_job = CopyJob{.progress = std::make_shared<ScanProgress>()}; }, true},
      {"library only", [](AppState& s) { s.library_progress = std::make_shared<ScanProgress>(); }, false},
  };
  for (const Case& c : cases) {
    AppState state;
    c.setup(state);
    Frames f(state);
    f.h.frame();
    EXPECT_EQ(f.h.last_repaint_delay() == 120ms, c.paced) << c.name;
    if (!c.paced) {
      // The first frame measures the layout and asks for the one that draws with those sizes; a settled
      // idle window asks for nothing.
      f.h.frame();
      // The count after the second frame is the baseline. Two more frames must add no repaint
      // requests.
      const int settled = f.h.repaint_requests();
      f.h.frames(2);
      EXPECT_EQ(f.h.repaint_requests(), settled) << c.name;
    }
  }
}

TEST(ViewHostTest, EachViewShowsItsRowsAndEndsWithTheToast) {
  struct Case {
    View view;
    bool folders_stage;
  };
  // Only Duplicates, Litter and the out-of-range value cast from 9 are expected to show the
  // Folders stage.
  const Case cases[] = {
      {View::Duplicates, true}, {View::Litter, true},  {View::Compare, false},
      {View::Library, false},   {View::Drives, false}, {static_cast<View>(9), true},
  };
  for (const Case& c : cases) {
    AppState state;
    state.view = c.view;
    state.activity_log = {"ready"};
    Frames f(state);  // holds the clock still, so the message cannot expire before the frame runs
    // The status is set after Frames is built, and its time comes from mono_now, so the toast is
    // fresh when the frame runs.
    state.status_text = "volume list refreshed";
    state.status_set_at = platform::mono_now();
    f.h.frame();
    // The Library view has a picker of its own; the Folders stage is told by its typed-path field.
    EXPECT_EQ(f.h.find("folder-input") != nullptr, c.folders_stage) << static_cast<int>(c.view);
    ASSERT_FALSE(f.h.items().empty());
    // The activity line "ready" must be the last item drawn, and the toast must appear somewhere
    // in the frame.
    EXPECT_EQ(f.h.items().back().text, "ready") << static_cast<int>(c.view);
    EXPECT_TRUE(f.h.find("volume list refreshed")) << static_cast<int>(c.view);
  }
}

}  // namespace
}  // namespace tarvo
