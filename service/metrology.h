// Readout of the metrologically significant part of a device's software into a Motorola S3 file
// with its CRC-32. The readout itself is link-independent; each link supplies the exchange that
// fetches one 1-KiB block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/serial_steps.h"
#include "protocol/session.h"

namespace zq {

inline constexpr int kMetrologyBlocks = 32;
inline constexpr std::size_t kMetrologySize = kMetrologyBlocks * 1024;  // 32 KiB
inline constexpr std::uint32_t kMetrologyBase = 0x08080000;

// The 2048 S3 lines of the readout, each ended by CR LF, addresses from 0x08080000.
std::string metrologyRecords(std::span<const std::uint8_t, kMetrologySize> area);
// CRC-32 (zlib) of a text.
std::uint32_t metrologyCrc32(std::string_view text);

// The name the save dialog proposes for a model's readout (Ethernet and serial: list index;
// USB: UsbKind); empty for a model without readout.
std::string_view metrologyFileName(ConnectionType connection, int device);

// True for the LOMAR-2 PINDO entries of the serial and the Ethernet list.
bool reportsFixedDigest(ConnectionType connection, DeviceIndex device);

// The fixed digest of the LOMAR-2 PINDO, kept scrambled in memory and unscrambled when shown.
class FixedDigest {
 public:
  explicit FixedDigest(const std::array<std::uint8_t, 16>& digest);
  std::string hex() const;  // 32 upper-case hex digits

 private:
  static constexpr std::uint8_t kScramble = 0xA5;
  std::array<std::uint8_t, 16> scrambled_{};
};

// The text of the result box.
std::string metrologyReportText(const std::string& path, ConnectionType connection,
                                DeviceIndex device, std::uint32_t crc,
                                const DeviceSettings& settings);

// One link's exchange of the readout.
class MetrologyLink {
 public:
  virtual ~MetrologyLink() = default;
  // Called every 10 ms while the save dialog is open.
  virtual void whileChoosing(StepContext&) {}
  // Fetches block i (0..31) into `out`. On failure the link has reported and ended the
  // session as its rules say; the readout then stops.
  virtual bool fetchBlock(StepContext& ctx, int block, std::uint8_t* out) = 0;
};

// The serial exchange: frame 0x04 with the block offset, one send, up to 10 receive calls.
class SerialMetrologyLink : public MetrologyLink {
 public:
  explicit SerialMetrologyLink(ComPort& port) : port_(port) {}
  bool fetchBlock(StepContext& ctx, int block, std::uint8_t* out) override;

 private:
  ComPort& port_;
};

// The readout step (bit 0x1000) over `link`; nullptr shows "Неизвестный тип подключения!".
// True when a file was written and reported.
bool metrologyReadout(StepContext& ctx, MetrologyLink* link, std::string_view defaultFileName);
// The readout on the serial link.
bool serialMetrologyReadout(SerialContext& ctx, std::string_view defaultFileName);

}  // namespace zq
