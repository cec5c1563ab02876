// The generic serial procedure: opens the port, loads and checks the image, then serves the
// command mask with the row's steps until the session ends.
#include <memory>

#include "engine/serial_procedures.h"
#include "engine/session.h"
#include "image/readers.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"
#include "service/service_steps.h"

namespace zq {

bool runSerialStep(StepContext& ctx, const SerialStep& step) {
  switch (step.kind) {
    case StepKind::Connect: return serialConnect(ctx);
    case StepKind::WriteSerial: return serialWriteSerialNumber(ctx);
    case StepKind::EraseAutoOrPlain:
      return ctx.maskValue() == mask::kAuto ? serialEraseAutomatic(ctx, step.a)
                                            : serialErasePlain(ctx, step.a);
    case StepKind::ErasePlain: return serialErasePlain(ctx, step.a);
    case StepKind::EraseSectors: return serialEraseSectors(ctx);
    case StepKind::ErasePages: return serialErasePages(ctx);
    case StepKind::ResetSettings: return serialResetSettings(ctx);
    case StepKind::Program: return serialProgram(ctx, step.a, step.b, step.c);
    case StepKind::Verify: return serialVerify(ctx, step.a, step.b, step.c);
    case StepKind::Run: return serialRun(ctx);
    case StepKind::Variant: return runVariantStep(ctx, static_cast<VariantStep>(step.a));
    case StepKind::Service: return runServiceStep(ctx, static_cast<ServiceStep>(step.a));
  }
  return false;
}

std::unique_ptr<FirmwareImage> loadProcedureImage(const SerialProcedure& row, StepContext& ctx) {
  const std::filesystem::path& path = ctx.link.firmwarePath;
  const auto size = static_cast<std::size_t>(row.imageKiB);
  switch (row.reader) {
    case ImageReader::None: return nullptr;
    case ImageReader::General: {
      ReaderTarget target;
      target.connection = ctx.connection();
      target.device = ctx.device();
      target.usbKind = ctx.link.usbKind;
      return readGeneral(path, size, target, ctx.sectors, ctx.state);
    }
    case ImageReader::Srecord: return readSrecord(path, size, ctx.link.usbKind, ctx.sectors, ctx.state);
    case ImageReader::Felk120: return readFelk120(path, size, ctx.sectors, ctx.state);
    case ImageReader::CpuBoard: return readCpuBoard(path, size, ctx.sectors, ctx.state);
  }
  return nullptr;
}

void runSerialProcedure(Session& session, const SerialProcedure& row, SerialStepFn dispatch) {
  SessionState& state = session.state();
  StepContext ctx = session.stepContext();

  // The image is the procedure's own: whatever way the procedure ends, it is freed.
  struct ImageRelease {
    SessionState& state;
    ~ImageRelease() { state.image.reset(); }
  } release{state};

  ComPort& port = session.port();
  port.portNumber = session.inputs().link.portNumber;
  if (port.open(row.baud, row.readTimeoutMs, state) != 0) {
    session.reportError(state.lastError());
    session.finishSession();
    return;
  }

  if (row.reader != ImageReader::None) state.image = loadProcedureImage(row, ctx);

  if (state.commandMask.load() == mask::kAuto) {
    if (row.reader != ImageReader::None && !state.image) {
      session.reportError(state.lastError());
      session.finishSession();
      return;
    }
    for (const SectorRange& range : row.protectedSectors) {
      if (session.sectors().anyUsed(range.first, range.last)) {
        session.reportError(std::string(kProtectedSectorText));
        session.finishSession();
        return;
      }
    }
  }

  while (state.workerRun.load()) {
    if (state.commandMask.load() == 0) {
      session.waitForRequest();
      continue;
    }
    session.setPassRunning(true);
    for (const SerialStep& step : row.steps) {
      if ((state.commandMask.load() & step.bit) != 0) dispatch(ctx, step);
    }
    std::uint16_t seen = state.commandMask.load();
    if (seen == mask::kAuto) state.autoDone = true;
    if ((seen & mask::kRun) != 0) session.finishSession();
    // A request written while the pass ran is kept for the next pass.
    state.commandMask.compare_exchange_strong(seen, 0);
    session.setPassRunning(false);
  }
}

}  // namespace zq
