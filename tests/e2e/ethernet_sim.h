// Simulated Ethernet devices for end-to-end tests: loopback addresses and ports of a test's own
// (its broadcast goes to 127.255.255.255 at its own port, so nothing leaves the machine and
// tests do not meet) and one `zqsim udp` or `zqsim tcp` process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace zq::e2e {

struct EthProcedure {
  const char* id;
  const char* key;
  int device;
  bool tcp;
};

inline void PrintTo(const EthProcedure& p, std::ostream* os) { *os << p.id << " " << p.key; }

// A port that is free on loopback now (for the test's own settings).
inline std::uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Loopback addresses of one test: 127.N.M.host.
class Network {
 public:
  Network() {
    static std::atomic<int> counter{0};
    const int n = counter++;
    prefix_ = "127." + std::to_string(10 + ::getpid() % 200) + "." + std::to_string(1 + n % 250) + ".";
  }
  std::string address(int host) const { return prefix_ + std::to_string(host); }

  // The test's device settings: its ports and the loopback broadcast.
  void writeSettings(const TestDir& dir) {
    udpPort = freePort(SOCK_DGRAM);
    tcpPort = freePort(SOCK_STREAM);
    std::ofstream(dir / "devices.toml") << "[ethernet]\nudp_port = " << udpPort << "\ntcp_port = " << tcpPort
                                        << "\nbroadcast = \"127.255.255.255\"\n";
  }
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;

 private:
  std::string prefix_;
};

// One simulated Ethernet device.
class EthSim {
 public:
  EthSim(const TestDir& dir, const EthProcedure& p, const std::string& address,
         std::vector<std::string> extra = {}, const std::string& name = "sim")
      : dir_(dir), state_(dir / (name + ".state")), trace_(dir / (name + ".trace")),
        out_(dir / (name + ".out")) {
    std::vector<std::string> argv{ZQSIM_EXE, p.tcp ? "tcp" : "udp", "--model", p.key,
                                  "--address", address, "--state", state_.string(), "--trace",
                                  trace_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir.environment(), out_);
    ready_ = child_->waitForOutput("zqsim: ready");
  }
  ~EthSim() {
    if (!stopped_) child_->terminate();
    reportSimulatorOnFailure(out_, trace_);
  }
  bool ready() const { return ready_; }
  std::string output() const { return child_->output(); }
  std::string trace() const { return readFile(trace_); }
  int stop() {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait();
  }
  // A memory of the saved state ("flash", "metrology"), through `zqsim dump`.
  std::vector<std::uint8_t> memory(const std::string& which = "flash") const {
    const fs::path out = state_.string() + "." + which;
    Child dump({ZQSIM_EXE, "dump", "--state", state_.string(), "--" + which, out.string()},
               dir_.environment(), dir_ / "dump.out");
    if (dump.wait() != 0) return {};
    const std::string bytes = readFile(out);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  const TestDir& dir_;
  fs::path state_, trace_, out_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  bool stopped_ = false;
};

}  // namespace zq::e2e
