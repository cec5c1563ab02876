// The system's device path of serial port COM n, when the device settings map no other.
#pragma once

#include <string>

namespace zq {

// Linux: /dev/ttyS<n-1>; Windows: \\.\COM<n>. Empty for n < 1.
std::string systemPortPath(int n);

}  // namespace zq
