// The serial procedure table: one row per procedure, one slot per serial list index.
#include "engine/serial_procedures.h"

#include <array>

#include "protocol/serial_variants.h"
#include "service/service_steps.h"

namespace zq {
namespace {

using namespace serial_steps;

constexpr SectorRange k0to7[] = {{0, 7}};
constexpr SectorRange k0to6[] = {{0, 6}};
constexpr SectorRange k0to3and222[] = {{0, 3}, {222, 223}};

// S1, S4 (KARDO-1-12/6, KARDO-1-24/0)
constexpr Step kS1Steps[] = {C(), SN(), EA(244), CFG(), P(8, 252), V(8, 252), R()};
// S3 (KARDO-1-18/3)
constexpr Step kS3Steps[] = {C(), SN(), EA(116), CFG(), P(8, 124), V(8, 124), R()};
// S7 (KARDO-1-0/3(4/3)): the configuration reset comes before the erase
constexpr Step kS7Steps[] = {C(), SN(), CFG(), E(59), P(4, 64), V(4, 64), R()};
// S15 (TIBOR-1)
constexpr Step kS15Steps[] = {C(), E(28), P(4, 32), V(4, 32), R()};
// S16 (TIBOR-2-AR): erases sectors 7..28 one by one
constexpr Step kS16Steps[] = {C(), SN(), ESectors(), P(7, 28), V(7, 28), R()};
// S17 (TIBOR-3(Q24), TIBOR-3(W228)): erases 2-KiB pages 2..127
constexpr Step kS17Steps[] = {C(), EPages(), P(4, 256), V(4, 256), R()};
// S19, S20 (HALDA-1/2/3/4): the serial number is written after the configuration reset
constexpr Step kS19Steps[] = {C(), E(74), CFG(), SN(), P(6, 80), V(6, 80), R()};
// S22 (ORVEL-2 (V1) Ethernet): always the plain erase, no serial-number step
constexpr Step kS22Steps[] = {C(), E(244), CFG(), P(8, 254), V(8, 254), R()};

// The models' own steps (record of the model in protocol/serial_variants.h) and the service
// steps.
constexpr Step variant(std::uint16_t bit, VariantStep v) {
  return step(bit, SerialStepKind::Variant, static_cast<int>(v));
}
constexpr Step service(std::uint16_t bit, ServiceStep v) {
  return step(bit, SerialStepKind::Service, static_cast<int>(v));
}
constexpr Step BlockErase() { return variant(mask::kErase, VariantStep::BlockErase); }
constexpr Step SectorEraseE() { return variant(mask::kErase, VariantStep::SectorErase); }
constexpr Step ModelProgram() { return variant(mask::kProgram, VariantStep::Program); }
constexpr Step ModelVerify() { return variant(mask::kVerify, VariantStep::Verify); }
constexpr Step M() { return service(mask::kMetrology, ServiceStep::Metrology); }

constexpr SectorRange k0to15[] = {{0, 15}};
constexpr SectorRange k0to63[] = {{0, 63}};
constexpr SectorRange k0to127[] = {{0, 127}};
constexpr SectorRange k0to63and1024[] = {{0, 63}, {1024, 1087}};
constexpr SectorRange k0to5[] = {{0, 5}};
constexpr SectorRange k1to9[] = {{1, 9}};

// S2, S5, S6, S8, S9, S12, S13, S18, S23, S29: block erase, the model's program and verify
constexpr Step kS2Steps[] = {C(), SN(), BlockErase(), CFG(), ModelProgram(), ModelVerify(), R()};
// S10, S25, S26: the same with the metrology readout after verify
constexpr Step kS10Steps[] = {C(),           SN(),          BlockErase(), CFG(),
                                    ModelProgram(), ModelVerify(), M(),          R()};
// S11, S14 (LOMAR-3, LOMAR-3 QOR): plain erase, upper-window program and verify
constexpr Step kS11Steps[] = {C(), E(3), CFG(), ModelProgram(), ModelVerify(), R()};
// S21 (HALDA-5): the flash self-test right after connect; the program step has two stages
constexpr Step kS21Steps[] = {C(),
                                    variant(mask::kConnect, VariantStep::Halda5FlashTest),
                                    variant(mask::kErase, VariantStep::Halda5Erase),
                                    CFG(),
                                    SN(),
                                    variant(mask::kProgram, VariantStep::Halda5Program),
                                    variant(mask::kVerify, VariantStep::Halda5Verify),
                                    R()};
// S24 (ORVEL-2 (V1) CPU): clock and FRAM requests come before the serial number and erase
constexpr Step kS24Steps[] = {C(),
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
constexpr Step kS27Steps[] = {C(), SN(), SectorEraseE(), CFG(), P(6, 60), V(6, 60), R()};
// S28 (FELK120)
constexpr Step kS28Steps[] = {C(), SN(), E(342), ModelProgram(), ModelVerify(), R()};

constexpr Procedure kS1{.id = "S1", .image = {.reader = ReaderKind::General, .sizeKiB = 256}, .protectedSectors = k0to7, .steps = kS1Steps};
constexpr Procedure kS3{.id = "S3", .image = {.reader = ReaderKind::General, .sizeKiB = 128}, .protectedSectors = k0to7, .steps = kS3Steps};
constexpr Procedure kS4{.id = "S4", .image = {.reader = ReaderKind::General, .sizeKiB = 256}, .protectedSectors = k0to7, .steps = kS1Steps};
constexpr Procedure kS7{.id = "S7", .image = {.reader = ReaderKind::General, .sizeKiB = 64}, .protectedSectors = k0to3and222, .steps = kS7Steps};
constexpr Procedure kS15{.id = "S15", .image = {.reader = ReaderKind::General, .sizeKiB = 32}, .steps = kS15Steps};
constexpr Procedure kS16{.id = "S16", .image = {.reader = ReaderKind::General, .sizeKiB = 32}, .protectedSectors = k0to6, .steps = kS16Steps};
constexpr Procedure kS17{.id = "S17", .image = {.reader = ReaderKind::General, .sizeKiB = 256}, .protectedSectors = k0to3and222, .steps = kS17Steps};
constexpr Procedure kS19{.id = "S19", .image = {.reader = ReaderKind::General, .sizeKiB = 128}, .steps = kS19Steps};
constexpr Procedure kS20{.id = "S20", .image = {.reader = ReaderKind::General, .sizeKiB = 128}, .steps = kS19Steps};
constexpr Procedure kS22{.id = "S22", .image = {.reader = ReaderKind::General, .sizeKiB = 256}, .protectedSectors = k0to7, .steps = kS22Steps};
constexpr Procedure kS2{.id = "S2", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS5{.id = "S5", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS6{.id = "S6", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS8{.id = "S8", .image = {.reader = ReaderKind::General, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS9{.id = "S9", .image = {.reader = ReaderKind::General, .sizeKiB = 256}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS10{.id = "S10", .image = {.reader = ReaderKind::General, .sizeKiB = 512}, .protectedSectors = k0to127, .steps = kS10Steps};
constexpr Procedure kS11{.id = "S11", .image = {.reader = ReaderKind::General, .sizeKiB = 128}, .steps = kS11Steps};
constexpr Procedure kS12{.id = "S12", .image = {.reader = ReaderKind::General, .sizeKiB = 512}, .protectedSectors = k0to127, .steps = kS2Steps};
constexpr Procedure kS13{.id = "S13", .image = {.reader = ReaderKind::General, .sizeKiB = 384}, .protectedSectors = k0to63, .steps = kS2Steps};
constexpr Procedure kS14{.id = "S14", .image = {.reader = ReaderKind::General, .sizeKiB = 128}, .steps = kS11Steps};
constexpr Procedure kS18{.id = "S18", .image = {.reader = ReaderKind::General, .sizeKiB = 512}, .protectedSectors = k0to15, .steps = kS2Steps};
constexpr Procedure kS21{.id = "S21", .image = {.reader = ReaderKind::Halda5, .sizeKiB = 512}, .steps = kS21Steps};
constexpr Procedure kS23{.id = "S23", .image = {.reader = ReaderKind::General, .sizeKiB = 512}, .protectedSectors = k0to7, .steps = kS2Steps};
constexpr Procedure kS24{.id = "S24", .line = {.baud = 38400, .readTimeoutMs = 150}, .image = {.reader = ReaderKind::CpuBoard, .sizeKiB = 342}, .protectedSectors = k1to9, .steps = kS24Steps};
constexpr Procedure kS25{.id = "S25", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS10Steps};
constexpr Procedure kS26{.id = "S26", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 2048}, .protectedSectors = k0to63and1024, .steps = kS10Steps};
constexpr Procedure kS27{.id = "S27", .image = {.reader = ReaderKind::General, .sizeKiB = 64}, .protectedSectors = k0to5, .steps = kS27Steps};
constexpr Procedure kS28{.id = "S28", .line = {.baud = 38400, .readTimeoutMs = 100}, .image = {.reader = ReaderKind::Felk120, .sizeKiB = 342}, .protectedSectors = k1to9, .steps = kS28Steps};
constexpr Procedure kS29{.id = "S29", .image = {.reader = ReaderKind::Srecord, .sizeKiB = 512}, .protectedSectors = k0to63, .steps = kS2Steps};

// Serial list index -> procedure; nullptr where this build has no row yet.
constexpr std::array<const Procedure*, kSerialDeviceCount> kBySerialIndex = [] {
  std::array<const Procedure*, kSerialDeviceCount> t{};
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

constexpr const Procedure* kAll[] = {
    &kS1,  &kS2,  &kS3,  &kS4,  &kS5,  &kS6,  &kS7,  &kS8,  &kS9,  &kS10,
    &kS11, &kS12, &kS13, &kS14, &kS15, &kS16, &kS17, &kS18, &kS19, &kS20,
    &kS21, &kS22, &kS23, &kS24, &kS25, &kS26, &kS27, &kS28, &kS29};

}  // namespace

const Procedure* serialProcedureFor(DeviceIndex index) {
  if (index < 0 || index >= kSerialDeviceCount) return nullptr;
  return kBySerialIndex[static_cast<std::size_t>(index)];
}

std::span<const Procedure* const> serialProcedures() { return kAll; }

}  // namespace zq
