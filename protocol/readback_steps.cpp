#include "protocol/readback_steps.h"

#include <chrono>
#include <cstring>
#include <string>

#include "protocol/frames.h"

namespace zq {
namespace {

constexpr int kSerialSends = 3;
constexpr int kSerialReceives = 3;
constexpr int kUdpAttempts = 3;
constexpr auto kUsbLimit = std::chrono::milliseconds(1000);

// A reply must carry the whole sector: a short one is no copy of the device's flash.
bool carriesSector(std::size_t frameLength, std::size_t dataAt) {
  return frameLength >= dataAt + kReadBackBytes;
}

}  // namespace

bool serialReadBack(SerialContext& ctx, int first, int sector, SectorBytes out) {
  FrameBuffers& frames = ctx.frames;
  const auto offset = static_cast<std::uint32_t>(sector - first) * kReadBackBytes;
  for (int send = 0; send < kSerialSends; ++send) {
    beginBootFrame(frames, cmd::kVerify, 8);
    putU24(frames.tx.data() + 5, offset);
    sendSerialFrame(ctx);
    if (receiveReplyAt(ctx, kSerialReceives, cmd::kVerify, offset, ReplyMatch::CommandAndOffset)) {
      if (!carriesSector(static_cast<std::size_t>(getU16(frames.rx.data() + 2)) + 4, 8)) break;
      std::memcpy(out.data(), frames.rx.data() + 8, kReadBackBytes);
      return true;
    }
    if (sessionEnded(ctx)) return false;
  }
  return transferFailure(ctx, " ,3 pass)");
}

bool tcpReadBack(TcpContext& ctx, int first, int sector, SectorBytes out) {
  FrameBuffers& frames = ctx.frames;
  beginBootFrame(frames, cmd::kVerify, 8);
  putU24(frames.tx.data() + 5, static_cast<std::uint32_t>(sector - first) * kReadBackBytes);
  if (!tcpExchange(ctx) || frames.rx[4] != cmd::kVerify ||
      !carriesSector(static_cast<std::size_t>(getU16(frames.rx.data() + 2)) + 4, 8)) {
    failSession(ctx, "Соединение прервано");
    return false;
  }
  std::memcpy(out.data(), frames.rx.data() + 8, kReadBackBytes);
  return true;
}

bool udpReadBack(UdpContext& ctx, int sector, SectorBytes out) {
  std::uint8_t payload[4];
  putU32(payload, static_cast<std::uint32_t>(sector));
  for (int attempt = 0; attempt < kUdpAttempts; ++attempt) {
    if (!udpExchange(ctx, cmd::kVerify, payload)) {
      if (sessionEnded(ctx)) return false;
      continue;
    }
    const std::uint16_t command = udpReplyCommand(ctx);
    if (command == cmd::kRefused) {
      failSession(ctx, "Команда не принята");
      return false;
    }
    // A late reply to an earlier request is passed over.
    if (command != cmd::kVerify || udpReplyLength(ctx) != 4 + kReadBackBytes ||
        getU32(ctx.frames.rx.data() + 12) != static_cast<std::uint32_t>(sector))
      continue;
    std::memcpy(out.data(), ctx.frames.rx.data() + 16, kReadBackBytes);
    return true;
  }
  failSession(ctx, "Превышено время ожидания ответа");
  return false;
}

bool usbReadBack(UsbContext& ctx, int sector, SectorBytes out) {
  putU24(ctx.frames.tx.data() + 5, static_cast<std::uint32_t>(sector) * kReadBackBytes);
  if (!usbCommand(ctx, cmd::kVerify, 3, kUsbLimit)) {
    // The command has kept its failure already.
    endSession(ctx);
    return false;
  }
  if (ctx.frames.count() < 10 + kReadBackBytes) {
    failSession(ctx, "Read-back of sector " + std::to_string(sector) + ": the reply is too short");
    return false;
  }
  std::memcpy(out.data(), ctx.frames.rx.data() + 8, kReadBackBytes);
  return true;
}

}  // namespace zq
