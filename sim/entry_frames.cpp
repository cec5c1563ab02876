#include "sim/entry_frames.h"

#include <cstring>

#include "protocol/frames.h"

namespace sim {

namespace {
constexpr std::uint16_t kZq = 0x5A51;  // "ZQ"
constexpr std::uint16_t kKardo103Register = 0x0042;
}  // namespace

EntryMatcher::EntryMatcher(const DeviceModel& model, const zq::DeviceSettings& settings,
                           std::uint8_t address, AppProtocol protocol)
    : model_(model), settings_(settings), address_(address), protocol_(protocol) {}

std::optional<EntryMatch> EntryMatcher::feed(std::uint8_t byte) {
  std::memmove(window_, window_ + 1, sizeof window_ - 1);
  window_[sizeof window_ - 1] = byte;
  if (fill_ < sizeof window_) ++fill_;

  const bool ft3Ok = protocol_ != AppProtocol::Modbus;
  const bool modbusOk = protocol_ != AppProtocol::Ft3;
  std::optional<EntryMatch> m;
  switch (model_.entry) {
    case EntryKind::None: break;
    case EntryKind::Kardo:
      if (ft3Ok && ft3(0xFE, 0, false)) m = EntryMatch{"ft3", 18, false};
      else if (modbusOk && modbus(settings_.registerKardo, kZq)) m = EntryMatch{"modbus", 8, true};
      break;
    case EntryKind::Kardo103:
      if (ft3Ok && ft3(0xFE, 0, false)) m = EntryMatch{"ft3", 18, false};
      else if (modbusOk && modbus(kKardo103Register, settings_.unlockKardo103))
        m = EntryMatch{"modbus", 8, true};
      break;
    case EntryKind::ModelCode:
      if (modelCode()) m = EntryMatch{"model-code", 17, false};
      break;
    case EntryKind::Iec101:
      if (iec(false)) m = EntryMatch{"iec101-1", 14, false};
      else if (iec(true)) m = EntryMatch{"iec101-2", 17, false};
      break;
    case EntryKind::Qor:
      if (ft3(0xFE, 0, false)) m = EntryMatch{"ft3", 18, false};
      break;
    case EntryKind::CpuBoard:
      if (ft3Ok && ft3(0x26, settings_.unlockCpuBoard, true)) m = EntryMatch{"cpu-ft3", 18, false};
      else if (modbusOk && modbus(settings_.registerCpuBoard, settings_.unlockCpuBoard))
        m = EntryMatch{"modbus", 8, true};
      break;
    case EntryKind::Darv:
      if (modbus(settings_.registerDarv, kZq)) m = EntryMatch{"modbus", 8, true};
      break;
  }
  if (m) fill_ = 0;
  return m;
}

// 05 64 00 00 address 00 function, then three bytes (TVR, or the unlock value high byte first
// and a zero), then zeros up to offset 15, then BootCrc16 over offsets 2..15, high byte first.
bool EntryMatcher::ft3(std::uint8_t function, std::uint16_t unlock, bool withUnlock) const {
  if (!endsWith(18)) return false;
  const std::uint8_t* f = tail(18);
  if (f[0] != 0x05 || f[1] != 0x64 || f[2] != 0 || f[3] != 0 || f[4] != address_ || f[5] != 0 ||
      f[6] != function)
    return false;
  std::size_t zerosFrom = 10;
  if (withUnlock) {
    if (f[7] != (unlock >> 8) || f[8] != (unlock & 0xFF)) return false;
    zerosFrom = 9;
  } else if (f[7] != 'T' || f[8] != 'V' || f[9] != 'R') {
    return false;
  }
  for (std::size_t i = zerosFrom; i < 16; ++i)
    if (f[i] != 0) return false;
  const std::uint16_t crc = zq::BootCrc16(f + 2, 14);
  return f[16] == (crc >> 8) && f[17] == (crc & 0xFF);
}

bool EntryMatcher::modbus(std::uint16_t reg, std::uint16_t value) const {
  if (!endsWith(8)) return false;
  const std::uint8_t* f = tail(8);
  if (f[0] != address_ || f[1] != 0x06 || f[2] != (reg >> 8) || f[3] != (reg & 0xFF) ||
      f[4] != (value >> 8) || f[5] != (value & 0xFF))
    return false;
  const std::uint16_t crc = zq::crc16Modbus(f, 6);
  return f[6] == (crc & 0xFF) && f[7] == (crc >> 8);
}

bool EntryMatcher::modelCode() const {
  if (!endsWith(17)) return false;
  const std::uint8_t* f = tail(17);
  if (std::memcmp(f, settings_.entrySignature.data(), 10) != 0) return false;
  return zq::getU32(f + 10) == model_.modelCode && f[14] == address_ && f[15] == 0xFF &&
         f[16] == 0x55;
}

// FT1.2 variable frames: 68 L L 68, control 43, link address, type A0, qualifier 01, cause 06
// (00), common address (00), object address 06 00 (00), checksum, 16. The link address is the
// device address, or 255 for a device at address 0.
bool EntryMatcher::iec(bool longForm) const {
  const std::size_t length = longForm ? 17 : 14;
  if (!endsWith(length)) return false;
  const std::uint8_t* f = tail(length);
  const std::uint8_t a = address_ == 0 ? 0xFF : address_;
  const std::uint8_t l = longForm ? 0x0B : 0x08;
  if (f[0] != 0x68 || f[1] != l || f[2] != l || f[3] != 0x68 || f[length - 1] != 0x16) return false;
  const std::uint8_t shortBody[8] = {0x43, a, 0xA0, 0x01, 0x06, a, 0x06, 0x00};
  const std::uint8_t longBody[11] = {0x43, a, 0xA0, 0x01, 0x06, 0x00, a, 0x00, 0x06, 0x00, 0x00};
  const std::uint8_t* body = longForm ? longBody : shortBody;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < l; ++i) {
    if (f[4 + i] != body[i]) return false;
    sum = static_cast<std::uint8_t>(sum + body[i]);
  }
  return f[4 + l] == sum;
}

}  // namespace sim
