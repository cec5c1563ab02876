// Bootloader frames and their checksums, as pure functions over byte buffers. The link-bound
// senders and receivers build on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zq {

inline constexpr std::size_t kFrameBufferSize = 2048;
inline constexpr std::uint16_t kMaxSerialLength = 2042;  // N: command byte plus payload
inline constexpr std::size_t kMaxUdpReply = 1500;

inline constexpr std::uint8_t kMarker = 0x48;        // 'H'
inline constexpr std::uint8_t kMarkerTool = 0x6A;    // 'j'
inline constexpr std::uint8_t kMarkerDevice = 0x65;  // 'e'

namespace cmd {
inline constexpr std::uint8_t kVerify = 0x02;
inline constexpr std::uint8_t kProgram = 0x03;
inline constexpr std::uint8_t kKeepAlive = 0x07;
inline constexpr std::uint8_t kRun = 0x08;
inline constexpr std::uint8_t kReadSerial = 0x09;
inline constexpr std::uint8_t kIdentity = 0x0A;
inline constexpr std::uint8_t kAccepted = 0x0B;
inline constexpr std::uint8_t kFramRead = 0x0C;
inline constexpr std::uint8_t kFramFill = 0x0D;
inline constexpr std::uint8_t kFramWrite = 0x0E;
inline constexpr std::uint8_t kWriteSerial = 0x10;
inline constexpr std::uint8_t kClockRead = 0x11;
inline constexpr std::uint8_t kClockSet = 0x12;
inline constexpr std::uint8_t kRefused = 0x1F;
inline constexpr std::uint8_t kErase = 0x21;
inline constexpr std::uint8_t kResetSettings = 0x22;
}  // namespace cmd

// Frame CRC: generator 0x9EB3, initial 0, MSB first, no reflection; stored high byte first.
std::uint16_t BootCrc16(const std::uint8_t* bytes, std::size_t count);
// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF); stored low byte first.
std::uint16_t crc16Modbus(const std::uint8_t* bytes, std::size_t count);
// Answer to an identity challenge made with the model's key.
std::uint32_t IdentityAnswer(std::uint32_t challenge, std::uint32_t key);
// The same by the 32-pass loop.
std::uint32_t IdentityAnswerLoop(std::uint32_t challenge, std::uint32_t key);

// Serial/TCP form. txLength = bytes before the CRC (N + 4). Writes N into offsets 2..3 and the
// CRC behind; returns the frame size txLength + 2.
std::size_t finishSerialFrame(std::uint8_t* frame, std::uint16_t txLength);
// Builds a whole serial/TCP frame: H, marker2, N, command, payload, CRC.
std::vector<std::uint8_t> buildSerialFrame(std::uint8_t marker2, std::uint8_t command,
                                           std::span<const std::uint8_t> payload);

enum class FrameCheck { Ok, TooShort, BadMarker, BadLength, BadCrc };
// Checks a complete serial/TCP frame of exactly `count` bytes with the given second marker.
FrameCheck checkSerialFrame(const std::uint8_t* frame, std::size_t count, std::uint8_t marker2);

// UDP form. Reads L at offsets 8..9, stores the CRC at 12 + L; returns L + 14.
std::size_t finishUdpFrame(std::uint8_t* frame);
std::vector<std::uint8_t> buildUdpFrame(std::uint32_t modelCode, std::uint16_t command,
                                        std::span<const std::uint8_t> payload);
// Checks a datagram of `count` bytes: "work", model code, L + 14 == count, count <= 1500, CRC.
FrameCheck checkUdpFrame(const std::uint8_t* frame, std::size_t count, std::uint32_t modelCode);
// The size of the first datagram among `count` received bytes: a datagram is appended whole,
// so a second one (a repeated reply, say) can stand behind the first. It is the first one's own
// size (L + 14) when another datagram ("work") follows it, else `count`.
std::size_t firstUdpDatagram(const std::uint8_t* bytes, std::size_t count);

// The 11-byte serial/TCP identity answer 48 6A 05 00 0A <answer u32> <CRC>, into out[0..10].
void buildIdentityAnswerFrame(std::uint8_t* out, std::uint32_t answer);

// Little-endian field helpers.
inline void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putU24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline void putU32(std::uint8_t* p, std::uint32_t v) {
  putU16(p, static_cast<std::uint16_t>(v));
  putU16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t getU24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(getU16(p)) | (static_cast<std::uint32_t>(getU16(p + 2)) << 16);
}

}  // namespace zq
