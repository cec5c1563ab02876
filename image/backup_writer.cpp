#include "image/backup_writer.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "image/record_writers.h"

namespace zq {

std::string identificationHeader(std::string_view identifierHex, std::size_t lineLength,
                                 std::size_t position) {
  // "S0", the count, the body, the checksum: the body starts at character 5.
  if (position < 5 || (position - 5) % 2 != 0 || identifierHex.size() % 2 != 0) return {};
  std::vector<std::uint8_t> body((position - 5) / 2, 0x00);
  for (std::size_t i = 0; i < identifierHex.size(); i += 2)
    body.push_back(static_cast<std::uint8_t>(std::stoi(std::string(identifierHex.substr(i, 2)), nullptr, 16)));
  body.insert(body.end(), 4, 0x00);
  while (4 + 2 * body.size() + 2 < lineLength) body.push_back(0x00);
  if (4 + 2 * body.size() + 2 != lineLength || body.size() > 250) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex2 = [](std::string& out, std::uint8_t b) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  };
  std::string line = "S0";
  const auto count = static_cast<std::uint8_t>(body.size() + 1);
  unsigned sum = count;
  hex2(line, count);
  for (std::uint8_t b : body) {
    hex2(line, b);
    sum += b;
  }
  hex2(line, static_cast<std::uint8_t>(~sum & 0xFF));
  return line;
}

std::string backupSrecordText(const FirmwareImage& image, const SectorMap& sectors,
                              const std::string& firstLine) {
  std::string out;
  if (!firstLine.empty()) out += firstLine + kRecordLineEnd;
  constexpr std::size_t kLine = 16;
  for (std::size_t s = 0; s < image.sizeKiB(); ++s) {
    if (!sectors.used(s)) continue;
    const std::uint8_t* bytes = image.data() + s * kSectorSize;
    if (std::all_of(bytes, bytes + kSectorSize, [](std::uint8_t b) { return b == 0xFF; })) continue;
    for (std::size_t i = 0; i < kSectorSize; i += kLine) {
      out += metrologyS3Line(static_cast<std::uint32_t>(s * kSectorSize + i), bytes + i, kLine);
      out += kRecordLineEnd;
    }
  }
  out += "S70500000000FA";
  out += kRecordLineEnd;
  return out;
}

bool writeBackupFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    if (!file) {
      file.close();
      std::error_code ec;
      std::filesystem::remove(part, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) std::filesystem::remove(part, ec);
  return !ec;
}

}  // namespace zq
