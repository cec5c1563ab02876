// The UDP and TCP receivers and the UDP connect request: what they take, what they refuse, and
// the identity exchange, against a device of the test on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "protocol/tcp_steps.h"
#include "protocol/udp_steps.h"
#include "tests/support/recording_hooks.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCode = 0x405D1603;  // E1
constexpr Ipv4 kDevice = 0x7F000B05;         // 127.0.11.5

// A datagram peer standing in for the device.
class UdpDevice {
 public:
  UdpDevice() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kDevice);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~UdpDevice() { ::close(fd_); }
  Bytes receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    Bytes b(4096);
    socklen_t len = sizeof tool_;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&tool_), &len);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  void send(const Bytes& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&tool_), sizeof tool_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  sockaddr_in tool_{};
};

class EthernetReceive : public ::testing::Test {
 protected:
  EthernetReceive() {
    state.workerRun = true;
    state.connectionType = static_cast<int>(ConnectionType::Ethernet);
    state.currentDevice = 1;
    std::memcpy(frames.tx.data(), "work", 4);
    putU32(frames.tx.data() + 4, kCode);
  }
  std::uint32_t key() const { return *settings.identityKey(ConnectionType::Ethernet, 1); }

  SessionState state;
  testing::RecordingHooks hooks{state};
  FrameBuffers frames;
  SectorMap sectors;
  LinkSettings link;
  DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  StepContext base{state, hooks, frames, sectors, settings, link};
};

TEST_F(EthernetReceive, UdpTakesOnlyWholeFramesOfTheModelSent) {
  UdpSocket socket(frames);
  UdpContext ctx{base, socket};
  struct Case {
    const char* name;
    Bytes datagram;
    bool taken;
  } cases[] = {
      {"reply", buildUdpFrame(kCode, 0x09, Bytes{1, 2, 3, 4}), true},
      {"another model code", buildUdpFrame(kCode + 1, 0x09, Bytes{1, 2, 3, 4}), false},
      {"longer than 1500 bytes", buildUdpFrame(kCode, 0x02, Bytes(1490, 0)), false},
      {"exactly 1500 bytes", buildUdpFrame(kCode, 0x02, Bytes(1486, 0)), true},
      {"cut short", [] { Bytes b = buildUdpFrame(kCode, 0x09, Bytes{1, 2, 3, 4}); b.pop_back(); return b; }(), false},
      {"CRC broken", [] { Bytes b = buildUdpFrame(kCode, 0x09, Bytes{1, 2, 3, 4}); b[13] ^= 1; return b; }(), false},
      {"length near 65535", [] { Bytes b = buildUdpFrame(kCode, 0x0B, {}); putU16(b.data() + 8, 0xFFF2); return b; }(), false},
  };
  for (const Case& c : cases) {
    frames.resetReceive();
    frames.append(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(receiveUdpFrame(ctx, 1), c.taken) << c.name;
  }
  // No poll allowed: refused at once, even with a good frame there.
  EXPECT_FALSE(receiveUdpFrame(ctx, 0));
  EXPECT_TRUE(hooks.errors.empty());
}

TEST_F(EthernetReceive, UdpAnswersChallengesAndGivesUpAfterTheSixteenth) {
  UdpDevice device;
  UdpSocket socket(frames);
  UdpContext ctx{base, socket};
  ASSERT_TRUE(socket.open(kDevice, device.port));

  // One challenge, then the reply: the answer carries the model code and the right value.
  std::thread peer([&] {
    const Bytes request = device.receive();
    device.send(buildUdpFrame(kCode, cmd::kIdentity, Bytes{0x78, 0x56, 0x34, 0x12}));
    const Bytes answer = device.receive();
    ASSERT_EQ(answer.size(), 18u);
    EXPECT_EQ(getU32(answer.data() + 4), kCode);
    EXPECT_EQ(getU16(answer.data() + 10), cmd::kIdentity);
    EXPECT_EQ(getU32(answer.data() + 12), IdentityAnswer(0x12345678, key()));
    EXPECT_EQ(BootCrc16(answer.data(), answer.size()), 0);
    device.send(buildUdpFrame(kCode, cmd::kReadSerial, Bytes{7, 0, 0, 0}));
  });
  ASSERT_TRUE(udpExchange(ctx, cmd::kReadSerial, {}, 200));
  peer.join();
  EXPECT_EQ(udpReplyCommand(ctx), cmd::kReadSerial);
  EXPECT_EQ(getU32(frames.rx.data() + 12), 7u);

  // A device that never takes an answer: sixteen answers, then the session ends.
  std::thread stubborn([&] {
    device.receive();
    for (int i = 0; i < 16; ++i) {
      device.send(buildUdpFrame(kCode, cmd::kIdentity, Bytes{1, 0, 0, 0}));
      device.receive();
    }
  });
  EXPECT_FALSE(udpExchange(ctx, cmd::kReadSerial, {}, 200));
  stubborn.join();
  EXPECT_EQ(hooks.errors, (std::vector<std::string>{"не совпадает hash"}));
  EXPECT_EQ(hooks.finished, 1);
}

TEST_F(EthernetReceive, TcpTakesOneWholeFrameCollectedFromSegments) {
  TcpClient client(frames);
  TcpContext ctx{base, client};
  const Bytes reply = buildSerialFrame(kMarkerDevice, 0x09, Bytes{1, 2, 3, 4});
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
    bool taken;
  } cases[] = {
      {"one segment", {reply}, true},
      {"two segments", {Bytes(reply.begin(), reply.begin() + 3), Bytes(reply.begin() + 3, reply.end())}, true},
      {"two frames in one segment", {[&] { Bytes b = reply; b.insert(b.end(), reply.begin(), reply.end()); return b; }()}, false},
      {"tool's marker", {buildSerialFrame(kMarkerTool, 0x09, Bytes{1, 2, 3, 4})}, false},
      {"CRC broken", {[&] { Bytes b = reply; b[5] ^= 1; return b; }()}, false},
      {"length 2043", {Bytes{0x48, 0x65, 0xFB, 0x07, 0x09}}, false},
  };
  for (const Case& c : cases) {
    frames.resetReceive();
    for (const Bytes& s : c.segments) frames.append(s.data(), s.size());
    // The bytes are all there: a wait for more ends at once when the test wakes it.
    std::atomic<bool> done{false};
    std::thread waker([&] {
      while (!done) {
        frames.wake();
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(receiveTcpFrame(ctx), c.taken) << c.name;
    done = true;
    waker.join();
  }
  EXPECT_TRUE(hooks.errors.empty());
}

// Each UDP step against a device that answers every request with one scripted reply: the text
// the step reports and whether the session ends.
TEST_F(EthernetReceive, UdpStepsReportWrongRepliesWithTheirTexts) {
  using Reply = std::function<Bytes(const Bytes& request)>;
  auto reply = [](std::uint16_t command, Bytes payload) {
    return Reply([command, payload](const Bytes&) { return buildUdpFrame(kCode, command, payload); });
  };
  struct Case {
    const char* name;
    bool (*step)(UdpContext&);
    Reply answer;
    const char* text;
    bool finishes;
  } cases[] = {
      {"erase count 0", udpErase, reply(0x21, {0, 0, 0, 0}), "Не удалось определить размер flash", true},
      {"erase other index", udpErase, reply(0x21, {5, 0, 10, 0}),
       "Индекс стертого сектора не совпадает с запрошенным", true},
      {"erase other command", udpErase, reply(0x09, {1, 2, 3, 4}),
       "Некорректный ответ на команду Erase. (Код функции: 0x09; Длина команды: 4)", true},
      {"program other index", [](UdpContext& c) { return udpProgram(c, 4); }, reply(0x03, {3, 0, 0, 0}),
       "Некоретное подтверждение адреса сектора", true},
      {"program other reply", [](UdpContext& c) { return udpProgram(c, 4); }, reply(0x05, {}),
       "Некорректный ответ на команду Programm. (Код функции: 0x05; Длина команды: 0)", true},
      {"verify refused", [](UdpContext& c) { return udpVerify(c, 4); }, reply(0x1F, {}), "Команда не принята", true},
      {"serial already written", udpWriteSerialNumber, reply(0x10, {1}),
       "Не удалось записать серийный номер (Ответ устройства: серийный номер уже записан)", false},
      {"serial write other command", udpWriteSerialNumber, reply(0x11, {0}),
       "не удалось записать серийный номер (Некорректный ответ. Код функции: 0x11)", false},
      {"serial read short", udpReadSerialNumber, reply(0x09, {1, 2}),
       "Не удалось прочитать серийный номер (некорректный ответ)", true},
      {"reset with a payload", udpReset, reply(0x08, {0}),
       "Некорректный ответ на команду Reset. (Код функции: 0x08; Длина команды: 1)", false},
      {"keep-alive with a payload", udpKeepAlive, reply(0x07, {0, 0}),
       "Соединение разорвано (Некорректная длина ответа: 2)", true},
  };
  for (const Case& c : cases) {
    SessionState st;
    st.workerRun = true;
    st.connectionType = static_cast<int>(ConnectionType::Ethernet);
    st.currentDevice = 1;
    st.commandMask = mask::kAuto;
    // One used sector, 2, in a 4-KiB image.
    st.image = std::make_unique<FirmwareImage>(4);
    SectorMap map;
    map.mark(2);
    testing::RecordingHooks h(st);
    FrameBuffers fb;
    std::memcpy(fb.tx.data(), "work", 4);
    putU32(fb.tx.data() + 4, kCode);
    StepContext b{st, h, fb, map, settings, link};
    UdpDevice device;
    UdpSocket socket(fb);
    ASSERT_TRUE(socket.open(kDevice, device.port));
    UdpContext ctx{b, socket};
    std::thread peer([&] {
      const Bytes request = device.receive();
      if (!request.empty()) device.send(c.answer(request));
    });
    EXPECT_FALSE(c.step(ctx)) << c.name;
    peer.join();
    EXPECT_EQ(h.errors, (std::vector<std::string>{c.text})) << c.name;
    EXPECT_EQ(h.finished, c.finishes ? 1 : 0) << c.name;
  }
}

// A late reply of an earlier request (same command, an earlier sector) is passed over: the
// program and verify of sector 2 take the reply that names sector 2.
TEST_F(EthernetReceive, UdpLateReplyOfAnEarlierSectorIsPassedOver) {
  struct Case {
    const char* name;
    bool (*step)(UdpContext&);
    std::uint16_t command;
  } cases[] = {
      {"program", [](UdpContext& c) { return udpProgram(c, 4); }, cmd::kProgram},
      {"verify", [](UdpContext& c) { return udpVerify(c, 4); }, cmd::kVerify},
  };
  for (const Case& c : cases) {
    SessionState st;
    st.workerRun = true;
    st.connectionType = static_cast<int>(ConnectionType::Ethernet);
    st.currentDevice = 1;
    st.commandMask = mask::kAuto;
    st.image = std::make_unique<FirmwareImage>(4);  // sector 2 holds 0xFF, as the device's flash
    SectorMap map;
    map.mark(2);
    testing::RecordingHooks h(st);
    FrameBuffers fb;
    std::memcpy(fb.tx.data(), "work", 4);
    putU32(fb.tx.data() + 4, kCode);
    StepContext b{st, h, fb, map, settings, link};
    UdpDevice device;
    UdpSocket socket(fb);
    ASSERT_TRUE(socket.open(kDevice, device.port));
    UdpContext ctx{b, socket};
    auto reply = [&](std::uint32_t sector) {
      Bytes payload(4);
      putU32(payload.data(), sector);
      if (c.command == cmd::kVerify) payload.resize(4 + 1024, 0xFF);
      return buildUdpFrame(kCode, c.command, payload);
    };
    std::thread peer([&] {
      if (device.receive().empty()) return;
      device.send(reply(1));  // late, for the sector before
      std::this_thread::sleep_for(50ms);
      device.send(reply(2));
    });
    EXPECT_TRUE(c.step(ctx)) << c.name;
    peer.join();
    EXPECT_TRUE(h.errors.empty()) << c.name << ": " << (h.errors.empty() ? "" : h.errors[0]);
    EXPECT_EQ(h.finished, 0) << c.name;
  }
}

// A socket whose every receive fails, as a system socket does when the network layer breaks.
class BrokenSocket : public NetSocket {
 public:
  bool bind(Ipv4, std::uint16_t) override { return true; }
  bool allowBroadcast() override { return true; }
  bool connect(Ipv4, std::uint16_t) override { return true; }
  bool send(const std::uint8_t*, std::size_t) override { return true; }
  bool sendTo(Ipv4, std::uint16_t, const std::uint8_t*, std::size_t) override { return true; }
  long receive(std::uint8_t*, std::size_t) override { return -1; }
  void close() override {}
  std::string errorText() const override { return "broken"; }
};

TEST_F(EthernetReceive, FailedReceiveIsReportedByTheWorkerAndEndsTheSession) {
  UdpSocket socket(frames, [](SocketKind) { return std::make_unique<BrokenSocket>(); });
  UdpContext ctx{base, socket};
  ASSERT_TRUE(socket.open(kDevice, 4553));
  EXPECT_FALSE(udpExchange(ctx, cmd::kReadSerial, {}, 20));
  EXPECT_TRUE(socket.failed());
  EXPECT_EQ(hooks.errors, (std::vector<std::string>{"error: fail to read UDP data"}));
  EXPECT_EQ(hooks.finished, 1);

  TcpClient client(frames, [](SocketKind) { return std::make_unique<BrokenSocket>(); });
  TcpContext tcp{base, client};
  state.workerRun = true;
  hooks.errors.clear();
  client.startConnect(kDevice, 23);
  ASSERT_TRUE(client.waitConnected(5s));
  client.startReceive();
  beginBootFrame(frames, cmd::kReadSerial, 5);
  EXPECT_FALSE(tcpExchange(tcp));
  EXPECT_EQ(hooks.errors, (std::vector<std::string>{"error: fail to read TCP data"}));
}

TEST(UdpConnectRequest, HoldsItsFieldsAndNeverOverrunsThePasswordField) {
  const auto r = udpConnectRequest(0x405D1603, 0xFFFFFFFFu, 0xC0A8000A, "plumb");
  const Bytes want = {'b', 'o', 'o', 't', 0x03, 0x16, 0x5D, 0x40, 0xFF, 0xFF, 0xFF, 0xFF,
                      192, 168, 0, 10, 'p', 'l', 'u', 'm', 'b'};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), r.begin()));
  EXPECT_TRUE(std::all_of(r.begin() + 21, r.end(), [](std::uint8_t b) { return b == 0; }));

  const std::string longPassword(300, 'x');
  const auto cut = udpConnectRequest(1, 2, 3, longPassword);
  EXPECT_EQ(cut.size(), 48u);
  EXPECT_TRUE(std::all_of(cut.begin() + 16, cut.end(), [](std::uint8_t b) { return b == 'x'; }));
  EXPECT_EQ(getU32(cut.data() + 8), 2u);
}

}  // namespace
}  // namespace zq
