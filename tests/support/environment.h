// Setting a variable of this process's environment, one implementation per platform.
#pragma once

namespace zq::testsupport {

void setEnvironment(const char* name, const char* value);

}  // namespace zq::testsupport
