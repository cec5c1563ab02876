// The serial update procedures as data, and the serial link that runs them.
//
// A row names the port speed and read time-out, the reader and image size, the sectors an
// automatic pass refuses, and the steps in the order their bits are tested. Adding a kind of
// serial step means one SerialStepKind value and one case in SerialLink::runStep.
#pragma once

#include <cstdint>
#include <span>

#include "catalogue/catalogue.h"
#include "engine/link_session.h"
#include "engine/procedure.h"
#include "link/com_port.h"

namespace zq {

enum class SerialStepKind : std::uint8_t {
  Connect,           // serialConnect
  WriteSerial,       // serialWriteSerialNumber
  EraseAutoOrPlain,  // serialEraseAutomatic(n) when the whole mask is 31, else serialErasePlain(n)
  ErasePlain,        // serialErasePlain(n)
  EraseSectors,      // serialEraseSectors
  ErasePages,        // serialErasePages
  ResetSettings,     // serialResetSettings
  Program,           // serialProgram(first, end)
  Verify,            // serialVerify(first, end)
  Run,               // serialRun
  Variant,           // runVariantStep(VariantStep(a)): the model's own erase, program, verify
  Service,           // runServiceStep(ServiceStep(a)): clock, FRAM, metrology
};

// Steps as the procedure table writes them.
namespace serial_steps {
constexpr Step step(std::uint16_t bit, SerialStepKind kind, int a = 0, int b = 0, int c = 0) {
  return {bit, static_cast<std::uint8_t>(kind), a, b, c};
}
constexpr Step C() { return step(mask::kConnect, SerialStepKind::Connect); }
constexpr Step SN() { return step(mask::kWriteSerial, SerialStepKind::WriteSerial); }
constexpr Step EA(int n) { return step(mask::kErase, SerialStepKind::EraseAutoOrPlain, n); }
constexpr Step E(int n) { return step(mask::kErase, SerialStepKind::ErasePlain, n); }
constexpr Step ESectors() { return step(mask::kErase, SerialStepKind::EraseSectors); }
constexpr Step EPages() { return step(mask::kErase, SerialStepKind::ErasePages); }
constexpr Step CFG() { return step(mask::kResetCfg, SerialStepKind::ResetSettings); }
// Program and verify sectors first..end-1 of the image.
constexpr Step P(int first, int end) { return step(mask::kProgram, SerialStepKind::Program, 0, first, end); }
constexpr Step V(int first, int end) { return step(mask::kVerify, SerialStepKind::Verify, 0, first, end); }
constexpr Step R() { return step(mask::kRun, SerialStepKind::Run); }
}  // namespace serial_steps

// The row for a serial list index, nullptr when the index has no procedure in this build.
const Procedure* serialProcedureFor(DeviceIndex index);
// Every row, in table order.
std::span<const Procedure* const> serialProcedures();

// The serial link: opens the port at the row's speed and runs the serial steps.
class SerialLink final : public LinkSession {
 public:
  explicit SerialLink(ComPort& port) : port_(port) {}

  bool open(const Procedure& row, StepContext& ctx) override;
  void close() override { port_.close(); }
  StepResult runStep(StepContext& ctx, const Step& step) override;
  bool holdsFirmware(const Procedure& row, const StepContext& ctx) const override;
  std::string fileRefusal(const Procedure& row, const StepContext& ctx) const override;
  bool readBack(StepContext& ctx, const Step& verify, int sector, std::uint8_t* out) override;

  ComPort& port() { return port_; }

 private:
  ComPort& port_;
};

}  // namespace zq
