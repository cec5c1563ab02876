#include "catalogue/device_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <toml++/toml.h>

#include "catalogue/system_port_path.h"

namespace zq {

namespace {

constexpr std::string_view kBuiltInName = "devices.toml (built in)";

// Where a value came from, for the messages.
struct Place {
  std::string_view file;
  std::uint32_t line = 0;
  std::string key;  // dotted: "identity.serial.40"
};

[[noreturn]] void fail(const Place& place, std::string_view reason) {
  std::ostringstream text;
  text << place.file << ':' << place.line << ": key \"" << place.key << "\": " << reason;
  throw SettingsError(text.str());
}

// Dotted decimal a.b.c.d, each part 0..255 without leading zeros.
bool isIpv4Address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::uint32_t lineOf(const toml::node& node) { return node.source().begin.line; }

std::uint32_t lineOf(const toml::key& key, const toml::node& node) {
  const auto line = key.source().begin.line;
  return line != 0 ? line : lineOf(node);
}

// A decimal number without sign or leading zeros, at most `limit`; nullopt otherwise.
std::optional<long> parseDecimal(std::string_view text, long limit) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

// "hidraw", or "sim:" with a host and a port 1..65535.
bool validUsbBackend(std::string_view value) {
  if (value == "hidraw") return true;
  if (!value.starts_with("sim:")) return false;
  const auto rest = value.substr(4);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto port = parseDecimal(rest.substr(colon + 1), 65535);
  return port && *port > 0;
}

std::int64_t integerIn(const toml::node& node, const Place& place, std::int64_t lo,
                       std::int64_t hi, std::string_view what) {
  const auto* v = node.as_integer();
  if (v == nullptr) fail(place, std::string("expected ") + std::string(what));
  const std::int64_t value = v->get();
  if (value < lo || value > hi) {
    fail(place, "value out of range " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return value;
}

std::uint16_t u16(const toml::node& node, const Place& place) {
  return static_cast<std::uint16_t>(integerIn(node, place, 0, 0xFFFF, "an integer 0..65535"));
}

std::uint16_t ipPort(const toml::node& node, const Place& place) {
  return static_cast<std::uint16_t>(integerIn(node, place, 1, 0xFFFF, "a port number 1..65535"));
}

std::string text(const toml::node& node, const Place& place) {
  const auto* v = node.as_string();
  if (v == nullptr) fail(place, "expected a string");
  return v->get();
}

template <std::size_t N>
std::array<std::uint8_t, N> byteArray(const toml::node& node, const Place& place) {
  const std::string what = "expected an array of " + std::to_string(N) + " bytes 0..255";
  const auto* arr = node.as_array();
  if (arr == nullptr || arr->size() != N) fail(place, what);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto* v = (*arr)[i].as_integer();
    if (v == nullptr || v->get() < 0 || v->get() > 255) {
      Place at = place;
      at.line = lineOf((*arr)[i]);
      fail(at, what + " (element " + std::to_string(i) + ")");
    }
    out[i] = static_cast<std::uint8_t>(v->get());
  }
  return out;
}

const toml::table& tableOf(const toml::node& node, const Place& place) {
  const auto* t = node.as_table();
  if (t == nullptr) fail(place, "expected a table");
  return *t;
}

template <std::size_t N>
void applyIdentity(std::array<std::optional<std::uint32_t>, N>& keys, const toml::table& table,
                   const Place& section) {
  for (const auto& [key, node] : table) {
    Place place{section.file, lineOf(key, node), section.key + "." + std::string(key.str())};
    const auto index = parseDecimal(key.str(), std::numeric_limits<int>::max());
    if (!index) fail(place, "not a list index");
    if (*index >= static_cast<long>(N)) {
      fail(place, "index out of range 0.." + std::to_string(N - 1));
    }
    keys[static_cast<std::size_t>(*index)] = static_cast<std::uint32_t>(
        integerIn(node, place, 0, 0xFFFFFFFFll, "an integer 0..4294967295 (u32)"));
  }
}

void applyPorts(DeviceSettings& s, const toml::table& table, const Place& section) {
  for (const auto& [key, node] : table) {
    Place place{section.file, lineOf(key, node), section.key + "." + std::string(key.str())};
    const std::string_view name = key.str();
    std::optional<long> n;
    if (name.size() > 3 && name.substr(0, 3) == "COM") n = parseDecimal(name.substr(3), 65535);
    if (!n || *n < 1) fail(place, "port key must be COM<n> with n from 1 to 65535");
    std::string path = text(node, place);
    if (path.empty()) fail(place, "empty device path");
    s.ports[static_cast<int>(*n)] = std::move(path);
  }
}

using Setter = std::function<void(DeviceSettings&, const toml::node&, const Place&)>;
using KeyTable = std::initializer_list<std::pair<std::string_view, Setter>>;

void applyKeys(DeviceSettings& s, const toml::table& table, const Place& section,
               const KeyTable& keys) {
  for (const auto& [key, node] : table) {
    Place place{section.file, lineOf(key, node), section.key + "." + std::string(key.str())};
    const Setter* setter = nullptr;
    for (const auto& [name, fn] : keys) {
      if (name == key.str()) setter = &fn;
    }
    if (setter == nullptr) fail(place, "unknown key");
    (*setter)(s, node, place);
  }
}

void applyDocument(DeviceSettings& s, const toml::table& root, std::string_view file) {
  for (const auto& [key, node] : root) {
    const std::string name(key.str());
    Place place{file, lineOf(key, node), name};
    const toml::table& table = tableOf(node, place);
    if (name == "identity") {
      for (const auto& [sub, subNode] : table) {
        Place subPlace{file, lineOf(sub, subNode), name + "." + std::string(sub.str())};
        const toml::table& keys = tableOf(subNode, subPlace);
        if (sub.str() == "serial") {
          applyIdentity(s.serialKeys, keys, subPlace);
        } else if (sub.str() == "ethernet") {
          applyIdentity(s.ethernetKeys, keys, subPlace);
        } else if (sub.str() == "usb") {
          applyIdentity(s.usbKeys, keys, subPlace);
        } else {
          fail(subPlace, "unknown section");
        }
      }
    } else if (name == "ports") {
      applyPorts(s, table, place);
    } else if (name == "ethernet") {
      applyKeys(s, table, place,
                {{"udp_port", [](auto& d, auto& n, auto& p) { d.udpPort = ipPort(n, p); }},
                 {"tcp_port", [](auto& d, auto& n, auto& p) { d.tcpPort = ipPort(n, p); }},
                 {"broadcast", [](auto& d, auto& n, auto& p) {
                    std::string addr = text(n, p);
                    if (!isIpv4Address(addr)) fail(p, "expected an IPv4 address a.b.c.d");
                    d.broadcast = std::move(addr);
                  }}});
    } else if (name == "login") {
      applyKeys(s, table, place,
                {{"user", [](auto& d, auto& n, auto& p) { d.loginUser = text(n, p); }},
                 {"default_password",
                  [](auto& d, auto& n, auto& p) { d.defaultPassword = text(n, p); }},
                 {"password_code_page",
                  [](auto& d, auto& n, auto& p) { d.passwordCodePage = text(n, p); }}});
    } else if (name == "entry") {
      applyKeys(s, table, place,
                {{"signature",
                  [](auto& d, auto& n, auto& p) { d.entrySignature = byteArray<10>(n, p); }},
                 {"unlock_kardo1_3",
                  [](auto& d, auto& n, auto& p) { d.unlockKardo103 = u16(n, p); }},
                 {"unlock_cpu_board",
                  [](auto& d, auto& n, auto& p) { d.unlockCpuBoard = u16(n, p); }}});
    } else if (name == "modbus") {
      applyKeys(s, table, place,
                {{"register_kardo", [](auto& d, auto& n, auto& p) { d.registerKardo = u16(n, p); }},
                 {"register_cpu_board",
                  [](auto& d, auto& n, auto& p) { d.registerCpuBoard = u16(n, p); }},
                 {"register_darv", [](auto& d, auto& n, auto& p) { d.registerDarv = u16(n, p); }}});
    } else if (name == "usb") {
      applyKeys(s, table, place,
                {{"vendor_id", [](auto& d, auto& n, auto& p) { d.usbVendorId = u16(n, p); }},
                 {"backend", [](auto& d, auto& n, auto& p) {
                    std::string value = text(n, p);
                    if (!validUsbBackend(value)) {
                      fail(p, "expected \"hidraw\" or \"sim:HOST:PORT\"");
                    }
                    d.usbBackend = std::move(value);
                  }}});
    } else if (name == "metrology") {
      applyKeys(s, table, place,
                {{"digest",
                  [](auto& d, auto& n, auto& p) { d.metrologyDigest = byteArray<16>(n, p); }}});
    } else {
      fail(place, "unknown section");
    }
  }
}

toml::table parseText(std::string_view text, std::string_view file) {
  try {
    return toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << file << ':' << e.source().begin.line << ": " << e.description();
    throw SettingsError(message.str());
  }
}

}  // namespace

DeviceSettings parseDeviceSettings(std::string_view defaultsToml, const std::string* overridePath) {
  DeviceSettings settings;
  applyDocument(settings, parseText(defaultsToml, kBuiltInName), kBuiltInName);
  if (overridePath != nullptr) {
    std::ifstream in(*overridePath, std::ios::binary);
    if (!in) {
      throw SettingsError(*overridePath + ": cannot open the file: " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw SettingsError(*overridePath + ": cannot read the file");
    const std::string text = content.str();
    applyDocument(settings, parseText(text, *overridePath), *overridePath);
  }
  return settings;
}

const DeviceSettings& deviceSettings() {
  static const DeviceSettings settings = [] {
    const char* path = std::getenv("ZQBOOTLOADER_DEVICES");
    if (path != nullptr && *path != '\0') {
      const std::string overridePath(path);
      return parseDeviceSettings(kDefaultDevicesToml, &overridePath);
    }
    return parseDeviceSettings(kDefaultDevicesToml, nullptr);
  }();
  return settings;
}

std::optional<std::uint32_t> DeviceSettings::identityKey(ConnectionType type, int index) const {
  auto pick = [index](const auto& keys) -> std::optional<std::uint32_t> {
    if (index < 0 || static_cast<std::size_t>(index) >= keys.size()) return std::nullopt;
    return keys[static_cast<std::size_t>(index)];
  };
  switch (type) {
    case ConnectionType::Serial: return pick(serialKeys);
    case ConnectionType::Ethernet: return pick(ethernetKeys);
    case ConnectionType::Usb: return pick(usbKeys);
  }
  return std::nullopt;
}

std::string DeviceSettings::portPath(int n) const {
  if (const auto it = ports.find(n); it != ports.end()) return it->second;
  return systemPortPath(n);
}

}  // namespace zq
