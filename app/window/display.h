// Whether the window can be shown at all: a console session without a display gets a clear
// message instead of the toolkit's abort.
#pragma once

#include <string>

namespace zq::window {

// Empty when a display is there, else why not.
std::string missingDisplay();

}  // namespace zq::window
