// The settings the window persists between runs and the console run reads: the user's
// settings store of organisation "TVR", application "BootLoader". On Linux the INI file
// $XDG_CONFIG_HOME/TVR/BootLoader.conf (~/.config/TVR/BootLoader.conf by default, through
// QSettings); on Windows the registry key HKEY_CURRENT_USER\Software\TVR\BootLoader.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zq {

// The lists of the connection panel, in list order.
inline constexpr std::array<std::string_view, 9> kSpeedTexts = {
    "115200", "57600", "38400", "19200", "9600", "4800", "2400", "1200", "600"};
inline constexpr std::array<std::string_view, 3> kParityTexts = {"None", "Even", "Odd"};
inline constexpr std::array<std::string_view, 2> kProtocolTexts = {"ft3", "modbus"};

// The index of the entry whose text equals `text`, else 0 (the first entry).
int listIndexOf(std::span<const std::string_view> list, std::string_view text);

struct PersistedSettings {
  std::string connection;       // "Connection": "COM<n>", "TCP/IP" or "USB"
  std::string speed;            // "Speed"
  std::string parity;           // "Parity"
  std::string protocol;         // "Protocol"
  std::string address;          // "Address"
  std::string connectSerial;    // "ConnectSerial"
  bool ethBroadcast = false;    // "EthBroadcast"
  std::string device;           // "Device"
  std::string lastDevice;       // "LastDevice"
  int noReqClose = 0;           // "NoReqClose"
  std::string ip;               // "IP"
  std::array<std::string, 10> lastFiles;  // "LastFile0".."LastFile9"
};

// Reads every value; a missing value leaves its field empty (or false / 0).
PersistedSettings loadSettings();
// Writes every value (the window at its close). A store that cannot be written gets nothing;
// the answer is then what failed, in one message, else empty.
std::string saveSettings(const PersistedSettings& settings);

}  // namespace zq
