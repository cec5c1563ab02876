// The Ethernet links against a loopback device that takes the first request and never answers:
// while the worker waits for the reply another thread starts closing the link, and keeps on
// closing it while the session ends and goes, and after that, once its frame buffers are gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/ethernet_procedures.h"
#include "engine/session.h"
#include "tests/support/scripted_front_end.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4 kDevice = 0x7F000A01;  // 127.0.10.1

constexpr Step kUdpSteps[] = {udp_steps::UC(0x405D1603)};
constexpr Step kTcpSteps[] = {tcp_steps::TC()};
constexpr Procedure kUdpRow{.id = "U", .link = LinkKind::Udp, .steps = kUdpSteps};
constexpr Procedure kTcpRow{.id = "T", .link = LinkKind::Tcp, .steps = kTcpSteps};

const Procedure* udpLookup(ConnectionType, DeviceIndex, int) { return &kUdpRow; }
const Procedure* tcpLookup(ConnectionType, DeviceIndex, int) { return &kTcpRow; }

// A device socket on kDevice that receives (UDP) or accepts (TCP) and stays silent.
class SilentDevice {
 public:
  explicit SilentDevice(int type) : type_(type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kDevice);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
  }
  ~SilentDevice() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // True once the tool's first datagram (UDP) or connection (TCP) has come.
  bool reached() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    if (type_ == SOCK_STREAM) {
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      return conn_ >= 0;
    }
    std::uint8_t buffer[2048];
    return ::recv(fd_, buffer, sizeof buffer, 0) > 0;
  }

 private:
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

TEST(EthernetLinkLifetime, CloseFromAnotherThreadIsSafeDuringAndAfterTheSession) {
  struct Case {
    const char* name;
    int socketType;
    Session::ProcedureLookup lookup;
  } cases[] = {
      {"UDP", SOCK_DGRAM, udpLookup},
      {"TCP", SOCK_STREAM, tcpLookup},
  };
  for (const Case& c : cases) {
    SilentDevice device(c.socketType);
    UdpLink udp;
    TcpLink tcp;
    LinkSession& link = c.socketType == SOCK_DGRAM ? static_cast<LinkSession&>(udp) : tcp;

    DeviceSettings settings;
    settings.udpPort = device.port();
    settings.tcpPort = device.port();
    SessionInputs in;
    in.connection = ConnectionType::Ethernet;
    in.device = 0;
    in.link.ipAddress = "127.0.10.1";
    in.link.connectBySerial = false;
    testing::ScriptedFrontEnd frontEnd(in);
    frontEnd.answerLoginWith(Credentials{"service", "secret"});
    SectorMap sectors;
    std::atomic<bool> stop{false};
    std::thread closer;
    {
      auto session = std::make_unique<Session>(frontEnd, Links{.udp = &udp, .tcp = &tcp}, sectors, settings);
      frontEnd.attach(*session);
      session->useProcedures(c.lookup);
      session->pressAuto();
      // The worker now waits for a reply that never comes, on the transport the link opened.
      EXPECT_TRUE(device.reached()) << c.name;
      // Closing ends that wait; the session ends and goes while the closes go on.
      closer = std::thread([&] {
        while (!stop.load()) {
          link.close();
          std::this_thread::yield();
        }
      });
      session.reset();
    }
    // The session and its frame buffers are gone; closing the link touches nothing of them.
    for (int i = 0; i < 1000; ++i) link.close();
    stop = true;
    closer.join();
  }
}

}  // namespace
}  // namespace zq
