// The console command's failures through the real binary: each ends with its own text and exit
// code, never with "Firmware updated".
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>

#include <fstream>

#include "catalogue/device_settings.h"
#include "e2e_support.h"
#include "fwbuilder/firmware_builder.h"
#include "link/com_port.h"
#include "link/named_lock.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

constexpr const char* kUpdated = "Firmware updated";

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* output;  // exactly, without a line end
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLineUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsage, PrintsItsMessageAndExitsWithItsCode) {
  TestDir dir;
  const UsageCase& c = GetParam();
  const RunResult r = runBootloader(dir, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    All, CommandLineUsage,
    ::testing::Values(
        UsageCase{"UnknownParameter", {"-F", "x", "-c", "com3", "-d", "kardo1-12"}, 1, "Unknown parameter -F"},
        UsageCase{"BadAddress", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "-a", "-5"}, 2, "Bad address"},
        UsageCase{"BadSerial", {"-f", "x", "-c", "com3", "-d", "kardo1-12", "-s", "12x"}, 2, "Bad serial number"},
        UsageCase{"TwoArguments", {"-f", "x.hex"}, 3, "Cannot parse command line"},
        UsageCase{"FileTwice", {"-f", "x", "-f", "y", "-c", "com3", "-d", "kardo1-12"}, 3, "Cannot parse command line"},
        UsageCase{"UsbDevice", {"-f", "x", "-c", "usb", "-d", "tibor"}, 4, "Uncnown device"},
        UsageCase{"NoIp", {"-f", "x", "-c", "eth", "-d", "kardo1-12"}, 6, "IP not found"},
        UsageCase{"NoPassword", {"-f", "x", "-c", "eth", "-d", "kardo1-12", "-i", "127.0.0.1"}, 7, "Password not found"},
        UsageCase{"EthernetDevice", {"-f", "x", "-c", "eth", "-d", "tibor", "-i", "127.0.0.1", "-p", "x"}, 8, "Uncnown device"},
        UsageCase{"ComDevice", {"-f", "x", "-c", "com3", "-d", "kardo3"}, 9, "Uncnown device"},
        UsageCase{"Connection", {"-f", "x", "-c", "com", "-d", "kardo1-12"}, 10, "Uncnown connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// No option or one file opens the window; where there is no display to open it on, the
// program says so and fails instead of aborting inside the toolkit.
TEST(ConsoleStart, WithoutOptionsTheWindowNeedsADisplay) {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* s = std::getenv(v); s != nullptr && *s != '\0')
      GTEST_SKIP() << v << " is set: the window would open";
  TestDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"fw.mhx"}}) {
    const RunResult r = runBootloader(dir, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("no display to open the window on"), std::string::npos) << r.output;
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // -f is added as FILE
  const char* file;  // "good", "missing", "damaged", "bad record", "directory", "protected"
  const char* text;               // the error line, without its line end
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConsoleFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConsoleFailure, EndsWithTheTextAndExitCodeMinusOne) {
  const FailureCase& c = GetParam();
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  fs::path file = dir / "absent.mhx";
  if (std::string(c.file) == "good") file = kardoFile(dir);
  if (std::string(c.file) == "protected") file = kardoFile(dir, {fb::sectorRange(7, 9)});
  if (std::string(c.file) == "damaged" || std::string(c.file) == "bad record") {
    // A file with its checksum record and one data byte changed; for "damaged" the record's
    // own checksum is made to match, so that only the checksum record tells.
    file = kardoFile(dir, {}, true);
    const std::string text =
        fb::changeFirstDataByte(readFile(file), std::string(c.file) == "damaged").text;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  if (std::string(c.file) == "directory") {
    file = dir / "folder.mhx";
    fs::create_directory(file);
  }
  std::vector<std::string> args{"-f", file.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = runBootloader(dir, args);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.output.find(std::string(c.text) + "\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kUpdated), std::string::npos);
  // Refused before anything went to the device.
  EXPECT_EQ(line.bytesSeen(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, ConsoleFailure,
    ::testing::Values(
        FailureCase{"MissingFile", {"-c", "com3", "-d", "kardo1-12"}, "missing", "файл не существует"},
        FailureCase{"DamagedFile", {"-c", "com3", "-d", "kardo1-12"}, "damaged", "файл поврежден!"},
        FailureCase{"WrongRecordChecksum", {"-c", "com3", "-d", "kardo1-12"}, "bad record",
                    "неверная контрольная сумма (строка 2)"},
        FailureCase{"DirectoryAsFile", {"-c", "com3", "-d", "kardo1-12"}, "directory",
                    "это папка, а не файл"},
        FailureCase{"ProtectedSectors", {"-c", "com3", "-d", "kardo1-12"}, "protected",
                    "попытка записи в защищенный сектор памяти"},
        FailureCase{"MissingPort", {"-c", "com4", "-d", "kardo1-12"}, "good", "данного COM-порта не существует"},
        FailureCase{"EthernetBadAddress", {"-c", "eth", "-d", "kardo1-12", "-i", "127.0.0", "-p", "pw"}, "good",
                    "Некорректный IP адрес"},
        // The system's HID layer, with no device of the maker attached.
        FailureCase{"UsbNoDevice", {"-c", "usb", "-d", "orvel2m"}, "good",
                    "Device with specified serial number is not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleFailure, BusyPortIsRefusedWithItsText) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  // Another holder of the port: this test process.
  DeviceSettings settings;
  settings.ports[3] = line.devicePath();
  ComPort holder(settings, makeSystemSerialBackend());
  holder.portNumber = 3;
  TextReport report;
  ASSERT_EQ(holder.open(115200, 100, report), 0) << report.lastError();
  const RunResult r = runBootloader(dir, {"-f", kardoFile(dir).string(), "-c", "com3", "-d", "kardo1-12"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.output.find("COM-порт занят другим приложением\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kUpdated), std::string::npos);
  holder.close();
}

TEST(ConsoleFailure, AnotherProgramHoldingUsbStopsAUsbRunButNotASerialOne) {
  TestDir dir;
  const auto env = dir.environment();
  ::setenv("XDG_RUNTIME_DIR", env.at("XDG_RUNTIME_DIR").c_str(), 1);
  NamedLock other("ZQGLOBALUSBMUTEX");
  ASSERT_TRUE(other.tryLock());
  RunResult r = runBootloader(dir, {"-f", kardoFile(dir).string(), "-c", "usb", "-d", "orvel2m"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output, "Соединение USB уже занято другой программой\r\n\r\n");
  r = runBootloader(dir, {"-f", (dir / "absent.mhx").string(), "-c", "com3", "-d", "kardo1-12"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output.find("Соединение USB"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("данного COM-порта не существует"), std::string::npos) << r.output;
  other.unlock();
  ::unsetenv("XDG_RUNTIME_DIR");
}

class SilentDevice : public ::testing::TestWithParam<int> {};

// A device that never answers keeps the connect step waiting; the signal ends the run as the
// Cancel button does.
TEST_P(SilentDevice, KeepsConnectWaitingUntilTheSignalCancels) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  Child child({ZQBOOTLOADER_EXE, "-f", kardoFile(dir).string(), "-c", "com3", "-d", "kardo1-12"},
              dir.environment(), dir / "run.out");
  // Several passes of the burst go out while nothing answers.
  ASSERT_TRUE(child.waitForOutput("Ожидание сброса устройства..."));
  EXPECT_TRUE(child.running());
  child.signal(GetParam());
  EXPECT_EQ(child.wait(), 255);
  const std::string out = child.output();
  EXPECT_NE(out.find("Update cancelled\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(kUpdated), std::string::npos);
  EXPECT_GT(line.bytesSeen(), 3825u);
  // The port was released: another program can take it at once.
  DeviceSettings settings;
  settings.ports[3] = line.devicePath();
  ComPort again(settings, makeSystemSerialBackend());
  again.portNumber = 3;
  TextReport report;
  EXPECT_EQ(again.open(115200, 100, report), 0) << report.lastError();
  again.close();
}

INSTANTIATE_TEST_SUITE_P(Signals, SilentDevice, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

}  // namespace
}  // namespace zq::e2e
