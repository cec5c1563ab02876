#include "app/version.h"

namespace zq {

std::string programVersion() {
#ifdef ZQ_FILE_VERSION
  return ZQ_FILE_VERSION;
#else
  return "0.0.0.0";
#endif
}

std::string programBuildDate() { return __DATE__; }

}  // namespace zq
