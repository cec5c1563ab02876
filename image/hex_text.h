// Text handling shared by the readers and the identification: loading a file whole, walking its
// lines (ended by CR, LF or CR LF; a last line without an end counts) and converting
// hexadecimal fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zq::hex {

namespace detail {
struct DigitTable {
  std::int8_t value[256];
  constexpr DigitTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['A' + i] = static_cast<std::int8_t>(10 + i);
      value['a' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
inline constexpr DigitTable kDigits{};
}  // namespace detail

// Value of one hexadecimal digit, -1 for any other character.
inline int digit(char c) { return detail::kDigits.value[static_cast<unsigned char>(c)]; }

// Two digits at p as a byte, -1 if either is not a hexadecimal digit.
inline int byteAt(const char* p) {
  const int h = digit(p[0]);
  const int l = digit(p[1]);
  return (h | l) < 0 ? -1 : (h << 4) | l;
}

// n digits (n <= 8) at p, most significant first; false if any is not a hexadecimal digit.
inline bool numberAt(const char* p, std::size_t n, std::uint32_t& out) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = digit(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// The whole content of a regular file, or nothing if it cannot be read.
std::optional<std::string> loadFile(const std::filesystem::path& path);

// The extension of the file name from its last dot, dot included ("" without a dot).
std::string fileExtension(const std::filesystem::path& path);

// Number of lines of a text.
std::size_t countLines(std::string_view text);

// Walks the lines of a text in order, without copying them.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text)
      : pos_(text.data()), end_(text.data() + text.size()) {}

  bool next(std::string_view& line) {
    if (pos_ >= end_) return false;
    const char* e = lineEnd(pos_);
    line = std::string_view(pos_, static_cast<std::size_t>(e - pos_));
    if (e == end_) {
      pos_ = end_;
    } else if (*e == '\r' && e + 1 < end_ && e[1] == '\n') {
      pos_ = e + 2;
    } else {
      pos_ = e + 1;
    }
    return true;
  }

 private:
  // First CR or LF at or after p (end_ if none), eight bytes at a time.
  const char* lineEnd(const char* p) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (end_ - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t lf = w ^ (kOnes * '\n');
      const std::uint64_t cr = w ^ (kOnes * '\r');
      if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHigh) break;
      p += 8;
    }
    while (p < end_ && *p != '\n' && *p != '\r') ++p;
    return p;
  }

  const char* pos_;
  const char* end_;
};

// Line 1 of a text ("" for an empty text).
std::string_view firstLine(std::string_view text);

}  // namespace zq::hex
