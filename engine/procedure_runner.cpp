#include "engine/procedure_runner.h"

#include <chrono>
#include <string>

#include "engine/read_back.h"
#include "engine/plan.h"
#include "engine/session.h"
#include "protocol/step_contract.h"

namespace zq {

bool LinkSession::holdsFirmware(const Procedure& row, const StepContext& ctx) const {
  if (row.image.none()) return true;
  return ctx.sectors.anyUsed(0, static_cast<std::size_t>(row.image.sizeKiB) - 1);
}

std::string automaticPassRefusal(const Procedure& row, const LinkSession& link, const StepContext& ctx) {
  if (!row.image.none() && !ctx.state.image) return ctx.state.lastError();
  // Data in a protected sector is named as such, before the file is found to hold nothing the
  // model programs.
  for (const SectorRange& range : row.protectedSectors)
    if (ctx.sectors.anyUsed(range.first, range.last)) return std::string(kProtectedSectorText);
  if (!row.image.none()) {
    if (!link.holdsFirmware(row, ctx)) return std::string(kNoFirmwareDataText);
    if (std::string text = link.fileRefusal(row, ctx); !text.empty()) return text;
  }
  return {};
}

void runProcedure(Session& session, const Procedure& row, LinkSession& link) {
  SessionState& state = session.state();
  StepContext ctx = session.stepContext();
  ctx.image = row.image;
  state.record.clearFindings();

  // The image is the procedure's own: whatever way the procedure ends, it is freed.
  struct ImageRelease {
    SessionState& state;
    ~ImageRelease() { state.image.reset(); }
  } release{state};

  // Whatever way the procedure ends, its transport is closed and destroyed here on the worker,
  // while the session's frame buffers are still there; a later close() finds nothing open.
  struct LinkRelease {
    Session& session;
    LinkSession& link;
    ~LinkRelease() {
      session.setActiveLink(nullptr);
      link.close();
      link.release();
    }
  } linkRelease{session, link};

  session.setActiveLink(&link);
  if (!state.workerRun.load() || !link.open(row, ctx)) {
    if (state.workerRun.load()) session.reportError(state.lastError());
    session.finishSession();
    return;
  }

  // Opening the link sends nothing; the file is read and checked before the first step, so that
  // a refused file never reaches the device.
  // A backup of the device alone reads no file.
  const bool backupOnly = state.record.mode.load() == ReadBackMode::Backup;
  if (!row.image.none() && !backupOnly) state.image = readImage(ctx, row.image);
  if (state.commandMask.load() == mask::kAuto && !backupOnly) {
    const std::string refusal = automaticPassRefusal(row, link, ctx);
    if (!refusal.empty()) {
      concludeStep(ctx, StepResult::failed(refusal));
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
    const PassFilter filter = readBackBeforeWrite(session, row, link, ctx);
    for (const Step& step : row.steps) {
      if ((state.commandMask.load() & step.bit) != 0 && filter.runs(step))
        runTrackedStep(session, row, link, ctx, step, stepName(step));
    }
    std::uint16_t seen = state.commandMask.load();
    if (seen == mask::kAuto) state.autoDone = true;
    if ((seen & mask::kRun) != 0) session.finishSession();
    // A request written while the pass ran is kept for the next pass.
    state.commandMask.compare_exchange_strong(seen, 0);
    link.afterPass(ctx);
    session.setPassRunning(false);
  }
  // A finish that came in while the link was being opened found nothing to close yet: the
  // release above closes it.
}

}  // namespace zq
