// A scripted serial device for the variant and service step tests: it takes the tool's frames
// as they are written, records them, and queues the replies that a per-test handler returns.
// Reads hand out the queued bytes and time out at once when none are left.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/com_port.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "tests/support/recording_hooks.h"

namespace zq::testing {


struct ToolFrame {
  std::vector<std::uint8_t> bytes;  // the whole frame, CRC included
  std::uint8_t command() const { return bytes[4]; }
  std::size_t length() const { return getU16(&bytes[2]); }  // N
  const std::uint8_t* payload() const { return &bytes[5]; }
  std::uint32_t offset() const { return getU24(&bytes[5]); }  // u24 at offset 5
};

using Reply = std::vector<std::uint8_t>;

inline Reply deviceFrame(std::uint8_t command, std::vector<std::uint8_t> payload = {}) {
  return buildSerialFrame(kMarkerDevice, command, payload);
}

class ScriptedDevice : public SerialBackend {
 public:
  // Returns the frames the device sends back for one tool frame (none = silence).
  std::function<std::vector<Reply>(const ToolFrame&)> onFrame;
  std::vector<ToolFrame> frames;  // every tool frame, in order
  std::size_t badFrames = 0;      // tool frames with a wrong CRC

  int open(const std::string&, std::uint32_t, int, std::uint32_t) override {
    open_ = true;
    return 0;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void write(const std::uint8_t* bytes, std::size_t count) override {
    pending_.insert(pending_.end(), bytes, bytes + count);
    for (;;) {
      while (!pending_.empty() && pending_.front() != kMarker) pending_.erase(pending_.begin());
      if (pending_.size() < 4) return;
      const std::size_t size = getU16(&pending_[2]) + 6u;
      if (pending_.size() < size) return;
      ToolFrame frame{{pending_.begin(), pending_.begin() + static_cast<long>(size)}};
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
      if (BootCrc16(frame.bytes.data(), frame.bytes.size()) != 0) ++badFrames;
      frames.push_back(frame);
      if (onFrame)
        for (const auto& reply : onFrame(frame)) out_.insert(out_.end(), reply.begin(), reply.end());
    }
  }
  int read(std::uint8_t* buffer, std::size_t count) override {
    std::size_t n = 0;
    while (n < count && !out_.empty()) {
      buffer[n++] = out_.front();
      out_.pop_front();
    }
    return static_cast<int>(n);
  }
  void clearErrors() override {}

  std::vector<ToolFrame> framesWith(std::uint8_t command) const {
    std::vector<ToolFrame> out;
    for (const auto& f : frames)
      if (f.command() == command) out.push_back(f);
    return out;
  }

 private:
  bool open_ = true;
  std::vector<std::uint8_t> pending_;
  std::deque<std::uint8_t> out_;
};

// A bootloader flash behind the scripted device: program frames store 1024 bytes at their
// offset (minus `writeBase`, modulo 2^24), read-back frames return them behind `replyPad`
// extra bytes after the offset.
struct FlashModel {
  std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
  std::uint32_t writeBase = 0;
  std::size_t replyPad = 0;  // HALDA-5 answers with one byte more before the data

  std::vector<Reply> handle(const ToolFrame& f) {
    if (f.command() == cmd::kProgram) {
      const std::uint32_t at = (f.offset() - writeBase) & 0xFFFFFFu;
      blocks[at].assign(f.payload() + 3, f.payload() + 3 + 1024);
      return {deviceFrame(cmd::kProgram)};
    }
    if (f.command() == cmd::kVerify) {
      std::vector<std::uint8_t> payload(3 + replyPad, 0);
      putU24(payload.data(), f.offset());
      auto it = blocks.find(f.offset());
      std::vector<std::uint8_t> data =
          it == blocks.end() ? std::vector<std::uint8_t>(1024, 0xFF) : it->second;
      payload.insert(payload.end(), data.begin(), data.end());
      return {deviceFrame(cmd::kVerify, payload)};
    }
    return {};
  }
};

// Everything a step needs, around a scripted device.
struct StepHarness {
  DeviceSettings settings;
  ScriptedDevice* device;
  ComPort port;
  SectorMap sectors;
  SessionState state;
  RecordingHooks hooks{state};
  LinkSettings link;
  FrameBuffers frames;
  SerialContext ctx{{state, hooks, frames, sectors, settings, link}, port};

  explicit StepHarness(DeviceIndex model = 1, std::uint16_t maskValue = mask::kAuto)
      : device(new ScriptedDevice), port(settings, std::unique_ptr<SerialBackend>(device)) {
    state.currentDevice = model;
    state.connectionType = static_cast<int>(ConnectionType::Serial);
    state.commandMask = maskValue;
    state.workerRun = true;
    state.sessionActive = true;
  }

  // A session image of `sizeKiB` with the given sectors marked and filled with a pattern.
  FirmwareImage& image(std::size_t sizeKiB, std::initializer_list<int> used) {
    state.image = std::make_unique<FirmwareImage>(sizeKiB);
    sectors.clearAll();
    for (int s : used) {
      sectors.mark(static_cast<std::size_t>(s));
      for (std::size_t i = 0; i < kSectorSize; ++i)
        (*state.image)[static_cast<std::size_t>(s) * kSectorSize + i] =
            static_cast<std::uint8_t>(s * 7 + i * 13 + 1);
    }
    return *state.image;
  }
};

}  // namespace zq::testing
