/*
 * Formats trace lines with times in milliseconds since the start given to open(); until open()
 * succeeds, line() and event() do nothing.
 */
#include "sim/trace.h"

#include <stdexcept>
#include <string>

namespace sim {

char parityLetter(Parity p) {
  switch (p) {
    case Parity::None: return 'N';
    case Parity::Even: return 'E';
    case Parity::Odd: return 'O';
  }
  // Reached only by a value that is none of the enumerators.
  return 'N';
}

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

void Trace::open(const std::string& path, Clock::time_point start) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) throw std::runtime_error("cannot write the trace " + path);
  // Line buffered, so each finished line reaches the file at once and can be read while the
  // simulator runs or after it is killed.
  std::setvbuf(file_, nullptr, _IOLBF, 1 << 16);
  start_ = start;
}

double Trace::ms(Clock::time_point at) const {
  return std::chrono::duration<double, std::milli>(at - start_).count();
}

void Trace::line(Clock::time_point at, std::string_view dir, std::uint32_t baud, Parity parity,
                 std::string_view mode, std::string_view kind,
                 std::span<const std::uint8_t> bytes) {
  if (file_ == nullptr) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High digit first: 0xAD gives "AD".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  // The views need not end in a null character, hence a length with each.
  std::fprintf(file_, "%.3f %.*s %u-8%c1 %.*s %.*s %s\n", ms(at), static_cast<int>(dir.size()),
               dir.data(), baud, parityLetter(parity), static_cast<int>(mode.size()), mode.data(),
               static_cast<int>(kind.size()), kind.data(), hex.c_str());
}

void Trace::event(Clock::time_point at, std::string_view text) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%.3f -- %.*s\n", ms(at), static_cast<int>(text.size()), text.data());
}

}  // namespace sim
