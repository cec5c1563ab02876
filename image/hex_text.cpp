#include "image/hex_text.h"

#include "image/utf8_path.h"

namespace zq::hex {

std::string fileExtension(const std::filesystem::path& path) {
  const std::string name = utf8Text(path.filename());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// High bit of every byte of w that equals c, and nothing else.
inline std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  const std::uint64_t t = w ^ (kOnes * c);
  return ~(((t & kLow7) + kLow7) | t) & kHigh;
}

// Number of set bits; line ends are few per word.
inline std::size_t bits(std::uint64_t m) {
  std::size_t n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}

}  // namespace

std::size_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  const char* p = text.data();
  const std::size_t size = text.size();
  // Lines end at LF, at CR LF and at a lone CR: count LFs and CRs, less the CR LF pairs.
  std::size_t lf = 0;
  std::size_t cr = 0;
  std::size_t pairs = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t l = bytesEqual(w, '\n');
    const std::uint64_t c = bytesEqual(w, '\r');
    if ((l | c) == 0) continue;  // most words hold no line end
    lf += bits(l);
    cr += bits(c);
    pairs += bits(c & (l >> 8));
    if ((c >> 63) && i + 8 < size && p[i + 8] == '\n') ++pairs;
  }
  for (; i < size; ++i) {
    if (p[i] == '\n') ++lf;
    if (p[i] == '\r') {
      ++cr;
      if (i + 1 < size && p[i + 1] == '\n') ++pairs;
    }
  }
  const char last = p[size - 1];
  return lf + cr - pairs + (last != '\n' && last != '\r' ? 1 : 0);
}

std::string_view firstLine(std::string_view text) {
  LineCursor cursor(text);
  std::string_view line;
  return cursor.next(line) ? line : std::string_view();
}

}  // namespace zq::hex
