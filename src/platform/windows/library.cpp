#include "platform/library.hpp"

#include "platform/windows/win.hpp"

namespace tarvo::platform {

bool keep_library_loaded(const char* name) {
  // Pinned, not merely referenced: no number of FreeLibrary calls unmaps it.
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, win::to_wide_nul(name).c_str(), &module) != 0;
}

}  // namespace tarvo::platform
