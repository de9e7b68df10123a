// A runbook of scan, compare, copy and verify over two temporary folders, with dry run off, started from
// the guide card's choices in the real window under a virtual X display; the report window it opens is
// saved as PNG. The test binary runs itself with TARVO_RUNBOOK_CAPTURE_PNG set and, in that mode (before
// main), runs the window and exits 0 only when the report arrived with every step ok. Keep the picture with
// TARVO_KEEP_RUNBOOK_CAPTURE=<file>.
#include <gtest/gtest.h>

#include <chrono>

#include "../../support/fs_fixture.hpp"
#include "../../support/window_run.hpp"
#include "custody/custody.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/runbook_jobs.hpp"
#include "gui/tools/runbook_card.hpp"

namespace tarvo {
namespace {

constexpr int kNoReport = 5;
constexpr int kNotAllOk = 6;

class CaptureApp : public ui::App {
 public:
  CaptureApp(fs::path out, fs::path a, fs::path b) : out_(std::move(out)) {
    state_.roots = {a, b};
    state_.compare_left = a.string();
    state_.compare_right = b.string();
    state_.dry_run = false;
    state_.runbook_scan = true;
    state_.runbook_compare = true;
    state_.runbook_copy = true;
    state_.runbook_verify = true;  // the receipt field stays empty: the copy's own receipt is verified
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) override {
    for (const ui::Screenshot& shot : input.screenshots) {
      if (!ui::write_png(shot.image, out_)) std::_Exit(4);
      ctx.request_close();
      return;
    }
    update_app(state_, ctx, input);
    ++frames_;
    if (frames_ == 2) {
      // What "Run selected steps" does with these choices.
      Runbook runbook = build_guide_runbook(state_);
      if (runbook.steps.size() != 4 || !start_runbook_job(state_, std::move(runbook), ctx)) std::_Exit(3);
    }
    if (state_.runbook_report_open && !shot_asked_) {
      if (!state_.runbook_report->all_ok) std::_Exit(kNotAllOk);
      if (++shown_frames_ == 3) {
        ctx.request_screenshot(0);
        shot_asked_ = true;
      }
    }
    if (std::chrono::steady_clock::now() - started_ > testing::kPatience) std::_Exit(kNoReport);
    ctx.request_repaint();
  }

 private:
  fs::path out_;
  AppState state_;
  int frames_ = 0;
  int shown_frames_ = 0;
  bool shot_asked_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

const int capture_mode = testing::window_mode("TARVO_RUNBOOK_CAPTURE_PNG", {}, [](const char* out) {
  return std::make_unique<CaptureApp>(out, std::getenv("TARVO_RUNBOOK_CAPTURE_A"),
                                      std::getenv("TARVO_RUNBOOK_CAPTURE_B"));
});

TEST(RunbookWindowCapture, ScanCompareCopyVerifyEndsAllOkInTheRealWindow) {
  testing::TempDir tmp;
  const fs::path a = tmp / "A", b = tmp / "B", data = tmp / "data";
  testing::write_file(a / "notes.txt", "meeting notes\n");
  testing::write_file(a / "photos" / "beach.jpg", std::string(70000, 'j'));
  testing::write_file(a / "photos" / "hill.jpg", std::string(5000, 'h'));
  testing::write_file(b / "notes.txt", "meeting notes\n");
  testing::write_file(b / "only in b.txt", "kept as it is\n");
  fs::create_directories(data);
  const fs::path png = tmp / "runbook.png";
  const int status = testing::rerun_under_xvfb({{"TARVO_RUNBOOK_CAPTURE_PNG", png.string()},
                                                {"TARVO_RUNBOOK_CAPTURE_A", a.string()},
                                                {"TARVO_RUNBOOK_CAPTURE_B", b.string()},
                                                {"TARVO_DATA_DIR", data.string()},
                                                {"LOCALAPPDATA", data.string()}});
  ASSERT_EQ(testing::exit_code(status), 0) << "5: no report arrived, 6: a step was not ok";

  // The copied files are there, and the receipt the runbook verified still holds.
  EXPECT_EQ(testing::read_all(b / "photos" / "beach.jpg"), std::string(70000, 'j'));
  EXPECT_EQ(testing::read_all(b / "photos" / "hill.jpg"), std::string(5000, 'h'));
  EXPECT_FALSE(fs::exists(a / "only in b.txt"));
  auto check = verify_receipt(b / ".tarvo" / "runbook-receipt.json");
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->checked, 2u);
  EXPECT_EQ(check->ok, 2u);

  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1320u);
  EXPECT_EQ(size->height, 860u);
  testing::keep_picture("TARVO_KEEP_RUNBOOK_CAPTURE", png);
}

}  // namespace
}  // namespace tarvo
