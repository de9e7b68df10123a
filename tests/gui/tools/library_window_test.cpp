// The library's memory in the real window under a virtual X display: a drive is accepted, a catalogued file
// is deleted from it, the drive is accepted again, and the next Check still lists the file under LOST. The
// test binary runs itself with TARVO_LIBRARY_WINDOW_DIR set; in that mode (before main) it drives the window
// through the top bar's Library strip, photographs the view, writes what it showed into a report file and
// exits. Keep the picture with TARVO_KEEP_LIBRARY_WINDOW_SHOT=<file>, or all of them with
// TARVO_KEEP_LIBRARY_WINDOW_SHOTS=<folder>.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/window_driver.hpp"
#include "../../support/window_run.hpp"
#include "catalog/catalog.hpp"
#include "gui/shell/library_jobs.hpp"

namespace tarvo {
namespace {

using testing::read_report;
using testing::write_file;

constexpr const char* kLostHeading = "LOST \xE2\x80\x94 catalogued, and gone from a drive that was scanned";
constexpr const char* kAcceptedWithLost =
    "recorded \xE2\x80\x94 the next check reports the contents found as stable; 1 lost content(s) stay "
    "reported until found again (the catalogue keeps them)";
constexpr const char* kCheckWithLost =
    "dry run \xE2\x80\x94 Accept (record) records 1 lost content(s), but they stay reported until found "
    "again (the catalogue keeps them)";

// Set by the run to keep an accept from starting its work until the run has looked at the top bar.
std::atomic<bool> hold_accept{false};

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, fs::path dir)
      : WindowDriver(std::move(shell), "library window run", dir, 3000), dir_(std::move(dir)) {}

 private:
  // True once the pass started last has reported, with its outcome in the state.
  bool pass_done() {
    const AppState& s = state();
    if (s.library_channel || s.library_progress || s.library_outcome == seen_) return false;
    seen_ = s.library_outcome;
    return true;
  }

  void step(const ui::Context& ctx) override {
    switch (step_) {
      case 0:  // the accept asked for on the command line
        if (!pass_done()) return;
        if (!seen_->accepted) fail("the first accept recorded nothing");
        fs::remove(dir_ / "lib" / "notes.txt");
        next();
        return;
      case 1:
        if (in_step_ < 3) return;
        hold_accept = true;
        click(ui::ItemKind::Button, "Accept (record)");
        next();
        return;
      case 2:  // the accept, held while the run looks at how the top bar names it
        if (!state().library_progress || in_step_ < 4) return;
        if (shots_taken_ < 1) {
          if (!asked_) ctx.request_screenshot(std::string("library-accept-running"));
          asked_ = true;
          return;
        }
        running_button_ = find(ui::ItemKind::Button, "Accepting...") != nullptr;
        running_bar_ = find(ui::ItemKind::Progress, "accept \xC2\xB7 hashing") != nullptr;
        hold_accept = false;
        next();
        return;
      case 3:
        if (!pass_done()) return;
        if (!seen_->accepted) fail("the second accept recorded nothing");
        accept_lost_ = seen_->report.lost.size();
        next();
        return;
      case 4:  // the accepted outcome with its lost file, and the log line that counts it
        if (in_step_ == 4) ctx.request_screenshot(std::string("library-accepted-with-lost"));
        if (shots_taken_ < 2) return;
        accept_verdict_ = find(kAcceptedWithLost) != nullptr;
        accept_log_ = state().activity_log.empty() ? "" : state().activity_log.back();
        next();
        return;
      case 5:
        if (in_step_ < 3) return;
        click(ui::ItemKind::Button, "Check");
        next();
        return;
      case 6:
        if (!pass_done()) return;
        next();
        return;
      case 7:  // let the report settle, then photograph it
        if (in_step_ == 4) ctx.request_screenshot(std::string("library-lost-after-accept"));
        if (shots_taken_ < 3) return;
        report();
        ctx.request_close();
        next();
        return;
      default:
        return;
    }
  }

  void report() {
    const LibraryOutcome& o = *state().library_outcome;
    std::ofstream out(dir_ / "report.txt");
    out << "accepted=" << o.accepted << "\n";
    out << "accept_lost=" << accept_lost_ << "\n";
    out << "lost=" << o.report.lost.size() << "\n";
    out << "lost_path=" << (o.report.lost.empty() ? "" : path_text(o.report.lost[0].canonical)) << "\n";
    out << "stable=" << o.report.stable.size() << "\n";
    out << "documents=" << o.documents << "\n";
    const ui::Item* heading = find(kLostHeading);
    out << "heading_shown=" << (heading != nullptr) << "\n";
    const ui::Item* row = find(path_text(dir_ / "lib" / "notes.txt"));
    out << "row_shown=" << (row != nullptr) << "\n";
    out << "row_red=" << (row && row->color == ui::colors::red) << "\n";
    out << "running_button=" << running_button_ << "\n";
    out << "running_bar=" << running_bar_ << "\n";
    out << "accept_verdict=" << accept_verdict_ << "\n";
    out << "accept_log=" << accept_log_ << "\n";
    out << "check_verdict=" << (find(kCheckWithLost) != nullptr) << "\n";
  }

  fs::path dir_;
  std::shared_ptr<const LibraryOutcome> seen_;
  size_t accept_lost_ = 0;
  bool asked_ = false;
  bool running_button_ = false;
  bool running_bar_ = false;
  bool accept_verdict_ = false;
  std::string accept_log_;
};

const int window_run = testing::window_mode("TARVO_LIBRARY_WINDOW_DIR", {}, [](const char* run) {
  const fs::path dir = run;
  // The real pass, with the catalogue in the run's folder instead of beside the test binary.
  static LibraryEngineOverride engine(
      [dir](const std::vector<fs::path>& roots, CanonicalPolicy policy, bool accept, ScanProgress& progress) {
        while (hold_accept.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return run_library_pass(roots, dir / "state" / "tarvo-catalog.json", policy, accept, progress);
      });
  LaunchOptions options;
  options.folders = {dir / "lib"};
  options.library = true;
  options.library_accept = true;
  return std::make_unique<Driver>(create_shell_app(options), dir);
});

TEST(LibraryWindowTest, AFileDeletedFromAnAcceptedDriveStaysLost) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const fs::path lib = tmp / "lib";
  write_file(lib / "photos" / "a.jpg", "same bytes");
  write_file(lib / "backup" / "a.jpg", "same bytes");
  write_file(lib / "notes.txt", "only once");
  write_file(lib / "letter.pdf", "a letter");
  fs::create_directories(tmp / "data");
  const int status = testing::rerun_under_xvfb({{"TARVO_LIBRARY_WINDOW_DIR", tmp.path().string()},
                                                {"TARVO_DATA_DIR", (tmp / "data").string()},
                                                {"LOCALAPPDATA", (tmp / "data").string()}},
                                               tmp / "out.txt", tmp.path());
  const std::string output = testing::read_all(tmp / "out.txt");
  ASSERT_EQ(testing::exit_code(status), 0) << output;
  auto r = read_report(tmp / "report.txt");
  EXPECT_EQ(r["accept_lost"], "1") << "the accept that found it gone reports it";
  EXPECT_EQ(r["accepted"], "0");
  EXPECT_EQ(r["lost"], "1");
  EXPECT_EQ(r["lost_path"], path_text(lib / "notes.txt"));
  EXPECT_EQ(r["stable"], "2");
  EXPECT_EQ(r["documents"], "3");
  EXPECT_EQ(r["heading_shown"], "1");
  EXPECT_EQ(r["row_shown"], "1");
  EXPECT_EQ(r["row_red"], "1");
  // What the accept said is true of the lost file: it stays reported, and the log line counts it.
  EXPECT_EQ(r["running_button"], "1") << "a running accept is not named as the accept";
  EXPECT_EQ(r["running_bar"], "1");
  EXPECT_EQ(r["accept_verdict"], "1");
  EXPECT_EQ(r["accept_log"],
            "library: 3 documents, 0 new, 0 changed, 2 stable, 1 lost, 0 absent, 1 aliases (recorded)");
  EXPECT_EQ(r["check_verdict"], "1");

  // The catalogue still remembers the deleted file, stamped by the accept that saw it gone.
  auto catalog = load_catalog(tmp / "state" / "tarvo-catalog.json");
  ASSERT_TRUE(catalog) << catalog.error().chain();
  bool remembered = false;
  for (const auto& [key, doc] : catalog->entries) {
    if (doc.canonical != lib / "notes.txt") continue;
    remembered = true;
    EXPECT_EQ(doc.paths, std::vector<fs::path>{lib / "notes.txt"});
    EXPECT_TRUE(doc.resolved_at);
  }
  EXPECT_TRUE(remembered);

  std::vector<fs::path> pngs;
  for (const char* name :
       {"library-lost-after-accept.png", "library-accept-running.png", "library-accepted-with-lost.png"}) {
    pngs.push_back(tmp / name);
    const auto size = testing::png_size(pngs.back());
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(size->width, 1320u);
    EXPECT_EQ(size->height, 860u);
  }
  testing::keep_picture("TARVO_KEEP_LIBRARY_WINDOW_SHOT", pngs.front());
  testing::keep_pictures("TARVO_KEEP_LIBRARY_WINDOW_SHOTS", pngs);
}

}  // namespace
}  // namespace tarvo
