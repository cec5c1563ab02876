#include "protocol/serial_entry.h"

#include <array>

#include "protocol/frames.h"

namespace zq {

namespace {

constexpr EntryWord fixedWord(std::uint16_t v) { return EntryWord{v, nullptr}; }
constexpr EntryWord settingWord(std::uint16_t DeviceSettings::*field) {
  return EntryWord{0, field};
}

constexpr std::uint32_t kStm32FlashBase = 0x08000000;

SerialModelRow none() { return {}; }
SerialModelRow modelCode(std::uint32_t code) {
  SerialModelRow r;
  r.entry = EntryKind::ModelCode;
  r.modelCode = code;
  return r;
}
SerialModelRow withEntry(EntryKind kind, EntryWord reg = {}, EntryWord value = {}) {
  SerialModelRow r;
  r.entry = kind;
  r.modbusRegister = reg;
  r.modbusValue = value;
  return r;
}
SerialModelRow withBase(SerialModelRow r, std::uint32_t base) {
  r.verifyBase = base;
  return r;
}

const std::array<SerialModelRow, kSerialDeviceCount>& rows() {
  const EntryWord kardoRegister = settingWord(&DeviceSettings::registerKardo);
  const EntryWord zq = fixedWord(kEntryValueZq);
  static const std::array<SerialModelRow, kSerialDeviceCount> table = {
      withEntry(EntryKind::Ft3, kardoRegister, zq),  // 0 KARDO-1-12/6
      modelCode(0x405D1603),                         // 1 KARDO-1-16/3
      modelCode(0x405D1606),                         // 2 KARDO-1-16/6
      withEntry(EntryKind::Ft3, kardoRegister, zq),  // 3 KARDO-1-18/3
      withEntry(EntryKind::Ft3, kardoRegister, zq),  // 4 KARDO-1-24/0
      modelCode(0x405D2400),                         // 5 KARDO-1-24/0 (V2)
      modelCode(0x405D0022),                         // 6 KARDO-1-0/22
      withEntry(EntryKind::Ft3, fixedWord(0x0042),
                settingWord(&DeviceSettings::unlockKardo103)),  // 7 KARDO-1-0/3(4/3)
      modelCode(0xF205E101),                                    // 8 KARDO-1-1W
      modelCode(0xE4D56202),                                    // 9 KARDO-2
      modelCode(0x32F4E2BC),                                    // 10 LOMAR-2 PINDO
      withEntry(EntryKind::Iec101),                             // 11 LOMAR-3
      modelCode(0x32F4EC3F),                                    // 12 LOMAR-3М
      modelCode(0x32F4E32B),                                    // 13 LOMAR-3М (V2)
      withEntry(EntryKind::Qor),                                // 14 LOMAR-3 QOR
      none(),                                                   // 15 TIBOR-1
      none(),                                                   // 16 TIBOR-2-AR
      withBase(none(), kStm32FlashBase),                        // 17 TIBOR-3(Q24)
      withBase(none(), kStm32FlashBase),                        // 18 TIBOR-3(W228)
      none(),                                                   // 19 TIBOR-3.1
      modelCode(0x36171234),                                    // 20 HALDA 144x144
      modelCode(0xE2411234),                                    // 21 HALDA 120x120
      none(),                                                   // 22 HALDA-5
      none(),                                                   // 23 ORVEL-2 (V1) Ethernet
      none(),                                                   // 24 ORVEL-2 (V1) 2-Ethernet
      withEntry(EntryKind::CpuBoard, settingWord(&DeviceSettings::registerCpuBoard),
                settingWord(&DeviceSettings::unlockCpuBoard)),  // 25 ORVEL-2 (V1) CPU
      modelCode(0x32F2E202),                                    // 26 ORVEL-2 (V2)
      modelCode(0x32F2E22E),                                    // 27 ORVEL-2 (V2) 2-Ethernet
      modelCode(0x32F2EBC0),                                    // 28 ORVEL-2-КП
      withBase(withEntry(EntryKind::Darv, settingWord(&DeviceSettings::registerDarv), zq),
               kStm32FlashBase),  // 29 DARV120
      withEntry(EntryKind::CpuBoard, settingWord(&DeviceSettings::registerCpuBoard),
                settingWord(&DeviceSettings::unlockCpuBoard)),  // 30 FELK120
      none(),                                                   // 31 FELK120 Ethernet
      none(),                                                   // 32 BRIX
  };
  return table;
}

// FT3 frames: 05 64, 00 00, address, 00, function, ten data bytes, CRC over offsets 2..15.
std::vector<std::uint8_t> ft3Frame(std::uint8_t address, std::uint8_t function,
                                   const std::array<std::uint8_t, 9>& data) {
  std::vector<std::uint8_t> f(18, 0);
  f[0] = 0x05;
  f[1] = 0x64;
  f[4] = address;
  f[6] = function;
  for (std::size_t i = 0; i < data.size(); ++i) f[7 + i] = data[i];
  const std::uint16_t crc = BootCrc16(f.data() + 2, 14);
  f[16] = static_cast<std::uint8_t>(crc >> 8);
  f[17] = static_cast<std::uint8_t>(crc);
  return f;
}

}  // namespace

const SerialModelRow* serialModelRow(int comIndex) {
  if (comIndex < 0 || comIndex >= kSerialDeviceCount) return nullptr;
  return &rows()[static_cast<std::size_t>(comIndex)];
}

std::vector<std::uint8_t> ft3EntryFrame(std::uint8_t address) {
  return ft3Frame(address, 0xFE, {'T', 'V', 'R', 0, 0, 0, 0, 0, 0});
}

std::vector<std::uint8_t> cpuBoardFt3Frame(std::uint8_t address, std::uint16_t unlock) {
  return ft3Frame(address, 0x26,
                  {static_cast<std::uint8_t>(unlock >> 8), static_cast<std::uint8_t>(unlock), 0, 0,
                   0, 0, 0, 0, 0});
}

std::vector<std::uint8_t> modbusEntryFrame(std::uint8_t address, std::uint16_t reg,
                                           std::uint16_t value) {
  std::vector<std::uint8_t> f = {address,
                                 0x06,
                                 static_cast<std::uint8_t>(reg >> 8),
                                 static_cast<std::uint8_t>(reg),
                                 static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)};
  const std::uint16_t crc = crc16Modbus(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

std::vector<std::uint8_t> modelCodeEntryFrame(const std::array<std::uint8_t, 10>& signature,
                                              std::uint32_t modelCode, std::uint8_t address) {
  std::vector<std::uint8_t> f(signature.begin(), signature.end());
  f.resize(17);
  putU32(f.data() + 10, modelCode);
  f[14] = address;
  f[15] = 0xFF;
  f[16] = 0x55;
  return f;
}

std::vector<std::uint8_t> iec101EntryFrame(int which, std::uint8_t address) {
  const std::uint8_t a = address == 0 ? 0xFF : address;
  std::vector<std::uint8_t> user;
  if (which == 1) {
    user = {0x43, a, 0xA0, 0x01, 0x06, a, 0x06, 0x00};
  } else {
    user = {0x43, a, 0xA0, 0x01, 0x06, 0x00, a, 0x00, 0x06, 0x00, 0x00};
  }
  const auto length = static_cast<std::uint8_t>(user.size());
  std::vector<std::uint8_t> f = {0x68, length, length, 0x68};
  std::uint8_t sum = 0;
  for (std::uint8_t b : user) {
    f.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  f.push_back(sum);
  f.push_back(0x16);
  return f;
}

EntryPlan planEntry(const SerialModelRow& row, const DeviceSettings& settings,
                    const LinkSettings& link) {
  EntryPlan plan;
  const auto address = static_cast<std::uint8_t>(link.address);
  const std::uint32_t tableTimeout = readTimeoutForSpeed(link.userBaud);
  const bool modbus = link.protocolIndex != 0;
  const std::uint16_t reg = row.modbusRegister.resolve(settings);
  const std::uint16_t value = row.modbusValue.resolve(settings);
  auto modbusStage = [&] {
    EntryStage s{
        link.userBaud, tableTimeout, 0, {{modbusEntryFrame(address, reg, value), 0}}, true};
    return s;
  };

  switch (row.entry) {
    case EntryKind::None:
      return plan;
    case EntryKind::Ft3:
      plan.stages.push_back(
          modbus ? modbusStage()
                 : EntryStage{link.userBaud, 100, 0, {{ft3EntryFrame(address), 20}}, false});
      break;
    case EntryKind::ModelCode:
      plan.stages.push_back(
          EntryStage{link.userBaud,
                     tableTimeout,
                     1,
                     {{modelCodeEntryFrame(settings.entrySignature, row.modelCode, address), 0}},
                     false});
      break;
    case EntryKind::Iec101:
      plan.stages.push_back(
          EntryStage{link.userBaud,
                     100,
                     link.parityIndex,
                     {{iec101EntryFrame(1, address), 50}, {iec101EntryFrame(2, address), 50}},
                     false});
      break;
    case EntryKind::Qor:
      for (std::uint32_t speed : {9600u, 19200u, 38400u, 57600u, 115200u}) {
        plan.stages.push_back(EntryStage{speed, 100, 0, {{ft3EntryFrame(1), 10}}, false});
      }
      plan.prereset = true;
      plan.reopen = false;  // the last stage already is 115200 baud, 100 ms
      return plan;
    case EntryKind::CpuBoard: {
      if (modbus) {
        plan.stages.push_back(modbusStage());
      } else {
        const auto frame = cpuBoardFt3Frame(address, value);
        plan.stages.push_back(EntryStage{link.userBaud, 100, 0, {{frame, 0}, {frame, 10}}, false});
      }
      plan.reopen = true;
      plan.bootBaud = 38400;
      plan.bootReadTimeoutMs = 150;
      return plan;
    }
    case EntryKind::Darv:
      plan.stages.push_back(modbusStage());
      break;
  }
  plan.prereset = true;
  plan.reopen = true;
  return plan;
}

std::uint32_t readTimeoutForSpeed(std::uint32_t baud) {
  if (baud >= 19200) return 16;
  if (baud >= 9600) return 25;
  if (baud >= 4800) return 35;
  if (baud >= 2400) return 60;
  if (baud >= 1200) return 105;
  return 200;
}

}  // namespace zq
