// The Windows zqbootloader.exe under Wine against the simulator over a Wine COM port: an
// update, the port errors, the settings it reads from the registry, and the machine-wide USB
// lock between two instances.
#include <gtest/gtest.h>

#include <algorithm>

#include "fwbuilder/firmware_builder.h"
#include "tests/wine/wine_support.h"

namespace zq::wine {
namespace {

namespace ts = zq::fwbuilder;

constexpr int kCom = 7;  // a number that Wine does not map to a serial port of the machine
constexpr int kExitError = 255;  // -1

class WineSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "Windows program not tested: " << why;
    prefix_ = std::make_unique<Prefix>(dir_);
  }

  // KARDO-1-12/6 (serial list 0) and a firmware file for it.
  fs::path writeFirmware() {
    spec_.connection = ConnectionType::Serial;
    spec_.device = 0;
    spec_.version = "1.2.3";
    const fs::path file = dir_ / "fw.mhx";
    ts::buildFirmwareFile(spec_, file);
    return file;
  }

  void expectFlashHoldsImage(const std::vector<std::uint8_t>& flash) {
    const ts::ExpectedImage image = ts::buildFirmwareImageBytes(spec_);
    const std::vector<std::uint32_t> sectors = ts::programmedSectors(spec_, image);
    ASSERT_FALSE(sectors.empty());
    for (std::uint32_t s : sectors) {
      const std::size_t at = std::size_t{s} * 1024;
      ASSERT_LE(at + 1024, flash.size());
      ASSERT_LE(at + 1024, image.bytes.size());
      EXPECT_TRUE(std::equal(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                             flash.begin() + static_cast<std::ptrdiff_t>(at)))
          << "sector " << s << " differs";
    }
  }

  std::vector<std::string> updateArgs(const fs::path& firmware, int com = kCom) {
    return {"-f", Prefix::windowsPath(firmware), "-c", "com" + std::to_string(com), "-d",
            "kardo1-12"};
  }

  e2e::TestDir dir_;
  std::unique_ptr<Prefix> prefix_;
  ts::FirmwareSpec spec_;
};

TEST_F(WineSerial, UpdatesTheDeviceOverTheComPort) {
  const fs::path firmware = writeFirmware();
  e2e::SimDevice sim(dir_, "kardo1-12", e2e::consoleDefaultApplication(0));
  ASSERT_TRUE(sim.ready()) << sim.output();
  prefix_->mapCom(kCom, sim.link());

  const e2e::RunResult r = prefix_->runBootloader(updateArgs(firmware));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated\r\n"), std::string::npos) << r.output;
  // The Russian status lines arrive whole in the console's code page.
  EXPECT_NE(r.output.find("Ожидание сброса устройства"), std::string::npos) << r.output;
  ASSERT_EQ(sim.stop(), 0);
  expectFlashHoldsImage(sim.flash());
}

TEST_F(WineSerial, MissingPortIsReportedWithItsText) {
  const fs::path firmware = writeFirmware();
  const e2e::RunResult r = prefix_->runBootloader(updateArgs(firmware, kCom + 1));
  EXPECT_EQ(r.exitCode, kExitError);
  EXPECT_NE(r.output.find("данного COM-порта не существует\r\n"), std::string::npos) << r.output;
}

// One instance works on a device that never answers; a second one on the same port is told
// the port is taken, and a USB run of a third is refused because the first holds the
// machine-wide USB lock.
TEST_F(WineSerial, APortAndTheUsbLockHeldByAnotherInstance) {
  const fs::path firmware = writeFirmware();
  e2e::SimDevice silent(dir_, "kardo1-12", {"--fault", "silent"});
  ASSERT_TRUE(silent.ready()) << silent.output();
  prefix_->mapCom(kCom, silent.link());
  auto first = prefix_->startBootloader(updateArgs(firmware), dir_ / "first.out");
  ASSERT_TRUE(first->waitForOutput("Prereset")) << first->output();

  const e2e::RunResult busy = prefix_->runBootloader(updateArgs(firmware));
  EXPECT_EQ(busy.exitCode, kExitError);
  EXPECT_NE(busy.output.find("COM-порт занят другим приложением\r\n"), std::string::npos)
      << busy.output;

  const e2e::RunResult usb = prefix_->runBootloader(
      {"-f", Prefix::windowsPath(firmware), "-c", "usb", "-d", "orvel2m"});
  EXPECT_EQ(usb.exitCode, kExitError);
  EXPECT_NE(usb.output.find("Соединение USB уже занято другой программой"), std::string::npos)
      << usb.output;
  first->terminate();
}

// "Parity" and "Protocol" come from the registry: a device whose application takes only
// Modbus entry frames at even parity is updated once the stored settings say so.
TEST_F(WineSerial, ParityAndProtocolComeFromTheRegistry) {
  const fs::path firmware = writeFirmware();
  e2e::SimDevice sim(dir_, "kardo1-12",
                     {"--speed", "19200", "--address", "0", "--parity", "even", "--protocol",
                      "modbus"});
  ASSERT_TRUE(sim.ready()) << sim.output();
  prefix_->mapCom(kCom, sim.link());
  prefix_->setSetting("Parity", "Even");
  prefix_->setSetting("Protocol", "modbus");
  ASSERT_EQ(prefix_->setting("Protocol"), "modbus");

  const e2e::RunResult r = prefix_->runBootloader(updateArgs(firmware));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated\r\n"), std::string::npos) << r.output;
  ASSERT_EQ(sim.stop(), 0);
  expectFlashHoldsImage(sim.flash());
  // A console run leaves the stored settings as they were.
  EXPECT_EQ(prefix_->setting("Parity"), "Even");
}

// A file name outside the narrow code page reaches the program whole through the wide command
// line. Wine passes the arguments on in the machine's character set, so this run has a UTF-8
// one (and so an English console code page, in which the name itself prints as "?").
TEST_F(WineSerial, ACyrillicFileNameIsOpened) {
  writeFirmware();
  const fs::path file = dir_ / "прошивка.mhx";
  fs::rename(dir_ / "fw.mhx", file);
  const e2e::RunResult r = prefix_->runBootloader(
      {"identify", "-f", Prefix::windowsPath(file), "-c", "com3", "-d", "kardo1-12"},
      {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find(".mhx   - KARDO-1-12/6 ver. 1.2.3"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace zq::wine
