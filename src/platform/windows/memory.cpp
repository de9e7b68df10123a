#include "platform/memory.hpp"

namespace tarvo::platform {

// The process heap gives its free pages back on its own; nothing to ask of it here.
void release_free_memory() {}

}  // namespace tarvo::platform
