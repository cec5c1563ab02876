// One simulated device: its memories and its two personalities, the application firmware and
// the bootloader. The bootloader takes decoded commands (code and payload) and gives the replies
// to send; how commands travel (serial frames, and later datagrams or HID reports) is the
// business of the front-end that owns the device.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/model_table.h"

namespace sim {

inline constexpr std::uint32_t kNoSerial = 0xFFFFFFFFu;
inline constexpr std::size_t kMetrologyBytes = 32 * 1024;
inline constexpr std::size_t kFramBytes = 32 * 1024;
inline constexpr std::size_t kNandLimit = 64u * 1024 * 1024;
inline constexpr std::uint32_t kUpperWindowBase = 0xFE0000;

// Everything a device keeps across a power cycle.
struct DeviceState {
  int model = 0;                      // serial list index the state belongs to
  std::vector<std::uint8_t> flash;    // flashKiB x 1024, erased 0xFF
  std::vector<std::uint8_t> nand;     // the NAND stream, in the order received
  std::vector<std::uint8_t> metrology;  // 32 KiB metrology area
  std::vector<std::uint8_t> fram;       // 32 KiB
  std::uint32_t serial = kNoSerial;
  std::int64_t clockOffset = 0;  // device clock minus system clock, seconds
  int weekdayOffset = 0;         // weekday the clock was set to minus the date's weekday, mod 7
};

// A device fresh from the factory: erased flash, empty NAND, zeroed FRAM, the model's
// metrology area, the given serial number.
DeviceState freshState(const DeviceModel& model, std::uint32_t serial);

struct Reply {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
};

struct Outcome {
  std::vector<Reply> replies;
  bool modified = false;  // a memory or the serial number changed
  bool run = false;       // the bootloader started the application after its reply
  bool refused = false;   // the reply is a refusal (0x1F)
  std::int64_t readBack = -1;  // the flash sector a verify command read, or -1
};

class Device {
 public:
  enum class Mode { Application, Bootloader };

  // now: seconds since the epoch (UTC); the system clock when empty.
  Device(const DeviceModel& model, DeviceState state, std::function<std::int64_t()> now = {});

  const DeviceModel& model() const { return model_; }
  const DeviceState& state() const { return state_; }
  Mode mode() const { return mode_; }
  bool inBootloader() const { return mode_ == Mode::Bootloader; }

  void restartIntoBootloader();
  void startApplication();

  // One bootloader command.
  Outcome handle(std::uint8_t code, std::span<const std::uint8_t> payload);

  // Frame offset of the 1024 data bytes in a reply to `code` (0x02, 0x04, 0x0C); 0 if none.
  std::size_t dataOffset(std::uint8_t code) const;

  int configResets() const { return configResets_; }

 private:
  Outcome refuse(std::uint8_t code) const;
  Outcome erase(std::span<const std::uint8_t> payload);
  Outcome eraseInSteps(const std::vector<std::uint32_t>& sectors, std::uint32_t steps);
  Outcome program(std::span<const std::uint8_t> payload);
  Outcome verify(std::span<const std::uint8_t> payload);
  Outcome metrologyRead(std::span<const std::uint8_t> payload);
  Outcome nandFrame(std::uint8_t code, std::span<const std::uint8_t> payload);
  Outcome clockSet(std::span<const std::uint8_t> payload);
  Outcome clockRead();
  Outcome fram(std::uint8_t code, std::span<const std::uint8_t> payload);

  // Flash sector named by a program (write = true) or verify offset; -1 when none.
  std::int64_t sectorOf(std::uint32_t offset, bool write) const;
  void eraseSector(std::uint32_t sector);
  std::int64_t now() const;

  const DeviceModel& model_;
  DeviceState state_;
  std::function<std::int64_t()> now_;
  Mode mode_ = Mode::Application;
  bool nandOpen_ = false;
  int configResets_ = 0;
};

}  // namespace sim
