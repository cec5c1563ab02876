#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zq::e2e {
namespace {

// Bounds the waits below, so that a broken build fails instead of hanging the suite.
constexpr auto kHangLimit = std::chrono::seconds(120);

std::atomic<int> gCounter{0};

}  // namespace

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TestDir::TestDir() {
  path_ = fs::temp_directory_path() /
          ("zq-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++));
  fs::remove_all(path_);
  fs::create_directories(path_ / "config");
  fs::create_directories(path_ / "run");
  std::ofstream(path_ / "devices.toml") << "";
}

TestDir::~TestDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TestDir::mapPort(int port, const std::string& device) {
  std::ofstream(path_ / "devices.toml") << "[ports]\nCOM" << port << " = \"" << device << "\"\n";
}

std::map<std::string, std::string> TestDir::environment() const {
  return {{"ZQBOOTLOADER_DEVICES", (path_ / "devices.toml").string()},
          {"XDG_CONFIG_HOME", (path_ / "config").string()},
          {"XDG_RUNTIME_DIR", (path_ / "run").string()}};
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& outputFile)
    : outputFile_(outputFile) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (env.count(key) == 0) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + outputFile.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

bool Child::running() {
  if (status_ >= 0) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int Child::wait() {
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = 999;  // hung
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string Child::output() const { return readFile(outputFile_); }

bool Child::waitForOutput(const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    if (!running()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

RunResult runBootloader(const TestDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZQBOOTLOADER_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir / ("bootloader-" + std::to_string(gCounter++) + ".out");
  Child child(argv, dir.environment(), out);
  RunResult r;
  r.exitCode = child.wait();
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
  drain_ = std::thread([this] {
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) seen_ += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no slave open
    }
  });
}

DeadLine::~DeadLine() {
  stop_ = true;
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
  ready_ = child_->waitForOutput("zqsim: ready");
}

SimDevice::~SimDevice() {
  if (!stopped_) stop();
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

bool simulatorBuilt() {
  static const bool built = [] {
    TestDir dir;
    Child help({ZQSIM_EXE, "--help"}, dir.environment(), dir / "help.out");
    return help.wait() == 0 && help.output().find("zqsim serial") != std::string::npos;
  }();
  return built;
}

}  // namespace zq::e2e
