// A technician cancels a paced update at any moment and starts the next one at once: every
// cancel shows only "Update cancelled", and every next run updates the device.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

struct CancelCase {
  const char* key;
  int index;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.key; }

class CancelThenRerun : public ::testing::TestWithParam<CancelCase> {
 protected:
  void SetUp() override {
    if (!simulatorBuilt()) GTEST_SKIP() << "zqsim does not serve serial devices in this build";
  }
};

TEST_P(CancelThenRerun, TheNextRunAlwaysUpdatesTheDevice) {
  const CancelCase& c = GetParam();
  TestDir dir;
  fb::FirmwareSpec spec;
  spec.connection = ConnectionType::Serial;
  spec.device = c.index;
  spec.version = "1.2";
  const fs::path file =
      dir / ("fw" + std::string(fb::modelLayout(ConnectionType::Serial, c.index).extension));
  fb::buildFirmwareFile(spec, file);
  std::vector<std::string> options = consoleDefaultApplication(c.index);
  options.push_back("--pace");
  SimDevice sim(dir, c.key, options);
  ASSERT_TRUE(sim.ready()) << sim.output();
  dir.mapPort(3, sim.link().string());
  const std::vector<std::string> args{"-f", file.string(), "-c", "com3", "-d", c.key};

  // How long a whole run takes sets the range of the cancel moments.
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult whole = runBootloader(dir, args);
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  const auto runMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0).count();

  std::mt19937 rng(static_cast<unsigned>(c.index) * 7919u + 17u);
  std::uniform_int_distribution<long> moment(0, std::max<long>(runMs - 50, 1));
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
    // A run that completed before the signal arrived is no fault; one that was cancelled shows
    // nothing but the cancel.
    if (code != 0) {
      EXPECT_EQ(code, 255) << out;
      EXPECT_NE(out.find("Update cancelled\r\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("Ошибка"), std::string::npos) << out;
      EXPECT_EQ(out.find("Не совпадает ID"), std::string::npos) << out;
    }
    const RunResult next = runBootloader(dir, args);
    ASSERT_EQ(next.exitCode, 0) << next.output;
    EXPECT_NE(next.output.find("Firmware updated"), std::string::npos) << next.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, CancelThenRerun,
                         ::testing::Values(CancelCase{"kardo1-12", 0}, CancelCase{"tibor", 15}),
                         [](const auto& info) {
                           std::string name = info.param.key;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace zq::e2e
