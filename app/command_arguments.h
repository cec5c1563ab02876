// The program's arguments as UTF-8 texts, argument 0 first; one implementation per platform.
#pragma once

#include <string>
#include <vector>

namespace zq {

// Linux: argv as it is. Windows: the wide command line, so that file names outside the
// system's narrow code page arrive whole.
std::vector<std::string> commandArguments(int argc, char** argv);

}  // namespace zq
