#include "service/service_steps.h"

#include "protocol/serial_variants.h"
#include "service/fram_clock.h"
#include "service/metrology.h"

namespace zq {

bool runServiceStep(SerialContext& ctx, ServiceStep step) {
  switch (step) {
    case ServiceStep::ClockSet: return clockSet(ctx);
    case ServiceStep::ClockRead: return clockRead(ctx);
    case ServiceStep::FramWrite: return framWrite(ctx);
    case ServiceStep::FramRead: return framRead(ctx);
    case ServiceStep::FramFill: return framFill(ctx);
    case ServiceStep::Metrology: {
      const auto name = metrologyFileName(ctx.connection(), selectedModel(ctx));
      if (ctx.connection() == ConnectionType::Serial)
        return serialMetrologyReadout(ctx, name);
      return metrologyReadout(ctx, nullptr, name);
    }
  }
  return false;
}

}  // namespace zq
