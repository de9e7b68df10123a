// The PowerShell the holder probe starts: the one every machine of the platform has. Built into the Windows
// test binary as well, where it must name Windows PowerShell.
#include <gtest/gtest.h>

#include <string>

#include "drives/drives.hpp"

namespace tarvo {
namespace {

TEST(HolderProbeProgramTest, NamesThePlatformsOwnPowerShell) {
#if defined(_WIN32)
  EXPECT_EQ(std::string(holder_probe_program()), "powershell.exe");
#else
  EXPECT_EQ(std::string(holder_probe_program()), "pwsh");
#endif
}

}  // namespace
}  // namespace tarvo
