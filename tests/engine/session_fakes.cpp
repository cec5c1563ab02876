#include "session_fakes.h"

namespace zq::testing_fakes {

void endManualStep(StepContext& ctx, std::uint16_t bit) {
  const std::uint16_t m = ctx.maskValue();
  if (m == 0 || m == bit) ctx.hooks.postUiState(ui::kReady);
}

bool fakeConnect(StepContext& ctx) {
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState = 0xFFFF;
  if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
  ctx.state.connected = true;
  return true;
}

bool waitUntilStopped(StepContext& ctx) {
  ctx.state.setStatusText("Programming...");
  for (;;) {
    const std::uint16_t m = ctx.maskValue();
    if (m == 0 || m == mask::kRun) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

StepResult ScriptedLink::runStep(StepContext& ctx, const Step& step) {
  StepScript& s = script_;
  const auto kind = static_cast<SerialStepKind>(step.kind);
  const int now = ++s.inside;
  int seen = s.maxInside.load();
  while (now > seen && !s.maxInside.compare_exchange_weak(seen, now)) {
  }
  {
    std::lock_guard l(s.m);
    s.calls.push_back({kind, ctx.maskValue()});
  }
  bool ok = true;
  auto it = s.behaviour.find(kind);
  if (it != s.behaviour.end()) {
    ok = it->second(ctx, step);
  } else if (kind == SerialStepKind::Connect) {
    ok = fakeConnect(ctx);
  } else if (kind != SerialStepKind::Run) {  // the run step is followed by the finish
    endManualStep(ctx, step.bit);
  }
  --s.inside;
  return stepResult(ctx, ok);
}

}  // namespace zq::testing_fakes
