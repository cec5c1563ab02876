// The Ethernet receivers: whatever a device sends, receiveUdpFrame and receiveTcpFrame read only
// what was received, never past the buffer, and end. Byte 0 picks the receiver (bit 0) and the
// model code the tool sent (bits 1..7 pick one of a few); the rest is cut into chunks, each
// with a one-byte length in front, which arrive as the receive thread hands them over (a chunk
// that does not fit is dropped whole). Identity challenges are answered over a link that is not
// open, so the answer fails as a send would.
#include <atomic>
#include <cstdint>
#include <thread>

#include "catalogue/device_settings.h"
#include "link/frame_buffers.h"
#include "link/tcp_client.h"
#include "link/udp_socket.h"
#include "protocol/tcp_steps.h"
#include "protocol/udp_steps.h"
#include "tests/support/recording_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const zq::DeviceSettings settings = zq::parseDeviceSettings(zq::kDefaultDevicesToml, nullptr);
  static const std::uint32_t kCodes[] = {0x405D1603, 0x32F4E2BC, 0x6B726F77, 0, 0xFFFFFFFF};
  zq::SessionState state;
  state.workerRun = true;
  state.connectionType = static_cast<int>(zq::ConnectionType::Ethernet);
  state.currentDevice = 1;
  zq::testing::RecordingHooks hooks(state);
  zq::FrameBuffers frames;
  zq::SectorMap sectors;
  zq::LinkSettings link;
  zq::StepContext base{state, hooks, frames, sectors, settings, link};

  const bool tcp = (data[0] & 1) != 0;
  const std::uint32_t code = kCodes[(data[0] >> 1) % std::size(kCodes)];
  frames.tx[0] = 'w';
  frames.tx[1] = 'o';
  frames.tx[2] = 'r';
  frames.tx[3] = 'k';
  zq::putU32(frames.tx.data() + 4, code);

  for (std::size_t at = 1; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    frames.append(data + at + 1, n);
    at += 1 + n;
  }

  // Everything has arrived: a wait for more ends at the next wake instead of at its limit.
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done.load()) {
      frames.wake();
      std::this_thread::yield();
    }
  });
  if (tcp) {
    zq::TcpClient client(frames);
    zq::TcpContext ctx{base, client};
    zq::receiveTcpFrame(ctx);
  } else {
    zq::UdpSocket socket(frames);
    zq::UdpContext ctx{base, socket};
    zq::receiveUdpFrame(ctx, 1 + data[0] % 3);
  }
  done = true;
  waker.join();
  return 0;
}
