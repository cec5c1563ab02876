#include "app/window/display.h"

namespace zq::window {

// A Windows desktop session always has its display.
std::string missingDisplay() { return {}; }

}  // namespace zq::window
