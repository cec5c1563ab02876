#include "link/hid_report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace zq {

namespace {

enum : std::uint8_t { kMain = 0, kGlobal = 1 };
enum : std::uint8_t { kInput = 0x8, kOutput = 0x9 };
enum : std::uint8_t { kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };

struct Globals {
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t reportId = 0;
};

struct Bits {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

std::uint16_t bytesWithId(std::uint64_t bits) {
  const std::uint64_t bytes = (bits + 7) / 8 + 1;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(bytes, 0xFFFF));
}

}  // namespace

std::optional<HidCaps> reportSizesFromDescriptor(std::span<const std::uint8_t> d) {
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, Bits> reports;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 3 > d.size()) return std::nullopt;
      const std::size_t size = d[i + 1];
      if (i + 3 + size > d.size()) return std::nullopt;
      i += 3 + size;
      continue;
    }
    static constexpr std::size_t kSizes[] = {0, 1, 2, 4};
    const std::size_t size = kSizes[prefix & 3];
    if (i + 1 + size > d.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    if (type == kGlobal) {
      switch (tag) {
        case kReportSize: g.reportSize = value; break;
        case kReportCount: g.reportCount = value; break;
        case kReportId: g.reportId = value; break;
        case kPush: stack.push_back(g); break;
        case kPop:
          if (stack.empty()) return std::nullopt;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == kMain && (tag == kInput || tag == kOutput)) {
      const std::uint64_t bits = static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
      Bits& r = reports[g.reportId];
      (tag == kInput ? r.input : r.output) += bits;
    }
    i += 1 + size;
  }
  HidCaps caps;
  for (const auto& [id, bits] : reports) {
    if (bits.input > 0) caps.inputReportLength = std::max(caps.inputReportLength, bytesWithId(bits.input));
    if (bits.output > 0) caps.outputReportLength = std::max(caps.outputReportLength, bytesWithId(bits.output));
  }
  return caps;
}

}  // namespace zq
