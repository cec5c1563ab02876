#include "catalogue/system_port_path.h"

namespace zq {

std::string systemPortPath(int n) {
  if (n < 1) return {};
  return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace zq
