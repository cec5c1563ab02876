// Device-side values the tool and the simulator must agree on (identity keys, unlock values,
// entry signature, ports, ...). Defaults come from config/devices.toml, compiled into the
// program; the file named by ZQBOOTLOADER_DEVICES overrides them key by key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"

namespace zq {

// A settings file that cannot be used; what() names the file, the line and the key.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceSettings {
  // [identity.serial], [identity.ethernet], [identity.usb]: no entry = the model has no key.
  std::array<std::optional<std::uint32_t>, kSerialDeviceCount> serialKeys{};
  std::array<std::optional<std::uint32_t>, kEthernetDeviceCount> ethernetKeys{};
  std::array<std::optional<std::uint32_t>, kUsbKindCount> usbKeys{};

  // [ports] COM<n> = "<device path>"
  std::map<int, std::string> ports;

  // [ethernet]
  std::uint16_t udpPort = 4553;
  std::uint16_t tcpPort = 23;
  std::string broadcast = "255.255.255.255";

  // [login]
  std::string loginUser;
  std::string defaultPassword;
  // The code page of the UDP connect request's password (an iconv name); Windows uses the
  // system's ANSI code page instead.
  std::string passwordCodePage = "CP1251";

  // [entry]: the model-code entry signature and the two unlock values
  std::array<std::uint8_t, 10> entrySignature{};
  std::uint16_t unlockKardo103 = 0;    // register 0x0042 of KARDO-1-0/3(4/3)
  std::uint16_t unlockCpuBoard = 0;    // CPU board FT3 and Modbus entry

  // [modbus]: the three entry registers
  std::uint16_t registerKardo = 0;     // COM 0, 3, 4
  std::uint16_t registerCpuBoard = 0;  // COM 25, 30
  std::uint16_t registerDarv = 0;      // COM 29

  // [usb]
  std::uint16_t usbVendorId = 0;
  // The HID layer: "hidraw" (the system's) or "sim:HOST:PORT" (the simulated bus of zqsim).
  std::string usbBackend = "hidraw";

  // [metrology]: the fixed digest reported for LOMAR-2 PINDO
  std::array<std::uint8_t, 16> metrologyDigest{};

  // IdentityKey of a list entry (serial/Ethernet index, or UsbKind for USB).
  std::optional<std::uint32_t> identityKey(ConnectionType type, int index) const;

  // Device path of COM n: the [ports] entry, else the system's (systemPortPath).
  std::string portPath(int n) const;
};

// Parses the defaults, then applies the override file if a path is given. Throws SettingsError.
DeviceSettings parseDeviceSettings(std::string_view defaultsToml, const std::string* overridePath);

// The process-wide settings: compiled-in defaults plus $ZQBOOTLOADER_DEVICES, loaded on first
// use. Throws SettingsError on a bad file.
const DeviceSettings& deviceSettings();

// The compiled-in text of config/devices.toml.
extern const std::string_view kDefaultDevicesToml;

}  // namespace zq
