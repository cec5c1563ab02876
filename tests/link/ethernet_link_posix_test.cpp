// The Ethernet link: address parsing and the adapter lookup, the UDP socket and the TCP client
// on loopback (the worker receiving inside its waits, or a receive thread where the socket
// cannot wait with a limit), and the broadcast socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_buffers.h"
#include "link/local_address.h"
#include "link/tcp_client.h"
#include "link/udp_socket.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(Ipv4Text, ParsesDottedQuadsOnly) {
  struct Case {
    const char* text;
    std::optional<Ipv4> want;
  } cases[] = {
      {"192.168.0.10", ip(192, 168, 0, 10)}, {"127.0.0.1", ip(127, 0, 0, 1)},
      {"0.0.0.0", 0u},                       {"255.255.255.255", 0xFFFFFFFFu},
      {"256.1.1.1", std::nullopt},           {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},           {"1.2.3.4 ", std::nullopt},
      {"", std::nullopt},                    {"a.b.c.d", std::nullopt},
      {"1..2.3", std::nullopt},              {"-1.2.3.4", std::nullopt},
      {"0001.2.3.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIpv4(c.text), c.want) << c.text;
  EXPECT_EQ(ipv4Text(ip(10, 20, 30, 40)), "10.20.30.40");
}

TEST(FindLocalAddress, TakesTheFirstAdapterAddressInTheTargetSubnet) {
  const std::vector<AdapterAddress> adapters = {
      {ip(10, 0, 0, 5), 0},                            // no mask: never matches
      {ip(172, 16, 1, 2), ip(255, 255, 0, 0)},
      {ip(192, 168, 0, 7), ip(255, 255, 255, 0)},
      {ip(192, 168, 0, 8), ip(255, 255, 255, 0)},      // later in the same subnet
  };
  EXPECT_EQ(findLocalAddress("192.168.0.10", adapters), ip(192, 168, 0, 7));
  EXPECT_EQ(findLocalAddress("172.16.200.1", adapters), ip(172, 16, 1, 2));
  EXPECT_EQ(findLocalAddress("10.0.0.9", adapters), 0u);
  EXPECT_EQ(findLocalAddress("8.8.8.8", adapters), 0u);
  EXPECT_EQ(findLocalAddress("not an address", adapters), 0u);
  EXPECT_EQ(findLocalAddress("192.168.0.10", {}), 0u);
}

TEST(FindLocalAddress, FindsLoopbackOnThisMachine) {
  EXPECT_EQ(findLocalAddress("127.0.0.42"), ip(127, 0, 0, 1));
}

// A plain datagram socket of the test, bound to a loopback address.
class Peer {
 public:
  explicit Peer(Ipv4 address, int type = SOCK_DGRAM) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
  }
  ~Peer() { ::close(fd_); }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

  // Waits up to 5 s for a datagram; its bytes and where it came from.
  std::vector<std::uint8_t> receive(sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from) *from = sa;
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  void sendTo(const sockaddr_in& to, const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::vector<std::uint8_t> received(const FrameBuffers& frames) {
  return {frames.rx.begin(), frames.rx.begin() + frames.count()};
}

TEST(UdpSocketLink, ExchangesDatagramsWithTheRemoteAddressOnly) {
  FrameBuffers frames;
  Peer device(ip(127, 0, 9, 1));
  Peer stranger(ip(127, 0, 9, 2));
  UdpSocket socket(frames);
  ASSERT_TRUE(socket.open(ip(127, 0, 9, 1), device.port()));

  const std::vector<std::uint8_t> request = {'w', 'o', 'r', 'k', 1, 2, 3};
  ASSERT_TRUE(socket.send(request.data(), request.size()));
  sockaddr_in tool{};
  EXPECT_EQ(device.receive(&tool), request);

  // A datagram from another address is never taken in; the device's own is.
  stranger.sendTo(tool, {0xEE, 0xEE});
  device.sendTo(tool, {1, 2, 3, 4});
  ASSERT_TRUE(frames.waitForCount(4, 5s));
  EXPECT_EQ(received(frames), (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // Datagrams queue up behind each other until the worker resets the buffer.
  device.sendTo(tool, {5, 6});
  ASSERT_TRUE(frames.waitForCount(6, 5s));
  EXPECT_EQ(received(frames), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  frames.resetReceive();

  // A datagram longer than the room left is dropped whole; the buffer is never overrun.
  device.sendTo(tool, std::vector<std::uint8_t>(FrameBuffers::kSize + 1, 0x55));
  device.sendTo(tool, {7});
  ASSERT_TRUE(frames.waitForCount(1, 5s));
  EXPECT_EQ(received(frames), (std::vector<std::uint8_t>{7}));
  EXPECT_EQ(frames.dropped(), 1u);

  socket.close();
  EXPECT_FALSE(socket.send(request.data(), request.size()));
  EXPECT_FALSE(socket.failed());
}

TEST(UdpSocketLink, UnreachablePortIsNoReceiveFailure) {
  FrameBuffers frames;
  std::uint16_t freePort;
  {
    Peer gone(ip(127, 0, 9, 3));
    freePort = gone.port();
  }
  UdpSocket socket(frames);
  ASSERT_TRUE(socket.open(ip(127, 0, 9, 3), freePort));
  const std::uint8_t byte = 1;
  // The port-unreachable report of each datagram lands on the socket; neither the sends nor
  // the receive thread take it for a failure of the link.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(socket.send(&byte, 1));
    frames.waitForCount(1, 20ms);
  }
  EXPECT_FALSE(socket.failed());
  socket.close();
  EXPECT_FALSE(socket.failed());
  EXPECT_EQ(frames.count(), 0);
}

// A wait on the frame buffers of a silent device, with `close` called from another thread
// until it ends: it ends at a close, far before its limit (the limit would fail the test by
// time-out). The first close comes once the wait is blocked in its receive.
template <class Close>
void expectCloseEndsTheWait(FrameBuffers& frames, Close close) {
  std::atomic<bool> waited{false};
  std::thread closer([&] {
    while (!waited.load()) {
      std::this_thread::sleep_for(10ms);
      close();
    }
  });
  EXPECT_FALSE(frames.waitForCount(1, 1h));
  waited = true;
  closer.join();
}

TEST(UdpSocketLink, CloseFromAnotherThreadEndsAWaitAtOnce) {
  FrameBuffers frames;
  Peer device(ip(127, 0, 9, 4));
  UdpSocket socket(frames);
  ASSERT_TRUE(socket.open(ip(127, 0, 9, 4), device.port()));
  expectCloseEndsTheWait(frames, [&] { socket.close(); });
}

TEST(BroadcastSocketLink, ReachesEveryListenerOfTheBroadcastAddress) {
  const Ipv4 broadcast = ip(127, 255, 255, 255);
  Peer first(broadcast);
  // A second listener on the same broadcast address and port.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(broadcast);
  sa.sin_port = htons(first.port());
  const int on = 1;
  int fd2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd2, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  BroadcastSocket socket;
  ASSERT_TRUE(socket.open(findLocalAddress("127.0.0.77")));
  const std::vector<std::uint8_t> request(48, 0x42);
  ASSERT_TRUE(socket.sendTo(broadcast, first.port(), request.data(), request.size()));
  sockaddr_in from{};
  EXPECT_EQ(first.receive(&from), request);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), ip(127, 0, 0, 1));
  pollfd p{fd2, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::vector<std::uint8_t> buf(100);
  EXPECT_EQ(::recv(fd2, buf.data(), buf.size(), 0), 48);
  ::close(fd2);
  socket.close();
}

// A TCP device of the test: accepts one connection.
class TcpPeer {
 public:
  explicit TcpPeer(Ipv4 address) : address_(address), listener_(address, SOCK_STREAM) {}
  ~TcpPeer() {
    if (conn_ >= 0) ::close(conn_);
  }
  std::uint16_t port() const { return listener_.port(); }
  bool accept() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    conn_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Connects `client` to this device and starts its receive thread; false when either end
  // failed.
  bool connect(TcpClient& client) {
    client.startConnect(address_, port());
    if (!accept() || !client.waitConnected(std::chrono::seconds(5))) return false;
    client.startReceive();
    return true;
  }
  void send(const std::vector<std::uint8_t>& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::vector<std::uint8_t> receive(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      std::uint8_t buf[4096];
      const ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  void hangUp() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  Ipv4 address_;
  Peer listener_;
  int conn_ = -1;
};

TEST(TcpClientLink, CollectsSegmentsInOrderAndEndsQuietlyWhenTheDeviceHangsUp) {
  FrameBuffers frames;
  TcpPeer device(ip(127, 0, 9, 5));
  TcpClient client(frames);
  ASSERT_TRUE(device.connect(client));

  const std::vector<std::uint8_t> frame = {0x48, 0x6A, 0x01, 0x00, 0x09, 0xD1, 0x0C};
  ASSERT_TRUE(client.send(frame.data(), frame.size()));
  EXPECT_EQ(device.receive(frame.size()), frame);

  // A reply in two segments ends up whole, the second behind the first.
  device.send({0x48, 0x65, 0x05});
  ASSERT_TRUE(frames.waitForCount(3, 5s));
  device.send({0x00, 0x09, 1, 2, 3, 4});
  ASSERT_TRUE(frames.waitForCount(9, 5s));
  EXPECT_EQ(received(frames), (std::vector<std::uint8_t>{0x48, 0x65, 0x05, 0x00, 0x09, 1, 2, 3, 4}));

  // The device closes: the receive thread ends without a failure, the client is no longer
  // connected, and a send goes nowhere instead of failing.
  frames.resetReceive();
  device.hangUp();
  while (client.receiving()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(client.send(frame.data(), frame.size()));
  EXPECT_FALSE(client.failed());

  client.close();
  EXPECT_FALSE(client.send(frame.data(), frame.size()));
}

TEST(TcpClientLink, RefusedConnectEndsTheWaitAndAReconnectWorks) {
  FrameBuffers frames;
  std::uint16_t freePort;
  {
    Peer gone(ip(127, 0, 9, 6), SOCK_STREAM);
    freePort = gone.port();
  }
  TcpClient client(frames);
  client.startConnect(ip(127, 0, 9, 6), freePort);
  EXPECT_FALSE(client.waitConnected(1h));
  EXPECT_FALSE(client.connected());

  TcpPeer device(ip(127, 0, 9, 6));
  ASSERT_TRUE(device.connect(client));
  device.send({'l', 'o', 'g', 'i', 'n'});
  ASSERT_TRUE(frames.waitForCount(5, 5s));

  // Closing from another thread while the receive thread waits ends it before close() returns,
  // with no failure.
  std::thread closer([&] { client.close(); });
  closer.join();
  EXPECT_FALSE(client.receiving());
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.failed());
}

TEST(TcpClientLink, CloseFromAnotherThreadEndsAWaitAtOnce) {
  FrameBuffers frames;
  TcpPeer device(ip(127, 0, 9, 7));
  TcpClient client(frames);
  ASSERT_TRUE(device.connect(client));
  expectCloseEndsTheWait(frames, [&] { client.close(); });
  EXPECT_FALSE(client.failed());
}

// A socket that waits with a limit, with what it holds set by the test: queued chunks, then
// either nothing more (a wait runs to its limit) or a failure, as a broken network layer gives.
class QueueSocket final : public NetSocket {
 public:
  struct Queue {
    std::mutex m;
    std::deque<std::vector<std::uint8_t>> chunks;
    bool failWhenEmpty = false;
    void push(std::vector<std::uint8_t> chunk) {
      std::lock_guard l(m);
      chunks.push_back(std::move(chunk));
    }
  };
  explicit QueueSocket(Queue& q) : q_(q) {}
  bool bind(Ipv4, std::uint16_t) override { return true; }
  bool allowBroadcast() override { return true; }
  bool connect(Ipv4, std::uint16_t) override { return true; }
  bool send(const std::uint8_t*, std::size_t) override { return true; }
  bool sendTo(Ipv4, std::uint16_t, const std::uint8_t*, std::size_t) override { return true; }
  long receive(std::uint8_t*, std::size_t) override { return -1; }
  bool receivesWithin() const override { return true; }
  long receiveWithin(std::uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds limit) override {
    std::lock_guard l(q_.m);
    if (!q_.chunks.empty()) {
      const std::vector<std::uint8_t> chunk = q_.chunks.front();
      q_.chunks.pop_front();
      const std::size_t n = std::min(capacity, chunk.size());
      std::copy_n(chunk.begin(), n, buffer);
      return static_cast<long>(n);
    }
    if (limit.count() == 0 || !q_.failWhenEmpty) return kReceiveTimedOut;
    return -1;
  }
  void close() override {}
  std::string errorText() const override { return "broken"; }

 private:
  Queue& q_;
};

// What came before a reset is forgotten, also what the socket held and had not yet handed over:
// a late reply to the request before must never be taken for the reply to the next one.
TEST(EthernetReceiveSide, ResetForgetsWhatTheSocketStillHolds) {
  for (const bool tcp : {false, true}) {
    QueueSocket::Queue queue;
    FrameBuffers frames;
    auto factory = [&queue](SocketKind) { return std::make_unique<QueueSocket>(queue); };
    UdpSocket udp(frames, factory);
    TcpClient client(frames, factory);
    if (tcp) {
      client.startConnect(ip(127, 0, 9, 7), 23);
      ASSERT_TRUE(client.waitConnected(5s));
      client.startReceive();
    } else {
      ASSERT_TRUE(udp.open(ip(127, 0, 9, 7), 4553));
    }
    queue.push({0xEE, 0xEE, 0xEE});  // late: nobody waits for them
    queue.push({0xEE});
    frames.resetReceive();
    queue.push({7, 8});
    EXPECT_TRUE(frames.waitForCount(2, 5s)) << tcp;
    EXPECT_EQ(received(frames), (std::vector<std::uint8_t>{7, 8})) << tcp;
  }
}

// A hang-up of the device, or a failed receive, ends a wait under way at once (the limit of an
// hour would fail the test by its time-out).
TEST(EthernetReceiveSide, HangUpAndFailureEndAWaitUnderWay) {
  FrameBuffers frames;
  TcpPeer device(ip(127, 0, 9, 9));
  TcpClient client(frames);
  ASSERT_TRUE(device.connect(client));
  std::thread hangUp([&] {
    std::this_thread::sleep_for(20ms);
    device.hangUp();
  });
  EXPECT_FALSE(frames.waitForCount(1, 1h));
  hangUp.join();
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.failed());

  QueueSocket::Queue broken;
  broken.failWhenEmpty = true;
  auto factory = [&broken](SocketKind) { return std::make_unique<QueueSocket>(broken); };
  FrameBuffers udpFrames;
  UdpSocket udp(udpFrames, factory);
  ASSERT_TRUE(udp.open(ip(127, 0, 9, 10), 4553));
  EXPECT_FALSE(udpFrames.waitForCount(1, 1h));
  EXPECT_TRUE(udp.failed());

  FrameBuffers tcpFrames;
  TcpClient tcp(tcpFrames, factory);
  tcp.startConnect(ip(127, 0, 9, 10), 23);
  ASSERT_TRUE(tcp.waitConnected(5s));
  tcp.startReceive();
  EXPECT_FALSE(tcpFrames.waitForCount(1, 1h));
  EXPECT_TRUE(tcp.failed());
  EXPECT_FALSE(tcp.receiving());
}

}  // namespace
}  // namespace zq
