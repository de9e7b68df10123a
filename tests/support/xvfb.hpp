// The command prefix that runs a program under a virtual X display. CTest runs tests in parallel, and
// `xvfb-run -a` alone starts every search for a free display at 99, so two tests starting together can pick
// the same one; each test process starts its search at a display of its own instead.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvo::testing {

#if defined(__SANITIZE_ADDRESS__)
// Mesa's software OpenGL driver, which the display's close unloads. The driver never frees two small blocks
// of its own; once it is unloaded the leak check can no longer tell whose they are and reports them against
// the program. Loaded with the program, it stays to the end and the blocks stay reachable from it.
inline constexpr const char* kSoftwareGlDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
#endif

// Mesa's shader cache is turned off: it lies in the user's home (~/.cache), which no test writes.
inline std::string xvfb_run_prefix() {
  std::string prefix = "MESA_SHADER_CACHE_DISABLE=true xvfb-run -a -n " +
                       std::to_string(100 + ::getpid() % 20000) + " -s '-screen 0 1400x900x24'";
#if defined(__SANITIZE_ADDRESS__)
  std::error_code ec;
  if (std::filesystem::exists(kSoftwareGlDriver, ec))
    prefix += std::string(" env LD_PRELOAD=") + kSoftwareGlDriver +
              " ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\"";
#endif
  return prefix;
}

}  // namespace tarvo::testing
