// Frames on the Ethernet link's UDP side and the UDP bootloader steps: connect by IP address or
// by serial number, serial number, erase, program, verify, reset and keep-alive. Every step
// follows the step contract and returns false when it failed or was stopped.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/udp_socket.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "protocol/step_contract.h"

namespace zq {

// The commands of the requests sent in a session so far. A valid reply of one of them that
// stands in front of the awaited reply of another is a late one of an earlier exchange.
class UdpRequestLog {
 public:
  void add(std::uint16_t command) {
    if (command < 64) commands_ |= std::uint64_t{1} << command;
  }
  bool has(std::uint16_t command) const { return command < 64 && (commands_ >> command & 1) != 0; }
  void clear() { commands_ = 0; }

 private:
  std::uint64_t commands_ = 0;
};

// The context of a UDP step: the session's context, the UDP socket of the session and the log
// of its requests (none: replies of other commands are never passed over).
struct UdpContext : StepContext {
  UdpSocket& socket;
  UdpRequestLog* requests = nullptr;
};

inline constexpr std::size_t kUdpConnectRequestSize = 48;
inline constexpr std::size_t kUdpPasswordField = 32;

// The 48-byte connect request: "boot", model code, serial number, IP address (network byte
// order), the password zero-filled to 32 bytes (a longer one is cut at 32).
std::array<std::uint8_t, kUdpConnectRequestSize> udpConnectRequest(std::uint32_t modelCode,
                                                                   std::uint32_t serial, Ipv4 ip,
                                                                   std::string_view password);

// Completes the UDP frame in the transmit buffer (CRC behind the payload of length L) and sends
// it as one datagram. A failure reports "error: fail to send UDP data" and ends the session.
bool sendUdpFrame(UdpContext& ctx);
// Checks the datagram the receive thread collects, waiting up to polls x 10 ms for each one
// and answering identity challenges; true when a valid frame that is no challenge is in rx.
bool receiveUdpFrame(UdpContext& ctx, int polls);
// 10-ms polls a reply is awaited for (2 s).
inline constexpr int kUdpReplyPolls = 200;
// One exchange: command, payload, resetReceive, send, receive with the given polls.
bool udpExchange(UdpContext& ctx, std::uint16_t command, std::span<const std::uint8_t> payload,
                 int polls = kUdpReplyPolls);
// The reply in rx.
inline std::uint16_t udpReplyCommand(const UdpContext& ctx) { return getU16(ctx.frames.rx.data() + 10); }
inline std::uint16_t udpReplyLength(const UdpContext& ctx) { return getU16(ctx.frames.rx.data() + 8); }

bool udpConnect(UdpContext& ctx, std::uint32_t modelCode);  // 0x0001
bool udpReadSerialNumber(UdpContext& ctx);
bool udpWriteSerialNumber(UdpContext& ctx);  // 0x0040
bool udpErase(UdpContext& ctx);              // 0x0002
bool udpProgram(UdpContext& ctx, int n);     // 0x0004
bool udpVerify(UdpContext& ctx, int n);      // 0x0008
bool udpReset(UdpContext& ctx);              // 0x0010
bool udpKeepAlive(UdpContext& ctx);          // idle supervision

}  // namespace zq
