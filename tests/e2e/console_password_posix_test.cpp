// The password of a console run: each way of giving it reaches the device, and while the run
// goes on it stands neither in the process listing nor in the environment, and the process
// writes no core file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "ethernet_sim.h"
#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {
namespace {

namespace fb = zq::fwbuilder;

const EthProcedure kE1{"E1", "kardo1-16-3", 1, false};
const std::string kSecret = "Zq-hidden-pass-42";

fs::path firmware(const TestDir& dir) {
  fb::FirmwareSpec spec;
  spec.connection = ConnectionType::Ethernet;
  spec.device = kE1.device;
  spec.version = "1.2.3";
  const fs::path file = dir / "fw.mhx";
  fb::buildFirmwareFile(spec, file);
  return file;
}

// The program started by a shell that gives it `input` as standard input, enables core files
// and makes `cwd` its working directory; the shell execs it, so the child's id is the program's.
std::map<std::string, std::string> shellEnvironment(const TestDir& dir, const fs::path& cwd, const fs::path& input) {
  std::map<std::string, std::string> env = dir.environment();
  env["ZQ_TEST_CWD"] = cwd.string();
  env["ZQ_TEST_INPUT"] = input.string();
  return env;
}

// (shellEnvironment names the directory and the input).
std::vector<std::string> throughShell(std::vector<std::string> argv) {
  std::vector<std::string> out{"/bin/sh", "-c",
                               "cd \"$ZQ_TEST_CWD\" && ulimit -c unlimited && exec \"$0\" \"$@\" < \"$ZQ_TEST_INPUT\""};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool holdsCoreFile(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("core", 0) == 0) return true;
  return false;
}

// Whether a plain process killed with SIGQUIT leaves a core file in `cwd` here (else the check
// that the program leaves none proves nothing).
bool coreFilesAreWritten(const TestDir& dir, const fs::path& cwd, const fs::path& input) {
  const std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') return false;
  Child sleeper(throughShell({"/bin/sleep", "30"}), shellEnvironment(dir, cwd, input), dir / "sleep.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sleeper.signal(SIGQUIT);
  sleeper.wait();
  const bool written = holdsCoreFile(cwd);
  for (const auto& entry : fs::directory_iterator(cwd)) fs::remove(entry.path());
  return written;
}

struct Way {
  const char* name;
  bool onCommandLine;  // "-p SECRET"
  bool fromInput;      // "-p -" and the secret on standard input
  bool fromVariable;   // ZQ_PASSWORD, no "-p"
  bool runOptions = false;  // --json and --if-changed in front, which shift the pairs
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class ConsolePassword : public ::testing::TestWithParam<Way> {};

TEST_P(ConsolePassword, ReachesTheDeviceAndNoListingOrCoreFileHoldsIt) {
  const Way& way = GetParam();
  TestDir dir;
  Network net;
  net.writeSettings(dir);
  const fs::path file = firmware(dir);
  const fs::path input = dir / "input.txt";
  std::ofstream(input) << (way.fromInput ? kSecret + "\n" : std::string());
  std::vector<std::string> args{ZQBOOTLOADER_EXE, "-f", file.string(), "-c", "eth", "-d", kE1.key, "-i",
                                net.address(5)};
  if (way.runOptions) args.insert(args.begin() + 1, {"--json", "--if-changed"});
  if (way.onCommandLine) args.insert(args.end(), {"-p", kSecret});
  if (way.fromInput) args.insert(args.end(), {"-p", "-"});
  const fs::path cwd = dir / "cwd";
  fs::create_directories(cwd);
  std::map<std::string, std::string> env = shellEnvironment(dir, cwd, input);
  if (way.fromVariable) env["ZQ_PASSWORD"] = kSecret;

  // The password reaches the device: the update completes.
  {
    EthSim sim(dir, kE1, net.address(5), {"--password", kSecret});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Child run(throughShell(args), env, dir / "run.out");
    EXPECT_EQ(run.wait(), 0) << run.output();
    EXPECT_NE(run.output().find("Firmware updated"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find(kSecret), std::string::npos);
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.trace().find(kSecret), std::string::npos);
  }

  // A device that never answers keeps the run in its connect loop: look at the process.
  EthSim silent(dir, kE1, net.address(5), {"--fault", "silent"}, "silent");
  ASSERT_TRUE(silent.ready()) << silent.output();
  Child run(throughShell(args), env, dir / "waiting.out");
  ASSERT_TRUE(run.waitForOutput("Соединение с устройством")) << run.output();
  const std::string proc = "/proc/" + std::to_string(run.pid());
  const std::string cmdline = readFile(proc + "/cmdline");
  EXPECT_NE(cmdline.find("eth"), std::string::npos) << "not the program's own listing";
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos) << "the password stands in " << proc << "/cmdline";
  EXPECT_EQ(readFile(proc + "/environ").find(kSecret), std::string::npos)
      << "the password stands in " << proc << "/environ";

  // SIGQUIT with core files on: a process holding a password writes none.
  run.signal(SIGQUIT);
  EXPECT_EQ(run.wait(), 128 + SIGQUIT) << run.output();
  EXPECT_FALSE(holdsCoreFile(cwd)) << "the program left a core file";
  fs::create_directories(dir / "control");
  if (!coreFilesAreWritten(dir, dir / "control", input))
    std::cerr << "note: core files are not written here; the core-file check proved nothing\n";
}

INSTANTIATE_TEST_SUITE_P(Ways, ConsolePassword,
                         ::testing::Values(Way{"CommandLine", true, false, false},
                                           Way{"StandardInput", false, true, false},
                                           Way{"EnvironmentVariable", false, false, true},
                                           Way{"CommandLineBehindRunOptions", true, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::e2e
