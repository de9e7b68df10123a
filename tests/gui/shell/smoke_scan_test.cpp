// The real executable under Xvfb: a folder on the command line is scanned once the window is up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "../../support/fs_fixture.hpp"
#include "../../support/xvfb.hpp"
#include "shell_env.hpp"

namespace tarvo {
namespace {

TEST(SmokeScanTest, FolderOnTheCommandLineIsScannedToItsResult) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempDir tmp;
  // A copy of the executable, so its log file lands in the temporary folder.
  fs::path exe = tmp / "tarvo-gui";
  fs::copy_file(TARVO_GUI_EXE, exe);
  fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::path root = tmp / "photos";
  testing::write_duplicates(root);

  std::string cmd = tarvo::testing::xvfb_run_prefix() +
                    " env TARVO_SMOKE_EXIT_AFTER_SCAN=1 TARVO_DATA_DIR='" + data.string() +
                    "' LOCALAPPDATA='" + data.string() + "' '" + exe.string() + "' '" + root.string() +
                    "' </dev/null >/dev/null 2>'" + (tmp / "stderr.txt").string() + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_all(tmp / "stderr.txt");

  std::string log = testing::read_all(tmp / "tarvo.log");
  EXPECT_NE(log.find(" scan: start roots=" + root.string() + " deep=false\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" scan: done files=3 findings=1 cache_hits=0 elapsed_ms="), std::string::npos) << log;
  size_t checkpoints = 0;
  for (const auto& entry : fs::directory_iterator(data / "snapshots"))
    checkpoints += entry.path().extension() == ".json";
  EXPECT_EQ(checkpoints, 1u);
}

}  // namespace
}  // namespace tarvo
