#include "protocol/password_bytes.h"

#include <cstdint>

#include "protocol/ansi_code_page.h"

namespace zq {
namespace {

// The length of the UTF-8 character at the start of `s` and its code point; length 1 and no
// code point for a byte that starts no valid character.
struct Utf8Char {
  std::size_t length = 1;
  std::int32_t code = -1;
};

Utf8Char nextCharacter(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return {1, lead};
  std::size_t n = 0;
  std::int32_t code = 0;
  std::int32_t least = 0;
  if ((lead & 0xE0) == 0xC0) { n = 2; code = lead & 0x1F; least = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { n = 3; code = lead & 0x0F; least = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { n = 4; code = lead & 0x07; least = 0x10000; }
  else return {};
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (b(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {n, code};
}

}  // namespace

std::string tcpTextBytes(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    const Utf8Char c = nextCharacter(utf8);
    if (c.code < 0) {
      out.push_back(utf8.front());
    } else if (c.code >= 0x10000) {
      const std::int32_t v = c.code - 0x10000;
      out.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      out.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    } else {
      out.push_back(static_cast<char>(c.code & 0xFF));
    }
    utf8.remove_prefix(c.length);
  }
  return out;
}

std::string ansiTextBytes(std::string_view utf8, const std::string& codePage, std::size_t limit) {
  AnsiConverter converter(codePage);
  std::string out;
  while (!utf8.empty()) {
    const Utf8Char c = nextCharacter(utf8);
    std::string bytes;
    if (c.code >= 0 && c.code < 0x80) bytes.push_back(static_cast<char>(c.code));
    else if (c.code >= 0) bytes = converter.convert(utf8.substr(0, c.length));
    if (bytes.empty()) bytes.push_back('?');
    if (out.size() + bytes.size() > limit) break;
    out.append(bytes.data(), bytes.size());
    utf8.remove_prefix(c.length);
  }
  return out;
}

}  // namespace zq
