#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zq {
namespace {

// Cyrillic letters spelled as bytes, independent of how the tables are written.
constexpr std::string_view kCyrM = "\xD0\x9C";   // М
constexpr std::string_view kCyrKP = "\xD0\x9A\xD0\x9F";  // КП
constexpr std::string_view kCyrP = "\xD0\x9F";   // П
// "VOSK Модуль ТУ/ТС"
constexpr std::string_view kVoskName =
    "VOSK \xD0\x9C\xD0\xBE\xD0\xB4\xD1\x83\xD0\xBB\xD1\x8C \xD0\xA2\xD0\xA3/\xD0\xA2\xD0\xA1";

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

TEST(Catalogue, ListSizesAndNamesThatUseCyrillicLetters) {
  const auto serial = deviceNames(ConnectionType::Serial);
  const auto eth = deviceNames(ConnectionType::Ethernet);
  ASSERT_EQ(serial.size(), 33u);
  ASSERT_EQ(eth.size(), 17u);
  EXPECT_TRUE(deviceNames(ConnectionType::Usb).empty());

  EXPECT_EQ(serial[0], "KARDO-1-12/6");
  EXPECT_EQ(serial[12], cat("LOMAR-3", kCyrM));
  EXPECT_EQ(serial[13], cat("LOMAR-3", kCyrM, " (V2)"));
  EXPECT_EQ(serial[28], cat("ORVEL-2-", kCyrKP));
  EXPECT_EQ(serial[32], "BRIX");
  EXPECT_EQ(eth[7], "KARDO-3");
  EXPECT_EQ(eth[9], cat("LOMAR-3", kCyrM));
  EXPECT_EQ(eth[10], cat("LOMAR-3", kCyrM, " (V2)"));
  EXPECT_EQ(eth[16], "RAVI-A");
  // Ethernet 0..6 are the serial models 0..6.
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(eth[i], serial[i]) << i;
  // Names are unique within a list.
  EXPECT_EQ(std::set<std::string_view>(serial.begin(), serial.end()).size(), serial.size());
  EXPECT_EQ(std::set<std::string_view>(eth.begin(), eth.end()).size(), eth.size());
}

struct KeyCase {
  std::string_view key;
  int serial;
  int ethernet;
  int usb;
};

TEST(Catalogue, KeyLookups) {
  const KeyCase cases[] = {
      {"kardo1-3", 7, -1, 8},  // KARDO-1-0/3(4/3) on serial, KARDO-3 on USB
      {"kardo3", -1, 7, -1},
      {"tibor3Q24", 17, -1, -1},
      {"tibor3q24", -1, -1, -1},
      {"TIBOR3Q24", -1, -1, -1},
      {"Tibor3Q24", -1, -1, -1},
      {"orvelkp", 28, -1, 1},
      {"orvel2m2eth", 27, 12, 2},
      {"orvel2m", 26, 11, 0},
      {"felk120", 30, -1, -1},
      {"felk120eth", 31, -1, 4},
      {"kardo1-12", 0, 0, -1},
      {"kardo1-24", 4, 4, -1},
      {"kardo1-24m", 5, 5, 9},
      {"kardo1-16-3", 1, 1, 11},
      {"lomar3m", 12, 9, 6},
      {"lomar2mv2", 13, 10, -1},
      {"pindo", 10, 8, -1},
      {"ravia", -1, 16, 13},
      {"ulna31a", -1, 15, -1},
      {"darv120", 29, -1, -1},
      {"", -1, -1, -1},  // BRIX and the USB kinds without a key are not reachable by ""
      {"BRIX", -1, -1, -1},
      {"kardo1-3 ", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(keyToSerialIndex(c.key), c.serial);
    EXPECT_EQ(keyToEthernetIndex(c.key), c.ethernet);
    EXPECT_EQ(keyToUsbKind(c.key), c.usb);
  }
}

TEST(Catalogue, EthernetKeysOfSharedModelsEqualSerialKeys) {
  // A key known on both links names the same model on both, even where the positions differ.
  const auto eth = deviceNames(ConnectionType::Ethernet);
  const auto serial = deviceNames(ConnectionType::Serial);
  const std::string_view keys[] = {"kardo1-12", "kardo1-16-3", "kardo1-16-6", "kardo1-18",
                                   "kardo1-24", "kardo1-24m", "kardo1-22", "pindo",
                                   "lomar3m",   "lomar2mv2",  "orvel2m",   "orvel2m2eth"};
  for (auto key : keys) {
    const int e = keyToEthernetIndex(key);
    const int s = keyToSerialIndex(key);
    ASSERT_GE(e, 0) << key;
    ASSERT_GE(s, 0) << key;
    EXPECT_EQ(eth[e], serial[s]) << key;
  }
}

struct ProductCase {
  std::string_view product;
  int kind;
  std::string name;
};

TEST(Catalogue, UsbProducts) {
  const ProductCase cases[] = {
      {"ORVEL-2 (V2)", 0, "ORVEL-2 (V2)"},
      {"ORVEL-2-BC", 1, cat("ORVEL-2-K", kCyrP)},  // Latin K, Cyrillic П
      {"ORVEL-2 (V2) 2-Ethernet", 2, "ORVEL-2 (V2) 2-Ethernet"},
      {"ORVEL-2 (V1)", 3, "ORVEL-2 (V1)"},
      {"FELK120", 4, "FELK120 Ethernet"},
      {"VOSK I/O Module", 5, std::string(kVoskName)},
      {"LOMAR-3M", 6, "LOMAR-3M"},  // Latin M on USB
      {"KARDO1-1W Module", 7, "KARDO1-1W"},
      {"KARDO-3", 8, "KARDO-3"},
      {"KARDO1-24/0", 9, "KARDO1-24/0"},
      {"KARDO1-0/22", 10, "KARDO1-0/22"},
      {"KARDO1-16/3R", 11, "KARDO1-16/3R"},
      {"KARDO1-16/6", 12, "KARDO1-16/6"},
      {"RAVI-A", 13, "RAVI-A"},
  };
  std::set<int> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product));
    EXPECT_TRUE(isSupportedProduct(c.product));
    const UsbProduct p = productToKind(c.product);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.name, c.name);
    kinds.insert(p.kind);
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kUsbKindCount));
}

TEST(Catalogue, UnknownUsbProducts) {
  const std::string_view unknown[] = {"", "orvel-2 (v2)", "FELK120 Ethernet", "KARDO1-1W",
                                      "LOMAR-3", "ORVEL-2-BC "};
  for (auto product : unknown) {
    SCOPED_TRACE(std::string(product));
    EXPECT_FALSE(isSupportedProduct(product));
    const UsbProduct p = productToKind(product);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.name, "\xD0\xA2\xD0\xB8\xD0\xBF \xD1\x83\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9"
                      "\xD1\x81\xD1\x82\xD0\xB2\xD0\xB0 \xD0\xBD\xD0\xB5 \xD0\xB7\xD0\xB0\xD0\xB4"
                      "\xD0\xB0\xD0\xBD!");
  }
  // The serial-list spelling with a Cyrillic М is not the USB product string.
  EXPECT_FALSE(isSupportedProduct(cat("LOMAR-3", kCyrM)));
}

TEST(Catalogue, ProductNumbers) {
  const struct {
    std::uint16_t pid;
    std::string name;
  } cases[] = {
      {0xE202, "ORVEL-2 (V2)"},
      {0xE203, cat("ORVEL-2-K", kCyrP)},
      {0xE2E2, "ORVEL-2 (V2) 2-Ethernet"},
      {0xE201, "ORVEL-2 (V1)"},
      {0x1201, "FELK120 Ethernet"},
      {0x1001, std::string(kVoskName)},
      {0xE305, "LOMAR-3M"},
      {0xE101, "KARDO1-1W"},
      {0xE313, "KARDO-3"},
      {0xD240, "KARDO1-24/0"},
      {0xD022, "KARDO1-0/22"},
      {0xD166, "KARDO1-16/6"},
      // No product number for KARDO1-16/3R and RAVI-A; numbers the USB filter knows but the
      // table does not, and zero, are not defined.
      {0xD163, "DEVICE NOT DEFINED!"},
      {0xEA01, "DEVICE NOT DEFINED!"},
      {0x0000, "DEVICE NOT DEFINED!"},
      {0xFFFF, "DEVICE NOT DEFINED!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(productNumberToName(c.pid), c.name);
  }
}

TEST(Catalogue, TcpEthernetDevices) {
  for (int i = -1; i <= kEthernetDeviceCount; ++i) {
    EXPECT_EQ(isTcpEthernetDevice(i), i == 0 || i == 3 || i == 4) << i;
  }
}

}  // namespace
}  // namespace zq
