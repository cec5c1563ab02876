// The rule for the text of a device's IP address, one for the window's field and for the steps
// that connect (so a console run is held to it as well).
#pragma once

#include <optional>
#include <string_view>

#include "link/socket_backend.h"

namespace zq {

// Four dot-separated groups of decimal digits, each below 255 (leading zeros allowed), not all
// four 0, nothing after the fourth.
bool ipAddressValid(std::string_view text);
// The address that the text names when it holds to that rule; nothing otherwise.
std::optional<Ipv4> deviceIpv4(std::string_view text);

}  // namespace zq
