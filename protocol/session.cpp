#include "protocol/session.h"

namespace zq {

std::uint32_t readTimeoutForSpeed(std::uint32_t baud) {
  if (baud >= 19200) return 16;
  if (baud >= 9600) return 25;
  if (baud >= 4800) return 35;
  if (baud >= 2400) return 60;
  if (baud >= 1200) return 105;
  return 200;
}

}  // namespace zq
