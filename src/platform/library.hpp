// Libraries that must stay loaded to the process's end.
#pragma once

namespace tarvo::platform {

// Keeps the library `name` (a module name such as "xinput1_4.dll"), when the process has it loaded, mapped
// until the process ends, however often it is freed after this; loads nothing. At the process's end the
// system stops every other thread before it detaches a library, so a thread of the library's own never
// runs in it after it is gone. True when the library was loaded and is kept; always false on Linux, whose
// window loads no such library.
bool keep_library_loaded(const char* name);

}  // namespace tarvo::platform
