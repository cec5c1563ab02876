#include <cstdlib>

#include "tests/support/environment.h"

namespace zq::testsupport {

// The C runtime's copy, which getenv reads.
void setEnvironment(const char* name, const char* value) { ::_putenv_s(name, value); }

}  // namespace zq::testsupport
