#include <windows.h>

#include "protocol/ansi_code_page.h"

namespace zq {

// The system's ANSI code page; the device setting names the one of other systems.
AnsiConverter::AnsiConverter(const std::string&) {}
AnsiConverter::~AnsiConverter() = default;

std::string AnsiConverter::convert(std::string_view utf8Character) {
  wchar_t wide[4];
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Character.data(),
                                          static_cast<int>(utf8Character.size()), wide, 4);
  if (units <= 0) return {};
  char out[16];
  BOOL defaulted = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, out, sizeof out,
                                      nullptr, &defaulted);
  if (n <= 0 || defaulted) return {};
  return std::string(out, static_cast<std::size_t>(n));
}

}  // namespace zq
