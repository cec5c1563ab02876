// How each model of the serial list is brought from its application firmware into the
// bootloader: one table row per COM index, and the plan of port settings and frames that the
// connect step carries out for a row. Everything here is pure data and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "catalogue/device_settings.h"
#include "protocol/session.h"

namespace zq {

enum class EntryKind {
  None,       // nothing is sent
  Ft3,        // FT3 entry frame, or a Modbus write when "modbus" is selected
  ModelCode,  // signature, model code, address, FF 55 at even parity
  Iec101,     // the two IEC 60870-5-101 frames
  Qor,        // the FT3 entry frame with address 1 at five speeds
  CpuBoard,   // the CPU-board FT3 frame, or its Modbus write
  Darv,       // a Modbus write whatever the protocol
};

// A 16-bit value of an entry frame: fixed, or taken from the device settings.
struct EntryWord {
  std::uint16_t fixed = 0;
  std::uint16_t DeviceSettings::*setting = nullptr;
  std::uint16_t resolve(const DeviceSettings& s) const { return setting ? s.*setting : fixed; }
};

struct SerialModelRow {
  EntryKind entry = EntryKind::None;
  std::uint32_t modelCode = 0;  // ModelCode entry
  EntryWord modbusRegister;     // Ft3 ("modbus"), CpuBoard ("modbus"), Darv
  EntryWord modbusValue;
  std::uint32_t verifyBase = 0;  // added to the addresses of verify messages
};

// Row of a serial list index, nullptr outside 0..32.
const SerialModelRow* serialModelRow(int comIndex);

inline constexpr std::uint16_t kEntryValueZq = 0x5A51;  // "ZQ"

// Entry frames, byte for byte.
std::vector<std::uint8_t> ft3EntryFrame(std::uint8_t address);
std::vector<std::uint8_t> cpuBoardFt3Frame(std::uint8_t address, std::uint16_t unlock);
std::vector<std::uint8_t> modbusEntryFrame(std::uint8_t address, std::uint16_t reg,
                                           std::uint16_t value);
std::vector<std::uint8_t> modelCodeEntryFrame(const std::array<std::uint8_t, 10>& signature,
                                              std::uint32_t modelCode, std::uint8_t address);
// Frame 1 (14 bytes) or frame 2 (17 bytes); address 0 is sent as 255.
std::vector<std::uint8_t> iec101EntryFrame(int which, std::uint8_t address);

// One opening of the port at the device's own settings and what is sent there.
struct EntryFrame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t pauseAfterMs = 0;
};
struct EntryStage {
  std::uint32_t baud = 0;
  std::uint32_t readTimeoutMs = 0;
  int parity = 0;  // 0 none, 1 even, 2 odd
  std::vector<EntryFrame> frames;
  bool readEcho = false;  // one read of up to 8 bytes afterwards, ignored
};
struct EntryPlan {
  bool prereset = false;  // "Prereset" in the status line first
  std::vector<EntryStage> stages;
  bool reopen = false;  // reopen at the bootloader's settings afterwards
  std::uint32_t bootBaud = 115200;
  std::uint32_t bootReadTimeoutMs = 100;
};

EntryPlan planEntry(const SerialModelRow& row, const DeviceSettings& settings,
                    const LinkSettings& link);

// Read time-out that goes with a user speed (16 ms up to 19200 baud ... 200 ms at 600).
std::uint32_t readTimeoutForSpeed(std::uint32_t baud);

}  // namespace zq
