#include "catalogue/system_port_path.h"

namespace zq {

// The device namespace form works for every port number, also above COM9.
std::string systemPortPath(int n) {
  if (n < 1) return {};
  return "\\\\.\\COM" + std::to_string(n);
}

}  // namespace zq
