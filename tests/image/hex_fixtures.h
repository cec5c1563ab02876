// Small hand-made record lines and a reader harness for the image tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "image/readers.h"
#include "tests/support/temp_dir.h"

namespace zq::test {

inline std::string hexByte(unsigned b) {
  static const char* d = "0123456789ABCDEF";
  return {d[(b >> 4) & 15], d[b & 15]};
}

inline std::string hexBytes(const std::vector<std::uint8_t>& data) {
  std::string s;
  for (std::uint8_t b : data) s += hexByte(b);
  return s;
}

// An S2 (3-byte address) or S3 (4-byte address) record with its checksum: the ones'
// complement of the sum of the count, address and data bytes.
inline std::string srec(int type, std::uint32_t address, const std::vector<std::uint8_t>& data) {
  const int addressBytes = type == 2 ? 3 : 4;
  const auto count = static_cast<unsigned>(data.size() + static_cast<std::size_t>(addressBytes) + 1);
  // Appended piece by piece: "S" + std::to_string(...) trips a false -Wrestrict of GCC 12 at -O3.
  std::string s = "S";
  s += std::to_string(type);
  s += hexByte(count);
  unsigned sum = count;
  for (int i = addressBytes - 1; i >= 0; --i) {
    s += hexByte(address >> (8 * i));
    sum += (address >> (8 * i)) & 0xFF;
  }
  for (std::uint8_t b : data) sum += b;
  return s + hexBytes(data) + hexByte(~sum & 0xFF);
}
inline std::string s3(std::uint32_t address, const std::vector<std::uint8_t>& data) {
  return srec(3, address, data);
}

// The same record with its last two characters (the record checksum) replaced.
inline std::string withChecksumField(const std::string& record, const std::string& field) {
  return record.substr(0, record.size() - 2) + field;
}
// The same record with a checksum one off the right one.
inline std::string withWrongChecksum(const std::string& record) {
  const std::string tail = record.substr(record.size() - 2);
  const unsigned right = static_cast<unsigned>(std::stoul(tail, nullptr, 16));
  return withChecksumField(record, hexByte((right + 1) & 0xFF));
}

// The checksum record: eight bytes, least significant first.
inline std::string checksumRecord(std::uint64_t value) {
  std::string s = "S008";
  for (int i = 0; i < 8; ++i) s += hexByte(static_cast<unsigned>(value >> (8 * i)));
  return s + "00";
}

// An Intel HEX record with its checksum: the two's complement of the sum of the count, address,
// type and data bytes.
inline std::string ihex(std::uint16_t address, std::uint8_t type,
                        const std::vector<std::uint8_t>& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  for (std::uint8_t b : data) sum += b;
  return ":" + hexByte(static_cast<unsigned>(data.size())) + hexByte(address >> 8) +
         hexByte(address & 0xFF) + hexByte(type) + hexBytes(data) + hexByte((0x100 - (sum & 0xFF)) & 0xFF);
}
inline std::string ihexUpper(std::uint16_t upper) {
  return ihex(0, 0x04, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string join(const std::vector<std::string>& lines, const std::string& eol = "\r\n",
                        bool endLast = true) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    s += lines[i];
    if (i + 1 < lines.size() || endLast) s += eol;
  }
  return s;
}

inline std::vector<std::uint8_t> repeat(std::size_t n, std::uint8_t b) {
  return std::vector<std::uint8_t>(n, b);
}

// One reader run on a file written from a text.
struct Harness {
  testsupport::TempDir dir;
  SectorMap map;
  TextReport report;
  bool picture = false;

  std::unique_ptr<FirmwareImage> read(ReaderKind kind, std::size_t kib, const std::string& text,
                                      ReaderTarget target = {}, int usbKind = -1,
                                      const std::string& name = "") {
    std::string file = name;
    if (file.empty())
      file = kind == ReaderKind::General || kind == ReaderKind::Srecord ? "f.mhx" : "f.hex";
    ReaderCall call;
    call.kind = kind;
    call.sizeKiB = kib;
    call.target = target;
    call.usbKind = usbKind;
    call.picture = &picture;
    return readFirmwareFile(dir.write(file, text), call, map, report);
  }

  std::vector<std::size_t> marked() const {
    std::vector<std::size_t> out;
    for (std::size_t s = 0; s < kSectorMapSize; ++s)
      if (map.used(s)) out.push_back(s);
    return out;
  }
};

}  // namespace zq::test
