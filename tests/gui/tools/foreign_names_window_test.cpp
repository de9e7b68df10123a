// The runs of foreign_names_window.cpp in the real window under a virtual X display (the Windows build makes
// the same runs under Wine in scripts/test-windows.sh and compares its reports with these).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../../support/window_run.hpp"

namespace tarvo {
namespace {

std::string greek() {
  return "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt";
}

std::string run(const std::string& name, const testing::TempDir& tmp) {
  const int status = testing::rerun_window_case("TARVO_FOREIGN_WINDOW_DIR", tmp.path(),
                                                {{"TARVO_FOREIGN_WINDOW_RUN", name}});
  EXPECT_EQ(testing::exit_code(status), 0) << testing::read_all(tmp / "out.txt");
  if (const char* keep = std::getenv("TARVO_KEEP_FOREIGN_SHOTS")) {
    fs::create_directories(keep);
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().extension() == ".png")
        fs::copy_file(e.path(), fs::path(keep) / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  return testing::read_all(tmp / "report.txt");
}

TEST(ForeignNamesWindowTest, CompareCopyAndMirrorKeepTheNames) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const std::string report = run("compare", tmp);
  EXPECT_NE(report.find("only_left=only-in-A/" + greek() + "|\xF0\x9F\x93\xB7 photo.jpg\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("only_right=only-in-B/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("in_sync=1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("target is exact"), std::string::npos) << report;
  EXPECT_NE(report.find("on_disk=cmpB/only-in-A/" + greek() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("on_disk=cmpB/\xF0\x9F\x93\xB7 photo.jpg\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("on_disk=cmpB/only-in-B/"), std::string::npos) << report;
}

TEST(ForeignNamesWindowTest, QuarantineAndHardLinksKeepTheNames) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const char* mode : {"quarantine", "hardlink"}) {
    SCOPED_TRACE(mode);
    testing::TempDir tmp;
    const std::string report = run(mode, tmp);
    EXPECT_NE(report.find("groups_before=4\n"), std::string::npos) << report;
    EXPECT_NE(report.find("4 extra copy(ies) removed, 0 failed"), std::string::npos) << report;
    if (std::string(mode) == "quarantine")
      EXPECT_NE(report.find("__" + greek() + "\n"), std::string::npos) << report;
    else
      EXPECT_NE(report.find("on_disk=files/b/" + greek() + " (linked)\n"), std::string::npos) << report;
  }
}

// Names in Finnish, Japanese, Korean and Chinese: every character is drawn with its own glyph in the Review
// list, the finding's detail and the confirmation dialog, in every font that drew it
// (TARVO_KEEP_FOREIGN_SHOTS keeps the pictures).
TEST(ForeignNamesWindowTest, CjkNamesAreDrawnInTheirOwnLetters) {
  if (!testing::have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  const std::string report = run("cjk", tmp);
  EXPECT_NE(report.find("groups_before=3\n"), std::string::npos) << report;
  int glyphs = 0, shown = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("glyph ") && !line.starts_with("shown ")) continue;
    ++glyphs;
    // No font that drew a character still draws it as the mark; the characters of the finding whose detail
    // was shown are drawn with their own glyphs.
    EXPECT_NE(line.find(" stand_in=0"), std::string::npos) << line;
    if (line.starts_with("shown ")) {
      ++shown;
      EXPECT_NE(line.find(" own=1 "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(glyphs, 38) << report;
  EXPECT_GE(shown, 5) << report;
  for (const char* shot : {"cjk-review.png", "cjk-detail.png", "cjk-dialog.png"})
    EXPECT_TRUE(testing::png_size(tmp / shot)) << shot;
}

}  // namespace
}  // namespace tarvo
