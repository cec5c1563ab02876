#include <iconv.h>

#include <cerrno>

#include "protocol/ansi_code_page.h"

namespace zq {

AnsiConverter::AnsiConverter(const std::string& codePage) {
  const iconv_t cd = ::iconv_open(codePage.c_str(), "UTF-8");
  if (cd != reinterpret_cast<iconv_t>(-1)) handle_ = cd;
}

AnsiConverter::~AnsiConverter() {
  if (handle_ != nullptr) ::iconv_close(static_cast<iconv_t>(handle_));
}

std::string AnsiConverter::convert(std::string_view utf8Character) {
  if (handle_ == nullptr) return {};
  const iconv_t cd = static_cast<iconv_t>(handle_);
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[16];
  char* in = const_cast<char*>(utf8Character.data());
  std::size_t inLeft = utf8Character.size();
  char* at = out;
  std::size_t outLeft = sizeof out;
  if (::iconv(cd, &in, &inLeft, &at, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return {};
  if (::iconv(cd, nullptr, nullptr, &at, &outLeft) == static_cast<std::size_t>(-1)) return {};
  return std::string(out, static_cast<std::size_t>(at - out));
}

}  // namespace zq
