// Interim definitions until the serial steps land: every step fails with a clear text.
#include "protocol/serial_steps.h"

namespace zq {
namespace {
bool pending(StepContext& ctx) {
  ctx.hooks.reportError("serial steps are not built yet");
  ctx.hooks.finishSession();
  return false;
}
}  // namespace
void sendSerialFrame(StepContext&) {}
bool receiveSerialFrame(StepContext&) { return false; }
bool serialConnect(StepContext& c) { return pending(c); }
void enterBootloader(StepContext&) {}
bool serialReadSerialNumber(StepContext& c) { return pending(c); }
bool serialWriteSerialNumber(StepContext& c) { return pending(c); }
bool serialResetSettings(StepContext& c) { return pending(c); }
bool serialEraseAutomatic(StepContext& c, int) { return pending(c); }
bool serialErasePlain(StepContext& c, int) { return pending(c); }
bool serialEraseSectors(StepContext& c) { return pending(c); }
bool serialErasePages(StepContext& c) { return pending(c); }
bool serialProgram(StepContext& c, int, int, int) { return pending(c); }
bool serialVerify(StepContext& c, int, int, int) { return pending(c); }
bool serialRun(StepContext& c) { return pending(c); }
bool ensureSessionImage(StepContext& c, int) { return pending(c); }
}  // namespace zq
