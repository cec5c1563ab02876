// The serial update procedures as data: one row per procedure, read by one generic runner.
//
// A row names how the port is opened, which reader loads the image and with what size, the
// sectors an automatic pass refuses, and the steps in the order their bits are tested. A step
// is {bit, kind, arguments}; adding a kind of step means one StepKind value and one case in
// runSerialStep.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"
#include "protocol/session.h"

namespace zq {

class Session;

enum class StepKind : std::uint8_t {
  Connect,           // serialConnect
  WriteSerial,       // serialWriteSerialNumber
  EraseAutoOrPlain,  // serialEraseAutomatic(n) when the whole mask is 31, else serialErasePlain(n)
  ErasePlain,        // serialErasePlain(n)
  EraseSectors,      // serialEraseSectors
  ErasePages,        // serialErasePages
  ResetSettings,     // serialResetSettings
  Program,           // serialProgram(size, first, end)
  Verify,            // serialVerify(size, first, end)
  Run,               // serialRun
  Variant,           // runVariantStep(VariantStep(a)): the model's own erase, program, verify
  Service,           // runServiceStep(ServiceStep(a)): clock, FRAM, metrology
};

struct SerialStep {
  std::uint16_t bit;  // the CommandMask bit that requests it
  StepKind kind;
  int a = 0;  // n for the erases; image size in KiB for program and verify
  int b = 0;  // first sector
  int c = 0;  // end sector (not included)
};

// Steps as the procedure table writes them.
namespace steps {
constexpr SerialStep C() { return {mask::kConnect, StepKind::Connect}; }
constexpr SerialStep SN() { return {mask::kWriteSerial, StepKind::WriteSerial}; }
constexpr SerialStep EA(int n) { return {mask::kErase, StepKind::EraseAutoOrPlain, n}; }
constexpr SerialStep E(int n) { return {mask::kErase, StepKind::ErasePlain, n}; }
constexpr SerialStep ESectors() { return {mask::kErase, StepKind::EraseSectors}; }
constexpr SerialStep EPages() { return {mask::kErase, StepKind::ErasePages}; }
constexpr SerialStep CFG() { return {mask::kResetCfg, StepKind::ResetSettings}; }
constexpr SerialStep P(int size, int first, int end) {
  return {mask::kProgram, StepKind::Program, size, first, end};
}
constexpr SerialStep V(int size, int first, int end) {
  return {mask::kVerify, StepKind::Verify, size, first, end};
}
constexpr SerialStep R() { return {mask::kRun, StepKind::Run}; }
}  // namespace steps

enum class ImageReader : std::uint8_t {
  None,     // the procedure's steps read the image themselves
  General,  // readGeneral
  Srecord,  // readSrecord
  Felk120,  // readFelk120
  CpuBoard, // readCpuBoard
};

struct SectorRange {
  std::uint16_t first;
  std::uint16_t last;  // included
};

struct SerialProcedure {
  std::string_view id;  // "S1" ...
  std::uint32_t baud = 115200;
  std::uint32_t readTimeoutMs = 100;
  ImageReader reader = ImageReader::General;
  int imageKiB = 0;
  std::span<const SectorRange> protectedSectors;
  std::span<const SerialStep> steps;
};

// The row for a serial list index, nullptr when the index has no procedure in this build.
const SerialProcedure* serialProcedureFor(DeviceIndex index);
// Every row, in table order.
std::span<const SerialProcedure* const> serialProcedures();

// Runs one step; false when it failed or was stopped.
using SerialStepFn = bool (*)(StepContext& ctx, const SerialStep& step);
bool runSerialStep(StepContext& ctx, const SerialStep& step);

// Loads the image with the row's reader; nullptr with the reader's message in lastError.
std::unique_ptr<FirmwareImage> loadProcedureImage(const SerialProcedure& row, StepContext& ctx);

// The worker body of every serial procedure.
void runSerialProcedure(Session& session, const SerialProcedure& row,
                        SerialStepFn dispatch = runSerialStep);

inline constexpr std::string_view kProtectedSectorText = "попытка записи в защищенный сектор памяти";

}  // namespace zq
