// Handing memory the allocator holds free back to the system.
#pragma once

namespace tarvo::platform {

// Gives the memory the allocator holds free back to the system, so a step that frees much of what it built
// while it builds something larger does not keep both resident. Costs a pass over the allocator's free
// lists: call it between large pieces of work, never per item. Does nothing where the allocator cannot.
void release_free_memory();

}  // namespace tarvo::platform
