// The serial frame receiver against whatever a device (or a damaged line) sends. The input is a
// script of what arrives on the line: three header bytes choose the session (selected entry,
// the frame the step has sent, how the line breaks into chunks, how often the step receives),
// the rest are line pieces: raw bytes, device frames with a right or a spoilt CRC and length,
// identity challenges, refusals, echoes of tool frames, pauses and silences. The target builds
// the frames itself, CRC included, so that the fuzzer reaches past the CRC test.
//
// Whatever arrives, the receiver must stay inside its buffers and:
// - return true only for a whole device frame with a right CRC that is neither a challenge nor a
//   refusal;
// - write only an identity answer (for a challenge with a right CRC, with the selected entry's
//   key) or, after a refusal, that answer or the step's frame again;
// - write at most 16 times per receive, and after the 16th pass end the session.
#include <time.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "link/com_port.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "tests/support/recording_hooks.h"

// The receiver waits 10 ms before it answers a challenge, as the devices need. Time plays no
// part in what this target checks, so such short waits return at once and an input full of
// challenges runs as fast as any other; longer waits (libFuzzer's own threads) still sleep.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (req != nullptr && req->tv_sec == 0 && req->tv_nsec <= 20'000'000) return 0;
  return static_cast<int>(::syscall(SYS_nanosleep, req, rem));
}

namespace zq::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Everything the line carries at most: more adds nothing the receiver has not seen.
constexpr std::size_t kLineLimit = 1 << 16;
constexpr int kMaxWritesPerCall = 16;

// What arrives on the line. A pause (shorter than the read time-out, longer than the time
// between bytes) ends a read that has bytes; a read that has none waits on behind it. A silence
// ends a read as well, and a read that has nothing by then times out with 0 bytes. After the
// last piece the line stays silent.
class Line : public SerialBackend {
 public:
  enum Kind : std::uint8_t { Byte, Pause, Silence };
  struct Item {
    Kind kind;
    std::uint8_t byte;
  };

  void push(const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
      if (bytes_ >= kLineLimit) return;
      if (chunk_ != 0 && run_ == chunk_) {
        items_.push_back({Pause, 0});
        run_ = 0;
      }
      items_.push_back({Byte, b});
      ++bytes_;
      ++run_;
    }
  }
  void pause() { items_.push_back({Pause, 0}); }
  void silence() { items_.push_back({Silence, 0}); }
  void setChunk(std::size_t chunk) { chunk_ = chunk; }

  int open(const std::string&, std::uint32_t, int, std::uint32_t) override {
    open_ = true;
    return 0;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void write(const std::uint8_t* bytes, std::size_t count) override {
    if (onWrite) onWrite(Bytes(bytes, bytes + count));
  }
  int read(std::uint8_t* buffer, std::size_t count) override {
    if (!open_) return 0;
    std::size_t got = 0;
    while (got < count && !items_.empty()) {
      const Item item = items_.front();
      items_.pop_front();
      if (item.kind == Byte) {
        buffer[got++] = item.byte;
      } else if (got > 0 || item.kind == Silence) {
        break;
      }
    }
    return static_cast<int>(got);
  }
  void clearErrors() override {}

  std::function<void(const Bytes&)> onWrite;

 private:
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::size_t chunk_ = 0;  // a pause after every chunk_ bytes; 0 = none
  std::size_t run_ = 0;
  bool open_ = false;
};

// Reads the script; past its end every byte is 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 29);
  return p;
}

// A device frame, its CRC spoilt when asked.
Bytes deviceFrame(std::uint8_t command, const Bytes& payload, bool spoilCrc) {
  Bytes f = buildSerialFrame(kMarkerDevice, command, payload);
  if (spoilCrc) f.back() ^= 0x5A;
  return f;
}

// Turns the pieces of the script into what arrives on the line.
void fillLine(Script& s, Line& line) {
  while (!s.done()) {
    const std::uint8_t op = s.byte();
    const std::uint8_t flags = op >> 3;
    switch (op & 7) {
      case 0:  // raw bytes
        line.push(s.bytes(s.byte()));
        break;
      case 1: {  // a device frame, its length field possibly replaced
        const std::uint8_t command = s.byte();
        Bytes f = deviceFrame(command, s.bytes(s.byte()), flags & 1);
        if (flags & 2) {
          f[2] = s.byte();
          f[3] = s.byte();
        }
        line.push(f);
        break;
      }
      case 2: {  // an identity challenge; one payload byte more makes it an ordinary frame
        Bytes challenge = s.bytes(4);
        if (flags & 2) challenge.push_back(s.byte());
        line.push(deviceFrame(cmd::kIdentity, challenge, flags & 1));
        break;
      }
      case 3:  // a refusal
        line.push(deviceFrame(cmd::kRefused, s.bytes(flags & 3), flags & 4));
        break;
      case 4:
        line.pause();
        break;
      case 5:
        line.silence();
        break;
      case 6: {  // a long frame, N up to past the longest one accepted
        const std::uint16_t lo = s.byte();
        const std::uint16_t n = static_cast<std::uint16_t>((lo | s.byte() << 8) % 2100);
        const std::uint8_t command = s.byte();
        // Past 2042 the length field alone is wrong: the receiver reads no further.
        const std::size_t payload = std::min<std::size_t>(n == 0 ? 0 : n - 1u, kMaxSerialLength - 1u);
        Bytes f = deviceFrame(command, pattern(payload, command), flags & 1);
        putU16(f.data() + 2, n);
        line.push(f);
        break;
      }
      default:  // the echo of a tool frame
        line.push(buildSerialFrame(kMarkerTool, s.byte(), s.bytes(flags)));
        break;
    }
  }
}

// The frame in rx is a whole device frame with a right CRC.
bool validFrameInRx(const FrameBuffers& frames) {
  const std::uint16_t n = getU16(frames.rx.data() + 2);
  return frames.rx[0] == kMarker && frames.rx[1] == kMarkerDevice && n <= kMaxSerialLength &&
         frames.rxTotal == n + 6u && BootCrc16(frames.rx.data(), n + 6u) == 0;
}

bool challengeInRx(const FrameBuffers& frames) {
  return validFrameInRx(frames) && getU16(frames.rx.data() + 2) == 5 &&
         frames.rx[4] == cmd::kIdentity;
}

bool refusalInRx(const FrameBuffers& frames) {
  return validFrameInRx(frames) && frames.rx[4] == cmd::kRefused;
}

const DeviceSettings& deviceSettings() {
  static const DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  return settings;
}

// A running serial session on the scripted line: port open at 115200 baud.
struct Session {
  explicit Session(ConnectionType connection, int device, int usbKind)
      : lineOwner(std::make_unique<Line>()),
        line(*lineOwner),
        port(deviceSettings(), std::move(lineOwner)),
        hooks(state, [this] { port.close(); }),
        ctx{{state, hooks, frames, sectors, deviceSettings(), link}, port} {
    state.connectionType.store(static_cast<int>(connection));
    state.currentDevice.store(device);
    link.usbKind = usbKind;
    state.workerRun.store(true);
    state.sessionActive.store(true);
    port.portNumber.store(1);
    port.open(115200, 100, state);
  }

  std::unique_ptr<Line> lineOwner;
  Line& line;
  ComPort port;
  SessionState state;
  zq::testing::RecordingHooks hooks;
  SectorMap sectors;
  LinkSettings link;
  FrameBuffers frames;
  SerialContext ctx;
};

void run(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  Script s(data, size);
  // Header: the selected entry (a serial-list index, or a USB kind, 14 and 15 having no key),
  // the step's frame and the line's chunk size, the receive calls.
  const std::uint8_t entry = s.byte();
  const std::uint8_t step = s.byte();
  const std::uint8_t calls = s.byte();

  const bool usb = entry & 0x80;
  const ConnectionType connection = usb ? ConnectionType::Usb : ConnectionType::Serial;
  const int device = entry % 33;
  const int usbKind = usb ? (entry & 0x7F) % 16 : -1;
  Session z(connection, device, usbKind);
  // The key the answers must be made with (0 when the entry has none).
  const std::uint32_t key =
      deviceSettings().identityKey(connection, usb ? usbKind : device).value_or(0);

  z.line.setChunk(step >> 3);
  fillLine(s, z.line);

  Bytes sent;  // the step's frame as it went out
  int writes = 0;  // in the current receive: each one is a pass
  bool receiving = false;
  // Every write while receiving is one pass: the 16th answer ends the session, a refusal on the
  // 4th pass or later ends the receive; either is the last write of its receive.
  bool lastPass = false;
  bool idLimit = false;
  z.line.onWrite = [&](const Bytes& w) {
    if (!receiving) return;  // the step's own send
    check(!lastPass && ++writes <= kMaxWritesPerCall);
    if (w == sent || !challengeInRx(z.frames)) {
      // After a refusal: the step's frame again, or the answer when one was sent since.
      check(refusalInRx(z.frames));
      check(w == sent || (z.frames.answerSent &&
                          std::equal(w.begin(), w.end(), z.frames.answer.begin(), z.frames.answer.end())));
      lastPass = writes >= 4;
      return;
    }
    Bytes expected(11);
    buildIdentityAnswerFrame(expected.data(), IdentityAnswer(getU32(z.frames.rx.data() + 5), key));
    check(w == expected);
    lastPass = idLimit = writes >= kMaxWritesPerCall;
  };
  // The frame the step sends before it receives: none (the connect step listens after its
  // burst), a short command or a program frame with a block of data.
  auto send = [&] {
    const int kind = step & 3;
    if (kind == 0 || kind == 3) {
      z.frames.txLength = 0;
      sent.clear();
      return;
    }
    const std::size_t payload = kind == 1 ? 0 : 4 + 1024;  // offset and one block
    beginBootFrame(z.frames, kind == 1 ? cmd::kRun : cmd::kProgram,
                   static_cast<std::uint16_t>(5 + payload));
    for (std::size_t i = 0; i < payload; ++i) z.frames.tx[5 + i] = static_cast<std::uint8_t>(i * 7);
    const std::size_t total = finishSerialFrame(z.frames.tx.data(), z.frames.txLength);
    sent.assign(z.frames.tx.begin(), z.frames.tx.begin() + static_cast<std::ptrdiff_t>(total));
    sendSerialFrame(z.ctx);
  };
  send();

  // The step receives up to eight times (a step waiting for several replies), and may send its
  // frame again before each later receive.
  for (int call = 0; call <= (calls & 7); ++call) {
    if (call > 0 && (calls & 0x08)) send();
    writes = 0;
    lastPass = idLimit = false;
    const int finishedBefore = z.hooks.finished;
    receiving = true;
    const bool ok = receiveSerialFrame(z.ctx);
    receiving = false;
    check(z.frames.rxTotal <= FrameBuffers::kSize);
    if (ok) {
      check(validFrameInRx(z.frames));
      check(!challengeInRx(z.frames) && !refusalInRx(z.frames));
    }
    if (lastPass) check(!ok && (idLimit || z.state.lastError() == "Команда не принята"));
    check((z.hooks.finished != finishedBefore) == idLimit);
    if (idLimit) {
      check(z.hooks.errors.back() == "Не совпадает ID, возможно неверно выбрано устройство");
      break;  // the session has ended
    }
  }
}

}  // namespace
}  // namespace zq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::fuzz::run(data, size);
  return 0;
}
