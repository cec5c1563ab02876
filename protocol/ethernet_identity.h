// The identity answer on the Ethernet link: the key of the selected Ethernet list entry.
#pragma once

#include <cstdint>

#include "protocol/step_context.h"

namespace zq {

// IdentityAnswer with the key of the selected list entry; without a key reports
// "Не задан Key" and answers with key 0 (which the device refuses).
std::uint32_t identityAnswerOf(StepContext& ctx, std::uint32_t challenge);

}  // namespace zq
