#include "catalogue/device_settings.h"
#include "catalogue/system_port_path.h"
#include "tests/support/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zq {
namespace {

// Writes a TOML text to a temporary file, removed with the fixture.
class OverrideFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    path_ = testing::TempDir() + "zq_devices_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml";
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  DeviceSettings load(const std::string& text) {
    const std::string p = write(text);
    return parseDeviceSettings(kDefaultDevicesToml, &p);
  }
  std::string errorOf(const std::string& text) {
    try {
      load(text);
    } catch (const SettingsError& e) {
      return e.what();
    }
    return "no error";
  }
  std::string path_;
};

DeviceSettings defaults() { return parseDeviceSettings(kDefaultDevicesToml, nullptr); }

// Field-by-field equality, so a test can say which fields an override may touch.
void expectSameExcept(const DeviceSettings& a, const DeviceSettings& b,
                      std::initializer_list<std::string_view> changed) {
  auto skip = [&](std::string_view f) {
    for (auto c : changed) {
      if (c == f) return true;
    }
    return false;
  };
#define ZQ_SAME(field)                   \
  if (!skip(#field)) {                   \
    EXPECT_EQ(a.field, b.field) << #field; \
  }
  ZQ_SAME(serialKeys);
  ZQ_SAME(ethernetKeys);
  ZQ_SAME(usbKeys);
  ZQ_SAME(ports);
  ZQ_SAME(udpPort);
  ZQ_SAME(tcpPort);
  ZQ_SAME(broadcast);
  ZQ_SAME(loginUser);
  ZQ_SAME(defaultPassword);
  ZQ_SAME(entrySignature);
  ZQ_SAME(unlockKardo103);
  ZQ_SAME(unlockCpuBoard);
  ZQ_SAME(registerKardo);
  ZQ_SAME(registerCpuBoard);
  ZQ_SAME(registerDarv);
  ZQ_SAME(usbVendorId);
  ZQ_SAME(metrologyDigest);
#undef ZQ_SAME
}

TEST(DeviceSettingsDefaults, EveryListEntryHasAKey) {
  const DeviceSettings s = defaults();
  for (int i = 0; i < kSerialDeviceCount; ++i) {
    EXPECT_TRUE(s.identityKey(ConnectionType::Serial, i).has_value()) << "serial " << i;
  }
  for (int i = 0; i < kEthernetDeviceCount; ++i) {
    EXPECT_TRUE(s.identityKey(ConnectionType::Ethernet, i).has_value()) << "ethernet " << i;
  }
  for (int i = 0; i < kUsbKindCount; ++i) {
    EXPECT_TRUE(s.identityKey(ConnectionType::Usb, i).has_value()) << "usb " << i;
  }
  EXPECT_FALSE(s.identityKey(ConnectionType::Serial, -1).has_value());
  EXPECT_FALSE(s.identityKey(ConnectionType::Serial, kSerialDeviceCount).has_value());
  EXPECT_FALSE(s.identityKey(ConnectionType::Usb, kUsbKindCount).has_value());
}

TEST(DeviceSettingsDefaults, ValuesOfTheBuiltInFile) {
  const DeviceSettings s = defaults();
  EXPECT_EQ(s.identityKey(ConnectionType::Serial, 0), 0xBBE1ADA2u);
  EXPECT_EQ(s.identityKey(ConnectionType::Ethernet, 16), 0xDC647796u);
  EXPECT_EQ(s.identityKey(ConnectionType::Usb, 13), 0x1A618630u);
  EXPECT_EQ(s.udpPort, 4553);
  EXPECT_EQ(s.tcpPort, 23);
  EXPECT_EQ(s.broadcast, "255.255.255.255");
  EXPECT_EQ(s.loginUser, "service");
  EXPECT_EQ(s.defaultPassword, "plumb");
  const std::array<std::uint8_t, 10> sig = {0x5A, 0x51, 0x42, 0x4C, 0x2D,
                                            0x45, 0x4E, 0x54, 0x52, 0x59};
  EXPECT_EQ(s.entrySignature, sig);
  EXPECT_EQ(s.unlockKardo103, 0x7E31);
  EXPECT_EQ(s.unlockCpuBoard, 0xC5A7);
  EXPECT_EQ(s.registerKardo, 0x4B37);
  EXPECT_EQ(s.registerCpuBoard, 0x4300);
  EXPECT_EQ(s.registerDarv, 0x5837);
  EXPECT_EQ(s.usbVendorId, 0xF1A7);
  EXPECT_EQ(s.metrologyDigest[0], 0x3C);
  EXPECT_EQ(s.metrologyDigest[15], 0x01);
  EXPECT_TRUE(s.ports.empty());
}

TEST(DeviceSettingsDefaults, PortPath) {
  // The system's names themselves are checked per platform (system_port_path_*_test).
  DeviceSettings s = defaults();
  EXPECT_EQ(s.portPath(1), systemPortPath(1));
  EXPECT_EQ(s.portPath(0), "");
  s.ports[3] = "/tmp/pty3";
  EXPECT_EQ(s.portPath(3), "/tmp/pty3");
  EXPECT_EQ(s.portPath(4), systemPortPath(4));
}

TEST(DeviceSettingsDefaults, WithoutEnvironmentEqualsDefaults) {
  // The test runner does not set ZQBOOTLOADER_DEVICES; the process-wide settings are then the
  // built-in ones, and the same object on every call.
  if (std::getenv("ZQBOOTLOADER_DEVICES") != nullptr) GTEST_SKIP();
  const DeviceSettings& a = deviceSettings();
  EXPECT_EQ(&a, &deviceSettings());
  expectSameExcept(a, defaults(), {});
}

TEST_F(OverrideFile, EmptyFileChangesNothing) { expectSameExcept(load(""), defaults(), {}); }

struct OverrideCase {
  const char* toml;
  std::initializer_list<std::string_view> changed;
  void (*check)(const DeviceSettings&);
};

TEST_F(OverrideFile, ChangesExactlyTheNamedKeys) {
  const OverrideCase cases[] = {
      {"[identity.serial]\n\"7\" = 0x12345678\n",
       {"serialKeys"},
       [](const DeviceSettings& s) {
         const DeviceSettings d = defaults();
         for (int i = 0; i < kSerialDeviceCount; ++i) {
           if (i == 7) {
             EXPECT_EQ(s.serialKeys[7], 0x12345678u);
           } else {
             EXPECT_EQ(s.serialKeys[i], d.serialKeys[i]) << i;
           }
         }
       }},
      {"[identity.usb]\n\"0\" = 0\n\"13\" = 0xFFFFFFFF\n",
       {"usbKeys"},
       [](const DeviceSettings& s) {
         EXPECT_EQ(s.usbKeys[0], 0u);
         EXPECT_EQ(s.usbKeys[13], 0xFFFFFFFFu);
         EXPECT_EQ(s.usbKeys[1], defaults().usbKeys[1]);
       }},
      {"[ports]\nCOM3 = \"/dev/pts/7\"\n",
       {"ports"},
       [](const DeviceSettings& s) {
         EXPECT_EQ(s.portPath(3), "/dev/pts/7");
         EXPECT_EQ(s.portPath(2), systemPortPath(2));
       }},
      {"[ethernet]\nudp_port = 40000\nbroadcast = \"127.255.255.255\"\n",
       {"udpPort", "broadcast"},
       [](const DeviceSettings& s) {
         EXPECT_EQ(s.udpPort, 40000);
         EXPECT_EQ(s.broadcast, "127.255.255.255");
       }},
      {"[ethernet]\ntcp_port = 2323\n",
       {"tcpPort"},
       [](const DeviceSettings& s) { EXPECT_EQ(s.tcpPort, 2323); }},
      {"[login]\ndefault_password = \"\"\n",
       {"defaultPassword"},
       [](const DeviceSettings& s) { EXPECT_EQ(s.defaultPassword, ""); }},
      {"[entry]\nsignature = [1,2,3,4,5,6,7,8,9,255]\nunlock_cpu_board = 65535\n",
       {"entrySignature", "unlockCpuBoard"},
       [](const DeviceSettings& s) {
         EXPECT_EQ(s.entrySignature[0], 1);
         EXPECT_EQ(s.entrySignature[9], 255);
         EXPECT_EQ(s.unlockCpuBoard, 0xFFFF);
       }},
      {"[modbus]\nregister_darv = 0\n",
       {"registerDarv"},
       [](const DeviceSettings& s) { EXPECT_EQ(s.registerDarv, 0); }},
      {"[usb]\nvendor_id = 0x1234\n[metrology]\ndigest = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9]\n",
       {"usbVendorId", "metrologyDigest"},
       [](const DeviceSettings& s) {
         EXPECT_EQ(s.usbVendorId, 0x1234);
         EXPECT_EQ(s.metrologyDigest[15], 9);
         EXPECT_EQ(s.metrologyDigest[0], 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const DeviceSettings s = load(c.toml);
    expectSameExcept(s, defaults(), c.changed);
    c.check(s);
  }
}

struct BrokenCase {
  const char* toml;
  const char* where;   // "<line>: key \"<key>\"" part, after the file name
  const char* reason;  // part of the reason
};

TEST_F(OverrideFile, BrokenFilesAreRefusedWithFileLineAndKey) {
  const BrokenCase cases[] = {
      {"[identity.serial]\n\n\"40\" = 1\n", ":3: key \"identity.serial.40\"", "out of range 0..32"},
      {"[identity.ethernet]\n\"17\" = 1\n", ":2: key \"identity.ethernet.17\"", "0..16"},
      {"[identity.usb]\n\"14\" = 1\n", ":2: key \"identity.usb.14\"", "0..13"},
      {"[identity.usb]\n\"01\" = 1\n", ":2: key \"identity.usb.01\"", "index"},
      {"[identity.usb]\n\"x\" = 1\n", ":2: key \"identity.usb.x\"", "index"},
      {"[identity.serial]\n\"1\" = 0x100000000\n", ":2: key \"identity.serial.1\"", "range"},
      {"[identity.serial]\n\"1\" = -1\n", ":2: key \"identity.serial.1\"", "range"},
      {"[identity.serial]\n\"1\" = \"0x10\"\n", ":2: key \"identity.serial.1\"", "integer"},
      {"[identity.modem]\n\"1\" = 1\n", ":1: key \"identity.modem\"", "unknown"},
      {"[identity]\nserial = 5\n", ":2: key \"identity.serial\"", "table"},
      {"[ports]\nCOM0 = \"/dev/x\"\n", ":2: key \"ports.COM0\"", "COM<n>"},
      {"[ports]\ncom1 = \"/dev/x\"\n", ":2: key \"ports.com1\"", "COM<n>"},
      {"[ports]\nCOM = \"/dev/x\"\n", ":2: key \"ports.COM\"", "COM<n>"},
      {"[ports]\nCOM2 = 5\n", ":2: key \"ports.COM2\"", "string"},
      {"[ethernet]\nudp_port = 65536\n", ":2: key \"ethernet.udp_port\"", "range"},
      {"[ethernet]\ntcp_port = 0\n", ":2: key \"ethernet.tcp_port\"", "range"},
      {"[ethernet]\nudp_port = \"4553\"\n", ":2: key \"ethernet.udp_port\"", "port"},
      {"[ethernet]\nbroadcast = \"256.0.0.1\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"127.0.1\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"127.0.0.1.1\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"127.00.0.1\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"127.0.0.1 \"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"1277.0.0.1\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nbroadcast = \"\"\n", ":2: key \"ethernet.broadcast\"", "IPv4"},
      {"[ethernet]\nmtu = 1500\n", ":2: key \"ethernet.mtu\"", "unknown key"},
      {"[login]\nuser = 1\n", ":2: key \"login.user\"", "string"},
      {"[entry]\nsignature = [1,2,3]\n", ":2: key \"entry.signature\"", "10 bytes"},
      {"[entry]\nsignature = [1,2,3,4,5,6,7,8,9,10,11]\n", ":2: key \"entry.signature\"",
       "10 bytes"},
      {"[entry]\nsignature = [1,2,3,4,5,6,7,8,9,\n256]\n", ":3: key \"entry.signature\"",
       "element 9"},
      {"[entry]\nsignature = \"ZQBL-ENTRY\"\n", ":2: key \"entry.signature\"", "10 bytes"},
      {"[entry]\nunlock_kardo1_3 = 0x10000\n", ":2: key \"entry.unlock_kardo1_3\"", "range"},
      {"[modbus]\nregister_kardo = 1.5\n", ":2: key \"modbus.register_kardo\"", "integer"},
      {"[usb]\nvendor_id = -1\n", ":2: key \"usb.vendor_id\"", "range"},
      {"[metrology]\ndigest = [1,2]\n", ":2: key \"metrology.digest\"", "16 bytes"},
      {"[network]\nx = 1\n", ":1: key \"network\"", "unknown section"},
      {"udp_port = 4553\n", ":1: key \"udp_port\"", "table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const std::string message = errorOf(c.toml);
    EXPECT_EQ(message.rfind(path_ + c.where + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST_F(OverrideFile, SyntaxErrorsNameFileAndLine) {
  const struct {
    const char* toml;
    const char* line;
  } cases[] = {
      {"[ethernet]\nudp_port = \n", ":2: "},
      {"[usb]\nvendor_id = 1\nvendor_id = 2\n", ":3: "},
      {"[login\nuser = \"x\"\n", ":1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const std::string message = errorOf(c.toml);
    EXPECT_EQ(message.rfind(path_ + c.line, 0), 0u) << message;
  }
}

TEST_F(OverrideFile, MissingFileIsRefused) {
  const std::string p = testing::TempDir() + "zq_no_such_devices_file.toml";
  try {
    parseDeviceSettings(kDefaultDevicesToml, &p);
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(p + ":", 0), 0u) << e.what();
  }
}

// deviceSettings() loads once per process, so each case runs in a fresh child process that
// sets the environment before the first call.
TEST_F(OverrideFile, EnvironmentNamesTheOverrideFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = write("[ethernet]\ntcp_port = 2424\n");
  EXPECT_EXIT(
      {
        testsupport::setEnvironment("ZQBOOTLOADER_DEVICES", good.c_str());
        const DeviceSettings& s = deviceSettings();
        std::exit(s.tcpPort == 2424 && s.udpPort == 4553 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string bad = write("[ethernet]\ntcp_port = 70000\n");
  EXPECT_EXIT(
      {
        testsupport::setEnvironment("ZQBOOTLOADER_DEVICES", bad.c_str());
        try {
          deviceSettings();
        } catch (const SettingsError& e) {
          std::exit(std::string(e.what()).find("ethernet.tcp_port") != std::string::npos ? 0 : 2);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeviceSettingsDefaults, BrokenDefaultsAreRefusedToo) {
  EXPECT_THROW(parseDeviceSettings("[usb]\nvendor_id = 0x10000\n", nullptr), SettingsError);
  // Missing identity entries in the defaults mean no key.
  const DeviceSettings s = parseDeviceSettings("[identity.serial]\n\"3\" = 5\n", nullptr);
  EXPECT_EQ(s.identityKey(ConnectionType::Serial, 3), 5u);
  EXPECT_FALSE(s.identityKey(ConnectionType::Serial, 2).has_value());
  EXPECT_FALSE(s.identityKey(ConnectionType::Ethernet, 3).has_value());
}

}  // namespace
}  // namespace zq
