#include "catalogue/catalogue.h"

#include <array>
#include <optional>

namespace zq {

namespace {

// One row per list entry: display name and command-line key (empty: the model has no key).
struct ListEntry {
  std::string_view name;
  std::string_view key;
};

// "LOMAR-3М" ends in a Cyrillic М and "ORVEL-2-КП" has a Cyrillic КП in both lists.
constexpr std::array<ListEntry, kSerialDeviceCount> kSerialList = {{
    {"KARDO-1-12/6", "kardo1-12"},
    {"KARDO-1-16/3", "kardo1-16-3"},
    {"KARDO-1-16/6", "kardo1-16-6"},
    {"KARDO-1-18/3", "kardo1-18"},
    {"KARDO-1-24/0", "kardo1-24"},
    {"KARDO-1-24/0 (V2)", "kardo1-24m"},
    {"KARDO-1-0/22", "kardo1-22"},
    {"KARDO-1-0/3(4/3)", "kardo1-3"},
    {"KARDO-1-1W", "kardo1-1w"},
    {"KARDO-2", "kardo2"},
    {"LOMAR-2 PINDO", "pindo"},
    {"LOMAR-3", "lomar"},
    {"LOMAR-3М", "lomar3m"},
    {"LOMAR-3М (V2)", "lomar2mv2"},
    {"LOMAR-3 QOR", "qor"},
    {"TIBOR-1", "tibor"},
    {"TIBOR-2-AR", "tibor2"},
    {"TIBOR-3(Q24)", "tibor3Q24"},
    {"TIBOR-3(W228)", "tibor3w228"},
    {"TIBOR-3.1", "tibor3-1"},
    {"HALDA-1/2/3/4 144x144", "halda"},
    {"HALDA-1/2/3/4 120x120", "halda120"},
    {"HALDA-5", "halda5"},
    {"ORVEL-2 (V1) Ethernet", "orvel-et"},
    {"ORVEL-2 (V1) 2-Ethernet", "orvel-2et"},
    {"ORVEL-2 (V1) CPU", "orvel-cpu"},
    {"ORVEL-2 (V2)", "orvel2m"},
    {"ORVEL-2 (V2) 2-Ethernet", "orvel2m2eth"},
    {"ORVEL-2-КП", "orvelkp"},
    {"DARV120", "darv120"},
    {"FELK120", "felk120"},
    {"FELK120 Ethernet", "felk120eth"},
    {"BRIX", ""},
}};

struct EthernetEntry {
  std::string_view name;
  std::string_view key;
  bool tcp;  // TCP bootloader with login; otherwise UDP
};

constexpr std::array<EthernetEntry, kEthernetDeviceCount> kEthernetList = {{
    {"KARDO-1-12/6", "kardo1-12", true},
    {"KARDO-1-16/3", "kardo1-16-3", false},
    {"KARDO-1-16/6", "kardo1-16-6", false},
    {"KARDO-1-18/3", "kardo1-18", true},
    {"KARDO-1-24/0", "kardo1-24", true},
    {"KARDO-1-24/0 (V2)", "kardo1-24m", false},
    {"KARDO-1-0/22", "kardo1-22", false},
    {"KARDO-3", "kardo3", false},
    {"LOMAR-2 PINDO", "pindo", false},
    {"LOMAR-3М", "lomar3m", false},
    {"LOMAR-3М (V2)", "lomar2mv2", false},
    {"ORVEL-2 (V2)", "orvel2m", false},
    {"ORVEL-2 (V2) 2-Ethernet", "orvel2m2eth", false},
    {"ULNA-3.0 (Digital)", "ulna30d", false},
    {"ULNA-3.0 (Analog)", "ulna30a", false},
    {"ULNA-3.1 (Analog)", "ulna31a", false},
    {"RAVI-A", "ravia", false},
}};

// USB models by UsbKind. The display names differ from the other lists: "ORVEL-2-KП" has a
// Latin K, "LOMAR-3M" a Latin M, and the KARDO boards drop the hyphen after the family word.
struct UsbEntry {
  std::string_view product;   // USB product string the device reports
  std::string_view name;      // display name
  std::optional<std::uint16_t> pid;
  std::string_view key;       // command-line key, empty if none
};

constexpr std::array<UsbEntry, kUsbKindCount> kUsbList = {{
    {"ORVEL-2 (V2)", "ORVEL-2 (V2)", 0xE202, "orvel2m"},
    {"ORVEL-2-BC", "ORVEL-2-KП", 0xE203, "orvelkp"},
    {"ORVEL-2 (V2) 2-Ethernet", "ORVEL-2 (V2) 2-Ethernet", 0xE2E2, "orvel2m2eth"},
    {"ORVEL-2 (V1)", "ORVEL-2 (V1)", 0xE201, ""},
    {"FELK120", "FELK120 Ethernet", 0x1201, "felk120eth"},
    {"VOSK I/O Module", "VOSK Модуль ТУ/ТС", 0x1001, ""},
    {"LOMAR-3M", "LOMAR-3M", 0xE305, "lomar3m"},
    {"KARDO1-1W Module", "KARDO1-1W", 0xE101, "kardo1-1w"},
    {"KARDO-3", "KARDO-3", 0xE313, "kardo1-3"},
    {"KARDO1-24/0", "KARDO1-24/0", 0xD240, "kardo1-24m"},
    {"KARDO1-0/22", "KARDO1-0/22", 0xD022, "kardo1-22"},
    {"KARDO1-16/3R", "KARDO1-16/3R", std::nullopt, "kardo1-16-3"},
    {"KARDO1-16/6", "KARDO1-16/6", 0xD166, "kardo1-16-6"},
    {"RAVI-A", "RAVI-A", std::nullopt, "ravia"},
}};

constexpr std::string_view kUnknownProductNumber = "DEVICE NOT DEFINED!";
constexpr std::string_view kKindNotSet = "Тип устройства не задан!";

template <std::size_t N>
constexpr std::array<std::string_view, N> namesOf(const auto& list) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = list[i].name;
  return names;
}

constexpr auto kSerialNames = namesOf<kSerialDeviceCount>(kSerialList);
constexpr auto kEthernetNames = namesOf<kEthernetDeviceCount>(kEthernetList);

// Position of the row with this key; an empty key matches no row, so models without a key
// cannot be reached by "".
constexpr int findKey(const auto& list, std::string_view key) {
  if (key.empty()) return -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

constexpr int findProduct(std::string_view product) {
  for (std::size_t i = 0; i < kUsbList.size(); ++i) {
    if (kUsbList[i].product == product) return static_cast<int>(i);
  }
  return -1;
}

static_assert(findKey(kSerialList, "kardo1-3") == 7);
static_assert(findKey(kUsbList, "kardo1-3") == 8);
static_assert(findKey(kEthernetList, "kardo1-3") == -1);

}  // namespace

std::span<const std::string_view> deviceNames(ConnectionType connectionType) {
  switch (connectionType) {
    case ConnectionType::Serial: return kSerialNames;
    case ConnectionType::Ethernet: return kEthernetNames;
    case ConnectionType::Usb: break;
  }
  return {};
}

int keyToSerialIndex(std::string_view key) { return findKey(kSerialList, key); }

int keyToEthernetIndex(std::string_view key) { return findKey(kEthernetList, key); }

int keyToUsbKind(std::string_view key) { return findKey(kUsbList, key); }

std::string_view deviceKey(ConnectionType connectionType, int index) {
  const auto keyOf = [index](const auto& list) -> std::string_view {
    if (index < 0 || index >= static_cast<int>(list.size())) return {};
    return list[static_cast<std::size_t>(index)].key;
  };
  switch (connectionType) {
    case ConnectionType::Serial: return keyOf(kSerialList);
    case ConnectionType::Ethernet: return keyOf(kEthernetList);
    case ConnectionType::Usb: return keyOf(kUsbList);
  }
  return {};
}

std::string_view usbKindName(int kind) {
  if (kind < 0 || kind >= static_cast<int>(kUsbList.size())) return {};
  return kUsbList[static_cast<std::size_t>(kind)].name;
}

bool isSupportedProduct(std::string_view productString) {
  return findProduct(productString) >= 0;
}

UsbProduct productToKind(std::string_view productString) {
  const int kind = findProduct(productString);
  if (kind < 0) return {0, kKindNotSet};
  return {kind, kUsbList[static_cast<std::size_t>(kind)].name};
}

std::string_view productNumberToName(std::uint16_t pid) {
  for (const auto& entry : kUsbList) {
    if (entry.pid == pid) return entry.name;
  }
  return kUnknownProductNumber;
}

bool isTcpEthernetDevice(DeviceIndex index) {
  return index >= 0 && index < kEthernetDeviceCount &&
         kEthernetList[static_cast<std::size_t>(index)].tcp;
}

}  // namespace zq
