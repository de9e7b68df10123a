// The log file of a process that a test starts to run the real window: the log beside the executable is
// shared by every test process of the build, so such a process logs into a file of its own in the temporary
// folder (a test that reads a window's log names its own file). The window's process ends with _Exit, so it
// removes the file itself before it does.
#pragma once

#include <string>
#include <system_error>

#include "base/base.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::testing {

class OwnWindowLog {
 public:
  OwnWindowLog()
      : path_(fs::temp_directory_path() /
              path_from_utf8("tarvo-window-" + std::to_string(platform::process_id()) + ".log")),
        use_(path_) {}
  OwnWindowLog(const OwnWindowLog&) = delete;
  OwnWindowLog& operator=(const OwnWindowLog&) = delete;
  void remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
  telemetry::LogPathOverride use_;
};

}  // namespace tarvo::testing
