// The serial link of the procedure runner: opens the port at the row's speed and runs the
// serial steps.
#include <algorithm>

#include "engine/serial_procedures.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"
#include "service/service_steps.h"

namespace zq {

bool SerialLink::open(const Procedure& row, StepContext& ctx) {
  port_.portNumber = ctx.link.portNumber;
  return port_.open(row.line.baud, row.line.readTimeoutMs, ctx.state) == 0;
}

namespace {

bool serialStep(SerialContext& ctx, const Step& step) {
  switch (static_cast<SerialStepKind>(step.kind)) {
    case SerialStepKind::Connect: return serialConnect(ctx);
    case SerialStepKind::WriteSerial: return serialWriteSerialNumber(ctx);
    case SerialStepKind::EraseAutoOrPlain:
      return ctx.maskValue() == mask::kAuto ? serialEraseAutomatic(ctx, step.a)
                                            : serialErasePlain(ctx, step.a);
    case SerialStepKind::ErasePlain: return serialErasePlain(ctx, step.a);
    case SerialStepKind::EraseSectors: return serialEraseSectors(ctx);
    case SerialStepKind::ErasePages: return serialErasePages(ctx);
    case SerialStepKind::ResetSettings: return serialResetSettings(ctx);
    case SerialStepKind::Program: return serialProgram(ctx, step.b, step.c);
    case SerialStepKind::Verify: return serialVerify(ctx, step.b, step.c);
    case SerialStepKind::Run: return serialRun(ctx);
    case SerialStepKind::Variant: return runVariantStep(ctx, static_cast<VariantStep>(step.a));
    case SerialStepKind::Service: return runServiceStep(ctx, static_cast<ServiceStep>(step.a));
  }
  return false;
}

}  // namespace

StepResult SerialLink::runStep(StepContext& base, const Step& step) {
  SerialContext ctx{base, port_};
  return stepResult(base, serialStep(ctx, step));
}

// The standard program steps name their sectors; the models' own steps walk the whole image
// (up to their sector count) below the protected sectors, which the runner has checked already.
bool SerialLink::holdsFirmware(const Procedure& row, const StepContext& ctx) const {
  for (const Step& step : row.steps) {
    if (step.kind != static_cast<std::uint8_t>(SerialStepKind::Program)) continue;
    const int end = std::min(step.c, row.image.sizeKiB);
    for (int k = std::max(step.b, 0); k < end; ++k)
      if (ctx.sectors.used(static_cast<std::size_t>(k))) return true;
    return false;
  }
  return LinkSession::holdsFirmware(row, ctx);
}

// HALDA-5 streams the NAND part of its file behind the controller flash: a part that cannot be
// streamed refuses the pass before the erase.
std::string SerialLink::fileRefusal(const Procedure& row, const StepContext& ctx) const {
  for (const Step& step : row.steps)
    if (step.kind == static_cast<std::uint8_t>(SerialStepKind::Variant) &&
        step.a == static_cast<int>(VariantStep::Halda5Program))
      return halda5NandRefusal(ctx);
  return {};
}

}  // namespace zq
