// The wire between the simulated HID bus of `zqsim usb` and its backend in the tool
// (link/hid_backend_sim.cpp): loopback TCP, one connection per purpose, messages of
//
//   type (1 byte) | payload length (2 bytes, little-endian) | payload
//
// A connection's first message says what it is for:
//   'L'            list: answered by one 'l' (count u8, then per interface vendor u16, product
//                  u16, path length u8, path), then closed by the bus
//   'W'            watch: the bus sends 'c' ('A' arrival or 'R' removal) on every change
//   'O' path       open: answered by 'o' (HidOpenError u8, code i32, vendor u16, product u16,
//                  input length u16, output length u16, product string length u8, product
//                  string UTF-8). After a good open the tool sends output reports as 'r' with
//                  64 bytes, the bus answers each one the device took with 'a', and sends the
//                  device's input reports as 'r' with 64 bytes. The bus closes the connection
//                  when the device is unplugged or re-enumerates.
//   'P' index u8, plugged u8
//                  plug or unplug device `index` of the bus: answered by 'p', then closed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zq::hidsim {

inline constexpr std::uint8_t kList = 'L';
inline constexpr std::uint8_t kListReply = 'l';
inline constexpr std::uint8_t kWatch = 'W';
inline constexpr std::uint8_t kChange = 'c';
inline constexpr std::uint8_t kOpen = 'O';
inline constexpr std::uint8_t kOpenReply = 'o';
inline constexpr std::uint8_t kReport = 'r';
inline constexpr std::uint8_t kWritten = 'a';
inline constexpr std::uint8_t kPlug = 'P';
inline constexpr std::uint8_t kPlugReply = 'p';

inline constexpr std::size_t kHeader = 3;
// An input length of the open reply that stands for a report description that cannot be read.
inline constexpr std::uint16_t kNoDescriptor = 0xFFFF;

struct Message {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Payloads are at most 65535 bytes (every message of the wire is far shorter).
inline std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const std::size_t n = std::min<std::size_t>(payload.size(), 0xFFFF);
  std::vector<std::uint8_t> out;
  out.reserve(kHeader + n);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Collects the bytes of a stream and cuts them into messages.
class MessageReader {
 public:
  void feed(const std::uint8_t* bytes, std::size_t n) { buffer_.insert(buffer_.end(), bytes, bytes + n); }
  std::optional<Message> next() {
    if (buffer_.size() - at_ < kHeader) return compact();
    const std::size_t length = buffer_[at_ + 1] | (static_cast<std::size_t>(buffer_[at_ + 2]) << 8);
    if (buffer_.size() - at_ < kHeader + length) return compact();
    Message m;
    m.type = buffer_[at_];
    m.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + kHeader),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + kHeader + length));
    at_ += kHeader + length;
    return m;
  }

 private:
  std::optional<Message> compact() {
    if (at_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
    }
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
};

// Little-endian fields of a payload.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::uint8_t u8() { return take(1) ? bytes_[at_ - 1] : 0; }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return static_cast<std::uint16_t>(bytes_[at_ - 2] | (bytes_[at_ - 1] << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::string text(std::size_t n) {
    if (!take(n)) return {};
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at_ - n), n);
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

inline void putU8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  putU16(out, static_cast<std::uint16_t>(v));
  putU16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void putText(std::vector<std::uint8_t>& out, const std::string& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Plugs (true) or unplugs device `index` of the bus at host:port; false when the bus could not
// be asked.
bool plugSimulatedDevice(const std::string& host, std::uint16_t port, int index, bool plugged);

}  // namespace zq::hidsim
