// Whether the window can be shown: a program started in a session without a desktop (as a
// service, or from a remote shell such as OpenSSH) gets a clear message instead of a window
// that nobody sees.
#include <windows.h>

#include <cstdlib>

#include "app/window/display.h"

namespace zq::window {

std::string missingDisplay() {
  // A platform chosen on purpose (the offscreen one of the tests) needs no desktop.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && *platform)
    return {};
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (station != nullptr &&
      GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
      (flags.dwFlags & WSF_VISIBLE) == 0)
    return "no desktop to open the window on (the program runs in a session without one, "
           "such as a service or a remote shell)";
  if (GetSystemMetrics(SM_CMONITORS) < 1) return "no display to open the window on";
  return {};
}

}  // namespace zq::window
