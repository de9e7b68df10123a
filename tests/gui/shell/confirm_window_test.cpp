// The road from a batch button to files really changing, in the real window under a virtual X display: the
// folder on the command line is scanned, the batch removal is chosen, the dialog's primary button is clicked
// with the mouse, and the removal job's outcome is taken in. The test binary runs itself with
// TARVO_CONFIRM_WINDOW_RUN set; in that mode (before main) it drives the window, writes what the window
// showed into a report file and exits. Keep the dialog's pictures with TARVO_KEEP_CONFIRM_SHOTS=<folder>.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>

#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

using testing::files_under;
using testing::read_all;
using testing::read_report;
using testing::write_file;

// Three exact groups of one extra copy each, and one unique file.
void write_three_groups(const fs::path& root) {
  write_file(root / "a" / "report.txt", "quarterly report\n");
  write_file(root / "b" / "report.txt", "quarterly report\n");
  write_file(root / "a" / "photo.raw", std::string(5000, 'p'));
  write_file(root / "b" / "photo copy.raw", std::string(5000, 'p'));
  write_file(root / "a" / "song.ogg", std::string(3000, 's'));
  write_file(root / "c" / "song.ogg", std::string(3000, 's'));
  write_file(root / "unique.txt", "only once\n");
}

// Drives the real window: waits for the scan, stores the batch removal the way its button does (or clicks
// the button), photographs the dialog, clicks its primary button and waits for the removal's outcome.
class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, std::string mode, fs::path out)
      : WindowDriver(std::move(shell), "confirm window run (" + mode + ")", out, 3000),
        mode_(std::move(mode)),
        out_(std::move(out)) {}

 private:
  std::string primary() const {
    if (mode_.starts_with("hardlink")) return "Hard-link these groups";
    if (mode_ == "trash" || mode_ == "trash-fallback") return "Remove these groups to Recycle Bin";
    return "Move these groups to quarantine";
  }

  void step(const ui::Context& ctx) override {
    AppState& s = state();
    switch (step_) {
      case 0:  // the scan of the command-line folder
        if (s.auto_scan || s.scan_channel || !s.result) return;
        findings_before_ = s.result->findings.size();
        groups_before_ = s.result->stats.exact_groups;
        files_before_ = s.result->stats.total_files;
        next();
        return;
      case 1:  // choose "Remove all": the quarantine batch has no button of its own, so it is stored as the
               // batch buttons store theirs
        if (mode_ == "hardlink-folder-gone" && in_step_ == 1)
          glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (in_step_ < 3) return;
        if (mode_ == "keys") {
          s.pending = RemoveAllGroups{RemovalMode::Quarantine};
          step_ = 10;
          in_step_ = 0;
          return;
        }
        if (mode_ == "tabs") {
          step_ = 30;
          in_step_ = 0;
          return;
        }
        if (mode_ == "quarantine") {
          s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        } else {
          const char* label = mode_.starts_with("hardlink")
                                  ? "Hard-link all on one volume"
                                  : "Remove all 3 same-volume group(s) to Recycle Bin";
          const ui::Item* button = find(label);
          if (!button) fail(std::string("no button ") + label);
          click(*button);
        }
        next();
        return;
      case 2:  // the dialog is up
        if (!s.pending || !find(primary())) {
          if (in_step_ > 20) fail("the dialog did not open");
          return;
        }
        if (mode_ == "trash" && in_step_ == 4) ctx.request_screenshot(std::string("dialog-1320x860"));
        if (mode_ == "trash" && in_step_ == 6) glfwSetWindowSize(glfwGetCurrentContext(), 1040, 640);
        if (mode_ == "trash" && in_step_ == 12) ctx.request_screenshot(std::string("dialog-1040x640"));
        if (mode_ == "trash" && (in_step_ < 16 || shots_taken_ < 2)) return;
        if (in_step_ < 4) return;
        click(*find(primary()));
        next();
        return;
      case 3:  // the removal runs, then its outcome is taken in
        if (s.pending || s.removal_channel || in_step_ < 3) return;
        if (mode_ == "trash-fallback" || mode_.starts_with("hardlink-")) {
          if (!asked_)
            ctx.request_screenshot(std::string(mode_ == "trash-fallback" ? "recycle-fallback-status"
                                               : mode_ == "hardlink-stopped"
                                                   ? "stopped-run-status"
                                                   : "folder-gone-status-1040x640"));
          asked_ = true;
          if (shots_taken_ < 1) return;
        }
        report(s);
        ctx.request_close();
        next();
        return;
      // The keyboard road: the focus moved to Cancel and Enter, then the action chosen again and Enter on
      // the primary button the dialog opens with.
      case 10:
        if (!s.pending || !find(primary()) || in_step_ < 4) return;
        key(GLFW_KEY_RIGHT, GLFW_PRESS);
        next();
        return;
      case 11:
        key(GLFW_KEY_RIGHT, GLFW_RELEASE);
        next();
        return;
      case 12:
        if (in_step_ < 6) return;
        cancel_focused_ = find("confirm-cancel")->focused;
        ctx.request_screenshot(std::string("dialog-focus-on-cancel"));
        next();
        return;
      case 13:
        if (shots_taken_ < 1) return;
        key(GLFW_KEY_ENTER, GLFW_PRESS);
        next();
        return;
      case 14:
        key(GLFW_KEY_ENTER, GLFW_RELEASE);
        next();
        return;
      case 15:
        if (in_step_ < 3) return;
        open_after_cancel_ = s.pending.has_value();
        dry_run_after_cancel_ = s.dry_run;
        kept_after_cancel_ = fs::exists(out_ / "files" / "b" / "report.txt");
        s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        next();
        return;
      case 16:
        if (!s.pending || !find(primary()) || in_step_ < 4) return;
        if (shots_taken_ < 2) {
          if (!asked_) ctx.request_screenshot(std::string("dialog-focus-on-apply"));
          asked_ = true;
          return;
        }
        primary_focused_ = find(primary())->focused;
        key(GLFW_KEY_ENTER, GLFW_PRESS);
        next();
        return;
      case 17:
        key(GLFW_KEY_ENTER, GLFW_RELEASE);
        step_ = 3;
        in_step_ = 0;
        return;
      // Tab and Shift+Tab: each round opens the dialog, presses its keys one at a time, notes which button
      // holds the focus, presses Enter and notes what happened. Only the last round lands on the primary
      // button.
      case 30:
        s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        keys_done_ = 0;
        next();
        return;
      case 31:
        if (!s.pending || !find(primary()) || in_step_ < 4) return;
        if (round_ == 0 && keys_done_ == 0) {
          if (!asked_) {
            ring_at_open_ = find(primary())->focused && !GImGui->NavDisableHighlight;
            ctx.request_screenshot(std::string("dialog-open"));
            asked_ = true;
          }
          if (shots_taken_ < 1) return;
        }
        if (keys_done_ == kRounds[round_].keys.size()) {
          focus_[round_] = focused_button();
          step_ = 33;
          in_step_ = 0;
          return;
        }
        key(GLFW_KEY_TAB, GLFW_PRESS, kRounds[round_].keys[keys_done_] == '-' ? GLFW_MOD_SHIFT : 0);
        next();
        return;
      case 32:
        if (in_step_ == 1) {
          key(GLFW_KEY_TAB, GLFW_RELEASE, 0);
          keys_done_ += 1;
        }
        if (round_ == 0 && keys_done_ == 1) {
          if (in_step_ < 4) return;
          if (!asked_after_tab_) ctx.request_screenshot(std::string("dialog-after-tab"));
          asked_after_tab_ = true;
          if (shots_taken_ < 2) return;
        }
        step_ = 31;
        in_step_ = 0;
        return;
      case 33:
        if (in_step_ < 2) return;
        key(GLFW_KEY_ENTER, GLFW_PRESS, 0);
        next();
        return;
      case 34:
        key(GLFW_KEY_ENTER, GLFW_RELEASE, 0);
        if (round_ + 1 == std::size(kRounds)) {
          step_ = 3;
          in_step_ = 0;
          return;
        }
        next();
        return;
      case 35:
        if (in_step_ < 3) return;
        open_after_[round_] = s.pending.has_value();
        dry_run_after_[round_] = s.dry_run;
        kept_after_[round_] = fs::exists(out_ / "files" / "b" / "report.txt");
        round_ += 1;
        step_ = 30;
        in_step_ = 0;
        return;
      default:
        return;
    }
  }

  std::string focused_button() const {
    for (const char* id : {"confirm-cancel-top", "confirm-cancel"})
      if (find(id)->focused) return id;
    return find(primary())->focused ? "primary" : "none";
  }

  // Each round's keys: '+' is Tab, '-' is Shift+Tab.
  struct Round {
    std::string_view keys;
  };
  static constexpr Round kRounds[] = {{"+"}, {"++"}, {"-"}, {"+++"}};

  // A key through the window's own key path (the toolkit's callback, which chains to the runner's).
  static void key(int glfw_key, int action, int mods = 0) {
    GLFWwindow* window = glfwGetCurrentContext();
    GLFWkeyfun installed = glfwSetKeyCallback(window, nullptr);
    glfwSetKeyCallback(window, installed);
    if (installed) installed(window, glfw_key, 0, action, mods);
  }

  void report(const AppState& s) {
    std::ofstream out(out_ / "report.txt");
    out << "findings_before=" << findings_before_ << "\n";
    out << "groups_before=" << groups_before_ << "\n";
    out << "files_before=" << files_before_ << "\n";
    out << "findings_after=" << s.result->findings.size() << "\n";
    out << "groups_after=" << s.result->stats.exact_groups << "\n";
    out << "files_after=" << s.result->stats.total_files << "\n";
    out << "dry_run=" << s.dry_run << "\n";
    out << "status=" << s.status_text.value_or("") << "\n";
    std::string notes;
    for (const SettleLine& line : s.status_notes)
      notes += (notes.empty() ? "" : " | ") + std::string(line.waits ? "!" : "") + line.text;
    out << "status_notes=" << notes << "\n";
    out << "log=" << path_text(telemetry::resolve_log_path()) << "\n";
    out << "list_rows=" << count_rows() << "\n";
    if (mode_ == "keys") {
      out << "cancel_focused=" << cancel_focused_ << "\n";
      out << "open_after_cancel=" << open_after_cancel_ << "\n";
      out << "dry_run_after_cancel=" << dry_run_after_cancel_ << "\n";
      out << "kept_after_cancel=" << kept_after_cancel_ << "\n";
      out << "primary_focused=" << primary_focused_ << "\n";
    }
    if (mode_ == "tabs") {
      out << "ring_at_open=" << ring_at_open_ << "\n";
      for (size_t i = 0; i < std::size(kRounds); ++i) {
        const std::string at = "round" + std::to_string(i) + "_";
        out << at << "focus=" << focus_[i] << "\n";
        if (i + 1 == std::size(kRounds)) continue;
        out << at << "open_after=" << open_after_[i] << "\n";
        out << at << "dry_run_after=" << dry_run_after_[i] << "\n";
        out << at << "kept_after=" << kept_after_[i] << "\n";
      }
    }
  }

  size_t count_rows() const {
    size_t n = 0;
    for (const ui::Item& item : record())
      n += item.kind == ui::ItemKind::Selectable && item.id.starts_with("finding-");
    return n;
  }

  std::string mode_;
  fs::path out_;
  size_t findings_before_ = 0;
  uint64_t groups_before_ = 0;
  uint64_t files_before_ = 0;
  bool cancel_focused_ = false;
  bool open_after_cancel_ = true;
  bool dry_run_after_cancel_ = false;
  bool kept_after_cancel_ = false;
  bool primary_focused_ = false;
  bool asked_ = false;
  bool asked_after_tab_ = false;
  bool ring_at_open_ = false;
  size_t round_ = 0;
  size_t keys_done_ = 0;
  std::string focus_[std::size(kRounds)];
  bool open_after_[std::size(kRounds)] = {};
  bool dry_run_after_[std::size(kRounds)] = {};
  bool kept_after_[std::size(kRounds)] = {};
};

const int window_run = testing::window_mode("TARVO_CONFIRM_WINDOW_RUN", {}, [](const char* run) {
  const fs::path dir = std::getenv("TARVO_CONFIRM_WINDOW_DIR");
  fs::current_path(dir);  // the undo journal goes to ".tarvo" of the current folder
  // One copy the Recycle Bin cannot take, as when its Trash entry name would be too long.
  static std::optional<platform::FaultGuard> no_trash;
  if (std::string_view(run) == "trash-fallback") no_trash.emplace("trash", "*/song.ogg", ENAMETOOLONG);
  LaunchOptions options;
  options.folders = {dir / "files"};
  return std::make_unique<Driver>(create_shell_app(options), run, dir);
});

size_t journal_lines(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir / ".tarvo")) return 0;
  for (const auto& entry : fs::directory_iterator(dir / ".tarvo")) {
    const std::string text = read_all(entry.path());
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

// Copies a picture a run took into the folder TARVO_KEEP_CONFIRM_SHOTS names.
void keep_picture(const fs::path& png) {
  testing::keep_pictures("TARVO_KEEP_CONFIRM_SHOTS", {png});
}

struct WindowRun {
  testing::TempDir tmp;
  std::map<std::string, std::string> report;
  std::string output;
  fs::path files() const { return tmp / "files"; }
};

void run_window_once(WindowRun& run, const std::string& mode) {
  write_three_groups(run.files());
  fs::create_directories(run.tmp / "data");
  fs::create_directories(run.tmp / "xdg");
  const int status = testing::rerun_under_xvfb({{"TARVO_CONFIRM_WINDOW_RUN", mode},
                                                {"TARVO_CONFIRM_WINDOW_DIR", run.tmp.path().string()},
                                                {"TARVO_DATA_DIR", (run.tmp / "data").string()},
                                                {"LOCALAPPDATA", (run.tmp / "data").string()},
                                                {"XDG_DATA_HOME", (run.tmp / "xdg").string()}},
                                               run.tmp / "out.txt", run.tmp.path());
  run.output = read_all(run.tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << run.output;
  run.report = read_report(run.tmp / "report.txt");
  EXPECT_EQ(run.report["findings_before"], "3") << run.output;
  EXPECT_EQ(run.report["groups_before"], "3");
  EXPECT_EQ(run.report["findings_after"], "0");
  EXPECT_EQ(run.report["groups_after"], "0");
  EXPECT_EQ(run.report["list_rows"], "0");
  EXPECT_EQ(run.report["dry_run"], "0");
  EXPECT_TRUE(run.report["status"].starts_with(
      "3 extra copy(ies) removed, 0 failed; 3 group(s) cleared, one kept copy in each. Totals updated."))
      << run.report["status"];
  if (mode != "trash-fallback" && mode != "hardlink-stopped") {
    EXPECT_EQ(
        run.report["status"],
        "3 extra copy(ies) removed, 0 failed; 3 group(s) cleared, one kept copy in each. Totals updated.");
  }
  // The kept copies are where they were.
  EXPECT_EQ(read_all(run.files() / "a" / "report.txt"), "quarterly report\n");
  EXPECT_EQ(read_all(run.files() / "a" / "photo.raw"), std::string(5000, 'p'));
}

TEST(ConfirmWindowTest, RemoveAllInQuarantineModeMovesTheCopiesAndJournalsThem) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "quarantine");
  EXPECT_EQ(run.report["files_after"], std::to_string(std::stoi(run.report["files_before"]) - 3));
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_FALSE(fs::exists(run.files() / "b" / "photo copy.raw"));
  EXPECT_FALSE(fs::exists(run.files() / "c" / "song.ogg"));
  size_t quarantined = 0;
  for (const char* folder : {"a", "b", "c"})
    quarantined += files_under(run.files() / folder / ".tarvo-quarantine");
  EXPECT_EQ(quarantined, 3u);
  EXPECT_EQ(journal_lines(run.tmp.path()), 4u);
}

// With the keyboard: Enter with the focus moved to Cancel closes the dialog and changes nothing; the dialog
// opens with the focus on its primary button, where Enter applies the action.
TEST(ConfirmWindowTest, EnterFollowsTheFocusRing) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "keys");
  EXPECT_EQ(run.report["cancel_focused"], "1");
  EXPECT_EQ(run.report["open_after_cancel"], "0");
  EXPECT_EQ(run.report["dry_run_after_cancel"], "1") << "Enter on Cancel turned dry run off";
  EXPECT_EQ(run.report["kept_after_cancel"], "1") << "Enter on Cancel moved a copy";
  EXPECT_EQ(run.report["primary_focused"], "1");
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 4u);
  for (const char* name : {"dialog-focus-on-cancel.png", "dialog-focus-on-apply.png"}) {
    const fs::path png = run.tmp / name;
    ASSERT_TRUE(testing::png_size(png)) << name;
    keep_picture(png);
  }
}

// Tab and Shift+Tab go round the dialog's three buttons in the order drawn (Cancel at the top, the primary
// button, Cancel at the bottom); the ring shows on the primary button as the dialog opens, and Enter acts on
// the button holding it.
TEST(ConfirmWindowTest, TabMovesTheFocusRingAndEnterFollowsIt) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "tabs");
  EXPECT_EQ(run.report["ring_at_open"], "1") << "no visible focus ring when the dialog opened";
  const std::pair<const char*, const char*> cancelled[] = {
      {"round0_", "confirm-cancel"}, {"round1_", "confirm-cancel-top"}, {"round2_", "confirm-cancel-top"}};
  for (const auto& [round, focus] : cancelled) {
    const std::string at = round;
    EXPECT_EQ(run.report[at + "focus"], focus) << round;
    EXPECT_EQ(run.report[at + "open_after"], "0") << round;
    EXPECT_EQ(run.report[at + "dry_run_after"], "1") << round << ": Enter on a Cancel turned dry run off";
    EXPECT_EQ(run.report[at + "kept_after"], "1") << round << ": Enter on a Cancel moved a copy";
  }
  EXPECT_EQ(run.report["round3_focus"], "primary") << "three Tabs wrap round to the primary button";
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 4u);
  for (const char* name : {"dialog-open.png", "dialog-after-tab.png"}) {
    const fs::path png = run.tmp / name;
    ASSERT_TRUE(testing::png_size(png)) << name;
    keep_picture(png);
  }
}

// A copy the Recycle Bin cannot take goes to the quarantine beside its kept copy; the status line says so and
// names it, instead of counting it among the copies sent to the bin.
TEST(ConfirmWindowTest, RemoveAllToTheTrashNamesTheCopyThatWentToQuarantine) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "trash-fallback");
  EXPECT_EQ(files_under(run.tmp / "xdg" / "Trash" / "files"), 2u);
  // Whichever song.ogg was kept, the other one lies in the quarantine beside it.
  const bool a_kept = fs::exists(run.files() / "a" / "song.ogg");
  const fs::path kept_dir = run.files() / (a_kept ? "a" : "c");
  const fs::path copy = run.files() / (a_kept ? "c" : "a") / "song.ogg";
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_EQ(files_under(kept_dir / ".tarvo-quarantine"), 1u);
  fs::path moved;
  for (const auto& entry : fs::directory_iterator(kept_dir / ".tarvo-quarantine")) moved = entry.path();
  EXPECT_TRUE(moved.filename().string().ends_with("__song.ogg"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 2u);
  EXPECT_EQ(
      run.report["status"],
      "3 extra copy(ies) removed, 0 failed; 3 group(s) cleared, one kept copy in each. Totals updated. 1 of "
      "them went to quarantine, not the Recycle Bin: " +
          path_text(copy) + " is now " + path_text(moved) + ".");
  const fs::path png = run.tmp / "recycle-fallback-status.png";
  ASSERT_TRUE(testing::png_size(png));
  keep_picture(png);
}

TEST(ConfirmWindowTest, RemoveAllByHardLinksLinksTheCopiesAndJournalsThem) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "hardlink");
  EXPECT_EQ(run.report["files_after"], run.report["files_before"]) << "hard links keep every path";
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "report.txt", run.files() / "b" / "report.txt"));
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "photo.raw", run.files() / "b" / "photo copy.raw"));
  EXPECT_TRUE(fs::equivalent(run.files() / "a" / "song.ogg", run.files() / "c" / "song.ogg"));
  // Three relinks, and the line that says no name of the run is left beside a copy.
  EXPECT_EQ(journal_lines(run.tmp.path()), 4u);
}

// The names a hard-link run killed while the copy's name changed hands leaves in `other`: the copy's name
// empty, the copy under the run's aside name and its link of the kept file beside it, with the run's record
// in the journal folder the window uses.
struct StoppedRelink {
  std::string aside;
  std::string link;
};

StoppedRelink write_stopped_relink(const WindowRun& run, const fs::path& other) {
  write_file(other / "keep.txt", "kept bytes\n");
  write_file(other / "f.txt", "kept bytes\n");
  // The stopped run's process id: a process that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  EXPECT_GT(ended, 0);
  EXPECT_EQ(::waitpid(ended, nullptr, 0), ended);
  const StoppedRelink names{"f.txt." + std::to_string(ended) + "-1.tarvo-tmp",
                            "f.txt." + std::to_string(ended) + "-2.tarvo-tmp"};
  fs::rename(other / "f.txt", other / names.aside);
  fs::create_hard_link(other / "keep.txt", other / names.link);
  auto dir = platform::open_dir_below(other, {});
  auto mark = [&](const std::string& name) {
    const platform::FileState st = platform::state_at(dir.value(), path_from_utf8(name)).value();
    return UndoFileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
  };
  const UndoRecord record{UndoRecord::Relink{
      other / "f.txt", other / "keep.txt", short_hash_hex(hash_file_full(other / "keep.txt").value()),
      static_cast<uint32_t>(ended), names.link, names.aside, mark("keep.txt"), mark(names.aside)}};
  write_file(run.tmp / ".tarvo" / "undo-1000000000.jsonl", undo_record_json(record).value() + "\n");
  return names;
}

// A hard-link run killed while a copy's name changed hands left that name empty, the copy under a name of its
// own and its link of the kept file beside it. The next removal in the window puts the name back first, by
// the stopped run's record, removes the link, and a line of its own under the removal's status says both.
TEST(ConfirmWindowTest, AHardLinkRunFirstPutsBackANameAStoppedRunLeftEmptyAndSaysSo) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  const fs::path other = fs::canonical(run.tmp.path()) / "other";
  const StoppedRelink names = write_stopped_relink(run, other);

  run_window_once(run, "hardlink-stopped");
  EXPECT_EQ(read_all(other / "f.txt"), "kept bytes\n");
  EXPECT_FALSE(fs::exists(other / names.aside));
  EXPECT_FALSE(fs::exists(other / names.link));
  EXPECT_EQ(
      run.report["status"],
      "3 extra copy(ies) removed, 0 failed; 3 group(s) cleared, one kept copy in each. Totals updated.");
  ASSERT_FALSE(run.report["log"].empty());
  EXPECT_EQ(
      run.report["status_notes"],
      "Before it: put back 1 copy(ies) and removed 1 name(s) that stopped removals had left (details in "
      "the log file " +
          run.report["log"] + ").");
  const fs::path png = run.tmp / "stopped-run-status.png";
  ASSERT_TRUE(testing::png_size(png));
  keep_picture(png);
}

// The same stopped run's folder moved away: nothing of it is touched, and the warning under the removal's
// status names the folder and where the log file with the Fix is, whole in the smallest window.
TEST(ConfirmWindowTest, AStoppedRunsFolderMovedAwayIsAWarningThatSaysWhereTheLogFileIs) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  const fs::path other = fs::canonical(run.tmp.path()) / "other";
  const fs::path moved = fs::canonical(run.tmp.path()) / "moved";
  const StoppedRelink names = write_stopped_relink(run, other);
  fs::rename(other, moved);

  run_window_once(run, "hardlink-folder-gone");
  EXPECT_EQ(read_all(moved / names.aside), "kept bytes\n");
  EXPECT_TRUE(fs::equivalent(moved / names.link, moved / "keep.txt"));
  EXPECT_FALSE(fs::exists(other));
  ASSERT_FALSE(run.report["log"].empty());
  EXPECT_EQ(run.report["status_notes"], "!A stopped removal's folder " + path_text(other) +
                                            " is not there: put it back, then remove again (details in the "
                                            "log file " +
                                            run.report["log"] + ").");
  const fs::path png = run.tmp / "folder-gone-status-1040x640.png";
  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(std::to_string(size->width) + "x" + std::to_string(size->height), "1040x640");
  keep_picture(png);
}

TEST(ConfirmWindowTest, RemoveAllToTheTrashMovesTheCopiesIntoTheTrashAndShowsTheDialogAtBothSizes) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  WindowRun run;
  run_window_once(run, "trash");
  EXPECT_EQ(files_under(run.tmp / "xdg" / "Trash" / "files"), 3u);
  EXPECT_EQ(files_under(run.tmp / "xdg" / "Trash" / "info"), 3u);
  EXPECT_FALSE(fs::exists(run.files() / "b" / "report.txt"));
  EXPECT_EQ(journal_lines(run.tmp.path()), 0u) << "a copy in the Trash has no journal record";
  for (const auto& [name, width, height] :
       {std::tuple{"dialog-1320x860", 1320u, 860u}, std::tuple{"dialog-1040x640", 1040u, 640u}}) {
    const fs::path png = run.tmp / (std::string(name) + ".png");
    const auto size = testing::png_size(png);
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
    keep_picture(png);
  }
}

}  // namespace
}  // namespace tarvo
