// The rules of the main window's fields that do not need a widget: validation of the IP and
// fill-byte texts, the port and address up-downs, the recent-files list, the stored connection
// text, which service panel a device offers and how the serial-number field reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"

namespace zq::window {

// Four dot-separated decimal groups, each below 255, not all four 0, nothing after the fourth.
bool ipTextValid(std::string_view text);
// "0x" and one or two hexadecimal digits.
bool fillByteTextValid(std::string_view text);

inline constexpr int kPortMin = 1, kPortMax = 255;
inline constexpr int kAddressMin = 0, kAddressMax = 255;

// The port up-down and the mouse wheel: +1 / -1 with 255 and 1 wrapping into each other.
int stepPort(int port, int delta);
// The address up-down: 0..255 with 255 and 0 wrapping into each other.
int stepAddress(int address, int delta);
// "COM" and the port number.
std::string portFieldText(int port);
// Editing the port field: "COM" followed by a port number 1..255 gives that number.
std::optional<int> portFromFieldText(std::string_view text);
// The address field: an integer 0..255.
std::optional<int> addressFromText(std::string_view text);

inline constexpr std::size_t kRecentFileCount = 10;
using RecentFiles = std::array<std::string, kRecentFileCount>;

// `path` first, then the other non-empty entries in their order, at most ten.
RecentFiles updateRecentFiles(const RecentFiles& old, const std::string& path);

// The stored or given "Connection" text: "TCP/IP", "USB", or "COM" and a port number; anything
// else is the serial link with port 1.
struct ConnectionChoice {
  ConnectionType type = ConnectionType::Serial;
  int port = 1;
};
ConnectionChoice parseConnectionText(std::string_view text);
std::string connectionText(ConnectionType type, int port);

// The service panel that the selected device offers next to the main window.
enum class ServicePanelKind { None, Metrology, FramClock };
ServicePanelKind servicePanelFor(ConnectionType type, DeviceIndex device, int usbKind);
// Whether "Reset cfg" is shown for the device.
bool resetCfgShown(ConnectionType type, DeviceIndex device);
// Ethernet: whether "Подключение по S/N" and its S/N field are shown for the device.
bool connectBySerialShown(DeviceIndex device);

// The serial-number field during a session.
inline constexpr std::uint32_t kSerialNotSet = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSerialShownMax = 9'999'999u;
inline constexpr std::string_view kSerialNotSetText = "не задан";
inline constexpr std::string_view kSerialErrorText = "error";
// "не задан", the number in decimal up to 9 999 999, else "error".
std::string serialFieldText(std::uint32_t serial);
// What the serial-number field offers for the session's device. The two index lists of the
// rule are serial-list indices: they apply on the serial link only. On Ethernet and USB the
// field and "задать" follow whether the device's procedure writes a serial number at all.
struct SerialFieldRule {
  bool shown = false;     // the label and the field
  bool settable = false;  // "задать" and an editable field while no number is set
};
SerialFieldRule serialFieldRule(ConnectionType type, DeviceIndex device, bool hasSerialStep);
// A change of the field: the number it holds, "not set" for other text, nothing for "error"
// (the field keeps showing it).
std::optional<std::uint32_t> serialFromFieldText(std::string_view text);

// About window: "1.4.2.177" reads "1.4.2  Build:177" (the third dot becomes two blanks and
// "Build:"); a version without a third dot is shown as it is.
std::string versionDisplayText(std::string_view fileVersion);
// About window: a compiler date "Apr 27 2016" (or "Apr  7 2016") reads "27.04.2016".
std::string buildDateText(std::string_view compilerDate);

}  // namespace zq::window
