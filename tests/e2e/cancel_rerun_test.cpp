// A technician cancels an update at any moment and starts the next one at once: every cancel
// shows only "Update cancelled", and every next run updates the device, whatever state the
// cancel left it in (its application, its bootloader, half erased or half written), on every
// link.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "ethernet_sim.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

enum class Link { Serial, Tcp, Udp, Usb };

struct CancelCase {
  const char* name;
  Link link;
  const char* key;
  int index;  // serial or Ethernet list index; unused for USB
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// The simulated device of a case, its firmware file and the console arguments that update it.
class Bench {
 public:
  Bench(TestDir& dir, const CancelCase& c) {
    switch (c.link) {
      case Link::Serial: {
        const fs::path file = firmware(dir, ConnectionType::Serial, c.index);
        std::vector<std::string> options = consoleDefaultApplication(c.index);
        options.push_back("--pace");
        serial_ = std::make_unique<SimDevice>(dir, c.key, options);
        ready_ = serial_->ready();
        dir.mapPort(3, serial_->link().string());
        args_ = {"-f", file.string(), "-c", "com3", "-d", c.key};
        break;
      }
      case Link::Tcp:
      case Link::Udp: {
        net_.writeSettings(dir);
        const fs::path file = firmware(dir, ConnectionType::Ethernet, c.index);
        const EthProcedure p{c.name, c.key, c.index, c.link == Link::Tcp};
        // Each reply a little late, as over a real network: the cancels fall inside the steps.
        ethernet_ = std::make_unique<EthSim>(dir, p, net_.address(5), std::vector<std::string>{"--fault", "delay-ms=3"});
        ready_ = ethernet_->ready();
        args_ = {"-f", file.string(), "-c", "eth", "-d", c.key, "-i", net_.address(5), "-p", "plumb"};
        break;
      }
      case Link::Usb: {
        const fs::path file = dir / "fw.mhx";
        Child make({ZQSIM_EXE, "make-firmware", "--model", c.key, "--link", "usb", "--version", "1.2.3",
                    "--size", "40", "-o", file.string()},
                   dir.environment(), dir / "make.out");
        if (make.wait() != 0) return;
        usb_ = std::make_unique<Child>(
            std::vector<std::string>{ZQSIM_EXE, "usb", "--devices",
                                     std::string(c.key) + ",serial=1234,state=" + (dir / "usb.state").string()},
            dir.environment(), dir / "usb-sim.out");
        if (!usb_->waitForOutput("zqsim: ready")) return;
        const std::string out = usb_->output();
        const auto at = out.find("port=");
        if (at == std::string::npos) return;
        const auto end = out.find_first_not_of("0123456789", at + 5);
        std::ofstream(dir / "devices.toml")
            << "[usb]\nbackend = \"sim:127.0.0.1:" << out.substr(at + 5, end - at - 5) << "\"\n";
        ready_ = true;
        args_ = {"-f", file.string(), "-c", "usb", "-d", c.key};
        break;
      }
    }
  }
  bool ready() const { return ready_; }
  const std::vector<std::string>& args() const { return args_; }
  std::string output() const {
    if (serial_) return serial_->output();
    if (ethernet_) return ethernet_->output() + ethernet_->trace();
    return usb_ ? usb_->output() : std::string();
  }

 private:
  static fs::path firmware(const TestDir& dir, ConnectionType link, int index) {
    fb::FirmwareSpec spec;
    spec.connection = link;
    spec.device = index;
    spec.version = link == ConnectionType::Serial ? "1.2" : "1.2.3";
    const fs::path file = dir / ("fw" + std::string(fb::modelLayout(link, index).extension));
    fb::buildFirmwareFile(spec, file);
    return file;
  }

  Network net_;
  std::unique_ptr<SimDevice> serial_;
  std::unique_ptr<EthSim> ethernet_;
  std::unique_ptr<Child> usb_;
  std::vector<std::string> args_;
  bool ready_ = false;
};

class CancelThenRerun : public ::testing::TestWithParam<CancelCase> {
 protected:
  void SetUp() override {
    if (GetParam().link == Link::Serial && !simulatorBuilt())
      GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(CancelThenRerun, TheNextRunAlwaysUpdatesTheDevice) {
  const CancelCase& c = GetParam();
  TestDir dir;
  Bench bench(dir, c);
  ASSERT_TRUE(bench.ready()) << bench.output();
  const std::vector<std::string>& args = bench.args();

  // How long a whole run takes sets the range of the cancel moments.
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult whole = runBootloader(dir, args);
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  const auto runMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0).count();

  std::mt19937 rng(static_cast<unsigned>(c.index) * 7919u + static_cast<unsigned>(c.link) * 31u + 17u);
  std::uniform_int_distribution<long> moment(0, std::max<long>(runMs - 50, 1));
  int completed = 0;
  for (int round = 0; round < 20; ++round) {
    const long at = moment(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", cancel after " + std::to_string(at) + " ms");
    std::vector<std::string> argv{ZQBOOTLOADER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child run(argv, dir.environment(), dir / ("cancelled-" + std::to_string(round) + ".out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(at));
    run.signal(SIGINT);
    const int code = run.wait();
    const std::string out = run.output();
    // A run that completed before the signal arrived is no fault, nor one that the signal
    // killed before it could take it (as a kill would); one that was cancelled shows nothing
    // but the cancel.
    if (code != 0 && code != 128 + SIGINT) {
      EXPECT_EQ(code, 255) << out;
      EXPECT_NE(out.find("Update cancelled\r\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("Ошибка"), std::string::npos) << out;
      EXPECT_EQ(out.find("Не совпадает ID"), std::string::npos) << out;
    }
    const RunResult next = runBootloader(dir, args);
    EXPECT_EQ(next.exitCode, 0) << next.output << bench.output();
    if (next.exitCode == 0 && next.output.find("Firmware updated") != std::string::npos) ++completed;
  }
  EXPECT_EQ(completed, 20);
}

INSTANTIATE_TEST_SUITE_P(Links, CancelThenRerun,
                         ::testing::Values(CancelCase{"serial_kardo1_12", Link::Serial, "kardo1-12", 0},
                                           CancelCase{"serial_tibor", Link::Serial, "tibor", 15},
                                           CancelCase{"tcp_kardo1_12", Link::Tcp, "kardo1-12", 0},
                                           CancelCase{"udp_kardo1_16_3", Link::Udp, "kardo1-16-3", 1},
                                           CancelCase{"usb_kardo1_1w", Link::Usb, "kardo1-1w", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::e2e
