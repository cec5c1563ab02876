// The trace of a simulator run: one line per frame received or sent,
//
//   <ms since start> <rx|tx> <baud>-8<N|E|O>1 <app|boot> <kind> <bytes in hex>
//
// and lines "<ms> -- <event>" for what the device does (restart, run, power loss). Kinds on
// rx: frame, burst, entry, bytes (application bytes that form no entry frame), junk (bootloader
// bytes that form no frame), ignored (received at a speed the device's UART does not take),
// dead (received after power loss); on tx: frame, echo, noise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace sim {

enum class Parity { None, Even, Odd };

char parityLetter(Parity p);

class Trace {
 public:
  using Clock = std::chrono::steady_clock;

  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Opens the file (replaced); throws std::runtime_error when it cannot.
  void open(const std::string& path, Clock::time_point start);
  bool enabled() const { return file_ != nullptr; }

  void line(Clock::time_point at, std::string_view dir, std::uint32_t baud, Parity parity,
            std::string_view mode, std::string_view kind, std::span<const std::uint8_t> bytes);
  void event(Clock::time_point at, std::string_view text);

 private:
  double ms(Clock::time_point at) const;
  std::FILE* file_ = nullptr;
  Clock::time_point start_{};
};

}  // namespace sim
