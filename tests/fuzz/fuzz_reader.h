// Shared body of the reader fuzz targets: the input's first bytes choose the reader's
// arguments, the rest is the file text. Whatever the text, the reader must not touch memory
// outside the image, and an image it returns has the size asked for with marks inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/readers.h"

namespace zq::fuzz {

inline constexpr std::size_t kSizes[] = {32, 64, 128, 256, 342, 384, 512, 2048};

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Runs one read; `prefix` bytes of the input were used for the arguments.
inline void runReader(ReaderCall call, const std::uint8_t* data, std::size_t size,
                      std::size_t prefix) {
  if (size < prefix) return;
  const std::string_view text(reinterpret_cast<const char*>(data) + prefix, size - prefix);
  SectorMap map;
  TextReport report;
  bool picture = false;
  call.picture = &picture;
  const auto image = parseFirmwareText(text, call, map, report);
  if (image) {
    check(image->size() == call.sizeKiB * kSectorSize);
  } else {
    check(!report.lastError().empty());
  }
  for (std::size_t s = call.sizeKiB; s < kSectorMapSize; ++s) check(!map.used(s));
}

}  // namespace zq::fuzz
