#include <cstdio>

#include "app/console_output.h"

namespace zq::console_output {

void attachToParent() {}

void write(std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zq::console_output
