// What the window says after a comparison and a copy, in whole frames (top bar, Compare view, status line
// and activity area) with the real jobs: a folder that could not be read is named where the result is
// shown, and a copy into a destination that takes nothing says only what is true of that outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "../shell/shell_env.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/frame.hpp"
#include "gui/tools/compare_view.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;
using testing::write_file;

// C: is the system disk: both folders of a test lie on it.
constexpr const char* kOneDisk = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";

struct Window {
  Window() {
    fs::create_directories(a());
    fs::create_directories(b());
    state.view = View::Compare;
    state.compare_left = a().string();
    state.compare_right = b().string();
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& input) {
      ui::begin_main_window();
      update_jobs_and_views(state, ctx, input);
      ui::end_main_window();
    });
  }
  fs::path a() const { return env.dir() / "A"; }
  fs::path b() const { return env.dir() / "B"; }
  // Frames until `done` holds. The limit only ends a job that hangs: at 5 ms a frame it is as long as the
  // whole case may take, so a slow machine cannot reach it first.
  template <class Done>
  bool frames_until(Done done) {
    for (int i = 0; i < 60000; ++i) {
      h.frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool compare() {
    h.frame();
    start_compare(state, h.context());
    return frames_until([&] { return !state.compare_channel && state.compare_report; });
  }
  const ui::Item* label(std::string_view text) const {
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::Label && item.text == text) return &item;
    return nullptr;
  }
  const ui::Item* label_containing(std::string_view part) const {
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::Label && item.text.find(part) != std::string::npos) return &item;
    return nullptr;
  }

  ShellEnv env;
  platform::MountinfoOverride disks{kOneDisk};
  AppState state;
  ui::Harness h;
};

// With a hidden file and the same-volume note as well, the unreadable folder's note is still on screen:
// every note is drawn with the result, not only in the two lines of the activity area.
TEST(CompareMessagesTest, AFolderThatCouldNotBeReadIsNamedWithTheResult) {
  Window w;
  write_file(w.a() / "same.txt", "same");
  write_file(w.b() / "same.txt", "same");
  write_file(w.a() / ".hidden", "left out by the switch");
  write_file(w.b() / "locked" / "inside.txt", "unseen");
  platform::FaultGuard locked("open", w.b() / "locked", EACCES);
  ASSERT_TRUE(w.compare());
  w.h.frame();
  const CompareReport& r = *w.state.compare_report;
  ASSERT_EQ(r.notes.size(), 3u) << ::testing::PrintToString(r.notes);
  const std::string unlisted = "note: 1 path(s) could not be listed (0 on A, 1 on B); the first is " +
                               path_text(w.b() / "locked") + " (" + errno_text(EACCES) +
                               "). Nothing is claimed about them.";
  EXPECT_EQ("note: " + r.notes[0], unlisted);
  for (const std::string& note : r.notes) {
    const ui::Item* shown = w.label("note: " + note);
    ASSERT_NE(shown, nullptr) << note;
    EXPECT_EQ(shown->color, ui::colors::orange) << note;
  }
  // Drawn above the lists, where the result is.
  const ui::Item* first_row = w.label_containing("IN SYNC");
  const ui::Item* note = w.label(unlisted);
  if (first_row) {
    EXPECT_LT(note->rect.y0, first_row->rect.y0);
  }
}

// A destination that takes nothing, as a read-only one: no temporary file can be made in it and its record
// folder cannot be made. The copy adopts nothing and its receipt fails; each sentence on screen is true of
// that.
TEST(CompareMessagesTest, ACopyThatAdoptedNothingSaysOnlyWhatIsTrue) {
  Window w;
  write_file(w.a() / "1.txt", "one");
  write_file(w.a() / "2.txt", "two");
  ASSERT_TRUE(w.compare());
  w.state.dry_run = false;
  w.h.frame();
  platform::FaultGuard no_temp("open", "*/.tarvo-copy-*", EACCES);
  platform::FaultGuard no_records("mkdir", w.b() / ".tarvo", EACCES);
  ASSERT_TRUE(w.h.click("Copy missing A -> B"));
  ASSERT_TRUE(w.frames_until([&] { return !w.state.copy_job; }));
  w.h.frame();

  const std::string status = "copy A -> B could not finish - the line below names the next step";
  EXPECT_EQ(w.state.status_text, status);
  ASSERT_FALSE(w.state.activity_log.empty());
  const std::string& line = w.state.activity_log.back();
  EXPECT_EQ(line,
            "copy A -> B could not finish: no file was copied: 2 failed (the first: could not create a "
            "temporary file in " +
                path_text(w.b()) + " (" + errno_text(EACCES) +
                " (os error 13)). Nothing was written; and 1 more). No undo journal was kept, since no file "
                "was adopted. Nothing was overwritten. The receipt could not be written either: creating "
                "the receipt folder " +
                path_text(w.b() / ".tarvo") + ": " + errno_text(EACCES) +
                " (os error 13). Fix: check free space and that the destination folder is writable, then "
                "retry.");
  EXPECT_EQ(line.find("Fix:"), line.rfind("Fix:")) << line;
  for (const char* untrue : {"(no journal was needed)", "just adopted", "were copied and verified"})
    EXPECT_EQ(line.find(untrue), std::string::npos) << untrue << "\n" << line;

  // The status points at the line below it, and that line is the copy's.
  const ui::Item* shown_status = w.label(status);
  const ui::Item* activity = w.label_containing("copy A -> B could not finish: no file was copied");
  ASSERT_NE(shown_status, nullptr);
  ASSERT_NE(activity, nullptr);
  EXPECT_LT(shown_status->rect.y0, activity->rect.y0);
  EXPECT_TRUE(activity->text.starts_with(line)) << activity->text;

  // The copy ended in an error: the stale row does not claim that files were adopted.
  EXPECT_TRUE(w.state.compare_stale);
  EXPECT_NE(w.label("This comparison predates the last copy, which could not finish: any file it "
                    "adopted is still listed as missing."),
            nullptr);
  EXPECT_EQ(w.label_containing("the files adopted since"), nullptr);
}

// The stale row's words follow what made the comparison outdated; a copy that adopted files keeps them as
// they were.
TEST(CompareMessagesTest, StaleRowSaysWhatMadeTheComparisonOutdated) {
  struct Case {
    StaleCause cause;
    std::string text;
  };
  const Case cases[] = {
      {StaleCause::CopyAdopted,
       "This comparison predates the last copy: the files adopted since are still listed as missing."},
      {StaleCause::CopyAdoptedNothing,
       "This comparison predates the last copy, which adopted no file: the lists below still show what it "
       "found."},
      {StaleCause::CopyUnfinished,
       "This comparison predates the last copy, which could not finish: any file it adopted is still "
       "listed as missing."},
      {StaleCause::Mirror,
       "This comparison predates the last mirror: what it copied and removed is still listed."},
      {StaleCause::OtherWrite,
       "This comparison predates changes made since inside these folders: the lists below do not show them."},
  };
  for (const Case& c : cases) {
    Window w;
    auto report = std::make_shared<CompareReport>();
    report->left_root = w.a();
    report->right_root = w.b();
    w.state.compare_report = report;
    w.state.compare_stale = true;
    w.state.compare_stale_cause = c.cause;
    w.h.frame();
    EXPECT_NE(w.label(c.text), nullptr) << c.text;
    EXPECT_TRUE(w.h.find("Refresh comparison")) << c.text;
  }

  // How each end of a copy sets it.
  struct End {
    const char* name;
    JobResult<CopyRunResult> message;
    StaleCause cause;
  };
  CopyRunResult adopted;
  adopted.copied.resize(1);
  CopyRunResult none;
  none.failures.push_back(CopyFailure{.relative = "x", .message = "disk full. Fix: free space"});
  const End ends[] = {
      {"adopted", adopted, StaleCause::CopyAdopted},
      {"adopted nothing", none, StaleCause::CopyAdoptedNothing},
      {"error", std::unexpected(std::string("refusing to copy")), StaleCause::CopyUnfinished},
  };
  for (const End& e : ends) {
    ShellEnv env;
    AppState state;
    auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
    state.copy_job.emplace();
    state.copy_job->receiver.emplace(std::move(rx));
    state.copy_direction = 0;
    tx.send(e.message);
    take_copy_result(state);
    EXPECT_TRUE(state.compare_stale) << e.name;
    EXPECT_EQ(state.compare_stale_cause, e.cause) << e.name;
  }
}

}  // namespace
}  // namespace tarvo
