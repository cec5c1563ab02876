// Keeping a console run's password out of reach of other programs: out of the process listing,
// out of the environment, out of core files. One implementation per platform.
#pragma once

#include <optional>
#include <string>

namespace zq {

// From now on the process writes no core file and no other program of the user may read its
// memory (Linux: not dumpable). Windows: nothing to do here.
void protectProcessSecrets();

// Overwrites argument `index` of the process's own argument list in place (its text as UTF-8:
// `utf8`), so that process listings (/proc/PID/cmdline, the command line of the process) no
// longer show it.
void eraseProcessArgument(int argc, char** argv, int index, const std::string& utf8);

// The value of environment variable `name`, which is then overwritten in place and removed.
std::optional<std::string> takeEnvironmentSecret(const char* name);

// Overwrites the text's bytes before it goes.
void eraseText(std::string& text);

}  // namespace zq
