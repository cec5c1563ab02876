// The Windows window under Wine: its driver (window_driver_win32.cpp, the window library with
// Qt's offscreen platform) presses "Auto" on a KARDO-1-12/6 that the simulator plays, once on
// COM7, a Wine COM port mapped to the simulator's pseudo-terminal, and once over TCP on
// loopback, where the device asks for its login and the login window gets the password. The
// flash holds the file's image at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fwbuilder/firmware_builder.h"
#include "tests/e2e/ethernet_sim.h"
#include "tests/wine/wine_support.h"

namespace zq::wine {
namespace {

namespace fb = zq::fwbuilder;

constexpr int kCom = 7;

using e2e::freePort;

class WineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = windowUnavailableReason();
    // A skip in SetUp also keeps the test body from running, so no test meets a null prefix_.
    if (!why.empty()) GTEST_SKIP() << "Windows window not tested: " << why;
    prefix_ = std::make_unique<Prefix>(dir_);
  }

  // Fills spec_ as well as the file. expectFlashHoldsImage rebuilds the image from the same spec_,
  // so this has to run before it.
  fs::path writeFirmware(ConnectionType link) {
    spec_.connection = link;
    spec_.device = 0;  // KARDO-1-12/6 on both lists
    spec_.version = "1.2.3";
    const fs::path file = dir_ / "fw.mhx";
    fb::buildFirmwareFile(spec_, file);
    return file;
  }

  e2e::RunResult runWindow(const std::vector<std::string>& args) {
    return prefix_->runProgram(windowDriverExe(), args);
  }

  void expectFlashHoldsImage(const std::vector<std::uint8_t>& flash) {
    const fb::ExpectedImage image = fb::buildFirmwareImageBytes(spec_);
    const std::vector<std::uint32_t> sectors = fb::programmedSectors(spec_, image);
    // With no sectors the loop would compare nothing and the test would pass.
    ASSERT_FALSE(sectors.empty());
    for (std::uint32_t s : sectors) {
      // Sectors are 1024 bytes: sector 8 covers bytes 8192 to 9215. Only the sectors that the
      // image programs are compared, and the size check keeps the comparison inside the flash.
      const std::size_t at = std::size_t{s} * 1024;
      ASSERT_LE(at + 1024, flash.size());
      EXPECT_TRUE(std::equal(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                             flash.begin() + static_cast<std::ptrdiff_t>(at)))
          << "sector " << s << " differs";
    }
  }

  // Declared before prefix_ and so destroyed after it: the destructor of Prefix still writes the
  // output of its server command into this directory.
  e2e::TestDir dir_;
  std::unique_ptr<Prefix> prefix_;
  fb::FirmwareSpec spec_;
};

TEST_F(WineWindow, AutoOverAComPortMappedToTheSimulator) {
  const fs::path firmware = writeFirmware(ConnectionType::Serial);
  e2e::SimDevice sim(dir_, "kardo1-12", e2e::consoleDefaultApplication(0));
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The link needs the simulator's pseudo-terminal, so it is made once the simulator is ready and
  // before the window opens the port.
  prefix_->mapCom(kCom, sim.link());

  const e2e::RunResult r =
      runWindow({"--firmware", Prefix::windowsPath(firmware), "--connection",
                 "COM" + std::to_string(kCom), "--device", "KARDO-1-12/6"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("zq_window_driver: updated"), std::string::npos) << r.output;
  ASSERT_EQ(sim.stop(), 0);
  expectFlashHoldsImage(sim.flash());
}

TEST_F(WineWindow, AutoOverTcpAfterTheLoginWindow) {
  const fs::path firmware = writeFirmware(ConnectionType::Ethernet);
  // Written before either program starts; the temporary stream closes at the end of the statement,
  // so the file is complete by then. The broadcast address is that of the loopback network, which
  // keeps the search on this machine.
  std::ofstream(dir_ / "devices.toml") << "[ethernet]\nudp_port = " << freePort(SOCK_DGRAM)
                                       << "\ntcp_port = " << freePort(SOCK_STREAM)
                                       << "\nbroadcast = \"127.255.255.255\"\n";
  // The second number runs from 10 to 209 with the process id, so that tests running side by side
  // rarely share an address: process 12345 gets 127.155.250.7.
  const std::string address = "127." + std::to_string(10 + ::getpid() % 200) + ".250.7";
  e2e::Child sim({ZQSIM_EXE, "tcp", "--model", "kardo1-12", "--address", address, "--password",
                  "secret", "--state", (dir_ / "state.bin").string()},
                 dir_.environment(), dir_ / "sim.out");
  ASSERT_TRUE(sim.waitForOutput("zqsim: ready")) << sim.output();

  const e2e::RunResult r =
      runWindow({"--firmware", Prefix::windowsPath(firmware), "--connection", "TCP/IP", "--ip",
                 address, "--device", "KARDO-1-12/6", "--password", "secret"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("updated after the login window"), std::string::npos) << r.output;
  // The password is given on the command line but must not show up in what the driver prints.
  EXPECT_EQ(r.output.find("secret"), std::string::npos) << r.output;
  // The simulator has to end before the dump reads its state file, so that no write to it is still
  // under way.
  sim.signal(SIGTERM);
  ASSERT_EQ(sim.wait(), 0) << sim.output();
  const fs::path out = dir_ / "flash.bin";
  e2e::Child dump({ZQSIM_EXE, "dump", "--state", (dir_ / "state.bin").string(), "--flash",
                   out.string()},
                  dir_.environment(), dir_ / "dump.out");
  ASSERT_EQ(dump.wait(), 0) << dump.output();
  const std::string bytes = e2e::readFile(out);
  // The braces build the byte vector from the iterator pair, converting each char to an unsigned
  // byte.
  expectFlashHoldsImage({bytes.begin(), bytes.end()});
}

}  // namespace
}  // namespace zq::wine
