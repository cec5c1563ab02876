// The Windows zqbootloader.exe under Wine against the simulator on loopback: a KARDO-1-12/6 over
// TCP (T1), a KARDO-1-16/3 over UDP (E1), and an ORVEL-2 (V2) on the simulated USB bus (H1).
// Each test has loopback addresses and ports of its own; the broadcast goes to 127.255.255.255.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "fwbuilder/firmware_builder.h"
#include "tests/e2e/ethernet_sim.h"
#include "image/readers.h"
#include "tests/wine/wine_support.h"

namespace zq::wine {
namespace {

namespace fb = zq::fwbuilder;

using e2e::freePort;

// A loopback address of this test: 127.N.M.5.
std::string testAddress() {
  static std::atomic<int> counter{0};
  return "127." + std::to_string(10 + ::getpid() % 200) + "." + std::to_string(1 + counter++ % 250) +
         ".5";
}

class WineNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so prefix_ stays null only where
    // nothing uses it.
    const std::string why = unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "Windows program not tested: " << why;
    prefix_ = std::make_unique<Prefix>(dir_);
  }

  // zqsim with the arguments; its output says when it is ready.
  std::unique_ptr<e2e::Child> startSim(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZQSIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // The wait lets callers read the simulator's output or start the program right after this
    // returns. It is an EXPECT because the ASSERT macros cannot be used in a function that returns
    // a value.
    auto sim = std::make_unique<e2e::Child>(argv, dir_.environment(), dir_ / "sim.out");
    EXPECT_TRUE(sim->waitForOutput("zqsim: ready")) << sim->output();
    return sim;
  }

  // Reads the flash out of the state file with a second zqsim process, so callers stop the
  // simulator first. A failed dump gives an empty vector, which the callers' size checks turn into
  // a test failure.
  std::vector<std::uint8_t> flash() {
    const fs::path out = dir_ / "flash.bin";
    e2e::Child dump({ZQSIM_EXE, "dump", "--state", (dir_ / "state.bin").string(), "--flash",
                     out.string()},
                    dir_.environment(), dir_ / "dump.out");
    if (dump.wait() != 0) return {};
    const std::string bytes = e2e::readFile(out);
    return {bytes.begin(), bytes.end()};
  }

  // Every sector of the file is in the flash as the file has it.
  void expectFlashHoldsFile(const fs::path& file, ReaderKind kind, int usbKind, int kib) {
    // The file is parsed with the project's own reader, which also marks in the map the sectors it
    // fills; only those are compared, 1024 bytes each.
    const std::vector<std::uint8_t> memory = flash();
    SectorMap map;
    TextReport report;
    ReaderCall call;
    call.kind = kind;
    call.sizeKiB = static_cast<std::size_t>(kib);
    call.usbKind = usbKind;
    const auto image = parseFirmwareText(e2e::readFile(file), call, map, report);
    ASSERT_NE(image, nullptr) << report.lastError();
    // std::equal does not check the length of its second range, so a short dump has to stop the
    // test here.
    ASSERT_GE(memory.size(), image->size());
    int used = 0;
    for (std::size_t s = 0; s < image->sizeKiB(); ++s) {
      if (!map.used(s)) continue;
      ++used;
      EXPECT_TRUE(std::equal(image->data() + s * 1024, image->data() + (s + 1) * 1024,
                             memory.begin() + static_cast<std::ptrdiff_t>(s * 1024)))
          << "sector " << s;
    }
    // Without this a file that fills no sector would pass with nothing compared.
    EXPECT_GT(used, 0);
  }

  void expectUpdated(const e2e::RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The Windows program ends its lines with "\r\n", and the search includes both characters.
    EXPECT_NE(r.output.find("Firmware updated\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("plumb"), std::string::npos);  // the password is never printed
  }

  // Declared before prefix_, so the directory is destroyed after the prefix that was built on it.
  e2e::TestDir dir_;
  std::unique_ptr<Prefix> prefix_;
};

// The key goes to the simulator and the program, the device index to the firmware builder, so both
// must name the same model. The id becomes part of the test name and has to be unique.
struct EthernetCase {
  const char* id;
  const char* key;
  int device;
  bool tcp;
};

class WineEthernet : public WineNetwork, public ::testing::WithParamInterface<EthernetCase> {};

TEST_P(WineEthernet, UpdatesTheDeviceOnLoopback) {
  const EthernetCase& c = GetParam();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // simulator starts.
  std::ofstream(dir_ / "devices.toml") << "[ethernet]\nudp_port = " << freePort(SOCK_DGRAM)
                                       << "\ntcp_port = " << freePort(SOCK_STREAM)
                                       << "\nbroadcast = \"127.255.255.255\"\n";
  fb::FirmwareSpec spec;
  spec.connection = ConnectionType::Ethernet;
  spec.device = c.device;
  spec.version = "1.2.3";
  const fb::ModelLayout layout = fb::modelLayout(spec.connection, spec.device);
  const fs::path file = dir_ / ("fw" + std::string(layout.extension));
  fb::buildFirmwareFile(spec, file);
  const std::string address = testAddress();
  auto sim = startSim({c.tcp ? "tcp" : "udp", "--model", c.key, "--address", address, "--state",
                       (dir_ / "state.bin").string(), "--serial", "4242"});

  const e2e::RunResult r = prefix_->runBootloader({"-f", Prefix::windowsPath(file), "-c", "eth",
                                                   "-d", c.key, "-i", address, "-p", "plumb"});
  expectUpdated(r);
  // The simulator has to exit before flash() reads its state file.
  sim->signal(SIGTERM);
  ASSERT_EQ(sim->wait(), 0) << sim->output();
  const std::vector<std::uint8_t> memory = flash();
  // The expected bytes are built from the spec again, not read back from the file. Sector 3, for
  // example, covers bytes 3072 to 4095 in both images, so the dump must hold at least 4096.
  const fb::ExpectedImage image = fb::buildFirmwareImageBytes(spec);
  for (std::uint32_t s : fb::programmedSectors(spec, image)) {
    const std::size_t at = std::size_t{s} * 1024;
    ASSERT_LE(at + 1024, memory.size());
    EXPECT_TRUE(std::equal(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                           memory.begin() + static_cast<std::ptrdiff_t>(at)))
        << "sector " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, WineEthernet,
                         ::testing::Values(EthernetCase{"T1", "kardo1-12", 0, true},
                                           EthernetCase{"E1", "kardo1-16-3", 1, false}),
                         [](const auto& info) { return std::string(info.param.id); });

// The password from ZQ_PASSWORD, without "-p": it reaches the device.
TEST_F(WineNetwork, TakesThePasswordFromTheEnvironment) {
  std::ofstream(dir_ / "devices.toml") << "[ethernet]\nudp_port = " << freePort(SOCK_DGRAM)
                                       << "\ntcp_port = " << freePort(SOCK_STREAM)
                                       << "\nbroadcast = \"127.255.255.255\"\n";
  fb::FirmwareSpec spec;
  spec.connection = ConnectionType::Ethernet;
  spec.device = 1;
  spec.version = "1.2.3";
  const fs::path file = dir_ / "fw.mhx";
  fb::buildFirmwareFile(spec, file);
  const std::string address = testAddress();
  auto sim = startSim({"udp", "--model", "kardo1-16-3", "--address", address, "--state",
                       (dir_ / "state.bin").string(), "--password", "Zq-env-77"});
  const e2e::RunResult r = prefix_->runBootloader(
      {"-f", Prefix::windowsPath(file), "-c", "eth", "-d", "kardo1-16-3", "-i", address},
      {{"ZQ_PASSWORD", "Zq-env-77"}});
  // expectUpdated() is not used because it searches the output for the other tests' password.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firmware updated\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Zq-env-77"), std::string::npos);
  sim->signal(SIGTERM);
  ASSERT_EQ(sim->wait(), 0) << sim->output();
}

TEST_F(WineNetwork, UpdatesAnOrvelOnTheSimulatedUsbBus) {
  auto bus = startSim({"usb", "--trace", (dir_ / "usb-trace.txt").string(), "--devices",
                       "orvel2m,serial=1234,state=" + (dir_ / "state.bin").string()});
  // startSim() has already waited for the ready line, so the port must be printed by then. The
  // digits begin 5 characters after the match: with "port=40123" found at 20, they run from 25 up
  // to 30.
  const std::string out = bus->output();
  const std::size_t at = out.find("port=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t end = out.find_first_not_of("0123456789", at + 5);
  // Written after the simulator starts, unlike in the Ethernet tests, because the port is known
  // only now.
  std::ofstream(dir_ / "devices.toml")
      << "[usb]\nbackend = \"sim:127.0.0.1:" << out.substr(at + 5, end - at - 5) << "\"\n";
  const fs::path file = dir_ / "fw.mhx";
  // zqsim writes this file, so there is no spec to rebuild the image from, and the flash is
  // checked against the parsed file instead.
  e2e::Child make({ZQSIM_EXE, "make-firmware", "--model", "orvel2m", "--link", "usb", "--version",
                   "1.2.3", "--size", "40", "-o", file.string()},
                  dir_.environment(), dir_ / "make.out");
  ASSERT_EQ(make.wait(), 0) << make.output();

  const e2e::RunResult r = prefix_->runBootloader(
      {"-f", Prefix::windowsPath(file), "-c", "usb", "-d", "orvel2m", "-s", "1234"});
  expectUpdated(r);
  bus->signal(SIGTERM);
  ASSERT_EQ(bus->wait(), 0) << bus->output();
  expectFlashHoldsFile(file, ReaderKind::Srecord, 0, 512);
}

}  // namespace
}  // namespace zq::wine
