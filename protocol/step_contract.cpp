#include "protocol/step_contract.h"

#include <algorithm>
#include <cstdio>

#include "image/readers.h"
#include "protocol/frames.h"

namespace zq {

void endProgress(StepContext& ctx) {
  ctx.state.setStatusText("");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(false);
}

void setProgress(StepContext& ctx, std::uint32_t done, std::uint32_t total) {
  if (total == 0) return;
  ctx.state.record.progressDone.store(done);
  ctx.state.record.progressTotal.store(total);
  const std::uint64_t percent = static_cast<std::uint64_t>(done) * 100 / total;
  ctx.state.progressPercent.store(static_cast<std::uint16_t>(std::min<std::uint64_t>(percent, 100)));
}

void postReadyIf(StepContext& ctx, std::uint16_t ownBit) {
  const auto m = ctx.maskValue();
  if (m == 0 || m == ownBit) ctx.hooks.postUiState(ui::kReady);
}

void endStep(StepContext& ctx, StepResult ending) {
  if (sessionEnded(ctx)) return;
  ending.finishes = true;
  if (ctx.ending == nullptr) {
    concludeStep(ctx, ending);
    return;
  }
  *ctx.ending = std::move(ending);
}

void failSession(StepContext& ctx, const std::string& text) {
  endStep(ctx, StepResult::failed(text));
}

void endSession(StepContext& ctx) { endStep(ctx, StepResult::stopped(true)); }

void concludeStep(StepContext& ctx, const StepResult& result) {
  if (!result.text.empty()) ctx.hooks.reportError(result.text);
  if (result.readyFirst) {
    ctx.hooks.postUiState(ui::kReady);
    ctx.state.commandMask.store(0);
  }
  if (result.finishes) ctx.hooks.finishSession();
}

bool stoppedButDone(StepContext& ctx, bool returnsTrue) {
  if (!returnsTrue) return false;
  if (ctx.ending != nullptr && !sessionEnded(ctx)) *ctx.ending = StepResult::stopped();
  return true;
}

StepResult stepResult(const StepContext& ctx, bool ok) {
  if (ctx.ending != nullptr && (ctx.ending->finishes || !ctx.ending->done())) return *ctx.ending;
  if (ok) return {};
  // A step left early on the mask (a cancel, a restart request) has not failed.
  if (!ctx.state.workerRun.load() || stopRequested(ctx)) return StepResult::stopped();
  return StepResult::failed({}, false);
}

bool transferFailure(StepContext& ctx, const char* tail) {
  failSession(ctx, "Ошибка передачи (" + ctx.state.lastError() + tail);
  return false;
}

bool verifyDifference(StepContext& ctx, std::uint32_t address, int digits) {
  ctx.state.setLastError("данные по адресу 0x" + hexDigits(address, digits) +
                         " отличаются от исходных");
  RunRecord& record = ctx.state.record;
  std::int64_t none = -1;
  if (record.firstMismatch.compare_exchange_strong(none, address)) record.mismatchDigits.store(digits);
  // The comparison before a write only notes the difference; what follows is its caller's.
  if (record.quietVerify.load()) {
    endProgress(ctx);
    return false;
  }
  ctx.hooks.reportError(ctx.state.lastError());
  endProgress(ctx);
  const std::uint16_t m = ctx.maskValue();
  if (m == mask::kVerify) {
    ctx.hooks.postUiState(ui::kReady);
    ctx.state.commandMask.store(0);
  } else if (m == mask::kAuto) {
    ctx.state.commandMask.store(kRestartMask);
  }
  return false;
}

void beginBootFrame(FrameBuffers& frames, std::uint8_t command, std::uint16_t txLength) {
  frames.tx[0] = kMarker;
  frames.tx[1] = kMarkerTool;
  frames.tx[4] = command;
  frames.txLength = txLength;
}

std::uint32_t identityAnswerFor(StepContext& ctx, std::uint32_t challenge) {
  std::optional<std::uint32_t> key = ctx.settings.identityKey(ctx.connection(), selectedModel(ctx));
  if (!key) {
    ctx.hooks.reportError("Не задан Key");
    key = 0;
  }
  return IdentityAnswer(challenge, *key);
}

std::string hexDigits(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::unique_ptr<FirmwareImage> readImage(StepContext& ctx, const ImageSource& source) {
  ReaderCall call;
  call.kind = source.reader;
  call.sizeKiB = static_cast<std::size_t>(std::max(source.sizeKiB, 0));
  call.target = ReaderTarget{ctx.connection(), ctx.device(), ctx.link.usbKind};
  call.usbKind = ctx.link.usbKind;
  return readFirmwareFile(ctx.link.firmwarePath, call, ctx.sectors, ctx.state);
}

bool loadSessionImage(StepContext& ctx) {
  if (ctx.state.image) return true;
  auto image = readImage(ctx, ctx.image);
  if (!image) return false;
  ctx.state.image = std::move(image);
  return true;
}

bool sessionImageForStep(StepContext& ctx, std::uint16_t ownBit) {
  if (loadSessionImage(ctx)) return true;
  ctx.hooks.reportError(ctx.state.lastError());
  postReadyIf(ctx, ownBit);
  return false;
}

std::unique_ptr<FirmwareImage> stepImage(StepContext& ctx, const ImageSource& source, std::uint16_t ownBit) {
  auto image = readImage(ctx, source);
  if (image) return image;
  ctx.hooks.reportError(ctx.state.lastError());
  postReadyIf(ctx, ownBit);
  return nullptr;
}

bool serialNumberAnswer(StepContext& ctx, std::uint8_t answer, const char* refusedText) {
  ctx.state.serialButtonAllowed.store(false);
  ctx.state.serialEditAllowed.store(false);
  if (answer != 0) {
    ctx.hooks.reportError(refusedText);
    return false;
  }
  ctx.hooks.hideSerialButton();
  ctx.hooks.disableSerialField();
  ctx.hooks.showInformation("Серийный номер записан");
  return true;
}

bool protectedSectorsRefused(StepContext& ctx, std::size_t first) {
  for (std::size_t s = 0; s < first && s < kSectorMapSize; ++s) {
    if (!ctx.sectors.used(s)) continue;
    ctx.state.setLastError("попытка записи в защищенный сектор памяти 0x" +
                           hexDigits(static_cast<std::uint32_t>(s), 4));
    ctx.hooks.reportError(ctx.state.lastError());
    postReadyIf(ctx, mask::kProgram);
    return true;
  }
  return false;
}

}  // namespace zq
