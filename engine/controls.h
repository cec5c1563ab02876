// The controls of the main window that the session engine enables, disables or re-captions,
// named independently of any toolkit. The window maps them onto its widgets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

enum class Control : std::uint8_t {
  Auto,                // "Auto" / "Cancel"
  Connect,             // "Connect" / "Cancel" / "Reset"
  Erase,
  Program,
  Verify,
  ResetCfg,            // "Reset cfg"
  OpenFile,            // the open-file button
  FileList,            // the recent-files list
  SetSerial,           // "задать"
  SerialField,         // the serial-number field
  IpField,             // Ethernet: the IP field
  ConnectBySerialBox,  // Ethernet: "Подключение по S/N"
  ConnectSerialField,  // Ethernet: the S/N field
  UsbRefresh,          // the USB list refresh button
  DeviceList,          // the device list
  // The three link radio buttons, the port, address, speed, parity and
  // protocol fields with their labels and both up-down buttons.
  ConnectionSettings,
  // The five FRAM and clock buttons, the metrology button and the fill-byte field.
  ServicePanel,
  Count
};

inline constexpr std::size_t kControlCount = static_cast<std::size_t>(Control::Count);

inline constexpr std::size_t controlSlot(Control c) { return static_cast<std::size_t>(c); }

}  // namespace zq
