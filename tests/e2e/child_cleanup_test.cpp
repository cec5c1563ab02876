// The harness's children end with their test, whichever way it ends: an assertion that fails
// half-way, a child that ignores SIGTERM, a test process that dies on the spot, a child that
// runs past its deadline. A child left behind would hold its terminal and run on for hours.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The messages of the failures that `body` reports, kept from failing the running test.
std::vector<std::string> failuresOf(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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

// A child that never ends (here a shell that ignores SIGTERM and waits for a child of its own)
// is killed with its group at the deadline, and the test fails with what it printed.
TEST(ChildDeadline, AChildThatNeverEndsIsKilledWithItsGroupAndFailsTheTest) {
  TestDir dir;
  const fs::path pidFile = dir / "grandchild.pid";
  Child shell({"/bin/sh", "-c",
               "trap '' TERM; sleep 1000 & echo $! > " + pidFile.string() + "; echo started; wait"},
              dir.environment(), dir / "shell.out");
  ASSERT_TRUE(shell.waitForOutput("started"));
  const pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  int status = 0;
  const auto failures = failuresOf([&] { status = shell.wait(std::chrono::milliseconds(300)); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(contains(failures[0], "sh (pid ")) << failures[0];
  EXPECT_TRUE(contains(failures[0], "had not ended after 0.3 s")) << failures[0];
  EXPECT_TRUE(contains(failures[0], "started")) << failures[0];  // its output
  EXPECT_EQ(status, Child::kHung);
  EXPECT_FALSE(shell.running());
  EXPECT_TRUE(endsSoon(grandchild));
}

// The same for a wait for a line that never comes.
TEST(ChildDeadline, AWaitForOutputThatNeverComesKillsTheChildAndFailsTheTest) {
  TestDir dir;
  Child silent({"/bin/sh", "-c", "echo starting; exec sleep 1000"}, dir.environment(),
               dir / "silent.out");
  ASSERT_TRUE(silent.waitForOutput("starting"));
  bool seen = true;
  const auto failures = failuresOf(
      [&] { seen = silent.waitForOutput("zqsim: ready", std::chrono::milliseconds(300)); });
  EXPECT_FALSE(seen);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(contains(failures[0], "had not printed \"zqsim: ready\" after 0.3 s"))
      << failures[0];
  EXPECT_TRUE(contains(failures[0], "starting")) << failures[0];
  EXPECT_FALSE(silent.running());
  EXPECT_TRUE(endsSoon(silent.pid()));
}

// The tool that keeps trying to reach a device that never answers: the run fails at its
// deadline with the tool's own output instead of holding the suite until ctest gives up.
TEST(ChildDeadline, AToolWaitingForASilentDeviceFailsWithItsOutput) {
  TestDir dir;
  DeadLine line;
  dir.mapPort(3, line.devicePath());
  fb::FirmwareSpec firmwareSpec;
  firmwareSpec.connection = ConnectionType::Serial;
  firmwareSpec.device = 0;
  fb::buildFirmwareFile(firmwareSpec, dir / "fw.mhx");
  Child run({ZQBOOTLOADER_EXE, "-f", (dir / "fw.mhx").string(), "-c", "com3", "-d", "kardo1-12"},
            dir.environment(), dir / "run.out");
  ASSERT_TRUE(run.waitForOutput("Ожидание сброса устройства"));
  int status = 0;
  const auto failures = failuresOf([&] { status = run.wait(std::chrono::seconds(1)); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(contains(failures[0], "zqbootloader (pid ")) << failures[0];
  EXPECT_TRUE(contains(failures[0], "Ожидание сброса устройства")) << failures[0];
  EXPECT_EQ(status, Child::kHung);
  EXPECT_TRUE(endsSoon(run.pid()));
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
