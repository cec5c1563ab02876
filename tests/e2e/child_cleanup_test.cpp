// The harness's children end with their test, whichever way it ends: an assertion that fails
// half-way, a child that ignores SIGTERM, a test process that dies on the spot. A child left
// behind would hold its terminal and run on for hours.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "e2e_support.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

// Not there any more, or only as a zombie that its new parent has still to reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Hang guard only: a process that was killed is gone within milliseconds.
bool endsSoon(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

pid_t readPid(const fs::path& file) {
  std::ifstream in(file);
  long pid = -1;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<std::string> simulatorArgs(const TestDir& dir) {
  return {ZQSIM_EXE, "serial", "--model", "tibor", "--link", (dir / "tty").string()};
}

pid_t gSimulator = -1;
pid_t gRun = -1;

// Starts a simulator and a console run that waits for a device that never answers, then fails
// while both still run.
void startBothAndFail() {
  TestDir dir;
  Child sim(simulatorArgs(dir), dir.environment(), dir / "sim.out");
  gSimulator = sim.pid();
  ASSERT_TRUE(sim.waitForOutput("zqsim: ready"));
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  fb::FirmwareSpec firmwareSpec;
  firmwareSpec.connection = ConnectionType::Serial;
  firmwareSpec.device = 0;
  fb::buildFirmwareFile(firmwareSpec, dir / "fw.mhx");
  Child run({ZQBOOTLOADER_EXE, "-f", (dir / "fw.mhx").string(), "-c", "com3", "-d", "kardo1-12"},
            dir.environment(), dir / "run.out");
  gRun = run.pid();
  ASSERT_TRUE(run.waitForOutput("Ожидание сброса устройства"));
  ASSERT_TRUE(false) << "deliberate failure";
}

TEST(ChildCleanup, AFailedAssertionEndsTheChildren) {
  gSimulator = gRun = -1;
  EXPECT_FATAL_FAILURE(startBothAndFail(), "deliberate failure");
  ASSERT_GT(gSimulator, 0);
  ASSERT_GT(gRun, 0);
  // Reaped by the guards while the failed assertion returned.
  EXPECT_TRUE(ended(gSimulator));
  EXPECT_TRUE(ended(gRun));
}

// A child that ignores SIGTERM and has a child of its own: the group is killed after the grace.
TEST(ChildCleanup, AChildThatIgnoresTerminationIsKilledWithItsGroup) {
  TestDir dir;
  const fs::path pidFile = dir / "grandchild.pid";
  Child shell({"/bin/sh", "-c",
               "trap '' TERM; sleep 600 & echo $! > " + pidFile.string() + "; echo started; wait"},
              dir.environment(), dir / "shell.out");
  ASSERT_TRUE(shell.waitForOutput("started"));
  const pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(shell.terminate(std::chrono::milliseconds(200)), 128 + SIGKILL);
  EXPECT_FALSE(shell.running());
  EXPECT_TRUE(endsSoon(grandchild));
}

// A test process that dies without running a destructor (a crash, SIGKILL from a time-out)
// takes its children with it.
TEST(ChildCleanupDeathTest, ATestProcessThatDiesTakesItsChildrenWithIt) {
  TestDir dir;
  const fs::path pidFile = dir / "sim.pid";
  EXPECT_EXIT(
      {
        TestDir inner;
        Child sim(simulatorArgs(inner), inner.environment(), inner / "sim.out");
        if (sim.waitForOutput("zqsim: ready")) std::ofstream(pidFile) << sim.pid() << "\n";
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const pid_t sim = readPid(pidFile);
  ASSERT_GT(sim, 0);
  EXPECT_TRUE(endsSoon(sim));
}

}  // namespace
}  // namespace zq::e2e
