#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>

#include "../support/fs_fixture.hpp"
#include "platform/dialogs.hpp"

namespace tarvo::platform {
namespace {

using testing::EnvGuard;
using testing::TempDir;

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The error box hands its text to the dialog program as one argument, exactly as given: a stand-in
// `zenity` first on PATH writes each argument it receives on a line of its own.
TEST(ErrorBox, TextReachesTheDialogProgramUnchanged) {
  TempDir dir;
  const fs::path out = dir / "args.txt";
  testing::write_file(dir / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                          out.string() + "'\n");
  ::chmod((dir / "zenity").c_str(), 0755);
  EnvGuard env;
  env.set("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  env.set("DISPLAY", ":0");

  const std::string text =
      "--compare needs two folder paths:\ntarvo-gui.exe --compare \"X:\\\" \"Y:\\\"\n\nUnlock both encrypted "
      "vaults first so both mounted folders exist. \\n <b>not bold</b> 100%";
  show_error_box("Tarvo", text);
  EXPECT_EQ(testing::read_all(out), "--error\n--no-markup\n--title=Tarvo\n--text=" + text + "\n");
}
#endif

}  // namespace
}  // namespace tarvo::platform
