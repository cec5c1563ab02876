#include "protocol/ethernet_identity.h"

#include "protocol/frames.h"

namespace zq {

std::uint32_t identityAnswerOf(StepContext& ctx, std::uint32_t challenge) {
  std::optional<std::uint32_t> key = ctx.settings.identityKey(ctx.connection(), ctx.device());
  if (!key) {
    ctx.hooks.reportError("Не задан Key");
    key = 0;
  }
  return IdentityAnswer(challenge, *key);
}

}  // namespace zq
