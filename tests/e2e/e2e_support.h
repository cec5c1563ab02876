// Running the real programs in end-to-end tests: a private directory per test (device
// settings override, settings store, lock directory), child processes with their output
// captured, and a pseudo-terminal that nobody answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fwbuilder/firmware_builder.h"

namespace zq::e2e {

namespace fs = std::filesystem;

// How long a test waits for a child by default before it kills the child and fails.
inline constexpr std::chrono::milliseconds kChildDeadline = std::chrono::seconds(120);

// A directory of its own for one test, removed at the end.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // Writes the ZQBOOTLOADER_DEVICES override mapping COM<port> to `device`.
  void mapPort(int port, const std::string& device);
  // The environment of a child: the override, the settings store and the lock directory.
  std::map<std::string, std::string> environment() const;

 private:
  fs::path path_;
};

// A child process with stdout and stderr going to one file, in a process group of its own.
// Whatever way the test ends, the child ends with it: the destructor (which also runs when an
// assertion returns early) asks it with SIGTERM, kills its group after a grace period and reaps
// it; and should the test process itself die (a crash, SIGKILL from a timeout), the kernel kills
// the child, which is told so at its start (the parent-death signal; it is tied to the thread
// that starts the child, so start children from the test's own thread).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& outputFile);
  ~Child();  // ends the child (terminate()) if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end; the exit status (0..255), or 128 + signal number. A child that still
  // runs at the deadline is killed with its group, the test fails with the child's output, and
  // the result is kHung.
  int wait(std::chrono::milliseconds deadline = kChildDeadline);
  bool running();
  // SIGTERM to the child's group, SIGKILL to it once `grace` has passed; reaps the child.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
  static constexpr int kHung = 999;
  std::string output() const;
  // Waits until the output contains `text`; false when the child ended first, or when the
  // deadline passed (then the child is killed with its group and the test fails, as in wait()).
  bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = kChildDeadline);

 private:
  // Kills the group, reaps the child and fails the test with what the child printed.
  void killForDeadline(const std::string& what, std::chrono::milliseconds deadline);

  std::string program_;
  pid_t pid_ = -1;
  fs::path outputFile_;
  int status_ = -1;
};

struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Runs zqbootloader with the arguments in the test's environment (exit code kHung, and a failed
// test, when it has not ended by the deadline).
RunResult runBootloader(const TestDir& dir, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline = kChildDeadline);

// A pseudo-terminal whose master side swallows everything: a device that never answers.
class DeadLine {
 public:
  DeadLine();
  ~DeadLine();
  const std::string& devicePath() const { return slavePath_; }
  std::size_t bytesSeen() const { return seen_.load(); }

 private:
  int master_ = -1;
  std::string slavePath_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> seen_{0};
  std::thread drain_;
};

std::string readFile(const fs::path& path);

// Writes a firmware file for KARDO-1-12/6 ("fw.mhx" in the test's folder) with data in the
// given sectors.
fs::path kardoFile(const TestDir& dir, std::vector<fwbuilder::DataRange> ranges = {},
                   bool checksumRecord = false);

// Writes the firmware file of `firmwareSpec` into the test's folder ("fw" and the model's
// extension).
fs::path writeFirmware(const TestDir& dir, const fwbuilder::FirmwareSpec& firmwareSpec);

// The flash holds the file's image in every sector the procedure programs.
void expectFlashHoldsImage(const std::vector<std::uint8_t>& flash, const fwbuilder::FirmwareSpec& firmwareSpec);

// For a test that has failed: the simulator's output and the last lines of its trace (each cut
// to a readable length) on stderr, so that the log shows what the device saw.
void reportSimulatorOnFailure(const fs::path& output, const fs::path& trace);

// One simulated serial device: `zqsim serial --model KEY --link DIR/com3 --state DIR/state`.
class SimDevice {
 public:
  SimDevice(const TestDir& dir, const std::string& modelKey, std::vector<std::string> extra = {});
  ~SimDevice();
  const fs::path& link() const { return link_; }
  bool ready() const { return ready_; }
  // Ends the simulator (SIGTERM); its exit status.
  int stop();
  std::string output() const { return child_->output(); }
  // The flash of the saved state, through `zqsim dump`.
  std::vector<std::uint8_t> flash() const;
  std::string trace() const { return readFile(trace_); }

 private:
  const TestDir& dir_;
  fs::path link_, state_, trace_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  bool stopped_ = false;
};

// The zqsim options that set up a serial model's application firmware (serial list index) the
// way a run with the console's defaults expects to find it: 19200 baud, address 0 (LOMAR-3 QOR:
// 1, where its entry frame always goes), even parity for the models whose panel or entry frame
// asks for it, and the entry protocol the run sends (FT3 from the default stored settings;
// Modbus where the model's panel fixes it). The device starts in its application.
std::vector<std::string> consoleDefaultApplication(int serialIndex);

// True when the zqsim of this build serves serial devices.
bool simulatorBuilt();

}  // namespace zq::e2e
