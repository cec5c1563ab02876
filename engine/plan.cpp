#include "engine/plan.h"

#include <algorithm>

#include "engine/ethernet_procedures.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"
#include "protocol/serial_variants.h"

namespace zq {
namespace {

constexpr std::uint64_t kSector = 1024;
// Frame sizes on the wire: a 1-KiB write (header, offset, data, CRC) and its short answer, a
// read-back request and its 1-KiB answer.
constexpr std::uint64_t kWriteFrame = 1034;
constexpr std::uint64_t kShortFrame = 10;
constexpr std::uint64_t kUdpHeader = 14;  // UDP form: header, command, length, CRC
constexpr std::uint64_t kReport = 64;
constexpr double kUsbFramePause = 0.010;   // before each frame
constexpr double kUsbReportTime = 0.001;   // one report per millisecond (full speed)
constexpr double kEthernetExchange = 0.002;  // a round trip on a local network

std::int64_t usedIn(const SectorMap& map, int first, int end) {
  std::int64_t n = 0;
  for (int k = std::max(first, 0); k < end; ++k)
    if (map.used(static_cast<std::size_t>(k))) ++n;
  return n;
}

// 1 + the highest used sector below 512 (what the automatic erase asks to erase).
std::int64_t automaticEraseCount(const SectorMap& map) {
  for (int k = 511; k >= 0; --k)
    if (map.used(static_cast<std::size_t>(k))) return k + 1;
  return 0;
}

std::int64_t serialSectors(const Procedure& row, const Step& s, const SectorMap& map) {
  const int kib = row.image.sizeKiB;
  switch (static_cast<SerialStepKind>(s.kind)) {
    case SerialStepKind::EraseAutoOrPlain: return automaticEraseCount(map);
    case SerialStepKind::EraseSectors: return usedIn(map, 7, 29);
    case SerialStepKind::ErasePages: {
      std::int64_t pages = 0;
      for (int p = 2; p < 128; ++p)
        if (map.used(static_cast<std::size_t>(2 * p)) || map.used(static_cast<std::size_t>(2 * p + 1))) ++pages;
      return pages * 2;
    }
    case SerialStepKind::Program:
    case SerialStepKind::Verify: return usedIn(map, s.b, std::min(s.c, kib));
    case SerialStepKind::ErasePlain:
    case SerialStepKind::Variant: return -1;
    default: return 0;
  }
}

std::int64_t udpSectors(const Procedure& row, const Step& s, const SectorMap& map) {
  switch (static_cast<UdpStepKind>(s.kind)) {
    case UdpStepKind::Erase: return -1;
    case UdpStepKind::Program:
    case UdpStepKind::Verify: return usedIn(map, 0, std::min(s.a, row.image.sizeKiB));
    default: return 0;
  }
}

std::int64_t tcpSectors(const Procedure&, const Step& s, const SectorMap& map) {
  switch (static_cast<TcpStepKind>(s.kind)) {
    case TcpStepKind::EraseAutoOrPlain: return automaticEraseCount(map);
    case TcpStepKind::Program:
    case TcpStepKind::Verify: return usedIn(map, s.b, std::min(s.c, s.a));
    default: return 0;
  }
}

std::int64_t usbSectors(const Procedure& row, const Step& s, const SectorMap& map) {
  switch (static_cast<UsbStepKind>(s.kind)) {
    case UsbStepKind::Erase: return -1;
    case UsbStepKind::Program:
    case UsbStepKind::Verify: return usedIn(map, 0, std::min(s.a, row.image.sizeKiB));
    default: return 0;
  }
}

}  // namespace

std::string_view stepName(const Step& step) {
  switch (step.bit) {
    case mask::kConnect: return "connect";
    case mask::kErase: return "erase";
    case mask::kProgram: return "program";
    case mask::kVerify: return "verify";
    case mask::kRun: return "run";
    case mask::kResetCfg: return "reset-settings";
    case mask::kWriteSerial: return "serial-number";
    case mask::kFramRead: return "fram-read";
    case mask::kFramWrite: return "fram-write";
    case mask::kFramFill: return "fram-fill";
    case mask::kClockSet: return "clock-set";
    case mask::kClockRead: return "clock-read";
    case mask::kMetrology: return "metrology";
  }
  return "step";
}

std::int64_t stepSectors(const Procedure& row, const Step& step, const SectorMap& map) {
  switch (row.link) {
    case LinkKind::Serial: return serialSectors(row, step, map);
    case LinkKind::Udp: return udpSectors(row, step, map);
    case LinkKind::Tcp: return tcpSectors(row, step, map);
    case LinkKind::Usb: return usbSectors(row, step, map);
  }
  return 0;
}

PassPlan planPass(const Procedure& row, const SectorMap& map) {
  PassPlan plan;
  for (const Step& step : row.steps) {
    if ((step.bit & mask::kAuto) == 0) continue;
    const std::int64_t n = stepSectors(row, step, map);
    plan.steps.push_back({stepName(step), step.bit, n});
    std::int64_t* total = step.bit == mask::kErase     ? &plan.eraseSectors
                          : step.bit == mask::kProgram ? &plan.programSectors
                          : step.bit == mask::kVerify  ? &plan.verifySectors
                                                       : nullptr;
    if (total != nullptr) *total = (n < 0 || *total < 0) ? -1 : *total + n;
  }
  // A model's own program and verify walk the image's used sectors below its size.
  const std::int64_t used = usedIn(map, 0, row.image.sizeKiB);
  const std::uint64_t writes = static_cast<std::uint64_t>(plan.programSectors < 0 ? used : plan.programSectors);
  const std::uint64_t reads = static_cast<std::uint64_t>(plan.verifySectors < 0 ? used : plan.verifySectors);
  plan.exchanges = writes + reads + 2;  // and connect and run
  switch (row.link) {
    case LinkKind::Serial: {
      plan.wireBytes = writes * (kWriteFrame + kShortFrame) + reads * (kShortFrame + kWriteFrame);
      // One start bit, eight data bits, one stop bit (a parity bit where the line has one).
      plan.wireSeconds = static_cast<double>(plan.wireBytes) * 10.0 / row.line.baud;
      break;
    }
    case LinkKind::Usb: {
      const std::uint64_t perBlock = (kWriteFrame + kReport - 1) / kReport + 1;
      plan.reports = (writes + reads) * perBlock;
      plan.wireSeconds = static_cast<double>(plan.exchanges) * kUsbFramePause +
                         static_cast<double>(plan.reports) * kUsbReportTime;
      break;
    }
    case LinkKind::Udp:
    case LinkKind::Tcp:
      plan.wireBytes = (writes + reads) * (kSector + kUdpHeader + kShortFrame);
      plan.wireSeconds = static_cast<double>(plan.exchanges) * kEthernetExchange;
      break;
  }
  return plan;
}

bool isProtected(const Procedure& row, int sector) {
  for (const SectorRange& r : row.protectedSectors)
    if (sector >= r.first && sector <= r.last) return true;
  return false;
}

std::optional<ReadBackSpan> readBackSpan(const Procedure& row, DeviceIndex device) {
  for (const Step& s : row.steps) {
    if (s.bit != mask::kVerify) continue;
    switch (row.link) {
      case LinkKind::Serial: {
        const auto kind = static_cast<SerialStepKind>(s.kind);
        if (kind == SerialStepKind::Verify) return ReadBackSpan{s.b, std::min(s.c, row.image.sizeKiB), &s};
        const SerialVariant* v = serialVariant(device);
        if (kind != SerialStepKind::Variant || s.a != static_cast<int>(VariantStep::Verify) || v == nullptr ||
            v->qor || (v->kind != VariantKind::A && v->kind != VariantKind::B && v->kind != VariantKind::D))
          return std::nullopt;
        return ReadBackSpan{0, std::min(v->sectors, row.image.sizeKiB), &s};
      }
      case LinkKind::Udp: return ReadBackSpan{0, std::min(s.a, row.image.sizeKiB), &s};
      case LinkKind::Tcp: return ReadBackSpan{s.b, std::min(s.c, s.a), &s};
      case LinkKind::Usb: return ReadBackSpan{0, std::min(s.a, row.image.sizeKiB), &s};
    }
  }
  return std::nullopt;
}

}  // namespace zq
