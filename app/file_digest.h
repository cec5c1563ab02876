// The SHA-256 of a file, as 64 lower-case hexadecimal digits; empty when it cannot be read.
// One implementation per platform (the system's crypto library).
#pragma once

#include <filesystem>
#include <string>

namespace zq {

std::string fileSha256(const std::filesystem::path& path);

// The code the process ends with as its parent sees it (-1 is 255 on POSIX systems).
int processExitCode(int code);

}  // namespace zq
