// The serial procedure table: one row per procedure, one slot per serial list index.
#include "engine/serial_procedures.h"

#include <array>

namespace zq {
namespace {

using namespace steps;

constexpr SectorRange k0to7[] = {{0, 7}};
constexpr SectorRange k0to6[] = {{0, 6}};
constexpr SectorRange k0to3and222[] = {{0, 3}, {222, 223}};

// S1, S4 (KARDO-1-12/6, KARDO-1-24/0)
constexpr SerialStep kS1Steps[] = {C(), SN(), EA(244), CFG(), P(256, 8, 252), V(256, 8, 252), R()};
// S3 (KARDO-1-18/3)
constexpr SerialStep kS3Steps[] = {C(), SN(), EA(116), CFG(), P(128, 8, 124), V(128, 8, 124), R()};
// S7 (KARDO-1-0/3(4/3)): the configuration reset comes before the erase
constexpr SerialStep kS7Steps[] = {C(), SN(), CFG(), E(59), P(64, 4, 64), V(64, 4, 64), R()};
// S15 (TIBOR-1)
constexpr SerialStep kS15Steps[] = {C(), E(28), P(32, 4, 32), V(32, 4, 32), R()};
// S16 (TIBOR-2-AR): erases sectors 7..28 one by one
constexpr SerialStep kS16Steps[] = {C(), SN(), ESectors(), P(32, 7, 28), V(32, 7, 28), R()};
// S17 (TIBOR-3(Q24), TIBOR-3(W228)): erases 2-KiB pages 2..127
constexpr SerialStep kS17Steps[] = {C(), EPages(), P(256, 4, 256), V(256, 4, 256), R()};
// S19, S20 (HALDA-1/2/3/4): the serial number is written after the configuration reset
constexpr SerialStep kS19Steps[] = {C(), E(74), CFG(), SN(), P(128, 6, 80), V(128, 6, 80), R()};
// S22 (ORVEL-2 (V1) Ethernet): always the plain erase, no serial-number step
constexpr SerialStep kS22Steps[] = {C(), E(244), CFG(), P(256, 8, 254), V(256, 8, 254), R()};

constexpr SerialProcedure kS1{"S1", 115200, 100, ImageReader::General, 256, k0to7, kS1Steps};
constexpr SerialProcedure kS3{"S3", 115200, 100, ImageReader::General, 128, k0to7, kS3Steps};
constexpr SerialProcedure kS4{"S4", 115200, 100, ImageReader::General, 256, k0to7, kS1Steps};
constexpr SerialProcedure kS7{"S7", 115200, 100, ImageReader::General, 64, k0to3and222, kS7Steps};
constexpr SerialProcedure kS15{"S15", 115200, 100, ImageReader::General, 32, {}, kS15Steps};
constexpr SerialProcedure kS16{"S16", 115200, 100, ImageReader::General, 32, k0to6, kS16Steps};
constexpr SerialProcedure kS17{"S17", 115200, 100, ImageReader::General, 256, k0to3and222, kS17Steps};
constexpr SerialProcedure kS19{"S19", 115200, 100, ImageReader::General, 128, {}, kS19Steps};
constexpr SerialProcedure kS20{"S20", 115200, 100, ImageReader::General, 128, {}, kS19Steps};
constexpr SerialProcedure kS22{"S22", 115200, 100, ImageReader::General, 256, k0to7, kS22Steps};

// Serial list index -> procedure; nullptr where this build has no row yet.
constexpr std::array<const SerialProcedure*, kSerialDeviceCount> kBySerialIndex = [] {
  std::array<const SerialProcedure*, kSerialDeviceCount> t{};
  t[0] = &kS1;    // KARDO-1-12/6
  t[3] = &kS3;    // KARDO-1-18/3
  t[4] = &kS4;    // KARDO-1-24/0
  t[7] = &kS7;    // KARDO-1-0/3(4/3)
  t[15] = &kS15;  // TIBOR-1
  t[16] = &kS16;  // TIBOR-2-AR
  t[17] = &kS17;  // TIBOR-3(Q24)
  t[18] = &kS17;  // TIBOR-3(W228)
  t[20] = &kS19;  // HALDA-1/2/3/4 144x144
  t[21] = &kS20;  // HALDA-1/2/3/4 120x120
  t[23] = &kS22;  // ORVEL-2 (V1) Ethernet
  return t;
}();

constexpr const SerialProcedure* kAll[] = {&kS1, &kS3, &kS4, &kS7, &kS15,
                                           &kS16, &kS17, &kS19, &kS20, &kS22};

}  // namespace

const SerialProcedure* serialProcedureFor(DeviceIndex index) {
  if (index < 0 || index >= kSerialDeviceCount) return nullptr;
  return kBySerialIndex[static_cast<std::size_t>(index)];
}

std::span<const SerialProcedure* const> serialProcedures() { return kAll; }

}  // namespace zq
