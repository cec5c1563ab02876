#include "app/entry.h"

#include <cstdio>

namespace zq {

int runIdentify(int, char**) {
  std::fputs("Usage: zqbootloader identify -f FILE -c com|eth|usb -d KEY\n", stderr);
  return 2;
}

}  // namespace zq
