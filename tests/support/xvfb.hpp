// The command prefix that runs a program under a virtual X display. CTest runs tests in parallel, and
// `xvfb-run -a` alone starts every search for a free display at 99, so two tests starting together can pick
// the same one; each test process starts its search at a display of its own instead.
#pragma once

#include <unistd.h>

#include <string>

namespace tarvo::testing {

inline std::string xvfb_run_prefix() {
  return "xvfb-run -a -n " + std::to_string(100 + ::getpid() % 20000) + " -s '-screen 0 1400x900x24'";
}

}  // namespace tarvo::testing
