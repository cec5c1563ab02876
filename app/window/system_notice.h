// The platform's own completion notice, where it has one: on Windows a balloon tip (a tracking
// tooltip of the common controls) at a screen position, owned by the main window. Where the
// platform has none (or the tip cannot be made) the main window shows a small frame of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zq::window {

class SystemNotice {
 public:
  virtual ~SystemNotice() = default;
  // Shows the tip with its title (and the information icon) and text at the screen position
  // (x, y) for the native window `owner`; false when there is no such window or the tip
  // cannot be made.
  virtual bool show(std::uintptr_t owner, int x, int y, const std::string& title,
                    const std::string& text) = 0;
  // Removes the tip; nothing when none is shown.
  virtual void hide() = 0;
};

// nullptr where the platform has no notice of its own.
std::unique_ptr<SystemNotice> makeSystemNotice();

}  // namespace zq::window
