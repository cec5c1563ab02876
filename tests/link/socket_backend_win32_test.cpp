// The Winsock sockets on loopback: datagrams both ways and cut at capacity, the network's
// reports about earlier datagrams ignored, a stream's connect, bytes and end, and close() from
// another thread ending a blocked receive or connect. Traffic goes to 127.0.0.1 only.
#include "link/socket_backend.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zq {
namespace {

constexpr Ipv4 kLoopback = 0x7F000001;

std::string text(const std::uint8_t* bytes, long n) {
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

const std::uint8_t* bytesOf(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A datagram socket bound to a free loopback port of its own.
struct BoundDatagram {
  BoundDatagram() {
    for (std::uint16_t p = static_cast<std::uint16_t>(41000 + ::GetCurrentProcessId() % 2000);
         p < 65000; p = static_cast<std::uint16_t>(p + 97)) {
      socket = makeSystemSocket(SocketKind::Datagram);
      if (socket && socket->bind(kLoopback, p)) {
        port = p;
        return;
      }
    }
  }
  std::unique_ptr<NetSocket> socket;
  std::uint16_t port = 0;
};

// A raw listening stream socket on a free loopback port: the device end of a connection.
class Listener {
 public:
  Listener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ::htonl(kLoopback);
    int len = sizeof sa;
    if (::bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s_, 1) == 0 &&
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ::ntohs(sa.sin_port);
  }
  ~Listener() {
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::closesocket(s_);
  }
  SOCKET accept() { return peer_ = ::accept(s_, nullptr, nullptr); }
  void closePeer() {
    ::closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }
  std::uint16_t port = 0;

 private:
  SOCKET s_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
};

TEST(WinsockDatagram, GoesBothWaysAndIsCutAtCapacity) {
  BoundDatagram device;
  ASSERT_NE(device.port, 0);
  BoundDatagram tool;
  ASSERT_NE(tool.port, 0);
  ASSERT_TRUE(tool.socket->allowBroadcast());
  ASSERT_TRUE(tool.socket->sendTo(kLoopback, device.port, bytesOf("hello"), 5));
  std::uint8_t buffer[64];
  ASSERT_EQ(device.socket->receive(buffer, sizeof buffer), 5);
  EXPECT_EQ(text(buffer, 5), "hello");

  ASSERT_TRUE(device.socket->connect(kLoopback, tool.port));
  ASSERT_TRUE(device.socket->send(bytesOf("0123456789"), 10));
  ASSERT_EQ(tool.socket->receive(buffer, 4), 4);
  EXPECT_EQ(text(buffer, 4), "0123");
}

// A datagram to a port where nobody listens brings a port-unreachable report back; the next
// receive goes on waiting for a real datagram instead of failing.
TEST(WinsockDatagram, ReportsAboutEarlierDatagramsAreNoFailure) {
  BoundDatagram nobody;
  ASSERT_NE(nobody.port, 0);
  BoundDatagram tool;  // bound before the other port is let go, so not to the same one
  ASSERT_NE(tool.port, 0);
  const std::uint16_t deadPort = nobody.port;
  nobody.socket.reset();
  ASSERT_TRUE(tool.socket->connect(kLoopback, deadPort));
  ASSERT_TRUE(tool.socket->send(bytesOf("x"), 1));
  ASSERT_TRUE(tool.socket->send(bytesOf("y"), 1));
  std::uint8_t buffer[8];
  long got = -2;
  std::thread receiver([&] { got = tool.socket->receive(buffer, sizeof buffer); });
  ::Sleep(100);  // time for the reports to arrive; the result does not depend on it
  tool.socket->close();
  receiver.join();
  EXPECT_EQ(got, 0);
}

TEST(WinsockDatagram, CloseFromAnotherThreadEndsABlockedReceive) {
  BoundDatagram device;
  ASSERT_NE(device.port, 0);
  long got = -2;
  std::thread receiver([&] {
    std::uint8_t buffer[8];
    got = device.socket->receive(buffer, sizeof buffer);
  });
  device.socket->close();
  device.socket->close();  // any number of times
  receiver.join();
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(device.socket->sendTo(kLoopback, device.port, bytesOf("z"), 1));
}

TEST(WinsockStream, ConnectsSendsAndSeesThePeerClose) {
  Listener device;
  ASSERT_NE(device.port, 0);
  auto tool = makeSystemSocket(SocketKind::Stream);
  ASSERT_TRUE(tool);
  ASSERT_TRUE(tool->connect(kLoopback, device.port)) << tool->errorText();
  const SOCKET peer = device.accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(tool->send(bytesOf("login\r\n"), 7));
  char in[16];
  int n = 0;
  for (int total = 0; total < 7 && (n = ::recv(peer, in + total, 16 - total, 0)) > 0;) total += n;
  EXPECT_EQ(std::string(in, 7), "login\r\n");
  ASSERT_EQ(::send(peer, "ok", 2, 0), 2);
  std::uint8_t buffer[16];
  long got = 0;
  std::string received;
  while (received.size() < 2 && (got = tool->receive(buffer, sizeof buffer)) > 0)
    received += text(buffer, got);
  EXPECT_EQ(received, "ok");
  device.closePeer();
  EXPECT_EQ(tool->receive(buffer, sizeof buffer), 0);  // the device closed the connection
}

TEST(WinsockStream, ARefusedConnectFailsWithTheSystemsText) {
  std::uint16_t closedPort = 0;
  {
    Listener gone;
    closedPort = gone.port;
  }
  ASSERT_NE(closedPort, 0);
  auto tool = makeSystemSocket(SocketKind::Stream);
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->connect(kLoopback, closedPort));
  EXPECT_FALSE(tool->errorText().empty());
}

// The adapter list has the loopback adapter's address with its 8-bit mask, and every mask is
// a run of leading ones.
TEST(WinsockAdapters, ListTheLoopbackAddressWithItsMask) {
  const std::vector<AdapterAddress> adapters = systemAdapterAddresses();
  bool loopback = false;
  for (const AdapterAddress& a : adapters) {
    const std::uint32_t inverted = ~a.mask;
    EXPECT_EQ(inverted & (inverted + 1), 0u) << std::hex << a.mask;
    if (a.address == kLoopback) {
      loopback = true;
      EXPECT_EQ(a.mask, 0xFF000000u);
    }
  }
  if (!loopback) GTEST_SKIP() << "this system lists no loopback adapter";
}

}  // namespace
}  // namespace zq
