// What each simulated Ethernet device is, seen from the device, and the memory side of its
// bootloader: one row per model of the Ethernet list (which bootloader it has, UDP or TCP, its
// model code, flash and programmable sectors, whether it keeps a metrology area), and the
// flash, serial number and metrology area that the UDP and TCP front-ends work on. The state is
// the serial side's DeviceState, saved in the same file format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sim/device.h"
#include "sim/model_table.h"

namespace sim {

struct EthernetModel {
  int index = 0;  // position in the Ethernet list
  bool tcp = false;
  std::uint32_t modelCode = 0;  // UDP frames and connect requests
  std::uint32_t flashKiB = 0;
  std::array<SectorSpan, 2> window{};  // programmable 1-KiB sectors
  bool metrology = false;

  bool programmable(std::uint32_t sector) const {
    return window[0].contains(sector) || window[1].contains(sector);
  }
};

// All 17 Ethernet models, by list index.
std::span<const EthernetModel> ethernetModels();
// The row of an Ethernet list index; throws std::out_of_range outside 0..16.
const EthernetModel& ethernetModel(int index);

// The model number an Ethernet device's state file carries (kept apart from the serial list's).
inline int ethernetStateModel(int index) { return 100 + index; }

// A device fresh from the factory: erased flash, its metrology area, the given serial number.
DeviceState freshEthernetState(const EthernetModel& model, std::uint32_t serial);

class EthernetMemory {
 public:
  EthernetMemory(const EthernetModel& model, DeviceState state);

  const EthernetModel& model() const { return model_; }
  const DeviceState& state() const { return state_; }

  std::uint32_t serial() const { return state_.serial; }
  // 0 written, 1 refused: the serial number is written once.
  std::uint8_t writeSerial(std::uint32_t serial);
  // Erases a programmable sector (others are left alone, as the bootloader protects itself).
  void erase(std::uint32_t sector);
  // Programs a sector (bits can only be cleared); false outside the programmable sectors.
  bool program(std::uint32_t sector, std::span<const std::uint8_t, 1024> data);
  // The 1024 bytes of a flash sector; false outside the flash.
  bool read(std::uint32_t sector, std::span<std::uint8_t, 1024> out) const;
  // Block i of the metrology area; false when the model has none or i is outside 0..31.
  bool metrologyBlock(std::uint32_t block, std::span<std::uint8_t, 1024> out) const;

 private:
  const EthernetModel& model_;
  DeviceState state_;
};

}  // namespace sim
