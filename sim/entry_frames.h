// The application firmware's side of the bootloader entry on the serial line: it watches the
// bytes it receives for its own entry frame (FT3, Modbus, model code, IEC 60870-5-101, CPU
// board), with its own address, register, unlock value, signature and model code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "catalogue/device_settings.h"
#include "sim/model_table.h"

namespace sim {

// The protocol the application speaks on its line.
enum class AppProtocol { Any, Ft3, Modbus };

struct EntryMatch {
  std::string_view kind;   // "ft3", "modbus", "model-code", "iec101-1", "iec101-2", "cpu-ft3"
  std::size_t length = 0;  // bytes of the frame (the last ones fed)
  bool echo = false;       // a Modbus request: the application answers with its echo
};

class EntryMatcher {
 public:
  EntryMatcher(const DeviceModel& model, const zq::DeviceSettings& settings, std::uint8_t address,
               AppProtocol protocol);

  // Takes one received byte; a match when the bytes fed so far end in an entry frame.
  std::optional<EntryMatch> feed(std::uint8_t byte);
  void reset() { fill_ = 0; }

 private:
  bool endsWith(std::size_t length) const { return fill_ >= length; }
  const std::uint8_t* tail(std::size_t length) const { return window_ + sizeof window_ - length; }
  bool ft3(std::uint8_t function, std::uint16_t unlock, bool withUnlock) const;
  bool modbus(std::uint16_t reg, std::uint16_t value) const;
  bool modelCode() const;
  bool iec(bool longForm) const;

  const DeviceModel& model_;
  const zq::DeviceSettings& settings_;
  std::uint8_t address_;
  AppProtocol protocol_;
  std::uint8_t window_[32]{};
  std::size_t fill_ = 0;
};

}  // namespace sim
