#include "fwbuilder/firmware_builder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "image/record_writers.h"

namespace zq::fwbuilder {
namespace {

// How the file says which model it is for.
enum class IdKind {
  Table,       // identifier and version in the first line (S0), identification table
  ImageCode,   // little-endian model code and version inside the image
  Lomar3,      // code at offset 2, variant at 6, version at 10
  Qor,         // marker bytes at 11..14, versions at 8..10 and 15..18
  Halda,       // S0 first line, 22 characters
  Darv,        // S0 first line, 30 characters
  Halda5,      // Intel HEX first line, 29 characters
  Felk,        // Intel HEX first line, 27 characters
  Cpu,         // Intel HEX first line, 27 characters
  Board,       // S0 first line, 26 characters, board-form version
};

enum class Version { Bytes, ThreeBytes, Number, Board };

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Row {
  ConnectionType connection;
  int device;
  IdKind id;
  std::string_view identifier;  // first-line identifier (Table, Board, ...)
  std::size_t lineLength;       // first-line length (Table)
  Version version;
  std::uint32_t code;           // ImageCode
  std::uint32_t codeAt;         // ImageCode
  FileFormat format;
  std::string_view extension;
  ReaderKind reader;
  std::size_t imageKiB;
  Pairs program;
  Pairs protect;
  // Image bytes that must stay 0xFF for the reader to accept the file (validity markers).
  std::vector<std::uint32_t> markerWords;
  // Image spans the update reader skips ([first, last]).
  Pairs skipped;
};

constexpr auto S = ConnectionType::Serial;
constexpr auto E = ConnectionType::Ethernet;
constexpr auto U = ConnectionType::Usb;
constexpr auto SR = FileFormat::Srecord;
constexpr auto IH = FileFormat::IntelHex;

Row table(ConnectionType c, int d, std::string_view ident, std::size_t len, Version v,
          ReaderKind reader, std::size_t kib, Pairs program, Pairs protect) {
  return Row{c, d, IdKind::Table, ident, len, v, 0, 0, SR, ".mhx", reader, kib,
             std::move(program), std::move(protect), {}, {}};
}

Row imageCode(ConnectionType c, int d, std::uint32_t code, std::uint32_t at, Version v,
              std::size_t kib, Pairs program, Pairs protect, std::vector<std::uint32_t> markers,
              Pairs skipped = {}) {
  return Row{c, d, IdKind::ImageCode, "", 0, v, code, at, SR, ".mhx", ReaderKind::General, kib,
             std::move(program), std::move(protect), std::move(markers), std::move(skipped)};
}

Row lineRow(ConnectionType c, int d, IdKind id, std::string_view ident, Version v,
            FileFormat f, std::string_view ext, ReaderKind reader, std::size_t kib,
            Pairs program, Pairs protect, Pairs skipped = {}) {
  return Row{c, d, id, ident, 0, v, 0, 0, f, ext, reader, kib, std::move(program),
             std::move(protect), {}, std::move(skipped)};
}

const std::vector<Row>& rows() {
  using RK = ReaderKind;
  using V = Version;
  static const std::vector<Row> kRows = [] {
    std::vector<Row> r;
    const Pairs p64{{0, 63}};
    const Pairs p128{{0, 127}};
    const Pairs p8{{0, 7}};
    const Pairs orvel2eth{{0, 63}, {1024, 1087}};
    // Serial list.
    r.push_back(imageCode(S, 0, 0x69110011, 0x2400, V::Bytes, 256, {{8, 251}}, p8,
                          {0x3BFFC, 0x3EFFC}));
    r.push_back(table(S, 1, "405D16035A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(S, 2, "405D16065A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(imageCode(S, 3, 0x87380318, 0x2400, V::Bytes, 128, {{8, 123}}, p8,
                          {0x1BFFC, 0x1EFFC}));
    r.push_back(imageCode(S, 4, 0x69112400, 0x2400, V::Bytes, 256, {{8, 251}}, p8,
                          {0x3BFFC, 0x3EFFC}));
    r.push_back(table(S, 5, "405D24005A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(S, 6, "405D00225A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(imageCode(S, 7, 0xF1030300, 0x2400, V::Bytes, 64, {{4, 63}},
                          {{0, 3}, {222, 223}}, {}));
    r.push_back(table(S, 8, "F205E101", 22, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(S, 9, "E205E2015A51", 26, V::Bytes, RK::General, 256, {{64, 255}}, p64));
    r.push_back(table(S, 10, "32F4E2BC", 22, V::Number, RK::General, 512, {{128, 511}}, p128));
    r.push_back(lineRow(S, 11, IdKind::Lomar3, "", V::Number, SR, ".mhx", RK::General, 128,
                        {{0, 127}}, {}));
    r.push_back(table(S, 12, "32F4EC3F", 22, V::Number, RK::General, 512, {{128, 511}}, p128));
    r.push_back(table(S, 13, "32F4E32B", 22, V::Number, RK::General, 384, {{64, 383}}, p64));
    r.push_back(lineRow(S, 14, IdKind::Qor, "", V::ThreeBytes, SR, ".qor", RK::General, 128,
                        {{0, 95}, {112, 127}}, {}));
    r.push_back(imageCode(S, 15, 0x36181111, 0x1400, V::Number, 32, {{4, 31}}, {}, {}));
    r.push_back(imageCode(S, 16, 0xCC111433, 0x2000, V::Bytes, 32, {{7, 27}}, {{0, 6}}, {}));
    r.push_back(imageCode(S, 17, 0x32105002, 0x1400, V::Number, 256, {{4, 221}, {224, 255}},
                          {{0, 3}, {222, 223}}, {}));
    r.push_back(imageCode(S, 18, 0x32105004, 0x1400, V::Number, 256, {{4, 221}, {224, 255}},
                          {{0, 3}, {222, 223}}, {}));
    r.push_back(table(S, 19, "E205EC315A51", 26, V::Number, RK::General, 512, {{16, 511}},
                      {{0, 15}}));
    r.push_back(lineRow(S, 20, IdKind::Halda, "E243111", V::Bytes, SR, ".mhx", RK::General, 128,
                        {{6, 79}}, {}));
    r.push_back(lineRow(S, 21, IdKind::Halda, "E243111", V::Bytes, SR, ".mhx", RK::General, 128,
                        {{6, 79}}, {}));
    r.push_back(lineRow(S, 22, IdKind::Halda5, "325122565A51", V::ThreeBytes, IH, ".hex",
                        RK::Halda5, 512, {{0, 511}}, {}));
    r.push_back(imageCode(S, 23, 0x64206113, 0x2400, V::Bytes, 256, {{8, 253}}, p8,
                          {0x3BFFC, 0x3F4FC}, {{0x3F800, 0x3FFFF}}));
    r.push_back(lineRow(S, 24, IdKind::Board, "E2F2052E5A51", V::Board, SR, ".mhx", RK::General,
                        512, {{8, 511}}, p8));
    r.push_back(lineRow(S, 25, IdKind::Cpu, "E233", V::Bytes, IH, ".hex", RK::CpuBoard, 342,
                        {{0, 0}, {10, 341}}, {{1, 9}}));
    r.push_back(table(S, 26, "2050E12F5A51", 34, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(S, 27, "2050E20C5A51", 26, V::Bytes, RK::Srecord, 2048,
                      {{64, 1023}, {1088, 2047}}, orvel2eth));
    r.push_back(table(S, 28, "2050EBC05A51", 34, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(lineRow(S, 29, IdKind::Darv, "321031205A51", V::Bytes, SR, ".mhx", RK::General,
                        64, {{6, 59}}, {{0, 5}}));
    r.push_back(lineRow(S, 30, IdKind::Felk, "F3440003", V::Bytes, IH, ".hex", RK::Felk120, 342,
                        {{0, 0}, {10, 341}}, {{1, 9}}));
    r.push_back(lineRow(S, 31, IdKind::Board, "642061135A51", V::Board, SR, ".mhx", RK::General,
                        512, {{8, 253}, {256, 511}}, p8, {{0x3F800, 0x3FFFF}}));
    r.push_back(table(S, 32, "32F4BC06", 22, V::Number, RK::Srecord, 512, {{64, 511}}, p64));
    // Ethernet list.
    r.push_back(imageCode(E, 0, 0x69110011, 0x2400, V::Bytes, 256, {{8, 231}}, p8,
                          {0x3BFFC, 0x3EFFC}));
    r.push_back(table(E, 1, "405D16035A51", 26, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 2, "405D16065A51", 26, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(imageCode(E, 3, 0x87380318, 0x2400, V::Bytes, 128, {{8, 103}}, p8,
                          {0x1BFFC, 0x1EFFC}));
    r.push_back(imageCode(E, 4, 0x69112400, 0x2400, V::Bytes, 256, {{8, 231}}, p8,
                          {0x3BFFC, 0x3EFFC}));
    r.push_back(table(E, 5, "405D24005A51", 26, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 6, "405D00225A51", 26, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 7, "F427E300", 22, V::Number, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 8, "32F4E2BC", 22, V::Number, RK::General, 512, {{128, 511}}, p128));
    r.push_back(table(E, 9, "32F4EC3F", 22, V::Number, RK::General, 512, {{128, 511}}, p128));
    r.push_back(table(E, 10, "32F4E32B", 22, V::Number, RK::General, 384, {{64, 383}}, p64));
    r.push_back(table(E, 11, "2050E12F5A51", 34, V::Bytes, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 12, "2050E20C5A51", 26, V::Bytes, RK::General, 2048,
                      {{64, 1023}, {1088, 2047}}, orvel2eth));
    r.push_back(table(E, 13, "E207E30D5A51", 26, V::Number, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 14, "E207E31A5A51", 26, V::Number, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 15, "E427E31A5A51", 26, V::Number, RK::General, 512, {{64, 511}}, p64));
    r.push_back(table(E, 16, "EA0100015A51", 26, V::Number, RK::General, 512, {{64, 511}}, p64));
    // USB kinds.
    r.push_back(table(U, 0, "2050E12F5A51", 34, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 1, "2050EBC05A51", 34, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 2, "2050E20C5A51", 26, V::Bytes, RK::Srecord, 2048,
                      {{64, 1023}, {1088, 2047}}, orvel2eth));
    r.push_back(lineRow(U, 3, IdKind::Board, "642061135A51", V::Board, SR, ".mhx", RK::Srecord,
                        512, {{64, 511}}, p64));
    r.push_back(lineRow(U, 4, IdKind::Board, "642061135A51", V::Board, SR, ".mhx", RK::Srecord,
                        512, {{64, 511}}, p64));
    r.push_back(table(U, 5, "4B50494F", 22, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    // The identification reads LOMAR-3M files with the general reader, which refuses data
    // below 0x20000 for this kind: the data start at sector 128.
    r.push_back(table(U, 6, "32F2EC32", 22, V::Number, RK::Srecord, 512, {{128, 511}}, p64));
    r.push_back(table(U, 7, "F205E101", 22, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 8, "F427E300", 22, V::Number, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 9, "405D24005A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 10, "405D00225A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 11, "405D16035A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 12, "405D16065A51", 26, V::Bytes, RK::Srecord, 512, {{64, 511}}, p64));
    r.push_back(table(U, 13, "EA0100015A51", 26, V::Number, RK::Srecord, 512, {{64, 511}}, p64));
    return r;
  }();
  return kRows;
}

const Row& rowFor(ConnectionType connection, int device) {
  for (const Row& r : rows())
    if (r.connection == connection && r.device == device) return r;
  throw std::invalid_argument("firmware builder: no model " + std::to_string(device) +
                              " on link " + std::to_string(static_cast<int>(connection)));
}

// ---- hex text -------------------------------------------------------------------------------

constexpr char kDigits[] = "0123456789ABCDEF";

void putByte(std::string& s, std::uint8_t b) {
  s.push_back(kDigits[b >> 4]);
  s.push_back(kDigits[b & 0x0F]);
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) putByte(s, b);
  return s;
}

std::vector<std::uint8_t> bytesOfHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// "S0" record with the given bytes after the count; the checksum closes the line.
std::string s0Line(const std::vector<std::uint8_t>& body) {
  std::string s = "S0";
  const auto count = static_cast<std::uint8_t>(body.size() + 1);
  putByte(s, count);
  unsigned sum = count;
  for (std::uint8_t b : body) {
    putByte(s, b);
    sum += b;
  }
  putByte(s, static_cast<std::uint8_t>(~sum));
  return s;
}

// Intel HEX record with a 16-bit address, a type and data.
std::string intelLine(std::uint16_t address, std::uint8_t type,
                      const std::vector<std::uint8_t>& data) {
  std::string s = ":";
  const auto count = static_cast<std::uint8_t>(data.size());
  putByte(s, count);
  putByte(s, static_cast<std::uint8_t>(address >> 8));
  putByte(s, static_cast<std::uint8_t>(address));
  putByte(s, type);
  unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
  for (std::uint8_t b : data) {
    putByte(s, b);
    sum += b;
  }
  putByte(s, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  return s;
}


// ---- versions -------------------------------------------------------------------------------

std::vector<std::uint32_t> versionParts(const std::string& text) {
  std::vector<std::uint32_t> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    std::uint32_t v = 0;
    const auto r = std::from_chars(text.data() + at, text.data() + dot, v);
    if (r.ec != std::errc() || r.ptr != text.data() + dot)
      throw std::invalid_argument("firmware builder: bad version text \"" + text + "\"");
    parts.push_back(v);
    at = dot + 1;
  }
  return parts;
}

// The four version bytes of a version text in an encoding (ThreeBytes: the first three).
std::array<std::uint8_t, 4> versionBytes(Version encoding, const std::string& given) {
  const std::string text = !given.empty() ? given : encoding == Version::Bytes ? "1.2.3.4" : "1.2.3";
  std::vector<std::uint32_t> p = versionParts(text);
  const std::size_t want = encoding == Version::Bytes ? 4 : 3;
  if (p.size() > want)
    throw std::invalid_argument("firmware builder: version \"" + text + "\" has too many parts");
  p.resize(want, 0);
  std::uint32_t v = 0;
  switch (encoding) {
    case Version::Bytes:
    case Version::ThreeBytes:
      for (std::uint32_t x : p)
        if (x > 255) throw std::invalid_argument("firmware builder: version part above 255");
      return {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]),
              static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p.size() > 3 ? p[3] : 0)};
    case Version::Number:
      if (p[0] > 99 || p[1] > 99 || p[2] > 999)
        throw std::invalid_argument("firmware builder: number version out of range");
      v = p[0] * 100000 + p[1] * 1000 + p[2];
      break;
    case Version::Board:
      if (p[0] > 99 || p[1] > 99 || p[2] > 999)
        throw std::invalid_argument("firmware builder: board version out of range");
      v = p[0] * 1000000 + p[1] * 1000 + p[2];
      break;
  }
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> versionBody(Version encoding, const std::string& text) {
  const auto b = versionBytes(encoding, text);
  return std::vector<std::uint8_t>(b.begin(), b.begin() + (encoding == Version::ThreeBytes ? 3 : 4));
}

// ---- the image the file describes -------------------------------------------------------------

struct Content {
  std::vector<std::uint8_t> bytes;    // image, 0xFF where absent
  std::vector<std::uint8_t> present;  // 1 where the file has a byte
};

std::uint8_t patternByte(std::uint32_t offset, std::uint32_t seed) {
  std::uint32_t x = offset * 0x9E3779B1u ^ (seed * 0x85EBCA77u + 0x165667B1u);
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<std::uint8_t>(x);
}

void putWordLE(Content& c, std::uint32_t at, std::uint32_t v) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    c.bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    c.present.at(at + i) = 1;
  }
}

void putBytes(Content& c, std::uint32_t at, const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    c.bytes.at(at + i) = b[i];
    c.present.at(at + i) = 1;
  }
}

std::uint32_t lomarVariant(const std::string& variant) {
  if (variant.empty()) return 0x1A2;
  std::uint32_t v = 0;
  const auto r = std::from_chars(variant.data(), variant.data() + variant.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != variant.data() + variant.size() || v > 0xFFF)
    throw std::invalid_argument("firmware builder: LOMAR-3 variant \"" + variant + "\"");
  return v;
}

Content content(const FirmwareSpec& firmwareSpec, const Row& row) {
  const std::size_t size = row.imageKiB * 1024;
  Content c{std::vector<std::uint8_t>(size, 0xFF), std::vector<std::uint8_t>(size, 0)};
  const std::vector<DataRange> ranges =
      firmwareSpec.ranges.empty() ? defaultRanges(firmwareSpec.connection, firmwareSpec.device) : firmwareSpec.ranges;
  for (const DataRange& r : ranges) {
    if (static_cast<std::uint64_t>(r.offset) + r.length > size)
      throw std::invalid_argument("firmware builder: range past the image end");
    for (std::uint32_t i = r.offset; i < r.offset + r.length; ++i) {
      c.bytes[i] = patternByte(i, firmwareSpec.seed);
      c.present[i] = 1;
    }
  }
  switch (row.id) {
    case IdKind::ImageCode: {
      putWordLE(c, row.codeAt, row.code);
      const auto v = versionBytes(row.version, firmwareSpec.version);
      putBytes(c, row.codeAt + 4, std::vector<std::uint8_t>(v.begin(), v.end()));
      break;
    }
    case IdKind::Lomar3: {
      const bool test = firmwareSpec.variant == "test";
      putWordLE(c, 2, test ? 0xE0F90543 : 0x03F90543);
      putWordLE(c, 6, (test ? 0x1A2 : lomarVariant(firmwareSpec.variant)) << 4);
      const auto v = versionBytes(Version::Number, firmwareSpec.version);
      putBytes(c, 10, std::vector<std::uint8_t>(v.begin(), v.end()));
      break;
    }
    case IdKind::Qor: {
      if (firmwareSpec.variant == "bootloader") {
        putBytes(c, 11, {0x07, 0x11, 0x07, 0x11});
        const auto v = versionBytes(Version::Bytes, firmwareSpec.version);
        putBytes(c, 15, std::vector<std::uint8_t>(v.begin(), v.end()));
      } else {
        putBytes(c, 8, versionBody(Version::ThreeBytes, firmwareSpec.version));
        putBytes(c, 11, {0x07, 0x11, 0x00, 0x00});
      }
      break;
    }
    default:
      break;
  }
  // Spans the update reader skips hold nothing of the file.
  for (const auto& [first, last] : row.skipped)
    for (std::uint32_t i = first; i <= last && i < size; ++i) {
      c.bytes[i] = 0xFF;
      c.present[i] = 0;
    }
  return c;
}

// ---- first lines ------------------------------------------------------------------------------

std::string firstLine(const FirmwareSpec& firmwareSpec, const Row& row) {
  const std::string& variant = firmwareSpec.variant;
  switch (row.id) {
    case IdKind::Table: {
      std::vector<std::uint8_t> body = bytesOfHex(row.identifier);
      const auto v = versionBody(row.version, firmwareSpec.version);
      body.insert(body.end(), v.begin(), v.end());
      // Fill up to the entry's line length ("S0", count, body, checksum).
      while (4 + 2 * body.size() + 2 < row.lineLength) body.push_back(0x00);
      return s0Line(body);
    }
    case IdKind::Halda: {
      std::string family = "E243111";
      std::string digit = "1";
      if (!variant.empty()) {
        const std::size_t colon = variant.find(':');
        if (colon != std::string::npos) {
          family = variant.substr(0, colon);
          digit = variant.substr(colon + 1);
        } else {
          digit = variant;
        }
      }
      if (family.size() != 7 || digit.size() != 1)
        throw std::invalid_argument("firmware builder: HALDA variant \"" + variant + "\"");
      std::string s = "S009" + family + digit;
      s += hexOf(versionBody(Version::Bytes, firmwareSpec.version));
      const std::vector<std::uint8_t> all = bytesOfHex(s.substr(2));
      unsigned sum = 0;
      for (std::uint8_t b : all) sum += b;
      putByte(s, static_cast<std::uint8_t>(~sum));
      return s;
    }
    case IdKind::Darv: {
      std::string key = "0001";
      if (variant == "P") key = "0002";
      if (variant == "Q") key = "0003";
      if (!variant.empty() && variant != "PQ" && variant != "P" && variant != "Q") key = variant;
      std::vector<std::uint8_t> body = bytesOfHex(std::string(row.identifier) + key);
      const auto v = versionBody(Version::Bytes, firmwareSpec.version);
      body.insert(body.end(), v.begin(), v.end());
      return s0Line(body);
    }
    case IdKind::Board: {
      std::vector<std::uint8_t> body = bytesOfHex(row.identifier);
      const auto v = versionBody(Version::Board, firmwareSpec.version);
      body.insert(body.end(), v.begin(), v.end());
      return s0Line(body);
    }
    case IdKind::Halda5: {
      std::vector<std::uint8_t> data = bytesOfHex(row.identifier);
      const auto v = versionBody(Version::ThreeBytes, firmwareSpec.version);
      data.insert(data.end(), v.begin(), v.end());
      return intelLine(0, 0x54, data);
    }
    case IdKind::Felk: {
      std::string ident = variant == "2" ? "F3440002" : "F3440003";
      std::vector<std::uint8_t> data = bytesOfHex(ident);
      const auto v = versionBody(Version::Bytes, firmwareSpec.version);
      data.insert(data.end(), v.begin(), v.end());
      return intelLine(0, 0x54, data);
    }
    case IdKind::Cpu: {
      const std::string key = variant.empty() ? "2203" : variant;
      if (key.size() != 4)
        throw std::invalid_argument("firmware builder: CPU board variant \"" + variant + "\"");
      std::vector<std::uint8_t> data = bytesOfHex(std::string(row.identifier) + key);
      const auto v = versionBody(Version::Bytes, firmwareSpec.version);
      data.insert(data.end(), v.begin(), v.end());
      return intelLine(0, 0x54, data);
    }
    default:
      // A plain header record: "ZQ".
      return s0Line({0x00, 0x00, 0x5A, 0x51});
  }
}

// Calls f(offset, count) for every run of present bytes, cut at 16-byte boundaries.
template <class F>
void forEachRecord(const Content& c, F&& f) {
  const std::size_t size = c.present.size();
  for (std::size_t block = 0; block < size; block += 16) {
    std::size_t i = block;
    const std::size_t end = std::min(block + 16, size);
    while (i < end) {
      if (!c.present[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && c.present[j]) ++j;
      f(static_cast<std::uint32_t>(i), j - i);
      i = j;
    }
  }
}

// What the update reader makes of the content: the validity markers of the general reader.
ExpectedImage expected(const FirmwareSpec& firmwareSpec, const Row& row, const Content& c) {
  ExpectedImage e;
  e.bytes = c.bytes;
  e.sectors.assign(row.imageKiB, false);
  for (std::size_t i = 0; i < c.present.size(); ++i)
    if (c.present[i]) e.sectors[i / 1024] = true;
  if (row.reader == ReaderKind::General && row.id == IdKind::ImageCode &&
      row.markerWords.size() == 2 && firmwareSpec.connection != ConnectionType::Usb) {
    const std::uint32_t app = row.markerWords[0];
    const std::uint32_t boot = row.markerWords[1];
    auto word = [&](std::uint32_t at) {
      return static_cast<std::uint32_t>(e.bytes[at]) | e.bytes[at + 1] << 8 |
             e.bytes[at + 2] << 16 | static_cast<std::uint32_t>(e.bytes[at + 3]) << 24;
    };
    auto put = [&](std::uint32_t at, std::uint32_t v) {
      for (std::uint32_t i = 0; i < 4; ++i) e.bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      e.sectors[at / 1024] = true;
    };
    const bool appTested = row.device != 23;
    if (appTested && word(app) != 0xFFFFFFFF)
      throw std::invalid_argument("firmware builder: data over the application marker");
    put(app, 0x12345678);
    const std::uint32_t bootSector = row.device == 3 ? 112 : 240;
    if (e.sectors[bootSector]) {
      if (row.device == 3 && word(boot) != 0xFFFFFFFF)
        throw std::invalid_argument("firmware builder: data over the bootloader marker");
      put(boot, 0x87654321);
    }
  }
  return e;
}

std::uint64_t imageChecksum(const ExpectedImage& e) {
  std::uint64_t sum = 0;
  std::uint64_t weight = 1;
  for (std::size_t s = 0; s < e.sectors.size(); ++s) {
    if (!e.sectors[s]) continue;
    for (std::size_t i = s * 1024; i < s * 1024 + 1024; ++i) {
      sum += e.bytes[i] * weight;
      weight *= 7;
    }
  }
  return sum;
}

}  // namespace

DataRange sectorRange(std::uint32_t first, std::uint32_t last) {
  return DataRange{first * 1024, (last - first + 1) * 1024};
}

ModelLayout modelLayout(ConnectionType connection, int device) {
  const Row& r = rowFor(connection, device);
  ModelLayout m;
  m.connection = r.connection;
  m.device = r.device;
  m.format = r.format;
  m.extension = r.extension;
  m.reader = r.reader;
  m.imageKiB = r.imageKiB;
  m.programSectors = r.program;
  m.protectedSectors = r.protect;
  return m;
}

std::vector<DataRange> programmableRanges(ConnectionType connection, int device) {
  const Row& r = rowFor(connection, device);
  // Bytes that may carry data: program sectors minus marker words, skipped spans and, for the
  // CPU-board and FELK120 readers, the last image byte (a record may not end at the image end).
  const std::size_t size = r.imageKiB * 1024;
  std::vector<std::uint8_t> ok(size, 0);
  for (const auto& [first, last] : r.program)
    for (std::size_t i = first * 1024; i < (last + 1) * 1024 && i < size; ++i) ok[i] = 1;
  for (std::uint32_t w : r.markerWords)
    for (std::uint32_t i = 0; i < 4; ++i)
      if (w + i < size) ok[w + i] = 0;
  for (const auto& [first, last] : r.skipped)
    for (std::uint32_t i = first; i <= last && i < size; ++i) ok[i] = 0;
  if (r.reader == ReaderKind::Felk120 || r.reader == ReaderKind::CpuBoard) ok[size - 1] = 0;
  std::vector<DataRange> out;
  for (std::size_t i = 0; i < size;) {
    if (!ok[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < size && ok[j]) ++j;
    out.push_back(DataRange{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  return out;
}

std::vector<DataRange> rangesForSize(ConnectionType connection, int device, std::uint32_t kib) {
  std::uint64_t left = static_cast<std::uint64_t>(kib) * 1024;
  std::vector<DataRange> out;
  for (DataRange r : programmableRanges(connection, device)) {
    if (left == 0) break;
    if (r.length > left) r.length = static_cast<std::uint32_t>(left);
    left -= r.length;
    out.push_back(r);
  }
  return out;
}

std::vector<DataRange> defaultRanges(ConnectionType connection, int device) {
  // Four KiB from the first programmable byte past sector 0 (from sector 0 where nothing else
  // is programmable).
  const std::vector<DataRange> all = programmableRanges(connection, device);
  std::uint64_t start = all.front().offset;
  for (const DataRange& d : all) {
    const std::uint64_t end = static_cast<std::uint64_t>(d.offset) + d.length;
    if (end > 1024) {
      start = std::max<std::uint64_t>(d.offset, 1024);
      break;
    }
  }
  std::uint64_t left = 4 * 1024;
  std::vector<DataRange> out;
  for (const DataRange& d : all) {
    if (left == 0) break;
    const std::uint64_t end = static_cast<std::uint64_t>(d.offset) + d.length;
    if (end <= start) continue;
    const std::uint64_t from = std::max<std::uint64_t>(d.offset, start);
    const std::uint64_t len = std::min(end - from, left);
    out.push_back(DataRange{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(len)});
    left -= len;
  }
  return out;
}

std::string buildFirmwareText(const FirmwareSpec& firmwareSpec) {
  const Row& row = rowFor(firmwareSpec.connection, firmwareSpec.device);
  const Content c = content(firmwareSpec, row);
  const std::string& eol = firmwareSpec.lineEnd;
  std::string text = firstLine(firmwareSpec, row) + eol;
  if (row.format == FileFormat::Srecord) {
    forEachRecord(c, [&](std::uint32_t at, std::size_t n) {
      text += metrologyS3Line(at + firmwareSpec.addressBase, c.bytes.data() + at, n);
      text += eol;
    });
    if (firmwareSpec.checksumRecord) {
      const std::uint64_t sum = imageChecksum(expected(firmwareSpec, row, c));
      std::vector<std::uint8_t> body;
      for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
      std::string s = "S008";
      unsigned cs = 0x08;
      for (std::uint8_t b : body) {
        putByte(s, b);
        cs += b;
      }
      putByte(s, static_cast<std::uint8_t>(~cs));
      text += s + eol;
    }
    text += "S70500000000FA" + eol;
  } else {
    const std::uint32_t base = row.id == IdKind::Halda5 ? 0x1D000000 : 0;
    std::uint32_t upper = 0xFFFFFFFF;
    forEachRecord(c, [&](std::uint32_t at, std::size_t n) {
      const std::uint32_t a = at + base + firmwareSpec.addressBase;
      if ((a >> 16) != upper) {
        upper = a >> 16;
        text += intelLine(0, 0x04, {static_cast<std::uint8_t>(upper >> 8),
                                    static_cast<std::uint8_t>(upper)}) + eol;
      }
      text += intelLine(static_cast<std::uint16_t>(a),
                        0x00, std::vector<std::uint8_t>(c.bytes.begin() + at,
                                                        c.bytes.begin() + at + static_cast<std::ptrdiff_t>(n))) + eol;
    });
    if (row.id == IdKind::Halda5 && !firmwareSpec.pictureData.empty()) {
      text += intelLine(0, 0x55, {}) + eol;
      for (std::size_t at = 0; at < firmwareSpec.pictureData.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, firmwareSpec.pictureData.size() - at);
        text += intelLine(static_cast<std::uint16_t>(at), 0x00,
                          std::vector<std::uint8_t>(firmwareSpec.pictureData.begin() + static_cast<std::ptrdiff_t>(at),
                                                    firmwareSpec.pictureData.begin() + static_cast<std::ptrdiff_t>(at + n))) + eol;
      }
    }
    text += ":00000001FF" + eol;
  }
  return text;
}

void buildFirmwareFile(const FirmwareSpec& firmwareSpec, const std::filesystem::path& path) {
  const std::string text = buildFirmwareText(firmwareSpec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("firmware builder: cannot write " + path.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("firmware builder: cannot write " + path.string());
}

ExpectedImage buildFirmwareImageBytes(const FirmwareSpec& firmwareSpec) {
  const Row& row = rowFor(firmwareSpec.connection, firmwareSpec.device);
  return expected(firmwareSpec, row, content(firmwareSpec, row));
}

std::vector<std::uint32_t> programmedSectors(const FirmwareSpec& firmwareSpec,
                                             const ExpectedImage& image) {
  const Row& row = rowFor(firmwareSpec.connection, firmwareSpec.device);
  std::vector<std::uint32_t> out;
  for (const auto& [first, last] : row.program)
    for (std::uint32_t s = first; s <= last && s < image.sectors.size(); ++s)
      if (image.sectors[s]) out.push_back(s);
  std::sort(out.begin(), out.end());
  return out;
}

DamagedText changeFirstDataByte(std::string_view text, bool matchingRecordChecksum) {
  std::size_t begin = 0;
  for (std::size_t line = 1; begin < text.size(); ++line) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = text.substr(begin, end - begin);
    // The digits after the record mark, the first data byte and the checksum field.
    std::size_t digits = 0;
    std::size_t data = 0;
    bool intel = false;
    if (record.size() > 2 && record[0] == 'S' && (record[1] == '2' || record[1] == '3')) {
      digits = 2;
      data = digits + 2 + 2 * static_cast<std::size_t>(record[1] == '2' ? 3 : 4);
    } else if (record.size() > 11 && record[0] == ':' && record.substr(7, 2) == "00") {
      digits = 1;
      data = 9;
      intel = true;
    }
    if (digits != 0 && data + 4 <= record.size()) {
      std::vector<std::uint8_t> bytes = bytesOfHex(record.substr(digits));
      bytes[(data - digits) / 2] ^= 0x01;
      if (matchingRecordChecksum) {
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
        bytes.back() = static_cast<std::uint8_t>(intel ? 0x100 - (sum & 0xFF) : ~sum);
      }
      DamagedText out;
      out.text = std::string(text.substr(0, begin)) + std::string(record.substr(0, digits)) +
                 hexOf(bytes) + std::string(text.substr(end));
      out.line = line;
      return out;
    }
    // A line ends at CR, LF or CR LF.
    begin = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
  }
  throw std::invalid_argument("firmware builder: no data record to change");
}

}  // namespace zq::fwbuilder
