/*
 * Gives the end-to-end tests a private directory, child processes that cannot outlive their test,
 * a serial line nobody answers, and a simulated device. A TestDir supplies paths and the
 * environment that point a program at its own settings; Child starts the program with them and
 * sends its output to a file, which the waits then poll. Every way of ending a child goes through
 * running(), which reaps it, kills what remains of its process group and stores the status. The
 * simulator and bootloader helpers are built on Child, so they inherit its deadlines and its
 * clean-up.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace zq::e2e {
namespace {

// Shared by directory names and bootloader output files, so a number is not reused within one
// process; the process id in the directory name separates test processes that run side by side.
std::atomic<int> gCounter{0};

constexpr const char* kDirPrefix = "zq-e2e-";

}  // namespace

// Each call writes the same "fw.mhx", so a second call with the same directory replaces the file
// of the first.
fs::path kardoFile(const TestDir& dir, std::vector<fwbuilder::DataRange> ranges, bool checksumRecord) {
  fwbuilder::FirmwareSpec firmwareSpec;
  firmwareSpec.checksumRecord = checksumRecord;
  firmwareSpec.connection = ConnectionType::Serial;
  firmwareSpec.device = 0;
  firmwareSpec.ranges = std::move(ranges);
  const fs::path path = dir / "fw.mhx";
  fwbuilder::buildFirmwareFile(firmwareSpec, path);
  return path;
}

fs::path writeFirmware(const TestDir& dir, const fwbuilder::FirmwareSpec& firmwareSpec) {
  const fwbuilder::ModelLayout layout = fwbuilder::modelLayout(firmwareSpec.connection, firmwareSpec.device);
  const fs::path file = dir / ("fw" + std::string(layout.extension));
  fwbuilder::buildFirmwareFile(firmwareSpec, file);
  return file;
}

// Compares only the sectors the image programs, 1024 bytes each: sector 7 covers bytes 7168 to
// 8191. The fatal assertions leave this function but not the calling test. An empty flash, as
// SimDevice::flash() returns on failure, fails the first size check.
void expectFlashHoldsImage(const std::vector<std::uint8_t>& flash, const fwbuilder::FirmwareSpec& firmwareSpec) {
  const fwbuilder::ExpectedImage image = fwbuilder::buildFirmwareImageBytes(firmwareSpec);
  const std::vector<std::uint32_t> sectors = fwbuilder::programmedSectors(firmwareSpec, image);
  ASSERT_FALSE(sectors.empty());
  for (std::uint32_t s : sectors) {
    const std::size_t at = std::size_t{s} * 1024;
    ASSERT_LE(at + 1024, flash.size()) << "sector " << s;
    ASSERT_LE(at + 1024, image.bytes.size()) << "sector " << s;
    EXPECT_TRUE(std::equal(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                           flash.begin() + static_cast<std::ptrdiff_t>(at)))
        << "sector " << s << " differs";
  }
}

// A file that cannot be opened reads as an empty string, without an error; callers that need to
// tell the two apart must check for themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directories that test processes which died without cleaning up left behind:
// "zq-e2e-<pid>-<n>" of a process that no longer exists.
static void removeOrphanedDirs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kDirPrefix, 0) != 0) continue;
    // For "zq-e2e-1234-0" the rest is "1234-0", the dash is at 4 and the process id is 1234. Names
    // without that shape belong to something else and are left alone.
    const std::string rest = name.substr(std::strlen(kDirPrefix));
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (const std::exception&) {
      continue;
    }
    // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone: EPERM,
    // for one, means it lives under another user. Ids of zero or below are skipped because kill()
    // would address groups of processes with them.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// The sweep runs once per process, before its first directory is made.
TestDir::TestDir() {
  static std::once_flag swept;
  std::call_once(swept, removeOrphanedDirs);
  path_ = fs::temp_directory_path() /
          (kDirPrefix + std::to_string(::getpid()) + "-" + std::to_string(gCounter++));
  // An earlier process with the same id may have left this very name behind, and the sweep passes
  // over directories that carry our own id.
  fs::remove_all(path_);
  fs::create_directories(path_ / "config");
  fs::create_directories(path_ / "run");
  std::ofstream(path_ / "devices.toml") << "";
}

// The error code keeps a failed removal from throwing out of a destructor.
TestDir::~TestDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Rewrites the whole file, so only the latest mapping holds. Port 3 on /dev/pts/5 gives the line
// COM3 = "/dev/pts/5" under [ports].
void TestDir::mapPort(int port, const std::string& device) {
  std::ofstream(path_ / "devices.toml") << "[ports]\nCOM" << port << " = \"" << device << "\"\n";
}

std::map<std::string, std::string> TestDir::environment() const {
  return {{"ZQBOOTLOADER_DEVICES", (path_ / "devices.toml").string()},
          {"XDG_CONFIG_HOME", (path_ / "config").string()},
          {"XDG_RUNTIME_DIR", (path_ / "run").string()}};
}

// All strings and pointer arrays are built before the fork, because allocating memory in the
// forked child of a threaded process can deadlock. Throws if the output file cannot be created or
// the fork fails; a program that cannot be executed shows up only later, as exit code 127.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& outputFile)
    : program_(argv.empty() ? std::string() : fs::path(argv.front()).filename().string()),
      outputFile_(outputFile) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that the caller overrides are dropped, so that each such key reaches the
    // program once, with the caller's value.
    if (env.count(key) == 0) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // These pointers borrow from argv and envText, which must stay unchanged until execve has run.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Close-on-exec keeps this descriptor out of other programs started meanwhile; the copies that
  // dup2 makes on 1 and 2 do not carry the flag and survive the exec.
  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + outputFile.string());
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test process has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test died before the line above
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    // Nothing else of the test's: a descriptor left open here (a pipe that gtest or ctest
    // waits on, a terminal) would live as long as the child.
    ::close_range(3, ~0U, 0);
    // The signal mask is inherited through fork and exec, so a signal blocked in the forking
    // thread would stay blocked in the program and SIGTERM would not reach it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Also here, so that the group exists before any signal to it, whoever runs first.
  ::setpgid(pid_, pid_);
}

Child::~Child() { terminate(); }

// Goes to the child alone, not to its group. Nothing is sent once a status is stored, since the id
// may by then belong to another process.
void Child::signal(int sig) const {
  if (status_ < 0) ::kill(pid_, sig);
}

// Not a plain query: the call that finds the child ended also kills the rest of its group, reaps
// it and sets status_. The loops in wait(), terminate() and killForDeadline() depend on this.
bool Child::running() {
  if (status_ >= 0 || pid_ <= 0) return false;
  // Looked at without reaping: while the child is a zombie its id cannot be taken by another
  // process, so what is left of its group can still be killed by that id.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    status_ = kHung;  // not ours to wait for any more
    return false;
  }
  // With WNOHANG, waitid also succeeds when nothing has ended yet and then leaves si_pid at zero.
  if (info.si_pid == 0) return true;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // Follows the shell's convention: exit code 255 stays 255, death by SIGKILL (9) becomes 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int Child::wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      killForDeadline("had not ended", deadline);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

// Called right after running() said true: the child is not reaped, so its id is still its own.
void Child::killForDeadline(const std::string& what, std::chrono::milliseconds deadline) {
  ::kill(-pid_, SIGKILL);
  while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set after the loop, because running() has just stored 137 for the SIGKILL sent above. The
  // output is also read only now, when the child can add nothing more.
  status_ = kHung;
  constexpr std::size_t kTail = 8000;
  std::string text = output();
  if (text.size() > kTail) text = "[...]" + text.substr(text.size() - kTail);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(deadline.count()) / 1000.0);
  ADD_FAILURE() << program_ << " (pid " << pid_ << ") " << what << " after " << seconds
                << " s; killed with its process group. Its output:\n"
                << text;
}

// Asks the whole group to end and kills it once the grace has passed. Unlike wait(), it reports no
// test failure, and a child that has already ended just yields its stored status.
int Child::terminate(std::chrono::milliseconds grace) {
  if (!running()) return status_;
  ::kill(-pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-pid_, SIGKILL);
      while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

std::string Child::output() const { return readFile(outputFile_); }

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    // Read once more, because the child may have printed the text and ended between the first look
    // and running().
    if (!running()) return output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  killForDeadline("had not printed \"" + text + "\"", deadline);
  return false;
}

RunResult runBootloader(const TestDir& dir, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{ZQBOOTLOADER_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  // A file of its own for each run, so several runs in one directory keep their outputs apart.
  const fs::path out = dir / ("bootloader-" + std::to_string(gCounter++) + ".out");
  Child child(argv, dir.environment(), out);
  RunResult r;
  r.exitCode = child.wait(deadline);
  r.output = child.output();
  return r;
}

DeadLine::DeadLine() {
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  slavePath_ = name;
  ::close(slave);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);  // not for the programs the test starts
  // Reading keeps the terminal's buffer from filling up and blocking the writer; the bytes are
  // counted and dropped, and nothing is ever sent back.
  drain_ = std::thread([this] {
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The 20 ms limit lets the thread notice stop_ soon even when no data arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) seen_ += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no slave open
    }
  });
}

DeadLine::~DeadLine() {
  stop_ = true;
  // Joined before the close, as the thread still polls and reads the descriptor until it ends.
  drain_.join();
  ::close(master_);
}

SimDevice::SimDevice(const TestDir& dir, const std::string& modelKey,
                     std::vector<std::string> extra)
    : dir_(dir), link_(dir / "com3"), state_(dir / "state.bin"), trace_(dir / "trace.txt") {
  std::vector<std::string> argv{ZQSIM_EXE, "serial", "--model", modelKey, "--link", link_.string(),
                                "--state", state_.string(), "--trace", trace_.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv, dir.environment(), dir / "sim.out");
  // If the simulator ends early this is merely false; running past the deadline also records a
  // test failure.
  ready_ = child_->waitForOutput("zqsim: ready");
}

SimDevice::~SimDevice() {
  // Ended before the report, so that the output and trace files no longer grow while they are
  // read.
  if (!stopped_) child_->terminate();
  reportSimulatorOnFailure(dir_ / "sim.out", trace_);
}

int SimDevice::stop() {
  stopped_ = true;
  child_->signal(SIGTERM);
  return child_->wait();
}

std::vector<std::uint8_t> SimDevice::flash() const {
  const fs::path out = dir_ / "flash.bin";
  Child dump({ZQSIM_EXE, "dump", "--state", state_.string(), "--flash", out.string()},
             dir_.environment(), dir_ / "dump.out");
  if (dump.wait() != 0) return {};
  const std::string bytes = readFile(out);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Prints nothing unless the current test has failed. With 200 trace lines it starts at index 120
// and shows the last 80, each cut to 160 bytes plus an ellipsis.
void reportSimulatorOnFailure(const fs::path& output, const fs::path& trace) {
  if (!::testing::Test::HasFailure()) return;
  constexpr std::size_t kLines = 80, kWidth = 160;
  std::vector<std::string> lines;
  std::istringstream in(readFile(trace));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > kWidth) line = line.substr(0, kWidth) + "...";
    lines.push_back(std::move(line));
  }
  std::string text = "--- simulator output:\n" + readFile(output) + "--- its trace";
  if (lines.size() > kLines) text += " (last " + std::to_string(kLines) + " of " + std::to_string(lines.size()) + " lines)";
  text += ":\n";
  for (std::size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i)
    text += lines[i] + "\n";
  std::fputs(text.c_str(), stderr);
}

// Index 7 gives address 0, no parity and modbus; index 14 gives address 1, no parity and no
// protocol option; index 25 gives address 0, no parity and ft3.
std::vector<std::string> consoleDefaultApplication(int serialIndex) {
  // The model-code frame goes out with even parity whatever the panel shows; LOMAR-3's panel
  // fixes even parity for its IEC 60870-5-101 frames.
  static constexpr int kEvenParity[] = {1, 2, 5, 6, 8, 9, 10, 11, 12, 13, 20, 21, 26, 27, 28};
  // The models whose application takes an FT3 or a Modbus entry frame: the device takes only
  // the one the run should send.
  static constexpr int kFt3[] = {0, 3, 4, 25, 30};
  static constexpr int kModbus[] = {7};  // its panel selects Modbus
  auto in = [serialIndex](const auto& list) {
    return std::find(std::begin(list), std::end(list), serialIndex) != std::end(list);
  };
  std::vector<std::string> options{"--speed", "19200", "--address", serialIndex == 14 ? "1" : "0",
                                    "--parity", in(kEvenParity) ? "even" : "none"};
  if (in(kFt3)) options.insert(options.end(), {"--protocol", "ft3"});
  if (in(kModbus)) options.insert(options.end(), {"--protocol", "modbus"});
  return options;
}

// Tried once per process and remembered. A missing executable makes the child exit with 127, which
// counts as not built.
bool simulatorBuilt() {
  static const bool built = [] {
    TestDir dir;
    Child help({ZQSIM_EXE, "--help"}, dir.environment(), dir / "help.out");
    return help.wait() == 0 && help.output().find("zqsim serial") != std::string::npos;
  }();
  return built;
}

}  // namespace zq::e2e
