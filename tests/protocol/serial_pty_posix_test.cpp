// The receiver and a connect over the system serial port, with a device thread on the other
// end of a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/serial_steps.h"
#include "tests/protocol/serial_fakes.h"

namespace zq {
namespace {

using fakes::Bytes;

class PtySession : public ::testing::Test {
 protected:
  PtySession()
      : settings(parseDeviceSettings(kDefaultDevicesToml, nullptr)),
        port(settings, makeSystemSerialBackend()),
        hooks(state, [this] { port.close(); }),
        ctx{{state, hooks, frames, sectors, settings, link}, port} {}

  void SetUp() override {
    char name[128];
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    settings.ports[5] = name;
    port.portNumber.store(5);
    state.workerRun.store(true);
    state.connectionType.store(static_cast<int>(ConnectionType::Serial));
    ASSERT_EQ(port.open(115200, 100, state), 0);
  }
  void TearDown() override {
    port.close();
    ::close(master);
  }

  // Reads exactly n bytes from the device side, or fewer after 5 s without data.
  Bytes deviceRead(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      std::uint8_t buf[512];
      ssize_t got = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  void deviceWrite(const Bytes& b) {
    ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  int master = -1;
  DeviceSettings settings;
  ComPort port;
  SessionState state;
  fakes::RecordingHooks hooks;
  SectorMap sectors;
  LinkSettings link;
  FrameBuffers frames;
  SerialContext ctx;
};

TEST_F(PtySession, IdentityExchangeAndAReplyInTwoParts) {
  state.currentDevice.store(9);
  const std::uint32_t key = *settings.serialKeys[9];
  Bytes request, answer;
  std::thread device([&] {
    request = deviceRead(7);
    deviceWrite(fakes::challengeFrame(0x89ABCDEF));
    answer = deviceRead(11);
    const Bytes reply = fakes::deviceFrame(cmd::kReadSerial, {0x01, 0x02, 0x03, 0x04});
    deviceWrite(Bytes(reply.begin(), reply.begin() + 6));
    // A gap longer than the interval time-out splits the reply over two reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    deviceWrite(Bytes(reply.begin() + 6, reply.end()));
  });
  const bool ok = serialReadSerialNumber(ctx);
  device.join();
  EXPECT_EQ(request, fakes::toolFrame(cmd::kReadSerial));
  EXPECT_EQ(answer, fakes::answerFrame(IdentityAnswer(0x89ABCDEF, key)));
  ASSERT_TRUE(ok) << state.lastError();
  EXPECT_EQ(state.deviceSerial.load(), 0x04030201u);
}

TEST_F(PtySession, CancelFromTheWindowEndsTheConnect) {
  state.currentDevice.store(15);  // TIBOR-1: burst only
  state.commandMask.store(mask::kConnect);
  std::atomic<bool> done{false};
  std::atomic<bool> result{true};
  std::thread worker([&] {
    result.store(serialConnect(ctx));
    done.store(true);
  });
  // The device side swallows the bursts; after the first one the user cancels.
  const Bytes first = deviceRead(9);
  EXPECT_EQ(first, (Bytes{0xAD, 0xEA, 0xEE, 0xA0, 0xA4, 0xA7, 0xB3, 0x93, 0x47}));
  state.commandMask.store(0);
  while (!done.load()) {
    std::uint8_t sink[4096];
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) [[maybe_unused]]
      auto n = ::read(master, sink, sizeof sink);
  }
  worker.join();
  EXPECT_FALSE(result.load());
  EXPECT_EQ(hooks.finished, 1);
  EXPECT_FALSE(port.isOpen());
}

}  // namespace
}  // namespace zq
