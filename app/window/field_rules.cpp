#include "app/window/field_rules.h"

#include "protocol/ip_address_rule.h"

#include <algorithm>
#include <cctype>

namespace zq::window {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A decimal integer of digits only, capped so that long texts cannot overflow.
std::optional<long long> decimal(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

int wrap(int value, int low, int high) {
  if (value > high) return low;
  if (value < low) return high;
  return value;
}

template <std::size_t N>
bool oneOf(int value, const int (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

}  // namespace

bool ipTextValid(std::string_view text) { return ipAddressValid(text); }

bool fillByteTextValid(std::string_view text) {
  if (text.size() != 3 && text.size() != 4) return false;
  if (text.substr(0, 2) != "0x") return false;
  return std::all_of(text.begin() + 2, text.end(), isHexDigit);
}

int stepPort(int port, int delta) { return wrap(port + delta, kPortMin, kPortMax); }

int stepAddress(int address, int delta) {
  return wrap(address + delta, kAddressMin, kAddressMax);
}

std::string portFieldText(int port) { return "COM" + std::to_string(port); }

std::optional<int> portFromFieldText(std::string_view text) {
  if (text.size() <= 3 || text.substr(0, 3) != "COM") return std::nullopt;
  const auto v = decimal(text.substr(3));
  if (!v || *v < kPortMin || *v > kPortMax) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<int> addressFromText(std::string_view text) {
  const auto v = decimal(text);
  if (!v || *v < kAddressMin || *v > kAddressMax) return std::nullopt;
  return static_cast<int>(*v);
}

RecentFiles updateRecentFiles(const RecentFiles& old, const std::string& path) {
  RecentFiles out{};
  if (path.empty()) return old;
  std::size_t n = 0;
  out[n++] = path;
  for (const std::string& entry : old) {
    if (n == out.size()) break;
    if (entry.empty() || entry == path) continue;
    out[n++] = entry;
  }
  return out;
}

ConnectionChoice parseConnectionText(std::string_view text) {
  if (text == "TCP/IP") return {ConnectionType::Ethernet, 1};
  if (text == "USB") return {ConnectionType::Usb, 1};
  if (const auto port = portFromFieldText(text)) return {ConnectionType::Serial, *port};
  return {ConnectionType::Serial, 1};
}

std::string connectionText(ConnectionType type, int port) {
  switch (type) {
    case ConnectionType::Ethernet: return "TCP/IP";
    case ConnectionType::Usb: return "USB";
    case ConnectionType::Serial: break;
  }
  return portFieldText(port);
}

ServicePanelKind servicePanelFor(ConnectionType type, DeviceIndex device, int usbKind) {
  static constexpr int kSerialMetrology[] = {10, 26, 27, 28};
  static constexpr int kEthernetMetrology[] = {7, 8, 11, 12};
  static constexpr int kUsbMetrology[] = {0, 1, 2, 8};
  switch (type) {
    case ConnectionType::Serial:
      if (device == 25) return ServicePanelKind::FramClock;
      return oneOf(device, kSerialMetrology) ? ServicePanelKind::Metrology
                                             : ServicePanelKind::None;
    case ConnectionType::Ethernet:
      return oneOf(device, kEthernetMetrology) ? ServicePanelKind::Metrology
                                               : ServicePanelKind::None;
    case ConnectionType::Usb:
      return oneOf(usbKind, kUsbMetrology) ? ServicePanelKind::Metrology
                                           : ServicePanelKind::None;
  }
  return ServicePanelKind::None;
}

bool resetCfgShown(ConnectionType type, DeviceIndex device) {
  static constexpr int kSerialWithout[] = {11, 15, 16, 17, 18, 19, 23, 24, 25, 30, 31};
  switch (type) {
    case ConnectionType::Usb: return true;
    case ConnectionType::Ethernet: return false;
    case ConnectionType::Serial: return !oneOf(device, kSerialWithout);
  }
  return false;
}

bool connectBySerialShown(DeviceIndex device) {
  return device != 0 && device != 3 && device != 4;
}

std::string serialFieldText(std::uint32_t serial) {
  if (serial == kSerialNotSet) return std::string(kSerialNotSetText);
  if (serial <= kSerialShownMax) return std::to_string(serial);
  return std::string(kSerialErrorText);
}

SerialFieldRule serialFieldRule(ConnectionType type, DeviceIndex device, bool hasSerialStep) {
  if (type != ConnectionType::Serial) return {hasSerialStep, hasSerialStep};
  static constexpr int kHidden[] = {11, 14, 23, 31};
  static constexpr int kFixed[] = {15, 17, 18, 19};
  return {!oneOf(device, kHidden), !oneOf(device, kFixed)};
}

std::optional<std::uint32_t> serialFromFieldText(std::string_view text) {
  if (text == kSerialErrorText) return std::nullopt;
  const auto v = decimal(text);
  if (!v || *v >= kSerialNotSet) return kSerialNotSet;
  return static_cast<std::uint32_t>(*v);
}

std::string versionDisplayText(std::string_view fileVersion) {
  std::size_t dot = std::string_view::npos;
  std::size_t from = 0;
  for (int n = 0; n < 3; ++n) {
    dot = fileVersion.find('.', from);
    if (dot == std::string_view::npos) return std::string(fileVersion);
    from = dot + 1;
  }
  return std::string(fileVersion.substr(0, dot)) + "  Build:" +
         std::string(fileVersion.substr(dot + 1));
}

std::string buildDateText(std::string_view compilerDate) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (compilerDate.size() < 11) return std::string(compilerDate);
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (compilerDate.substr(0, 3) == kMonths[i]) month = i + 1;
  std::string day(compilerDate.substr(4, 2));
  if (!day.empty() && day[0] == ' ') day[0] = '0';
  if (month == 0 || !isDigit(day[0]) || !isDigit(day[1])) return std::string(compilerDate);
  std::string text = day;
  text += month < 10 ? ".0" : ".";
  text += std::to_string(month);
  text += '.';
  text += compilerDate.substr(7);
  return text;
}

}  // namespace zq::window
