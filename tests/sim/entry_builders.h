// The bootloader-entry frames as the tool sends them, written here from the frame layouts so
// that the simulator's recogniser is checked against an independent copy.
#pragma once

#include <cstdint>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "tests/sim/harness.h"

namespace simtest {

// 05 64 00 00 addr 00 FE "TVR" 00x6 CRC(2..15, high first).
inline Bytes ft3Entry(std::uint8_t address) {
  Bytes f = {0x05, 0x64, 0x00, 0x00, address, 0x00, 0xFE, 'T', 'V', 'R', 0, 0, 0, 0, 0, 0};
  const std::uint16_t crc = zq::BootCrc16(f.data() + 2, 14);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

// 05 64 00 00 addr 00 26 unlock(high, low) 00x7 CRC.
inline Bytes cpuFt3Entry(std::uint8_t address, std::uint16_t unlock) {
  Bytes f = {0x05, 0x64, 0x00, 0x00, address, 0x00, 0x26,
             static_cast<std::uint8_t>(unlock >> 8), static_cast<std::uint8_t>(unlock),
             0, 0, 0, 0, 0, 0, 0};
  const std::uint16_t crc = zq::BootCrc16(f.data() + 2, 14);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

// Modbus RTU write single register, CRC low byte first.
inline Bytes modbusEntry(std::uint8_t address, std::uint16_t reg, std::uint16_t value) {
  Bytes f = {address, 0x06, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg),
             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  const std::uint16_t crc = zq::crc16Modbus(f.data(), 6);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// Signature, model code LE, address, FF, 55.
inline Bytes modelCodeEntry(const zq::DeviceSettings& s, std::uint32_t code, std::uint8_t address) {
  Bytes f(s.entrySignature.begin(), s.entrySignature.end());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(code >> (8 * i)));
  f.push_back(address);
  f.push_back(0xFF);
  f.push_back(0x55);
  return f;
}

// IEC 60870-5-101, one-byte cause and common address (14 bytes) or the long form (17 bytes).
inline Bytes iecEntry(std::uint8_t address, bool longForm) {
  const std::uint8_t a = address == 0 ? 0xFF : address;
  Bytes body = longForm ? Bytes{0x43, a, 0xA0, 0x01, 0x06, 0x00, a, 0x00, 0x06, 0x00, 0x00}
                        : Bytes{0x43, a, 0xA0, 0x01, 0x06, a, 0x06, 0x00};
  const auto l = static_cast<std::uint8_t>(body.size());
  Bytes f = {0x68, l, l, 0x68};
  f.reserve(body.size() + 6);
  std::uint8_t sum = 0;
  for (auto b : body) {
    sum = static_cast<std::uint8_t>(sum + b);
    f.push_back(b);
  }
  f.push_back(sum);
  f.push_back(0x16);
  return f;
}

}  // namespace simtest
