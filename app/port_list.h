// The serial ports the system has, for `zqbootloader list`. One implementation per platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct SystemPort {
  std::string name;          // device path or port name
  std::string description;
  std::optional<std::uint16_t> usbVendor;   // a USB serial adapter's IDs
  std::optional<std::uint16_t> usbProduct;
  std::string serial;        // a USB adapter's serial number, empty when none
};

std::vector<SystemPort> systemSerialPorts();

}  // namespace zq
