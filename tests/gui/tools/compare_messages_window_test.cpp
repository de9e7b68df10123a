// What the Compare view and its status line say in the real window under a virtual X display, for three
// pairs of folders: a comparison with a folder that cannot be read, a hidden file and a file named like a
// temporary copy, then the copy of what is missing; a mirror whose target keeps a hidden file; and a copy
// into a destination that takes nothing. Each screen is photographed once its message is up. The test
// binary runs itself with TARVO_COMPARE_MESSAGES_RUN set; in that mode (before main) it drives the window,
// writes what it saw into a report file and exits. Keep the pictures with TARVO_KEEP_COMPARE_SHOTS=<folder>.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::read_report;
using testing::write_file;

// Every folder of the run lies on one disk, C:.
constexpr const char* kOneDisk = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";

void write_folders(const fs::path& dir) {
  // A comparison with notes of every kind: a folder of B that cannot be read, a hidden file, a file named
  // like a temporary copy, both folders on one volume.
  write_file(dir / "one/A/same.txt", "same");
  write_file(dir / "one/B/same.txt", "same");
  write_file(dir / "one/A/notes.txt", "notes");
  write_file(dir / "one/A/.tarvo-copy-1-2-3.tmp", "the user's own file");
  write_file(dir / "one/A/.profile", "hidden");
  write_file(dir / "one/B/locked/inside.txt", "unseen");
  // A mirror whose target keeps a hidden file the source lacks.
  write_file(dir / "two/A/a.txt", "a");
  write_file(dir / "two/B/.kept", "the target's own hidden file");
  // A destination that takes nothing, as a read-only one (made so by the run while it copies).
  write_file(dir / "three/A/1.txt", "one");
  write_file(dir / "three/A/2.txt", "two");
  fs::create_directories(dir / "three/B");
}

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "compare messages window run", dir, 9000), dir_(std::move(dir)) {}

 private:
  void step(const ui::Context& ctx) override {
    AppState& s = state();
    if (in_step_ < 3) return;
    switch (step_) {
      case 0:
        click(ui::ItemKind::Selectable, "Compare");
        return next();
      case 1:
        compare_pair(s, "one");
        return next();
      case 2:  // the notes, with the result
        if (!compared(s)) return;
        if (!shot(ctx, "1-compare-notes")) return;
        for (const std::string& note : s.compare_report->notes)
          notes_shown_ += find(ui::ItemKind::Label, "note: " + note) ? 1 : 0;
        notes_ = s.compare_report->notes.size();
        click(ui::ItemKind::Checkbox, "compare-dry-run");
        return next();
      case 3:
        if (s.dry_run) fail("dry run is still on");
        click(ui::ItemKind::Button, "Copy missing A -> B");
        return next();
      case 4:  // the copy left the file named like a temporary copy out, and says so
        if (s.copy_job) return;
        if (in_step_ < 6) return;
        if (!shot(ctx, "2-copy-name-skipped")) return;
        copy_status_ = s.status_text.value_or("");
        compare_pair(s, "two");
        return next();
      case 5:
        if (!compared(s)) return;
        click(ui::ItemKind::Button, "Mirror A -> B");
        return next();
      case 6:
        if (!find(ui::ItemKind::Button, "Apply the mirror")) {
          if (in_step_ > 60) fail("the mirror dialog did not open");
          return;
        }
        if (in_step_ < 6) return;
        click(ui::ItemKind::Button, "Apply the mirror");
        return next();
      case 7:  // the mirror ran and the fresh comparison it started arrived
        if (s.pending || s.mirror_running || !compared(s)) return;
        if (!shot(ctx, "3-mirror-exact-hidden")) return;
        mirror_status_ = s.status_text.value_or("");
        compare_pair(s, "three");
        return next();
      case 8:
        if (!compared(s)) return;
        // No temporary file can be made in B, nor its record folder: what a read-only B does.
        no_temp_.emplace("open", "*/.tarvo-copy-*", EACCES);
        no_records_.emplace("mkdir", dir_ / "three/B/.tarvo", EACCES);
        click(ui::ItemKind::Button, "Copy missing A -> B");
        return next();
      case 9:
        if (s.copy_job) return;
        if (in_step_ < 6) return;
        if (!shot(ctx, "4-copy-took-nothing")) return;
        readonly_status_ = s.status_text.value_or("");
        readonly_line_ = s.activity_log.empty() ? std::string() : s.activity_log.back();
        for (const ui::Item& item : record())
          if (item.kind == ui::ItemKind::Label && item.text.starts_with("This comparison predates"))
            stale_row_ = item.text;
        report();
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  void compare_pair(AppState& s, const char* pair) {
    s.compare_left = (dir_ / pair / "A").string();
    s.compare_right = (dir_ / pair / "B").string();
    click(ui::ItemKind::Button, "Compare");  // the Compare strip
  }
  bool compared(const AppState& s) const { return !s.compare_channel && s.compare_report && in_step_ > 6; }
  // Asks for the picture once and is true when it has been written.
  bool shot(const ui::Context& ctx, const std::string& name) {
    if (asked_ != name) {
      asked_ = name;
      wanted_ = shots_taken_ + 1;
      ctx.request_screenshot(name);
    }
    return shots_taken_ >= wanted_;
  }

  void report() {
    std::ofstream out(dir_ / "report.txt");
    out << "notes=" << notes_ << "\n";
    out << "notes_shown=" << notes_shown_ << "\n";
    out << "copy_status=" << copy_status_ << "\n";
    out << "mirror_status=" << mirror_status_ << "\n";
    out << "readonly_status=" << readonly_status_ << "\n";
    out << "readonly_line=" << readonly_line_ << "\n";
    out << "stale_row=" << stale_row_ << "\n";
  }

  fs::path dir_;
  std::optional<platform::FaultGuard> no_temp_, no_records_;
  std::string asked_;
  int wanted_ = 0;
  size_t notes_ = 0, notes_shown_ = 0;
  std::string copy_status_, mirror_status_, readonly_status_, readonly_line_, stale_row_;
};

const int window_run = testing::window_mode("TARVO_COMPARE_MESSAGES_RUN", {}, [](const char* dir) {
  // Held for the whole run: the folder that cannot be read, and the one disk.
  static platform::FaultGuard locked("open", fs::path(dir) / "one/B/locked", EACCES);
  static platform::MountinfoOverride disks(kOneDisk);
  return std::make_unique<Driver>(create_shell_app(LaunchOptions{}), dir);
});

TEST(CompareMessagesWindowTest, EachMessageReadsTrueInTheRealWindow) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  write_folders(tmp.path());
  const int status = testing::rerun_window_case("TARVO_COMPARE_MESSAGES_RUN", tmp.path());
  const std::string output = read_all(tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << output;
  auto report = read_report(tmp / "report.txt");

  // Could not be listed, hidden, named like a temporary copy, same volume: all four with the result.
  EXPECT_EQ(report["notes"], "4");
  EXPECT_EQ(report["notes_shown"], "4");
  const std::string named = path_text(tmp / "one/A/.tarvo-copy-1-2-3.tmp");
  EXPECT_EQ(report["copy_status"],
            "copy A -> B: 1 copied, 0 failed, 1 not copied (named like a temporary "
            "copy): " +
                named +
                " was not copied: its name has the form Tarvo gives its own temporary "
                "copies (.tarvo-copy-\xE2\x80\xA6.tmp), so a later copy could take it "
                "for a leftover of its own. Nothing was written for it. Fix: rename "
                "it, compare again, then copy.");
  EXPECT_FALSE(fs::exists(tmp / "one/B/.tarvo-copy-1-2-3.tmp"));
  EXPECT_EQ(read_all(tmp / "one/B/notes.txt"), "notes");

  EXPECT_EQ(report["mirror_status"],
            "mirror complete: 1 copied, 0 removed; target is exact; 1 hidden file(s) were not compared (0 in "
            "source, 1 in target) because the \"hidden files\" switch is off");
  EXPECT_EQ(read_all(tmp / "two/B/.kept"), "the target's own hidden file");

  EXPECT_EQ(report["readonly_status"], "copy A -> B could not finish - the line below names the next step");
  const std::string& line = report["readonly_line"];
  EXPECT_TRUE(line.starts_with("copy A -> B could not finish: no file was copied: 2 failed (the first: "))
      << line;
  EXPECT_EQ(line.find("Fix:"), line.rfind("Fix:")) << line;
  EXPECT_EQ(line.find("(no journal was needed)"), std::string::npos) << line;
  EXPECT_EQ(line.find("just adopted"), std::string::npos) << line;
  EXPECT_EQ(report["stale_row"],
            "This comparison predates the last copy, which could not finish: any file it adopted is still "
            "listed as missing.");

  for (const char* name :
       {"1-compare-notes", "2-copy-name-skipped", "3-mirror-exact-hidden", "4-copy-took-nothing"}) {
    const fs::path png = tmp / (std::string(name) + ".png");
    ASSERT_TRUE(testing::png_size(png)) << name;
    if (const char* keep = std::getenv("TARVO_KEEP_COMPARE_SHOTS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / ("messages-" + std::string(name) + ".png"),
                    fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace tarvo
