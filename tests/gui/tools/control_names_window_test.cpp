// A file name holding a line break, in the real window under a virtual X display: the scanned folder's
// duplicates list it in the Review list, and a comparison of two folders lists it in the Compare lists; both
// keep it on its own row with the break shown as a mark. The test binary runs itself with
// TARVO_CONTROL_NAMES_RUN set; in that mode (before main) it drives the window, writes what the lists showed
// into a report file and exits. Keep the pictures with TARVO_KEEP_CONTROL_NAMES_SHOTS=<folder>.
// Linux alone: a Windows name cannot hold a control character.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

using testing::read_all;
using testing::read_report;
using testing::write_file;

constexpr const char* kName = "two\nlines.txt";
constexpr const char* kShown = "two<LF>lines.txt";

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "control names run", dir, 3000), dir_(std::move(dir)) {}

 private:
  void step(const ui::Context& ctx) override {
    AppState& s = state();
    switch (step_) {
      case 0:  // the scan of the command-line folder
        if (s.auto_scan || s.scan_channel || !s.result || in_step_ < 4) return;
        if (shots_taken_ < 1) {
          if (!asked_) ctx.request_screenshot(std::string("review-control-name"));
          asked_ = true;
          return;
        }
        review_row_ = shown_on_one_row();
        click(ui::ItemKind::Selectable, "Compare");
        return next();
      case 1:
        if (in_step_ < 3) return;
        s.compare_left = path_text(dir_ / "cmpA");
        s.compare_right = path_text(dir_ / "cmpB");
        return next();
      case 2:
        if (in_step_ < 3) return;
        click(ui::ItemKind::Button, "Compare");
        asked_ = false;
        return next();
      case 3:
        if (s.compare_channel || !s.compare_report || in_step_ < 6) return;
        if (shots_taken_ < 2) {
          if (!asked_) ctx.request_screenshot(std::string("compare-control-name"));
          asked_ = true;
          return;
        }
        report();
        ctx.request_close();
        return next();
      default:
        return;
    }
  }

  // "1" when a label shows the name with its mark and no label holds a raw line break of the name.
  std::string shown_on_one_row() const {
    bool marked = false;
    for (const ui::Item& item : record()) {
      if (item.text.find("two\nlines") != std::string::npos) return "raw line break: " + item.text;
      marked = marked || item.text.find(kShown) != std::string::npos;
    }
    return marked ? "1" : "no row shows " + std::string(kShown);
  }

  void report() {
    std::ofstream out(dir_ / "report.txt");
    out << "review_row=" << review_row_ << "\n";
    out << "compare_row=" << shown_on_one_row() << "\n";
    out << "only_left=" << state().compare_report->only_left.size() << "\n";
  }

  fs::path dir_;
  bool asked_ = false;
  std::string review_row_;
};

const int window_run = testing::window_mode("TARVO_CONTROL_NAMES_RUN", {}, [](const char* run) {
  const fs::path dir = run;
  LaunchOptions options;
  options.folders = {dir / "files"};
  return std::make_unique<Driver>(create_shell_app(options), dir);
});

TEST(ControlNamesWindowTest, ANameWithALineBreakKeepsToItsRowInBothLists) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  // Duplicates for the Review list, the name with a break between two ordinary ones.
  for (const char* side : {"a", "b"}) {
    write_file(tmp / "files" / side / "alpha.txt", "alpha bytes\n");
    write_file(tmp / "files" / side / kName, "the bytes of the broken name\n");
    write_file(tmp / "files" / side / "zulu.txt", "zulu bytes\n");
  }
  // Only in A for the Compare lists, with a neighbour on each side.
  write_file(tmp / "cmpA" / "alpha.txt", "only in A\n");
  write_file(tmp / "cmpA" / kName, "also only in A\n");
  write_file(tmp / "cmpA" / "zulu.txt", "only in A as well\n");
  write_file(tmp / "cmpB" / "other.txt", "only in B\n");
  const int status = testing::rerun_window_case("TARVO_CONTROL_NAMES_RUN", tmp.path());
  ASSERT_EQ(testing::exit_code(status), 0) << read_all(tmp / "out.txt");
  auto r = read_report(tmp / "report.txt");
  EXPECT_EQ(r["review_row"], "1");
  EXPECT_EQ(r["compare_row"], "1");
  EXPECT_EQ(r["only_left"], "3");
  std::vector<fs::path> pngs = {tmp / "review-control-name.png", tmp / "compare-control-name.png"};
  for (const fs::path& png : pngs) ASSERT_TRUE(testing::png_size(png)) << png.filename();
  testing::keep_pictures("TARVO_KEEP_CONTROL_NAMES_SHOTS", pngs);
}

}  // namespace
}  // namespace tarvo
