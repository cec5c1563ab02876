// The device models the tool knows: one list per link, the command-line keys and the USB
// product tables. Everything here is constant data; lookups are exact, case included.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zq {

enum class ConnectionType : int { Serial = 0, Ethernet = 1, Usb = 2 };

// Position of a model in the list of the current link (serial 0..32, Ethernet 0..16); for USB
// the position in the list of enumerated devices.
using DeviceIndex = int;

inline constexpr int kSerialDeviceCount = 33;
inline constexpr int kEthernetDeviceCount = 17;
inline constexpr int kUsbKindCount = 14;

// The 33 serial names or the 17 Ethernet names in list order; empty for USB.
std::span<const std::string_view> deviceNames(ConnectionType connectionType);

// DeviceIndex for a command-line key, -1 if unknown.
int keyToSerialIndex(std::string_view key);
int keyToEthernetIndex(std::string_view key);
// UsbKind for a command-line key, -1 if unknown.
int keyToUsbKind(std::string_view key);

struct UsbProduct {
  int kind;                  // UsbKind 0..13
  std::string_view name;     // display name
};

bool isSupportedProduct(std::string_view productString);
UsbProduct productToKind(std::string_view productString);
std::string_view productNumberToName(std::uint16_t pid);

// The command-line key of a serial or Ethernet list entry, or of a UsbKind for USB; empty when
// the model has none or the index is outside the list.
std::string_view deviceKey(ConnectionType connectionType, int index);
// The display name of a UsbKind; empty outside 0..13.
std::string_view usbKindName(int kind);

// True for the Ethernet list entries updated through the TCP bootloader (0, 3, 4).
bool isTcpEthernetDevice(DeviceIndex index);

}  // namespace zq
