// What each simulated serial device is, seen from the device: how its application firmware is
// asked to restart into the bootloader, the bootloader's line speed, the flash it has, which
// part of it the bootloader lets a tool program and how program and verify frames address it,
// which erase forms it takes and which service commands it serves. One row per model of the
// serial list; the generic bootloader in device.cpp reads a row and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace sim {

// How the application firmware is asked to restart into the bootloader.
enum class EntryKind {
  None,       // no entry frames: the device starts in its bootloader
  Kardo,      // FT3 entry frame, or Modbus write of 0x5A51 to the KARDO register
  Kardo103,   // FT3 entry frame, or Modbus write of the KARDO-1-0/3 unlock value to 0x0042
  ModelCode,  // signature + model code + address + FF 55
  Iec101,     // either of the two IEC 60870-5-101 frames
  Qor,        // FT3 entry frame (sent at several speeds, address 1)
  CpuBoard,   // CPU-board FT3 frame, or Modbus write of the CPU unlock value
  Darv,       // Modbus write of 0x5A51 to the DARV register
};

// How the 24-bit offset of a program (0x03) or verify (0x02) frame names a flash byte.
enum class Addressing {
  FromWindow,   // counted from the first programmable sector, for both commands
  Absolute,     // flash offset, for both commands
  UpperWindow,  // program at 0xFE0000 + flash offset, verify at the plain flash offset
};

namespace erase {
inline constexpr unsigned kAuto = 1u << 0;    // N = 3: u16 count of sectors the image uses
inline constexpr unsigned kPlain = 1u << 1;   // N = 1: the whole programmable area
inline constexpr unsigned kBlock = 1u << 2;   // N = 2: block number, reply (block, blocks)
inline constexpr unsigned kSector = 1u << 3;  // N = 3: sector number, one unused byte
inline constexpr unsigned kPage = 1u << 4;    // N = 2: 2-KiB page number
}  // namespace erase

namespace service {
inline constexpr unsigned kWriteSerial = 1u << 0;   // 0x10
inline constexpr unsigned kResetConfig = 1u << 1;   // 0x22
inline constexpr unsigned kMetrology = 1u << 2;     // 0x04 metrology block read
inline constexpr unsigned kClockFram = 1u << 3;     // 0x11 0x12 0x0C 0x0D 0x0E
inline constexpr unsigned kNand = 1u << 4;          // 0x05, 0x04/0x06 stream frames
inline constexpr unsigned kFlashTest = 1u << 5;     // 0x07
}  // namespace service

// Sectors first..end-1 of 1 KiB.
struct SectorSpan {
  std::uint16_t first = 0;
  std::uint16_t end = 0;
  bool contains(std::uint32_t sector) const { return sector >= first && sector < end; }
  std::uint32_t count() const { return end > first ? static_cast<std::uint32_t>(end - first) : 0; }
};

struct DeviceModel {
  int index = 0;  // position in the serial list
  EntryKind entry = EntryKind::None;
  std::uint32_t modelCode = 0;  // model-code entry frame
  std::uint32_t bootBaud = 115200;
  std::uint32_t flashKiB = 0;
  // Programmable sectors; the second span is empty for most models.
  std::array<SectorSpan, 2> window{};
  Addressing addressing = Addressing::Absolute;
  unsigned eraseForms = 0;
  // Progress replies of a whole-area (plain) erase: the area is erased in this many steps.
  std::uint16_t eraseSteps = 0;
  std::uint16_t blockKiB = 0;  // block erase: block size, blocks counted over the window
  SectorSpan eraseUnits{};     // sector erase: sectors taken; page erase: pages taken
  bool threeByteWords = false; // the fourth byte of every 32-bit word does not exist (reads 0)
  std::uint8_t verifyDataOffset = 8;  // frame offset of the data in a verify reply
  unsigned services = 0;
  std::uint8_t defaultAddress = 0;    // application address unless one is given
  // Flash bytes that a verify read gives as 0 (the date stamp that LOMAR-3 QOR keeps in
  // bytes 2..6 of its image is not read back, so that a file verifies stamped or not).
  std::uint32_t unreadFirst = 0;
  std::uint32_t unreadCount = 0;

  std::uint32_t flashBytes() const { return flashKiB * 1024u; }
  bool programmable(std::uint32_t sector) const {
    return window[0].contains(sector) || window[1].contains(sector);
  }
  // Number of programmable sectors, and the i-th of them in rising order.
  std::uint32_t windowSectors() const { return window[0].count() + window[1].count(); }
  std::uint32_t windowSector(std::uint32_t i) const {
    return i < window[0].count() ? window[0].first + i : window[1].first + (i - window[0].count());
  }
  bool has(unsigned serviceBit) const { return (services & serviceBit) != 0; }
};

// All 33 serial models, by list index.
std::span<const DeviceModel> serialModels();
// The row of a serial list index; throws std::out_of_range for an index outside 0..32.
const DeviceModel& serialModel(int index);

std::string_view entryKindName(EntryKind kind);

}  // namespace sim
