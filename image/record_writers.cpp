#include "image/record_writers.h"

#include <fstream>

namespace zq {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void putByte(std::string& s, std::uint8_t b) {
  s.push_back(kDigits[b >> 4]);
  s.push_back(kDigits[b & 0x0F]);
}

}  // namespace

std::string intelDataRecord(std::uint16_t offset, const std::uint8_t* data, std::size_t n) {
  if (n > 255) n = 255;
  std::string s;
  s.reserve(11 + 2 * n);
  s.push_back(':');
  const auto count = static_cast<std::uint8_t>(n);
  const auto hi = static_cast<std::uint8_t>(offset >> 8);
  const auto lo = static_cast<std::uint8_t>(offset);
  putByte(s, count);
  putByte(s, hi);
  putByte(s, lo);
  putByte(s, 0x00);
  unsigned sum = count + hi + lo;
  for (std::size_t i = 0; i < n; ++i) {
    putByte(s, data[i]);
    sum += data[i];
  }
  putByte(s, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  return s;
}

std::string framHexText(const std::uint8_t* bytes, std::size_t n) {
  if (n > 0x10000) n = 0x10000;
  std::string s;
  s.reserve(17 + (n / 16 + 1) * 45 + 13);
  s.append(":020000040000FA").append(kRecordLineEnd);
  for (std::size_t at = 0; at < n; at += 16) {
    const std::size_t len = n - at < 16 ? n - at : 16;
    s.append(intelDataRecord(static_cast<std::uint16_t>(at), bytes + at, len));
    s.append(kRecordLineEnd);
  }
  s.append(":00000001FF").append(kRecordLineEnd);
  return s;
}

bool writeFramHexFile(const std::filesystem::path& path, const std::uint8_t* bytes,
                      std::size_t n) {
  const std::string text = framHexText(bytes, n);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string metrologyS3Line(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
  if (n > 250) n = 250;
  std::string s;
  s.reserve(14 + 2 * n);
  s.append("S3");
  const auto count = static_cast<std::uint8_t>(n + 5);
  putByte(s, count);
  unsigned sum = count;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(address >> shift);
    putByte(s, b);
    sum += b;
  }
  for (std::size_t i = 0; i < n; ++i) {
    putByte(s, data[i]);
    sum += data[i];
  }
  putByte(s, static_cast<std::uint8_t>(~sum & 0xFF));
  return s;
}

std::string metrologyS3Text(std::uint32_t baseAddress, const std::uint8_t* bytes, std::size_t n) {
  std::string s;
  s.reserve((n / 16 + 1) * 48);
  for (std::size_t at = 0; at < n; at += 16) {
    const std::size_t len = n - at < 16 ? n - at : 16;
    s.append(metrologyS3Line(baseAddress + static_cast<std::uint32_t>(at), bytes + at, len));
    s.append(kRecordLineEnd);
  }
  return s;
}

}  // namespace zq
