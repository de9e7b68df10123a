// The program's command line as text.
#pragma once

#include <string>
#include <vector>

namespace tarvo::platform {

// The program's arguments after its name, as UTF-8 text. On Windows they are read from the process's UTF-16
// command line (`argv` there is in the ANSI code page, which cannot hold every name; an unpaired surrogate
// becomes U+FFFD); elsewhere they are `argv` as given.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace tarvo::platform
