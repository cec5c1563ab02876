#include "app/entry.h"

#include <cstdio>
#include <cstring>

namespace zq {

int runEntry(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "identify") == 0) return runIdentify(argc, argv);
  std::fputs("zqbootloader: not built yet\n", stderr);
  return 255;
}

}  // namespace zq
