#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/window/display.h"

namespace zq::window {
namespace {

const char* value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool startsWith(const char* text, const char* prefix) {
  return std::string(text).rfind(prefix, 0) == 0;
}

// Whether the X display named by DISPLAY answers; true when this cannot be told (no X client
// library here), so that the toolkit decides.
bool xDisplayAnswers() {
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return true;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool answers = true;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    void* connection = connect(nullptr, nullptr);
    answers = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr) disconnect(connection);
  }
  ::dlclose(xcb);
  return answers;
}

// Whether the Wayland socket named by WAYLAND_DISPLAY is there.
bool waylandSocketThere(const char* display) {
  std::string path = display;
  if (path.front() != '/') {
    const char* runtime = value("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string missingDisplay() {
  const char* platform = value("QT_QPA_PLATFORM");
  // A platform other than the desktop ones (offscreen, vnc...) needs no display.
  if (platform != nullptr && !startsWith(platform, "xcb") && !startsWith(platform, "wayland"))
    return {};
  const char* wayland = value("WAYLAND_DISPLAY");
  const char* x = value("DISPLAY");
  const bool wantsX = platform != nullptr && startsWith(platform, "xcb");
  if (wayland != nullptr && !wantsX && waylandSocketThere(wayland)) return {};
  if (x != nullptr) {
    if (xDisplayAnswers()) return {};
    return std::string("the display DISPLAY=") + x + " cannot be opened";
  }
  if (wayland != nullptr) return std::string("the display WAYLAND_DISPLAY=") + wayland + " cannot be opened";
  return "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

}  // namespace zq::window
