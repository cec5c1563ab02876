// The service steps by name, for procedure tables.
#pragma once

#include "protocol/serial_steps.h"

namespace zq {

enum class ServiceStep : int {
  ClockSet,    // 0x0400
  ClockRead,   // 0x0800
  FramWrite,   // 0x0100
  FramRead,    // 0x0080
  FramFill,    // 0x0200
  Metrology,   // 0x1000, on the session's link with the model's default file name
};

// The service steps of the serial link.
bool runServiceStep(SerialContext& ctx, ServiceStep step);

}  // namespace zq
