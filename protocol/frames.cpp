#include "protocol/frames.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace zq {

namespace {

constexpr std::uint16_t kBootCrcGenerator = 0x9EB3;

// Tables of the frame CRC, sixteen bytes at a time. Table 0 is the byte-wise one: entry i is
// the register after feeding byte i into a zero register, so one step is
// crc = (crc << 8) ^ table0[(crc >> 8) ^ byte]. Table k is byte i followed by k zero bytes. The
// register only reaches the first two bytes of a block, so a block of 16 is 16 independent
// look-ups: a frame of 1 KiB costs a fifth of the byte-wise loop.
constexpr int kCrcSlices = 16;
using BootCrcTables = std::array<std::array<std::uint16_t, 256>, kCrcSlices>;

constexpr BootCrcTables makeBootCrcTables() {
  BootCrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000u) ? static_cast<std::uint16_t>((reg << 1) ^ kBootCrcGenerator)
                            : static_cast<std::uint16_t>(reg << 1);
    }
    t[0][i] = reg;
  }
  for (int k = 1; k < kCrcSlices; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}

constexpr std::array<std::uint16_t, 256> makeModbusTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto reg = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1u) ? static_cast<std::uint16_t>((reg >> 1) ^ 0xA001u)
                       : static_cast<std::uint16_t>(reg >> 1);
    }
    table[i] = reg;
  }
  return table;
}

constexpr BootCrcTables kBootCrc = makeBootCrcTables();
constexpr auto kModbusTable = makeModbusTable();

std::uint32_t reverseBits(std::uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

void putCrcHighFirst(std::uint8_t* p, std::uint16_t crc) {
  p[0] = static_cast<std::uint8_t>(crc >> 8);
  p[1] = static_cast<std::uint8_t>(crc);
}

constexpr std::uint8_t kUdpMagic[4] = {'w', 'o', 'r', 'k'};
constexpr std::size_t kUdpHeader = 12;

}  // namespace

std::uint16_t BootCrc16(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (; count >= kCrcSlices; bytes += kCrcSlices, count -= kCrcSlices) {
    // The register's high byte goes with the block's first byte, its low byte with the second.
    unsigned x = kBootCrc[kCrcSlices - 1][bytes[0] ^ (crc >> 8)] ^ kBootCrc[kCrcSlices - 2][bytes[1] ^ (crc & 0xFFu)];
    for (int j = 2; j < kCrcSlices; ++j) x ^= kBootCrc[kCrcSlices - 1 - j][bytes[j]];
    crc = static_cast<std::uint16_t>(x);
  }
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kBootCrc[0][((crc >> 8) ^ bytes[i]) & 0xFFu]);
  }
  return crc;
}

std::uint16_t crc16Modbus(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kModbusTable[(crc ^ bytes[i]) & 0xFFu]);
  }
  return crc;
}

std::uint32_t IdentityAnswer(std::uint32_t challenge, std::uint32_t key) {
  // 32 passes of s += a*K + r*(K+1) with a and r doubling each pass sum to
  // (a*K + r*(K+1)) * (2^32 - 1), which is the negation modulo 2^32.
  const std::uint32_t r = reverseBits(challenge);
  return 0u - (challenge * key + r * (key + 1u));
}

std::uint32_t IdentityAnswerLoop(std::uint32_t challenge, std::uint32_t key) {
  std::uint32_t a = challenge;
  std::uint32_t r = reverseBits(challenge);
  std::uint32_t s = 0;
  for (int pass = 0; pass < 32; ++pass) {
    s = s + a * key - (~key) * r;
    a <<= 1;
    r <<= 1;
  }
  return s;
}

std::size_t finishSerialFrame(std::uint8_t* frame, std::uint16_t txLength) {
  // A frame holds at least the header and the command byte and fits the 2048-byte buffer with
  // its CRC; anything else is not a frame and nothing is written.
  if (txLength < 5 || txLength > kMaxSerialLength + 4) return 0;
  putU16(frame + 2, static_cast<std::uint16_t>(txLength - 4));
  putCrcHighFirst(frame + txLength, BootCrc16(frame, txLength));
  return static_cast<std::size_t>(txLength) + 2;
}

std::vector<std::uint8_t> buildSerialFrame(std::uint8_t marker2, std::uint8_t command,
                                           std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxSerialLength - 1u) {
    throw std::length_error("serial frame payload longer than 2041 bytes");
  }
  const auto txLength = static_cast<std::uint16_t>(5 + payload.size());
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(txLength) + 2);
  frame[0] = kMarker;
  frame[1] = marker2;
  frame[4] = command;
  if (!payload.empty()) std::memcpy(frame.data() + 5, payload.data(), payload.size());
  finishSerialFrame(frame.data(), txLength);
  return frame;
}

FrameCheck checkSerialFrame(const std::uint8_t* frame, std::size_t count, std::uint8_t marker2) {
  if (count < 4) return FrameCheck::TooShort;
  if (frame[0] != kMarker || frame[1] != marker2) return FrameCheck::BadMarker;
  const std::uint16_t n = getU16(frame + 2);
  // N counts the command byte, so 0 is as malformed as a length beyond the buffer.
  if (n == 0 || n > kMaxSerialLength) return FrameCheck::BadLength;
  const std::size_t expected = static_cast<std::size_t>(n) + 6;
  if (count < expected) return FrameCheck::TooShort;
  if (count > expected) return FrameCheck::BadLength;
  if (BootCrc16(frame, count) != 0) return FrameCheck::BadCrc;
  return FrameCheck::Ok;
}

std::size_t finishUdpFrame(std::uint8_t* frame) {
  const std::size_t l = getU16(frame + 8);
  // The frame must fit the 2048-byte transmit buffer with its CRC.
  if (kUdpHeader + l + 2 > kFrameBufferSize) return 0;
  putCrcHighFirst(frame + kUdpHeader + l, BootCrc16(frame, kUdpHeader + l));
  return l + kUdpHeader + 2;
}

std::vector<std::uint8_t> buildUdpFrame(std::uint32_t modelCode, std::uint16_t command,
                                        std::span<const std::uint8_t> payload) {
  if (payload.size() > kFrameBufferSize - kUdpHeader - 2) {
    throw std::length_error("UDP frame payload longer than 2034 bytes");
  }
  std::vector<std::uint8_t> frame(kUdpHeader + payload.size() + 2);
  std::memcpy(frame.data(), kUdpMagic, sizeof kUdpMagic);
  putU32(frame.data() + 4, modelCode);
  putU16(frame.data() + 8, static_cast<std::uint16_t>(payload.size()));
  putU16(frame.data() + 10, command);
  if (!payload.empty()) std::memcpy(frame.data() + kUdpHeader, payload.data(), payload.size());
  finishUdpFrame(frame.data());
  return frame;
}

std::size_t firstUdpDatagram(const std::uint8_t* bytes, std::size_t count) {
  if (count < kUdpHeader) return count;
  const std::size_t first = static_cast<std::size_t>(getU16(bytes + 8)) + kUdpHeader + 2;
  if (first + sizeof kUdpMagic <= count &&
      std::memcmp(bytes + first, kUdpMagic, sizeof kUdpMagic) == 0)
    return first;
  return count;
}

FrameCheck checkUdpFrame(const std::uint8_t* frame, std::size_t count, std::uint32_t modelCode) {
  if (count < kUdpHeader) return FrameCheck::TooShort;
  if (std::memcmp(frame, kUdpMagic, sizeof kUdpMagic) != 0 || getU32(frame + 4) != modelCode) {
    return FrameCheck::BadMarker;
  }
  if (count > kMaxUdpReply) return FrameCheck::BadLength;
  // Compared at full width: a length near 65535 must not wrap around to a short datagram and
  // send the reader far past the received bytes.
  const std::size_t expected = static_cast<std::size_t>(getU16(frame + 8)) + kUdpHeader + 2;
  if (count != expected) return FrameCheck::BadLength;
  if (BootCrc16(frame, count) != 0) return FrameCheck::BadCrc;
  return FrameCheck::Ok;
}

void buildIdentityAnswerFrame(std::uint8_t* out, std::uint32_t answer) {
  out[0] = kMarker;
  out[1] = kMarkerTool;
  putU16(out + 2, 5);
  out[4] = cmd::kIdentity;
  putU32(out + 5, answer);
  putCrcHighFirst(out + 9, BootCrc16(out, 9));
}

}  // namespace zq
