#include "platform/library.hpp"

namespace tarvo::platform {

bool keep_library_loaded(const char* /*name*/) {
  return false;
}

}  // namespace tarvo::platform
