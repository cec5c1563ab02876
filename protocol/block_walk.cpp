#include "protocol/block_walk.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/frames.h"
#include "protocol/step_contract.h"

namespace zq {

std::uint32_t usedBetween(const SectorMap& sectors, std::size_t from, std::size_t to) {
  std::uint32_t n = 0;
  for (std::size_t k = from; k < to; ++k)
    if (sectors.used(k)) ++n;
  return n;
}

bool walkBlocks(StepContext& ctx, const WalkRules& rules, std::size_t from, std::size_t to,
                const std::function<BlockOutcome(std::size_t)>& block) {
  SessionState& st = ctx.state;
  st.setStatusText(rules.caption);
  if (rules.resetProgress) st.progressPercent.store(0);
  st.progressVisible.store(true);
  const std::uint32_t total = usedBetween(ctx.sectors, from, to);
  if (rules.readyAtStart) postReadyIf(ctx, rules.ownBit);
  const bool console = rules.consoleLines && ctx.hooks.consoleMode();
  std::uint32_t done = 0;
  const auto showCount = [&] {
    st.setStatusText(rules.countPrefix + std::to_string(done) + "/" + std::to_string(total));
  };
  bool stopped = false;
  for (std::size_t k = from; k < to; ++k) {
    if (rules.stopBeforeEach && stopRequested(ctx, rules.stopOnReset)) {
      stopped = true;
      break;
    }
    if (!ctx.sectors.used(k)) continue;
    if (rules.countBeforeBlock) showCount();
    if (block(k) == BlockOutcome::Failed) return false;
    ++done;
    setProgress(ctx, done, total);
    if (!rules.countBeforeBlock) showCount();
    if (console) ctx.hooks.consolePrint(st.statusText() + "\n");
    if (!rules.stopBeforeEach && stopRequested(ctx, rules.stopOnReset)) {
      stopped = true;
      break;
    }
  }
  if (rules.readyAtEnd) postReadyIf(ctx, rules.ownBit);
  if (console) ctx.hooks.consolePrint("\r\n");
  endProgress(ctx);
  return !stopped || stoppedButDone(ctx, rules.stoppedIsDone);
}

bool walkUnits(StepContext& ctx, const std::vector<int>& units, UnitWalkRules rules,
               const std::function<BlockOutcome(int)>& unit) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  const auto total = static_cast<std::uint32_t>(units.size());
  std::uint32_t done = 0;
  bool stopped = false;
  for (int u : units) {
    if (unit(u) == BlockOutcome::Failed) return false;
    ++done;
    setProgress(ctx, done, total);
    if ((rules.stop == UnitStop::OnRestart && ctx.maskValue() == kRestartMask) ||
        (rules.stop == UnitStop::OnStop && stopRequested(ctx))) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kErase);
  endProgress(ctx);
  return !stopped || stoppedButDone(ctx, rules.stoppedIsDone);
}

bool eraseByBlocks(StepContext& ctx, const std::function<bool()>& exchange) {
  constexpr int kMaxBlocks = 256;
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  for (int b = 0; b < kMaxBlocks; ++b) {
    beginBootFrame(ctx.frames, cmd::kErase, 6);
    ctx.frames.tx[5] = static_cast<std::uint8_t>(b);
    if (!exchange()) return false;
    const int erased = ctx.frames.rx[5];
    const int blocks = ctx.frames.rx[6];
    setProgress(ctx, static_cast<std::uint32_t>(erased + 1), static_cast<std::uint32_t>(blocks));
    if (erased + 1 >= blocks) {
      postReadyIf(ctx, mask::kErase);
      endProgress(ctx);
      return true;
    }
  }
  failSession(ctx, "Превышен счетчик стираемых блоков");
  return false;
}

std::size_t firstDifference(const std::uint8_t* device, std::size_t have, const std::uint8_t* source,
                            bool zeroPadWords) {
  const std::size_t n = std::min(have, kSectorSize);
  for (std::size_t i = 0; i < n; ++i) {
    if (device[i] == source[i]) continue;
    if (zeroPadWords && i % 4 == 3 && device[i] == 0) continue;
    return i;
  }
  return n;
}

std::size_t verifyBytesIn(const FrameBuffers& frames) {
  const std::size_t carried = static_cast<std::size_t>(getU16(frames.rx.data() + 2)) + 4;
  return carried > 8 ? carried - 8 : 0;
}

void putProgramFrame(FrameBuffers& frames, std::uint32_t offset, const std::uint8_t* data) {
  beginBootFrame(frames, cmd::kProgram, 8 + kSectorSize);
  putU24(frames.tx.data() + 5, offset);
  std::memcpy(frames.tx.data() + 8, data, kSectorSize);
}

void putVerifyFrame(FrameBuffers& frames, std::uint32_t offset) {
  beginBootFrame(frames, cmd::kVerify, 8);
  putU24(frames.tx.data() + 5, offset);
}

}  // namespace zq
