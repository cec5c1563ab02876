#include "engine/procedure_runner.h"

#include <chrono>
#include <string>

#include "engine/session.h"
#include "protocol/step_contract.h"

namespace zq {

bool LinkSession::holdsFirmware(const Procedure& row, const StepContext& ctx) const {
  if (row.image.none()) return true;
  return ctx.sectors.anyUsed(0, static_cast<std::size_t>(row.image.sizeKiB) - 1);
}

namespace {

// The automatic pass's checks of the loaded image; the text of the refusal, or empty.
std::string refusalOf(const Procedure& row, const LinkSession& link, const StepContext& ctx) {
  if (!row.image.none()) {
    if (!ctx.state.image) return ctx.state.lastError();
    if (!link.holdsFirmware(row, ctx)) return std::string(kNoFirmwareDataText);
    if (std::string text = link.fileRefusal(row, ctx); !text.empty()) return text;
  }
  for (const SectorRange& range : row.protectedSectors)
    if (ctx.sectors.anyUsed(range.first, range.last)) return std::string(kProtectedSectorText);
  return {};
}

}  // namespace

void runProcedure(Session& session, const Procedure& row, LinkSession& link) {
  SessionState& state = session.state();
  StepContext ctx = session.stepContext();
  ctx.image = row.image;

  // The image is the procedure's own: whatever way the procedure ends, it is freed.
  struct ImageRelease {
    SessionState& state;
    ~ImageRelease() { state.image.reset(); }
  } release{state};

  session.setActiveLink(&link);
  if (!state.workerRun.load() || !link.open(row, ctx)) {
    if (state.workerRun.load()) session.reportError(state.lastError());
    session.finishSession();
    return;
  }

  // Opening the link sends nothing; the file is read and checked before the first step, so that
  // a refused file never reaches the device.
  if (!row.image.none()) state.image = readImage(ctx, row.image);
  if (state.commandMask.load() == mask::kAuto) {
    const std::string refusal = refusalOf(row, link, ctx);
    if (!refusal.empty()) {
      session.reportError(refusal);
      session.finishSession();
      return;
    }
  }

  while (state.workerRun.load()) {
    if (state.commandMask.load() == 0) {
      link.idle(ctx);
      session.waitForRequest();
      continue;
    }
    // A manual "Program" with a file that holds no data for the model sends nothing.
    if (std::uint16_t request = state.commandMask.load();
        request == mask::kProgram && !row.image.none() && state.image &&
        !link.holdsFirmware(row, ctx)) {
      session.reportError(std::string(kNoFirmwareDataText));
      session.postUiState(ui::kReady);
      state.commandMask.compare_exchange_strong(request, 0);
      continue;
    }
    session.setPassRunning(true);
    for (const Step& step : row.steps) {
      if ((state.commandMask.load() & step.bit) != 0) link.runStep(ctx, step);
    }
    std::uint16_t seen = state.commandMask.load();
    if (seen == mask::kAuto) state.autoDone = true;
    if ((seen & mask::kRun) != 0) session.finishSession();
    // A request written while the pass ran is kept for the next pass.
    state.commandMask.compare_exchange_strong(seen, 0);
    link.afterPass(ctx);
    session.setPassRunning(false);
  }
  // A finish that came in while the link was being opened found nothing to close yet.
  link.close();
}

}  // namespace zq
