#include "app/window/system_notice.h"

namespace zq::window {

// The desktops have no balloon tip of their own that a window can place: the window's frame.
std::unique_ptr<SystemNotice> makeSystemNotice() { return nullptr; }

}  // namespace zq::window
