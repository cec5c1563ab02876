#include <cstdlib>

#include "app/window/display.h"

namespace zq::window {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string missingDisplay() {
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
  return "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

}  // namespace zq::window
