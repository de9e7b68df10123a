#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvo::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  // Besides shrinking the top of each heap, glibc returns the whole free pages inside them.
  ::malloc_trim(0);
#endif
}

}  // namespace tarvo::platform
