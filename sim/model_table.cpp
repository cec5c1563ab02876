#include "sim/model_table.h"

#include <stdexcept>
#include <string>

namespace sim {

namespace {

using namespace erase;
using namespace service;

constexpr unsigned kSnCfg = kWriteSerial | kResetConfig;

struct Row {
  EntryKind entry;
  std::uint32_t modelCode;
  std::uint32_t bootBaud;
  std::uint32_t flashKiB;
  SectorSpan window0;
  SectorSpan window1;
  Addressing addressing;
  unsigned eraseForms;
  std::uint16_t eraseSteps;
  std::uint16_t blockKiB;
  SectorSpan eraseUnits;
  bool threeByteWords;
  std::uint8_t verifyDataOffset;
  unsigned services;
};

constexpr SectorSpan kNone{0, 0};

// Rows by serial list index.
constexpr Row kRows[] = {
    // 0 KARDO-1-12/6
    {EntryKind::Kardo, 0, 115200, 256, {8, 252}, kNone, Addressing::FromWindow, kAuto | kPlain,
     244, 0, kNone, false, 8, kSnCfg},
    // 1 KARDO-1-16/3
    {EntryKind::ModelCode, 0x405D1603, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 2 KARDO-1-16/6
    {EntryKind::ModelCode, 0x405D1606, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 3 KARDO-1-18/3
    {EntryKind::Kardo, 0, 115200, 128, {8, 124}, kNone, Addressing::FromWindow, kAuto | kPlain,
     116, 0, kNone, false, 8, kSnCfg},
    // 4 KARDO-1-24/0
    {EntryKind::Kardo, 0, 115200, 256, {8, 252}, kNone, Addressing::FromWindow, kAuto | kPlain,
     244, 0, kNone, false, 8, kSnCfg},
    // 5 KARDO-1-24/0 (V2)
    {EntryKind::ModelCode, 0x405D2400, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 6 KARDO-1-0/22
    {EntryKind::ModelCode, 0x405D0022, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 7 KARDO-1-0/3(4/3)
    {EntryKind::Kardo103, 0, 115200, 64, {4, 64}, kNone, Addressing::FromWindow, kPlain, 59, 0,
     kNone, false, 8, kSnCfg},
    // 8 KARDO-1-1W
    {EntryKind::ModelCode, 0xF205E101, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 9 KARDO-2
    {EntryKind::ModelCode, 0xE4D56202, 115200, 256, {64, 256}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 10 LOMAR-2 PINDO
    {EntryKind::ModelCode, 0x32F4E2BC, 115200, 512, {128, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg | kMetrology},
    // 11 LOMAR-3
    {EntryKind::Iec101, 0, 115200, 128, {0, 128}, kNone, Addressing::UpperWindow, kPlain, 3, 0,
     kNone, false, 8, kResetConfig},
    // 12 LOMAR-3M
    {EntryKind::ModelCode, 0x32F4EC3F, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 13 LOMAR-3M (V2)
    {EntryKind::ModelCode, 0x32F4E32B, 115200, 384, {64, 384}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg},
    // 14 LOMAR-3 QOR
    {EntryKind::Qor, 0, 115200, 128, {0, 128}, kNone, Addressing::UpperWindow, kPlain, 3, 0,
     kNone, false, 8, kResetConfig},
    // 15 TIBOR-1
    {EntryKind::None, 0, 115200, 32, {4, 32}, kNone, Addressing::FromWindow, kPlain, 28, 0,
     kNone, false, 8, 0},
    // 16 TIBOR-2-AR
    {EntryKind::None, 0, 115200, 32, {7, 28}, kNone, Addressing::FromWindow, kSector, 0, 0,
     {7, 29}, false, 8, kWriteSerial},
    // 17 TIBOR-3(Q24)
    {EntryKind::None, 0, 115200, 256, {4, 256}, kNone, Addressing::FromWindow, kPage, 0, 0,
     {2, 128}, false, 8, 0},
    // 18 TIBOR-3(W228)
    {EntryKind::None, 0, 115200, 256, {4, 256}, kNone, Addressing::FromWindow, kPage, 0, 0,
     {2, 128}, false, 8, 0},
    // 19 TIBOR-3.1
    {EntryKind::None, 0, 115200, 512, {16, 512}, kNone, Addressing::Absolute, kBlock, 0, 8,
     kNone, false, 8, kSnCfg},
    // 20 HALDA-1/2/3/4 144x144
    {EntryKind::ModelCode, 0x36171234, 115200, 128, {6, 80}, kNone, Addressing::FromWindow,
     kPlain, 74, 0, kNone, false, 8, kSnCfg},
    // 21 HALDA-1/2/3/4 120x120
    {EntryKind::ModelCode, 0xE2411234, 115200, 128, {6, 80}, kNone, Addressing::FromWindow,
     kPlain, 74, 0, kNone, false, 8, kSnCfg},
    // 22 HALDA-5
    {EntryKind::None, 0, 115200, 512, {0, 512}, kNone, Addressing::Absolute, kPlain, 64, 0,
     kNone, false, 9, kSnCfg | kNand | kFlashTest},
    // 23 ORVEL-2 (V1) Ethernet
    {EntryKind::None, 0, 115200, 256, {8, 254}, kNone, Addressing::FromWindow, kPlain, 244, 0,
     kNone, false, 8, kResetConfig},
    // 24 ORVEL-2 (V1) 2-Ethernet
    {EntryKind::None, 0, 115200, 512, {8, 512}, kNone, Addressing::Absolute, kBlock, 0, 8,
     kNone, false, 8, kSnCfg},
    // 25 ORVEL-2 (V1) CPU
    {EntryKind::CpuBoard, 0, 38400, 342, {0, 1}, {10, 342}, Addressing::Absolute, kPlain, 171,
     0, kNone, true, 8, kWriteSerial | kClockFram},
    // 26 ORVEL-2 (V2)
    {EntryKind::ModelCode, 0x32F2E202, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg | kMetrology},
    // 27 ORVEL-2 (V2) 2-Ethernet
    {EntryKind::ModelCode, 0x32F2E22E, 115200, 2048, {64, 1024}, {1088, 2048},
     Addressing::Absolute, kBlock, 0, 8, kNone, false, 8, kSnCfg | kMetrology},
    // 28 ORVEL-2-KP
    {EntryKind::ModelCode, 0x32F2EBC0, 115200, 512, {64, 512}, kNone, Addressing::Absolute,
     kBlock, 0, 8, kNone, false, 8, kSnCfg | kMetrology},
    // 29 DARV120
    {EntryKind::Darv, 0, 115200, 64, {6, 60}, kNone, Addressing::FromWindow, kSector, 0, 0,
     {6, 60}, false, 8, kSnCfg},
    // 30 FELK120
    {EntryKind::CpuBoard, 0, 38400, 342, {0, 1}, {10, 342}, Addressing::Absolute, kPlain, 171,
     0, kNone, true, 8, kWriteSerial},
    // 31 FELK120 Ethernet
    {EntryKind::None, 0, 115200, 512, {8, 512}, kNone, Addressing::Absolute, kBlock, 0, 8,
     kNone, false, 8, kSnCfg},
    // 32 BRIX
    {EntryKind::None, 0, 115200, 512, {64, 512}, kNone, Addressing::Absolute, kBlock, 0, 8,
     kNone, false, 8, kSnCfg},
};

constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
static_assert(kRowCount == 33);

std::array<DeviceModel, kRowCount> makeModels() {
  std::array<DeviceModel, kRowCount> models{};
  for (int i = 0; i < kRowCount; ++i) {
    const Row& r = kRows[i];
    DeviceModel& m = models[static_cast<std::size_t>(i)];
    m.index = i;
    m.entry = r.entry;
    m.modelCode = r.modelCode;
    m.bootBaud = r.bootBaud;
    m.flashKiB = r.flashKiB;
    m.window = {r.window0, r.window1};
    m.addressing = r.addressing;
    m.eraseForms = r.eraseForms;
    m.eraseSteps = r.eraseSteps;
    m.blockKiB = r.blockKiB;
    m.eraseUnits = r.eraseUnits;
    m.threeByteWords = r.threeByteWords;
    m.verifyDataOffset = r.verifyDataOffset;
    m.services = r.services;
    // The QOR entry frame always goes to address 1.
    m.defaultAddress = r.entry == EntryKind::Qor ? 1 : 0;
    if (r.entry == EntryKind::Qor) {
      m.unreadFirst = 2;
      m.unreadCount = 5;
    }
  }
  return models;
}

const std::array<DeviceModel, kRowCount>& models() {
  static const auto table = makeModels();
  return table;
}

}  // namespace

std::span<const DeviceModel> serialModels() { return models(); }

const DeviceModel& serialModel(int index) {
  if (index < 0 || index >= kRowCount)
    throw std::out_of_range("no serial model " + std::to_string(index));
  return models()[static_cast<std::size_t>(index)];
}

std::string_view entryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::None: return "none";
    case EntryKind::Kardo: return "ft3/modbus";
    case EntryKind::Kardo103: return "ft3/modbus-unlock";
    case EntryKind::ModelCode: return "model-code";
    case EntryKind::Iec101: return "iec101";
    case EntryKind::Qor: return "qor";
    case EntryKind::CpuBoard: return "cpu-board";
    case EntryKind::Darv: return "darv";
  }
  return "?";
}

}  // namespace sim
