// Console updates over USB against the simulated HID bus of `zqsim usb`: every USB procedure
// the console can name, two devices of one kind told apart by "-s", a device held by another
// program, the per-device lock held by a second program, and the transport faults.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.h"
#include "image/readers.h"
#include "link/named_lock.h"
#include "link/usb_device.h"

namespace zq::e2e {
namespace {

// One simulated bus with the given devices; the test's device settings point the tool at it.
class UsbBus {
 public:
  UsbBus(const TestDir& dir, const std::vector<std::string>& devices, std::vector<std::string> extra = {})
      : dir_(dir), trace_(dir / "usb-trace.txt") {
    std::vector<std::string> argv{ZQSIM_EXE, "usb", "--trace", trace_.string(), "--devices"};
    argv.insert(argv.end(), devices.begin(), devices.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir.environment(), dir / "usb-sim.out");
    ready_ = child_->waitForOutput("zqsim: ready");
    const std::string out = child_->output();
    const auto at = out.find("port=");
    if (ready_ && at != std::string::npos) {
      const auto end = out.find_first_not_of("0123456789", at + 5);
      port_ = out.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
      std::ofstream(dir / "devices.toml") << "[usb]\nbackend = \"sim:127.0.0.1:" << port_ << "\"\n";
    } else {
      ready_ = false;
    }
  }
  ~UsbBus() {
    if (!stopped_) child_->terminate();
    reportSimulatorOnFailure(dir_ / "usb-sim.out", trace_);
  }
  bool ready() const { return ready_; }
  int stop() {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait();
  }
  std::string trace() const { return readFile(trace_); }

 private:
  const TestDir& dir_;
  fs::path trace_;
  std::unique_ptr<Child> child_;
  std::string port_;
  bool ready_ = false;
  bool stopped_ = false;
};

fs::path makeFirmware(const TestDir& dir, const std::string& key, const std::string& name = "fw.mhx") {
  const fs::path file = dir / name;
  Child make({ZQSIM_EXE, "make-firmware", "--model", key, "--link", "usb", "--version", "1.2.3",
              "--size", "40", "-o", file.string()},
             dir.environment(), dir / "make.out");
  EXPECT_EQ(make.wait(), 0) << make.output();
  return file;
}

std::vector<std::uint8_t> flashOf(const TestDir& dir, const fs::path& state) {
  const fs::path out = dir / "flash.bin";
  Child dump({ZQSIM_EXE, "dump", "--state", state.string(), "--flash", out.string()},
             dir.environment(), dir / "dump.out");
  if (dump.wait() != 0) return {};
  const std::string bytes = readFile(out);
  return {bytes.begin(), bytes.end()};
}

// Every used sector of the file is in the flash as the file has it.
void expectFlashHolds(const std::vector<std::uint8_t>& flash, const fs::path& file, int kind, int kib) {
  SectorMap map;
  TextReport report;
  ReaderCall call;
  call.kind = ReaderKind::Srecord;
  call.sizeKiB = static_cast<std::size_t>(kib);
  call.usbKind = kind;
  const auto image = parseFirmwareText(readFile(file), call, map, report);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(flash.size(), image->size());
  int used = 0;
  for (std::size_t s = 0; s < image->sizeKiB(); ++s) {
    if (!map.used(s)) continue;
    ++used;
    ASSERT_TRUE(std::equal(image->data() + s * 1024, image->data() + (s + 1) * 1024, flash.begin() + s * 1024))
        << "sector " << s;
  }
  EXPECT_GT(used, 0);
}

struct UsbCase {
  const char* id;
  const char* key;
  int kind;
  int kib;
};
void PrintTo(const UsbCase& c, std::ostream* os) { *os << c.id << " " << c.key; }

// H4 (VOSK, kind 5) has no command-line key; the console cannot name it.
const UsbCase kCases[] = {
    {"H1", "orvel2m", 0, 512},    {"H1", "orvelkp", 1, 512},    {"H2", "orvel2m2eth", 2, 2048},
    {"H3", "felk120eth", 4, 512}, {"H5", "lomar3m", 6, 512},    {"H6", "kardo1-1w", 7, 512},
    {"H7", "kardo1-3", 8, 512},   {"H8", "kardo1-24m", 9, 512}, {"H9", "kardo1-22", 10, 512},
    {"H10", "kardo1-16-3", 11, 512}, {"H10", "kardo1-16-6", 12, 512}, {"H11", "ravia", 13, 512},
};

class UsbProcedure : public ::testing::TestWithParam<UsbCase> {};

TEST_P(UsbProcedure, ConsoleUpdateSwitchesTheDeviceFindsItAgainAndWritesTheImage) {
  const UsbCase& c = GetParam();
  TestDir dir;
  const fs::path state = dir / "state.bin";
  UsbBus bus(dir, {std::string(c.key) + ",serial=1234,state=" + state.string()});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, c.key);
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", c.key, "-s", "1234"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Firmware updated"), std::string::npos) << run.output;
  EXPECT_EQ(bus.stop(), 0);
  // The firmware was running: it was switched, and came back under a new path.
  EXPECT_NE(bus.trace().find("restarts into the bootloader"), std::string::npos);
  expectFlashHolds(flashOf(dir, state), fw, c.kind, c.kib);
}

INSTANTIATE_TEST_SUITE_P(AllConsoleKinds, UsbProcedure, ::testing::ValuesIn(kCases));

TEST(UsbConsole, TwoDevicesOfOneKindAreToldApartBySerialNumber) {
  TestDir dir;
  const fs::path first = dir / "first.bin", second = dir / "second.bin";
  UsbBus bus(dir, {"kardo1-1w,serial=11,state=" + first.string(), "kardo1-1w,serial=22,state=" + second.string()});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "22"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(bus.stop(), 0);
  expectFlashHolds(flashOf(dir, second), fw, 7, 512);
  const auto untouched = flashOf(dir, first);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> devices;
  std::vector<std::string> extra;
  const char* text;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UsbFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UsbFailure, EndsWithItsTextAndNeverAsUpdated) {
  const FailureCase& c = GetParam();
  TestDir dir;
  UsbBus bus(dir, c.devices, c.extra);
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "5"});
  EXPECT_EQ(run.exitCode, 255) << run.output;  // -1
  EXPECT_EQ(run.output.find("Firmware updated"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
}

const FailureCase kFailures[] = {
    {"NoSuchSerialNumber", {"kardo1-1w,serial=6"}, {}, "Device with specified serial number is not found"},
    // A device held by another program is listed as busy and never chosen.
    {"BusyDevice", {"kardo1-1w,serial=5,busy"}, {}, "Device with specified serial number is not found"},
    {"UnpluggedMidProgram", {"kardo1-1w,serial=5"}, {"--fault", "unplug@100"}, "Не удалось отправить данные в устройство"},
    {"BadPacketNumber", {"kardo1-1w,serial=5"}, {"--fault", "bad-number@1"}, "Некорректный номер пакета"},
    {"LengthFour", {"kardo1-1w,serial=5"}, {"--fault", "bad-length=4@3"}, "Некорректная длина данных (usb)"},
    {"Length2049", {"kardo1-1w,serial=5"}, {"--fault", "bad-length=2049@3"}, "Некорректная длина данных (usb)"},
    {"BadCrc", {"kardo1-1w,serial=5"}, {"--fault", "corrupt-crc@4"}, "Ошибка CRC"},
    {"ChallengeStorm", {"kardo1-1w,serial=5"}, {"--fault", "challenge=16@1"}, "Не совпадает ID, подключение невозможно"},
    {"Refusal", {"kardo1-1w,serial=5"}, {"--fault", "refuse@3"}, "Команда не принята"},
    {"VerifyDifference", {"kardo1-1w,serial=5"}, {"--fault", "verify-flip@2"}, "отличаются от исходных"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UsbFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbConsole, FifteenChallengesAreAnsweredAndTheUpdateGoesOn) {
  TestDir dir;
  UsbBus bus(dir, {"kardo1-1w,serial=5"}, {"--fault", "challenge=15@1"});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "5"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(UsbConsole, ASecondProgramHoldingTheDeviceLockEndsTheRunAsBusy) {
  TestDir dir;
  UsbBus bus(dir, {"kardo1-1w,serial=5"});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  // The device's path as the tool lists it: the first device of the bus, first enumeration.
  ::setenv("XDG_RUNTIME_DIR", dir.environment().at("XDG_RUNTIME_DIR").c_str(), 1);
  NamedLock held(usbLockName("sim#vid_f1a7&pid_e101#1&0"));
  ASSERT_TRUE(held.tryLock());
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w"});
  held.unlock();
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(run.exitCode, 255) << run.output;
  EXPECT_NE(run.output.find("Устройство занято другим приложением"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Firmware updated"), std::string::npos);
}

}  // namespace
}  // namespace zq::e2e

namespace zq::e2e {
namespace {

using namespace std::chrono_literals;

bool erased(const std::vector<std::uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Fresh devices share the serial number 0xFFFFFFFF: after the switch the run takes the one it
// switched, whether it comes back under a new path or its old one.
TEST(UsbConsole, OfTwoFreshTwinsTheSwitchedOneIsFoundAgainAndUpdated) {
  for (const char* comeBack : {"", ",same-path"}) {
    TestDir dir;
    const fs::path first = dir / "first.bin", second = dir / "second.bin";
    UsbBus bus(dir, {"kardo1-1w,state=" + first.string() + comeBack, "kardo1-1w,state=" + second.string() + comeBack});
    ASSERT_TRUE(bus.ready());
    const fs::path fw = makeFirmware(dir, "kardo1-1w");
    const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w"}, 60s);
    EXPECT_EQ(run.exitCode, 0) << comeBack << run.output;
    EXPECT_NE(run.output.find("Firmware updated"), std::string::npos) << run.output;
    EXPECT_EQ(bus.stop(), 0);
    // The first listed twin is the one taken; the other is left alone.
    expectFlashHolds(flashOf(dir, first), fw, 7, 512);
    EXPECT_TRUE(erased(flashOf(dir, second))) << comeBack;
  }
}

struct SwitchFailure {
  const char* name;
  std::vector<std::string> devices;
  const char* lockedPath;  // another program holds the lock of this path
  const char* text;
};
void PrintTo(const SwitchFailure& c, std::ostream* os) { *os << c.name; }

class UsbSwitchFailure : public ::testing::TestWithParam<SwitchFailure> {};

// The wait after the switch is bounded and ends with a text, never in silence.
TEST_P(UsbSwitchFailure, EndsWithItsTextAfterABoundedWait) {
  const SwitchFailure& c = GetParam();
  TestDir dir;
  UsbBus bus(dir, c.devices);
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  ::setenv("XDG_RUNTIME_DIR", dir.environment().at("XDG_RUNTIME_DIR").c_str(), 1);
  std::optional<NamedLock> held;
  if (c.lockedPath != nullptr) {
    held.emplace(usbLockName(c.lockedPath));
    ASSERT_TRUE(held->tryLock());
  }
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "5"}, 60s);
  held.reset();
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(run.exitCode, 255) << run.output;
  EXPECT_EQ(run.output.find("Firmware updated"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
}

const SwitchFailure kSwitchFailures[] = {
    {"NotBack", {"kardo1-1w,serial=5,lost-on-switch"}, nullptr,
     "Устройство не вернулось в режиме загрузчика после перезапуска"},
    // The device came back, but another program took the lock of its new path.
    {"BootloaderPathLocked", {"kardo1-1w,serial=5"}, "sim#vid_f1a7&pid_e101#1&1",
     "Устройство занято другим приложением"},
};

INSTANTIATE_TEST_SUITE_P(Switch, UsbSwitchFailure, ::testing::ValuesIn(kSwitchFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program updates device A (it holds A's lock and has it open) while a run looks for
// and updates device B: the run writes nothing to A, since every open handle of A would get
// A's answers in the middle of that program's frames.
TEST(UsbConsole, ARunLeavesADeviceThatAnotherProgramHasLockedAlone) {
  TestDir dir;
  const fs::path b = dir / "b.bin";
  UsbBus bus(dir, {"kardo1-1w,serial=11", "kardo1-1w,serial=22,state=" + b.string()});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const std::string toml = readFile(dir / "devices.toml");
  const auto port = toml.substr(toml.rfind(':') + 1, toml.find('"', toml.rfind(':')) - toml.rfind(':') - 1);
  ::setenv("XDG_RUNTIME_DIR", dir.environment().at("XDG_RUNTIME_DIR").c_str(), 1);
  {
    auto backend = makeSimulatedHidBackend("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    DeviceSettings settings;
    settings.usbVendorId = 0xF1A7;
    Tusb other(*backend, settings);
    other.enumerateDevices();
    ASSERT_EQ(other.count(), 2u);
    ASSERT_TRUE(other.selectDevice(0));
    ASSERT_FALSE(other.lockDevice());
    ASSERT_TRUE(other.openDevice());
    const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "22"}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    HidReport stray{};
    EXPECT_FALSE(other.readReport(stray, 300ms)) << "a report reached the other program's handle: "
                                                 << int(stray[1]) << " " << int(stray[2]);
    other.closeDevice();
    other.unlockDevice();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(bus.stop(), 0);
  expectFlashHolds(flashOf(dir, b), fw, 7, 512);
}

TEST(UsbConsole, ADeviceTheUserMayNotOpenIsNamedWithTheFix) {
  TestDir dir;
  UsbBus bus(dir, {"kardo1-1w,serial=5,denied"});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "5"});
  EXPECT_EQ(run.exitCode, 255) << run.output;
  EXPECT_NE(run.output.find("Нет доступа к устройству sim#vid_f1a7&pid_e101#1&0: установите правило udev"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Device with specified serial number is not found"), std::string::npos) << run.output;
}

// An enumeration failure is shown once per run, after the search's line of dots.
TEST(UsbConsole, AnUnreadableDescriptionIsShownOnceAndNotInTheDotsLine) {
  TestDir dir;
  UsbBus bus(dir, {"kardo1-1w,serial=5,no-descriptor"});
  ASSERT_TRUE(bus.ready());
  const fs::path fw = makeFirmware(dir, "kardo1-1w");
  const RunResult run = runBootloader(dir, {"-f", fw.string(), "-c", "usb", "-d", "kardo1-1w", "-s", "5"});
  EXPECT_EQ(run.exitCode, 255) << run.output;
  const std::string text = "Ошибка USB HidD_GetPreparsedData (#5)";
  const auto at = run.output.find(text);
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(text, at + 1), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Search device...........\r\n" + text), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zq::e2e
