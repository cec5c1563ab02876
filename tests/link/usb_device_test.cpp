// Tusb over a scripted HID backend: the enumeration filters and their order, the 32-entry
// limit, busy entries, the failures that empty the list, selection, the per-device lock, the
// texts of a failed open, reads that carry nothing; the report sizes from a descriptor; and the
// system backend as far as a machine without the maker's devices allows.
#include "link/usb_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "link/hid_report_descriptor.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

// A device path made this process's own: the per-device locks are the system's, and test
// programs that run at the same time (or another build's) must not find each other's held.
std::string own(const std::string& path) { return path + "-" + std::to_string(::getpid()); }

struct FakeDevice {
  std::string path = own("/dev/hidraw0");
  std::optional<std::uint16_t> listedVendor;  // what the listing tells without opening
  std::optional<std::uint16_t> listedProduct;
  HidOpenError openError = HidOpenError::None;
  int openCode = 0;
  std::uint16_t vendor = 0xF1A7;
  std::uint16_t product = 0xE202;
  std::optional<HidCaps> caps = HidCaps{64, 64};
  HidCapsError capsError{};
  std::optional<std::string> productString = "ORVEL-2 (V2)";
  bool answersIdentify = true;
  std::uint32_t serial = 77;
  bool bootloader = false;
};

class FakeHandle final : public HidHandle {
 public:
  FakeHandle(const FakeDevice& d, std::vector<std::string>& writes) : d_(d), writes_(writes) {}
  std::optional<HidAttributes> attributes() override { return HidAttributes{d_.vendor, d_.product}; }
  std::optional<HidCaps> caps(HidCapsError& error) override {
    error = d_.capsError;
    return d_.caps;
  }
  std::optional<std::string> productString() override { return d_.productString; }
  bool write(const HidReport& r, std::chrono::milliseconds) override {
    writes_.push_back(d_.path);
    if (r[1] != 0xFF) return true;
    HidReport out{};
    out[0] = 1;
    out[1] = 0xFF;
    out[2] = r[2];
    if (r[2] == 0x01 && d_.answersIdentify) {
      out[3] = static_cast<std::uint8_t>(d_.serial);
      out[4] = static_cast<std::uint8_t>(d_.serial >> 8);
      out[5] = static_cast<std::uint8_t>(d_.serial >> 16);
      out[6] = static_cast<std::uint8_t>(d_.serial >> 24);
      input.push_back(out);
    } else if (r[2] == 0x02) {
      out[3] = d_.bootloader ? 0x55 : 0x00;
      input.push_back(out);
    }
    return true;
  }
  HidRead read(HidReport& r, std::chrono::milliseconds) override {
    if (input.empty()) return HidRead::TimedOut;
    r = input.front();
    input.pop_front();
    return HidRead::Report;
  }
  void cancel() override {}
  std::deque<HidReport> input;

 private:
  FakeDevice d_;
  std::vector<std::string>& writes_;
};

class FakeBackend final : public HidBackend {
 public:
  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int&) override {
    out.clear();
    for (const auto& d : devices) out.push_back({d.path, d.listedVendor, d.listedProduct});
    return listed;
  }
  std::string listingFailure() override { return failure; }
  std::vector<std::string> loadErrors() override { return load; }
  std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) override {
    for (const auto& d : devices) {
      if (d.path != path) continue;
      if (d.openError != HidOpenError::None) {
        result = {d.openError, d.openCode};
        return nullptr;
      }
      auto h = std::make_unique<FakeHandle>(d, writes);
      last = h.get();
      return h;
    }
    result = {HidOpenError::NotFound, 2};
    return nullptr;
  }
  bool watch(std::function<void(HidChange)>) override { return false; }
  void unwatch() override {}
  std::vector<FakeDevice> devices;
  FakeHandle* last = nullptr;
  std::vector<std::string> writes;  // the path of every report written
  bool listed = true;
  std::string failure;             // of the listing
  std::vector<std::string> load;   // of loading the HID layer
};

class UsbDeviceTest : public ::testing::Test {
 protected:
  UsbDeviceTest() {
    settings.usbVendorId = 0xF1A7;
    usb.setErrorSink([this](const std::string& text) { shown.push_back(text); });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : usb.devices()) out.push_back(e.name);
    return out;
  }
  DeviceSettings settings;
  FakeBackend backend;
  Tusb usb{backend, settings};
  std::vector<std::string> shown;
};

struct FilterCase {
  const char* what;
  FakeDevice device;
  const char* listedAs;  // nullptr: left out
};

FakeDevice with(std::function<void(FakeDevice&)> change) {
  FakeDevice d;
  change(d);
  return d;
}

TEST_F(UsbDeviceTest, EnumerationKeepsOnlyTheMakersDevicesWithTheirNames) {
  const FilterCase cases[] = {
      {"plain", FakeDevice{}, "ORVEL-2 (V2) S/N 77"},
      {"vendor and product number 0", with([](auto& d) { d.vendor = 0; d.product = 0; d.productString = "RAVI-A"; }),
       "RAVI-A S/N 77"},
      {"other vendor", with([](auto& d) { d.vendor = 0x1234; }), nullptr},
      {"product number not listed", with([](auto& d) { d.product = 0xE204; }), nullptr},
      {"input reports of 32", with([](auto& d) { d.caps = HidCaps{32, 64}; }), nullptr},
      {"output reports of 65", with([](auto& d) { d.caps = HidCaps{64, 65}; }), nullptr},
      {"unknown product string", with([](auto& d) { d.productString = "ORVEL-2 (V3)"; }), nullptr},
      {"no product string", with([](auto& d) { d.productString.reset(); }), nullptr},
      {"no identify answer", with([](auto& d) { d.answersIdentify = false; }), nullptr},
      {"busy, numbers in the path",
       with([](auto& d) { d.openError = HidOpenError::Busy; d.path = "\\\\?\\hid#vid_f1a7&pid_e101#7&1"; }),
       "KARDO1-1W (занят другим приложением)"},
      {"busy, numbers from the listing",
       with([](auto& d) { d.openError = HidOpenError::Busy; d.listedVendor = 0; d.listedProduct = 0x4242; }),
       "DEVICE NOT DEFINED! (занят другим приложением)"},
      {"busy, other vendor",
       with([](auto& d) { d.openError = HidOpenError::Busy; d.path = "hid#vid_1234&pid_e101"; }), nullptr},
      {"busy, numbers unreadable",
       with([](auto& d) { d.openError = HidOpenError::Busy; d.path = "hid#vid_f1a7&pid_e1x1"; }), nullptr},
  };
  for (const auto& c : cases) {
    backend.devices = {c.device};
    usb.enumerateDevices();
    if (c.listedAs == nullptr) {
      EXPECT_EQ(usb.count(), 0u) << c.what;
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{c.listedAs}) << c.what;
    }
  }
  EXPECT_TRUE(shown.empty());
}

TEST_F(UsbDeviceTest, ListHoldsAtMost32EntriesInTheSystemsOrder) {
  for (int i = 0; i < 33; ++i) {
    FakeDevice d;
    d.path = own("/dev/hidraw" + std::to_string(i));
    d.serial = static_cast<std::uint32_t>(1000 + i);
    backend.devices.push_back(d);
  }
  usb.enumerateDevices();
  const auto entries = usb.devices();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries.front().serial, 1000u);
  EXPECT_EQ(entries.back().serial, 1031u);
  EXPECT_EQ(entries.back().kind, 0);
}

TEST_F(UsbDeviceTest, UnreadableReportSizesEmptyTheListAndAreShown) {
  FakeDevice bad;
  bad.path = own("/dev/hidraw1");
  bad.caps.reset();
  bad.capsError = {false, 22};
  backend.devices = {FakeDevice{}, bad, FakeDevice{}};
  usb.enumerateDevices();
  EXPECT_EQ(usb.count(), 0u);
  EXPECT_EQ(shown, std::vector<std::string>{"Ошибка USB HidP_GetCaps (#22)"});
}

TEST_F(UsbDeviceTest, SelectionBeyondTheListLeavesNoPathAndOpenSaysNoDevices) {
  backend.devices = {FakeDevice{}};
  usb.enumerateDevices();
  ASSERT_TRUE(usb.selectDevice(0));
  EXPECT_EQ(usb.selectedPath(), own("/dev/hidraw0"));
  EXPECT_FALSE(usb.selectDevice(1));
  EXPECT_EQ(usb.lastError(), "Превышен индекс USB-устройства");
  EXPECT_EQ(usb.selectedPath(), "");
  EXPECT_FALSE(usb.openDevice());
  EXPECT_EQ(usb.lastError(), "В системе не обнаружено подключенных устройств");
}

TEST_F(UsbDeviceTest, FailedOpensLeaveTheirTexts) {
  const std::pair<HidOpenResult, const char*> cases[] = {
      {{HidOpenError::NotFound, 2}, "Устройство извлечено"},
      {{HidOpenError::Busy, 5}, "Устройство занято другим приложением"},
      {{HidOpenError::NotFunctioning, 31}, "Устройство не работает"},
      {{HidOpenError::Other, 87}, "какая-то ошибка (№87)"},
  };
  for (const auto& [result, text] : cases) {
    backend.devices = {FakeDevice{}};
    usb.enumerateDevices();
    ASSERT_TRUE(usb.selectDevice(0));
    backend.devices[0].openError = result.error;
    backend.devices[0].openCode = result.code;
    EXPECT_FALSE(usb.openDevice());
    EXPECT_EQ(usb.lastError(), text);
    EXPECT_FALSE(usb.isOpen());
  }
}

TEST_F(UsbDeviceTest, DeviceLockIsNamedFromThePathAndRefusesASecondHolder) {
  EXPECT_EQ(usbLockName("\\\\?\\hid#vid_f1a7&pid_e202#7&2b1c&0&0000#{4d1e55b2-f16f}"),
            "HID#VID_F1A7&PID_E202#7&2B1C&0&0000#{4D1E55B2-F16F}");
  EXPECT_EQ(usbLockName("/dev/hidraw3"), "/DEV/HIDRAW3");
  FakeDevice d;
  d.path = own("/dev/hidraw-lock-test");
  backend.devices = {d};
  usb.enumerateDevices();
  ASSERT_TRUE(usb.selectDevice(0));
  {
    NamedLock other(usbLockName(d.path));
    ASSERT_TRUE(other.tryLock());
    EXPECT_TRUE(usb.lockDevice());  // busy
    EXPECT_EQ(usb.lastError(), "Устройство занято другим приложением");
    EXPECT_FALSE(usb.lockHeld());
  }
  EXPECT_FALSE(usb.lockDevice());
  EXPECT_TRUE(usb.lockHeld());
  NamedLock third(usbLockName(d.path));
  EXPECT_FALSE(third.tryLock());
  usb.unlockDevice();
  EXPECT_TRUE(third.tryLock());
}

TEST_F(UsbDeviceTest, ReportsWithBytesOneAndTwoZeroCountAsNone) {
  backend.devices = {FakeDevice{}};
  usb.enumerateDevices();
  ASSERT_TRUE(usb.selectDevice(0));
  HidReport r{};
  EXPECT_FALSE(usb.readReport(r, 10ms));  // not open
  EXPECT_FALSE(usb.writeReport(r));
  ASSERT_TRUE(usb.openDevice());
  HidReport empty{};
  empty[0] = 1;
  empty[3] = 9;
  backend.last->input.push_back(empty);
  EXPECT_FALSE(usb.readReport(r, 10ms));
  HidReport some{};
  some[2] = 1;
  backend.last->input.push_back(some);
  EXPECT_TRUE(usb.readReport(r, 10ms));
}

TEST_F(UsbDeviceTest, OpenDeviceIsClosedWhenItLeavesTheList) {
  backend.devices = {FakeDevice{}};
  usb.enumerateDevices();
  ASSERT_TRUE(usb.selectDevice(0));
  ASSERT_TRUE(usb.openDevice());
  EXPECT_FALSE(usb.onDeviceChange());  // open: not rebuilt
  usb.enumerateDevices();
  EXPECT_TRUE(usb.isOpen());
  backend.devices[0].path = "/dev/hidraw9";
  usb.enumerateDevices();
  EXPECT_FALSE(usb.isOpen());
  EXPECT_EQ(usb.selectedPath(), own("/dev/hidraw0"));  // the selection itself stays
}

// After the switch the device comes back under a new path. `after` is the bus then; the first
// entry of `before` is the one switched.
struct SwitchCase {
  const char* what;
  std::vector<FakeDevice> before;
  std::vector<FakeDevice> after;
  bool taken;
  const char* path;       // the selected path afterwards
  const char* waitText;   // when not taken
  bool lockOther = false; // another program holds the lock of the last device of `after`
};

// A device at the path (made this process's own, for the locks), listed with its numbers.
FakeDevice at(const std::string& path, bool bootloader = false, std::uint32_t serial = 0xFFFFFFFF) {
  FakeDevice d;
  d.path = own(path);
  d.listedVendor = d.vendor;
  d.listedProduct = d.product;
  d.bootloader = bootloader;
  d.serial = serial;
  return d;
}

TEST_F(UsbDeviceTest, ProbeFollowsTheSwitchedDeviceToItsNewPathWithoutWritingToOthers) {
  const SwitchCase cases[] = {
      {"new path", {at("/dev/hidraw0")}, {at("/dev/hidraw5", true)}, true, "/dev/hidraw5", nullptr},
      {"same path", {at("/dev/hidraw0")}, {at("/dev/hidraw0", true)}, true, "/dev/hidraw0", nullptr},
      {"fresh twin stays", {at("/dev/hidraw0"), at("/dev/hidraw1")}, {at("/dev/hidraw1"), at("/dev/hidraw5", true)},
       true, "/dev/hidraw5", nullptr},
      {"two new, one a bootloader", {at("/dev/hidraw0")}, {at("/dev/hidraw6"), at("/dev/hidraw7", true)}, true,
       "/dev/hidraw7", nullptr},
      {"two new bootloaders", {at("/dev/hidraw0")}, {at("/dev/hidraw6", true), at("/dev/hidraw7", true)}, false,
       "/dev/hidraw0", "После перезапуска в режиме загрузчика найдено несколько устройств этого типа; "
                       "оставьте подключенным одно из них"},
      {"new path held by another program", {at("/dev/hidraw0")}, {at("/dev/hidraw-other", true)}, false, "/dev/hidraw0",
       "Устройство занято другим приложением", true},
      {"not back", {at("/dev/hidraw0"), at("/dev/hidraw1")}, {at("/dev/hidraw1")}, false, "/dev/hidraw0",
       "Устройство не вернулось в режиме загрузчика после перезапуска"},
  };
  for (const auto& c : cases) {
    backend.devices = c.before;
    usb.enumerateDevices();
    ASSERT_TRUE(usb.selectDevice(0)) << c.what;
    ASSERT_FALSE(usb.lockDevice()) << c.what;
    EXPECT_FALSE(usb.probeBootloader()) << c.what;  // the firmware answers 0x00
    EXPECT_FALSE(usb.sinceSwitch()) << c.what;
    ASSERT_TRUE(usb.sendSwitchToBootloader()) << c.what;
    EXPECT_TRUE(usb.sinceSwitch()) << c.what;
    usb.closeDevice();
    backend.devices = c.after;
    backend.writes.clear();
    std::optional<NamedLock> held;
    if (c.lockOther) {
      held.emplace(usbLockName(c.after.back().path));
      ASSERT_TRUE(held->tryLock());
    }
    EXPECT_EQ(usb.probeBootloader(), c.taken) << c.what;
    EXPECT_EQ(usb.selectedPath(), own(c.path)) << c.what;
    if (!c.taken) {
      EXPECT_EQ(usb.switchWaitText(), c.waitText) << c.what;
    }
    // Nothing went to a device that was there before the switch (but the switched one itself).
    for (const std::string& w : backend.writes)
      for (std::size_t i = 1; i < c.before.size(); ++i) EXPECT_NE(w, c.before[i].path) << c.what;
    if (c.taken) {
      EXPECT_TRUE(usb.lockHeld()) << c.what;
    }
    usb.closeDevice();
    usb.unlockDevice();
  }
}

TEST_F(UsbDeviceTest, ListingPassesOverADeviceThatAnotherInstanceLockedAndKeepsTheSessionsOwn) {
  const FakeDevice mine = at("/dev/hidraw-mine", false, 5);
  const FakeDevice theirs = at("/dev/hidraw-theirs", true, 6);
  backend.devices = {mine, theirs};
  usb.enumerateDevices();
  ASSERT_EQ(usb.count(), 2u);
  NamedLock other(usbLockName(theirs.path));
  ASSERT_TRUE(other.tryLock());
  ASSERT_TRUE(usb.selectDevice(0));
  ASSERT_FALSE(usb.lockDevice());
  backend.writes.clear();
  // While a session holds its device's lock a device change does not rebuild the list.
  EXPECT_FALSE(usb.onDeviceChange());
  usb.enumerateDevices();
  EXPECT_TRUE(backend.writes.empty());
  const auto entries = usb.devices();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "ORVEL-2 (V2) S/N 5");
  EXPECT_EQ(entries[1].name, "ORVEL-2 (V2) (занят другим приложением)");
  EXPECT_TRUE(entries[1].busy);
  EXPECT_TRUE(entries[1].locked);
  EXPECT_EQ(entries[1].kind, 0);
  EXPECT_EQ(entries[1].serial, 6u);  // as the list before knew it
  usb.unlockDevice();
}

TEST_F(UsbDeviceTest, ANodeTheUserMayNotOpenIsNamedWithTheFix) {
  FakeDevice d;
  d.path = "/dev/hidraw3";
  d.listedVendor = 0xF1A7;
  d.listedProduct = 0xE202;
  d.openError = HidOpenError::Denied;
  d.openCode = 13;
  backend.devices = {d};
  usb.enumerateDevices();
  ASSERT_EQ(usb.count(), 1u);
  EXPECT_EQ(usb.devices()[0].name, "ORVEL-2 (V2) (нет доступа)");
  EXPECT_TRUE(usb.devices()[0].denied);
  ASSERT_TRUE(usb.selectDevice(0));
  EXPECT_FALSE(usb.openDevice());
  EXPECT_EQ(usb.lastError(),
            "Нет доступа к устройству /dev/hidraw3: установите правило udev для устройств USB "
            "(sudo scripts/install-udev-rule) и переподключите устройство");
}

// What the system HID layer says went wrong reaches the user: a walk broken off keeps what it
// found, a device path that cannot be had empties the list; missing library entry points are
// each shown.
TEST_F(UsbDeviceTest, ListingAndLoadingFailuresOfTheSystemLayerAreShown) {
  backend.devices = {FakeDevice{}};
  backend.failure = "Ошибка USB SetupDiEnumDeviceInterfaces (#1784)";
  usb.enumerateDevices();
  EXPECT_EQ(usb.count(), 1u);
  backend.devices.clear();
  backend.listed = false;
  backend.failure = "Ошибка USB SetupDiGetDeviceInterfaceDetail (#122)";
  usb.enumerateDevices();
  EXPECT_EQ(usb.count(), 0u);
  backend.load = {"Ошибка загрузки HidD_GetHidGuid (#126)", "Ошибка загрузки HidP_GetCaps (#126)"};
  usb.reportLoadErrors();
  EXPECT_EQ(shown, (std::vector<std::string>{"Ошибка USB SetupDiEnumDeviceInterfaces (#1784)",
                                             "Ошибка USB SetupDiGetDeviceInterfaceDetail (#122)",
                                             "Ошибка загрузки HidD_GetHidGuid (#126)",
                                             "Ошибка загрузки HidP_GetCaps (#126)"}));
}

TEST(HidReportDescriptor, SizesCountTheReportIdByteAndTakeTheLongestReport) {
  // Vendor page, report ID 1, 63 bytes in and 63 bytes out.
  const std::vector<std::uint8_t> withId = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01,
                                            0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F,
                                            0x09, 0x01, 0x81, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x91,
                                            0x02, 0xC0};
  auto caps = reportSizesFromDescriptor(withId);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->inputReportLength, 64);
  EXPECT_EQ(caps->outputReportLength, 64);

  // No report ID, 64 bytes each way: 65 with the ID byte, as the HID capabilities count.
  const std::vector<std::uint8_t> noId = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95,
                                          0x40, 0x81, 0x02, 0x91, 0x02, 0xC0};
  caps = reportSizesFromDescriptor(noId);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->inputReportLength, 65);

  // Two reports: the longer counts; push and pop keep the globals.
  const std::vector<std::uint8_t> two = {0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xA4,
                                         0x85, 0x02, 0x95, 0x3F, 0x81, 0x02, 0xB4, 0x91, 0x02};
  caps = reportSizesFromDescriptor(two);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->inputReportLength, 64);
  EXPECT_EQ(caps->outputReportLength, 9);

  EXPECT_FALSE(reportSizesFromDescriptor(std::vector<std::uint8_t>{0x75, 0x08, 0x96, 0x40}));  // cut off
  EXPECT_FALSE(reportSizesFromDescriptor(std::vector<std::uint8_t>{0xB4}));  // pop without push
}

TEST(SystemHidBackend, ListsNoDeviceOfTheMakerHereAndStopsWatchingCleanly) {
  auto backend = makeSystemHidBackend();
  std::vector<HidInterfaceInfo> found;
  int code = 0;
  EXPECT_TRUE(backend->listInterfaces(found, code));
  DeviceSettings settings;
  settings.usbVendorId = 0xF1A7;
  Tusb usb(*backend, settings);
  usb.enumerateDevices();
  EXPECT_EQ(usb.count(), 0u);
  HidOpenResult result;
  EXPECT_EQ(backend->open("/dev/hidraw-none", result), nullptr);
  EXPECT_EQ(result.error, HidOpenError::NotFound);
  // udev may be missing in a container; either way unwatch ends it.
  backend->watch([](HidChange) {});
  backend->unwatch();
  backend->unwatch();
}

TEST(UsbBackendSetting, NamesTheSystemLayerOrTheSimulatedBus) {
  DeviceSettings s;
  EXPECT_NE(makeHidBackend(s), nullptr);
  s.usbBackend = "sim:127.0.0.1:4711";
  EXPECT_NE(makeHidBackend(s), nullptr);
  for (const char* bad : {"sim:127.0.0.1:0", "sim::5", "sim:host", "winusb"}) {
    s.usbBackend = bad;
    EXPECT_THROW(makeHidBackend(s), SettingsError) << bad;
  }
}

}  // namespace
}  // namespace zq
