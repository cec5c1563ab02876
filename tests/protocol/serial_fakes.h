// Test doubles for the serial steps: a scripted serial device behind ComPort, and session
// hooks that record what a step asked of the engine and the front-end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "link/com_port.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/session.h"
#include "tests/support/recording_hooks.h"

namespace zq::fakes {

using Bytes = std::vector<std::uint8_t>;

// A device frame (48 65 N command payload CRC).
inline Bytes deviceFrame(std::uint8_t command, const Bytes& payload = {}) {
  return buildSerialFrame(kMarkerDevice, command, payload);
}
// A tool frame as the steps must send it.
inline Bytes toolFrame(std::uint8_t command, const Bytes& payload = {}) {
  return buildSerialFrame(kMarkerTool, command, payload);
}
inline Bytes challengeFrame(std::uint32_t challenge) {
  Bytes p(4);
  putU32(p.data(), challenge);
  return deviceFrame(cmd::kIdentity, p);
}
inline Bytes answerFrame(std::uint32_t answer) {
  Bytes f(11);
  buildIdentityAnswerFrame(f.data(), answer);
  return f;
}

// Replies arrive as a queue of byte runs separated by gaps. A read takes bytes up to its count
// across runs; a gap ends a read that already has bytes, and is a time-out (0 bytes) for a read
// that has none. An empty queue times out. onWrite lets a test act as the device.
class ScriptedBackend : public SerialBackend {
 public:
  struct OpenCall {
    std::string path;
    std::uint32_t baud;
    int parity;
    std::uint32_t readTimeoutMs;
  };
  struct Event {
    enum Kind { Open, Close, Write, Read, Drain } kind;
    OpenCall open{};
    Bytes bytes{};
  };
  // Appends a write or read event. Built in place: GCC 12 at -O3 warns (falsely) that the empty
  // path of a braced temporary may be used uninitialized when that temporary is moved in.
  void record(Event::Kind kind, Bytes bytes) {
    Event& e = log.emplace_back();
    e.kind = kind;
    e.bytes = std::move(bytes);
  }

  void push(const Bytes& bytes) {
    for (std::uint8_t b : bytes) items_.push_back({false, b});
  }
  void gap() { items_.push_back({true, 0}); }
  void pushThenGap(const Bytes& bytes) {
    push(bytes);
    gap();
  }
  std::size_t pending() const { return items_.size(); }
  void dropPending() { items_.clear(); }

  int open(const std::string& path, std::uint32_t baud, int parity,
           std::uint32_t readTimeoutMs) override {
    OpenCall call{path, baud, parity, readTimeoutMs};
    log.push_back({Event::Open, call, {}});
    int result = openResults.empty() ? 0 : openResults.front();
    if (!openResults.empty()) openResults.pop_front();
    open_ = result == 0;
    return result;
  }
  void close() override {
    if (open_) log.push_back({Event::Close, {}, {}});
    open_ = false;
  }
  bool isOpen() const override { return open_; }
  void write(const std::uint8_t* bytes, std::size_t count) override {
    if (!open_) return;
    Bytes written(bytes, bytes + count);
    record(Event::Write, written);
    if (onWrite) onWrite(written);
  }
  int read(std::uint8_t* buffer, std::size_t count) override {
    ++reads;
    if (onRead) onRead();
    if (!open_) return 0;
    std::size_t got = 0;
    while (got < count && !items_.empty()) {
      const Item item = items_.front();
      items_.pop_front();
      if (item.gap) {
        if (got == 0) return 0;
        break;
      }
      buffer[got++] = item.byte;
    }
    if (got > 0) record(Event::Read, Bytes(buffer, buffer + got));
    return static_cast<int>(got);
  }
  void clearErrors() override { ++clearErrorsCalls; }
  void drain() override {
    if (open_) log.push_back({Event::Drain, {}, {}});
  }

  // Writes in order, the burst included.
  std::vector<Bytes> writes() const {
    std::vector<Bytes> out;
    for (const auto& e : log)
      if (e.kind == Event::Write) out.push_back(e.bytes);
    return out;
  }
  // Writes that are not burst pieces.
  std::vector<Bytes> frameWrites() const {
    std::vector<Bytes> out;
    for (const auto& w : writes())
      if (!isBurst(w)) out.push_back(w);
    return out;
  }
  static bool isBurst(const Bytes& w) {
    return w == Bytes{0xAD, 0xEA, 0xEE, 0xA0, 0xA4, 0xA7, 0xB3, 0x93, 0x47};
  }
  std::vector<OpenCall> opens() const {
    std::vector<OpenCall> out;
    for (const auto& e : log)
      if (e.kind == Event::Open) out.push_back(e.open);
    return out;
  }

  std::vector<Event> log;
  std::deque<int> openResults;
  std::function<void(const Bytes&)> onWrite;
  std::function<void()> onRead;  // at the start of every read
  int reads = 0;
  int clearErrorsCalls = 0;

 private:
  struct Item {
    bool gap;
    std::uint8_t byte;
  };
  std::deque<Item> items_;
  bool open_ = false;
};

using zq::testing::RecordingHooks;

// A running serial session on a scripted device: port open at 115200 baud, 100 ms.
class SerialSession : public ::testing::Test {
 protected:
  SerialSession()
      : settings(parseDeviceSettings(kDefaultDevicesToml, nullptr)),
        backendOwner(std::make_unique<ScriptedBackend>()),
        device(*backendOwner),
        port(settings, std::move(backendOwner)),
        hooks(state, [this] { port.close(); }),
        ctx{{state, hooks, frames, sectors, settings, link}, port} {
    state.workerRun.store(true);
    state.sessionActive.store(true);
    state.connectionType.store(static_cast<int>(ConnectionType::Serial));
    port.portNumber.store(1);
    port.open(115200, 100, state);
    device.log.clear();
  }

  // A session image of `kib` KiB with the given sectors filled with a pattern and marked.
  void loadImage(std::size_t kib, const std::vector<std::size_t>& used) {
    state.image = std::make_unique<FirmwareImage>(kib);
    sectors.clearAll();
    for (std::size_t s : used) {
      for (std::size_t i = 0; i < 1024; ++i)
        (*state.image)[s * 1024 + i] = static_cast<std::uint8_t>(s * 7 + i * 13 + 1);
      sectors.mark(s);
    }
  }
  Bytes imageBlock(std::size_t sector) const {
    const auto* p = state.image->data() + sector * 1024;
    return Bytes(p, p + 1024);
  }

  DeviceSettings settings;
  std::unique_ptr<ScriptedBackend> backendOwner;
  ScriptedBackend& device;
  ComPort port;
  SessionState state;
  RecordingHooks hooks;
  SectorMap sectors;
  LinkSettings link;
  FrameBuffers frames;
  SerialContext ctx;
};

}  // namespace zq::fakes
