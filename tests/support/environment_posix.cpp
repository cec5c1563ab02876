#include <cstdlib>

#include "tests/support/environment.h"

namespace zq::testsupport {

void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace zq::testsupport
