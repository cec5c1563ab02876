// Report sizes from a HID report descriptor, as the HID capabilities state them: for input and
// output, the longest report in bytes with the report ID byte counted. Used where the HID
// library cannot tell the sizes itself (on Linux the descriptor comes from sysfs,
// /sys/class/hidraw/hidrawN/device/report_descriptor).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "link/hid_backend.h"

namespace zq {

// Nothing when the descriptor is cut off inside an item or pops more than it pushed.
std::optional<HidCaps> reportSizesFromDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace zq
