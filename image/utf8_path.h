// File paths from and to the program's UTF-8 texts. A plain std::string converts to a path in
// the system's narrow code page, which on Windows is not UTF-8: file names outside that code
// page (Cyrillic on a Western system) would be lost both ways.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zq {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zq
