// The in-memory copy of a device's flash and the map of the 1-KiB sectors a file filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

inline constexpr std::size_t kSectorSize = 1024;
inline constexpr std::size_t kSectorMapSize = 2048;

// K x 1024 bytes, erased value 0xFF.
class FirmwareImage {
 public:
  explicit FirmwareImage(std::size_t sizeKiB) : bytes_(sizeKiB * kSectorSize, 0xFF) {}
  std::size_t size() const { return bytes_.size(); }
  std::size_t sizeKiB() const { return bytes_.size() / kSectorSize; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// 2048 one-byte flags of used sectors. One instance lives in the program's context and outlives
// every image: it always describes the last read.
class SectorMap {
 public:
  void clear(std::size_t first, std::size_t count) {
    for (std::size_t s = first; s < first + count && s < kSectorMapSize; ++s) flags_[s] = 0;
  }
  void clearAll() { flags_.fill(0); }
  void mark(std::size_t sector) {
    if (sector < kSectorMapSize) flags_[sector] = 1;
  }
  bool used(std::size_t sector) const { return sector < kSectorMapSize && flags_[sector] != 0; }
  std::uint8_t flag(std::size_t sector) const { return sector < kSectorMapSize ? flags_[sector] : 0; }
  // True when any sector in first..last (inclusive) is marked.
  bool anyUsed(std::size_t first, std::size_t last) const {
    for (std::size_t s = first; s <= last && s < kSectorMapSize; ++s)
      if (flags_[s]) return true;
    return false;
  }

 private:
  std::array<std::uint8_t, kSectorMapSize> flags_{};
};

}  // namespace zq
