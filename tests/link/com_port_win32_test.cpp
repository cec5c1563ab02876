// The Windows COM port's open errors, as the system gives them.
#include <windows.h>

#include <gtest/gtest.h>

#include "catalogue/device_settings.h"
#include "image/report.h"
#include "link/com_port.h"

namespace zq {
namespace {

// Wine maps COM ports to the machine's serial devices by number; ones this high are not mapped.
// Each test has its own: ctest runs them as parallel processes of one Wine server, where a
// port held by one test would be busy in the other.
constexpr int kUnmappedPort = 199;
constexpr int kHeldPort = 198;

class ComPortWin32 : public ::testing::Test {
 protected:
  DeviceSettings settings_ = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  ComPort port_{settings_, makeSystemSerialBackend()};
  TextReport report_;
};

TEST_F(ComPortWin32, AMissingPortIsErrorTwoAndKeepsTheParityChoice) {
  port_.portNumber = kUnmappedPort;
  port_.parityChoice = 1;
  EXPECT_EQ(port_.devicePath(), "\\\\.\\COM199");
  EXPECT_EQ(port_.open(115200, 100, report_), 2);
  EXPECT_EQ(report_.lastError(), "данного COM-порта не существует");
  EXPECT_FALSE(port_.isOpen());
  EXPECT_EQ(port_.parityChoice.load(), 1);
  EXPECT_EQ(port_.resetWaitMs.load(), 332u);
  port_.close();  // harmless when closed
  port_.close();
}

// A port that another program of ours holds is busy (5) before the device is even tried.
TEST_F(ComPortWin32, APortHeldByAnotherInstanceIsBusy) {
  port_.portNumber = kHeldPort;
  HANDLE held = ::CreateMutexW(nullptr, TRUE, L"ZQSERIAL.COM198");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(port_.open(115200, 100, report_), 5);
  EXPECT_EQ(report_.lastError(), "COM-порт занят другим приложением");
  ::CloseHandle(held);
  EXPECT_EQ(port_.open(115200, 100, report_), 2);
}

}  // namespace
}  // namespace zq
