#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

#include "app/secret_guard.h"

namespace zq {

void protectProcessSecrets() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void eraseProcessArgument(int argc, char** argv, int index, const std::string&) {
  if (index <= 0 || index >= argc || argv[index] == nullptr) return;
  // The kernel shows the argument area as it is now: zeros leave an empty argument.
  std::memset(argv[index], 0, std::strlen(argv[index]));
}

std::optional<std::string> takeEnvironmentSecret(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  std::memset(value, 0, std::strlen(value));
  ::unsetenv(name);
  return text;
}

}  // namespace zq
