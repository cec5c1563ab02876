// The serial procedure table: one row per procedure, one slot per serial list index.
#include "engine/serial_procedures.h"

#include <array>

#include "protocol/serial_variants.h"
#include "service/service_steps.h"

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

// The models' own steps (record of the model in protocol/serial_variants.h) and the service
// steps.
constexpr SerialStep variant(std::uint16_t bit, VariantStep v) {
  return {bit, StepKind::Variant, static_cast<int>(v)};
}
constexpr SerialStep service(std::uint16_t bit, ServiceStep v) {
  return {bit, StepKind::Service, static_cast<int>(v)};
}
constexpr SerialStep BlockErase() { return variant(mask::kErase, VariantStep::BlockErase); }
constexpr SerialStep SectorEraseE() { return variant(mask::kErase, VariantStep::SectorErase); }
constexpr SerialStep ModelProgram() { return variant(mask::kProgram, VariantStep::Program); }
constexpr SerialStep ModelVerify() { return variant(mask::kVerify, VariantStep::Verify); }
constexpr SerialStep M() { return service(mask::kMetrology, ServiceStep::Metrology); }

constexpr SectorRange k0to15[] = {{0, 15}};
constexpr SectorRange k0to63[] = {{0, 63}};
constexpr SectorRange k0to127[] = {{0, 127}};
constexpr SectorRange k0to63and1024[] = {{0, 63}, {1024, 1087}};
constexpr SectorRange k0to5[] = {{0, 5}};
constexpr SectorRange k1to9[] = {{1, 9}};

// S2, S5, S6, S8, S9, S12, S13, S18, S23, S29: block erase, the model's program and verify
constexpr SerialStep kS2Steps[] = {C(), SN(), BlockErase(), CFG(), ModelProgram(), ModelVerify(), R()};
// S10, S25, S26: the same with the metrology readout after verify
constexpr SerialStep kS10Steps[] = {C(),           SN(),          BlockErase(), CFG(),
                                    ModelProgram(), ModelVerify(), M(),          R()};
// S11, S14 (LOMAR-3, LOMAR-3 QOR): plain erase, upper-window program and verify
constexpr SerialStep kS11Steps[] = {C(), E(3), CFG(), ModelProgram(), ModelVerify(), R()};
// S21 (HALDA-5): the flash self-test right after connect; the program step has two stages
constexpr SerialStep kS21Steps[] = {C(),
                                    variant(mask::kConnect, VariantStep::Halda5FlashTest),
                                    variant(mask::kErase, VariantStep::Halda5Erase),
                                    CFG(),
                                    SN(),
                                    variant(mask::kProgram, VariantStep::Halda5Program),
                                    variant(mask::kVerify, VariantStep::Halda5Verify),
                                    R()};
// S24 (ORVEL-2 (V1) CPU): clock and FRAM requests come before the serial number and erase
constexpr SerialStep kS24Steps[] = {C(),
                                    service(mask::kClockSet, ServiceStep::ClockSet),
                                    service(mask::kClockRead, ServiceStep::ClockRead),
                                    service(mask::kFramWrite, ServiceStep::FramWrite),
                                    service(mask::kFramRead, ServiceStep::FramRead),
                                    service(mask::kFramFill, ServiceStep::FramFill),
                                    SN(),
                                    E(342),
                                    ModelProgram(),
                                    ModelVerify(),
                                    R()};
// S27 (DARV120): sector erase of sectors 6..59, standard program and verify
constexpr SerialStep kS27Steps[] = {C(), SN(), SectorEraseE(), CFG(), P(64, 6, 60), V(64, 6, 60), R()};
// S28 (FELK120)
constexpr SerialStep kS28Steps[] = {C(), SN(), E(342), ModelProgram(), ModelVerify(), R()};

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
constexpr SerialProcedure kS2{"S2", 115200, 100, ImageReader::Srecord, 512, k0to63, kS2Steps};
constexpr SerialProcedure kS5{"S5", 115200, 100, ImageReader::Srecord, 512, k0to63, kS2Steps};
constexpr SerialProcedure kS6{"S6", 115200, 100, ImageReader::Srecord, 512, k0to63, kS2Steps};
constexpr SerialProcedure kS8{"S8", 115200, 100, ImageReader::General, 512, k0to63, kS2Steps};
constexpr SerialProcedure kS9{"S9", 115200, 100, ImageReader::General, 256, k0to63, kS2Steps};
constexpr SerialProcedure kS10{"S10", 115200, 100, ImageReader::General, 512, k0to127, kS10Steps};
constexpr SerialProcedure kS11{"S11", 115200, 100, ImageReader::General, 128, {}, kS11Steps};
constexpr SerialProcedure kS12{"S12", 115200, 100, ImageReader::General, 512, k0to127, kS2Steps};
constexpr SerialProcedure kS13{"S13", 115200, 100, ImageReader::General, 384, k0to63, kS2Steps};
constexpr SerialProcedure kS14{"S14", 115200, 100, ImageReader::General, 128, {}, kS11Steps};
constexpr SerialProcedure kS18{"S18", 115200, 100, ImageReader::General, 512, k0to15, kS2Steps};
constexpr SerialProcedure kS21{"S21", 115200, 100, ImageReader::None, 0, {}, kS21Steps};
constexpr SerialProcedure kS23{"S23", 115200, 100, ImageReader::General, 512, k0to7, kS2Steps};
constexpr SerialProcedure kS24{"S24", 38400, 150, ImageReader::CpuBoard, 342, k1to9, kS24Steps};
constexpr SerialProcedure kS25{"S25", 115200, 100, ImageReader::Srecord, 512, k0to63, kS10Steps};
constexpr SerialProcedure kS26{"S26", 115200, 100, ImageReader::Srecord, 2048, k0to63and1024, kS10Steps};
constexpr SerialProcedure kS27{"S27", 115200, 100, ImageReader::General, 64, k0to5, kS27Steps};
constexpr SerialProcedure kS28{"S28", 38400, 100, ImageReader::Felk120, 342, k1to9, kS28Steps};
constexpr SerialProcedure kS29{"S29", 115200, 100, ImageReader::Srecord, 512, k0to63, kS2Steps};

// Serial list index -> procedure; nullptr where this build has no row yet.
constexpr std::array<const SerialProcedure*, kSerialDeviceCount> kBySerialIndex = [] {
  std::array<const SerialProcedure*, kSerialDeviceCount> t{};
  t[0] = &kS1;    // KARDO-1-12/6
  t[1] = &kS2;    // KARDO-1-16/3
  t[2] = &kS2;    // KARDO-1-16/6
  t[3] = &kS3;    // KARDO-1-18/3
  t[4] = &kS4;    // KARDO-1-24/0
  t[5] = &kS5;    // KARDO-1-24/0 (V2)
  t[6] = &kS6;    // KARDO-1-0/22
  t[7] = &kS7;    // KARDO-1-0/3(4/3)
  t[8] = &kS8;    // KARDO-1-1W
  t[9] = &kS9;    // KARDO-2
  t[10] = &kS10;  // LOMAR-2 PINDO
  t[11] = &kS11;  // LOMAR-3
  t[12] = &kS12;  // LOMAR-3М
  t[13] = &kS13;  // LOMAR-3М (V2)
  t[14] = &kS14;  // LOMAR-3 QOR
  t[15] = &kS15;  // TIBOR-1
  t[16] = &kS16;  // TIBOR-2-AR
  t[17] = &kS17;  // TIBOR-3(Q24)
  t[18] = &kS17;  // TIBOR-3(W228)
  t[19] = &kS18;  // TIBOR-3.1
  t[20] = &kS19;  // HALDA-1/2/3/4 144x144
  t[21] = &kS20;  // HALDA-1/2/3/4 120x120
  t[22] = &kS21;  // HALDA-5
  t[23] = &kS22;  // ORVEL-2 (V1) Ethernet
  t[24] = &kS23;  // ORVEL-2 (V1) 2-Ethernet
  t[25] = &kS24;  // ORVEL-2 (V1) CPU
  t[26] = &kS25;  // ORVEL-2 (V2)
  t[27] = &kS26;  // ORVEL-2 (V2) 2-Ethernet
  t[28] = &kS25;  // ORVEL-2-КП
  t[29] = &kS27;  // DARV120
  t[30] = &kS28;  // FELK120
  t[31] = &kS23;  // FELK120 Ethernet
  t[32] = &kS29;  // BRIX
  return t;
}();

constexpr const SerialProcedure* kAll[] = {
    &kS1,  &kS2,  &kS3,  &kS4,  &kS5,  &kS6,  &kS7,  &kS8,  &kS9,  &kS10,
    &kS11, &kS12, &kS13, &kS14, &kS15, &kS16, &kS17, &kS18, &kS19, &kS20,
    &kS21, &kS22, &kS23, &kS24, &kS25, &kS26, &kS27, &kS28, &kS29};

}  // namespace

const SerialProcedure* serialProcedureFor(DeviceIndex index) {
  if (index < 0 || index >= kSerialDeviceCount) return nullptr;
  return kBySerialIndex[static_cast<std::size_t>(index)];
}

std::span<const SerialProcedure* const> serialProcedures() { return kAll; }

}  // namespace zq
