#include "protocol/udp_steps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "link/local_address.h"
#include "protocol/ip_address_rule.h"
#include "protocol/password_bytes.h"
#include "protocol/block_walk.h"
#include "protocol/frames.h"
#include "protocol/step_contract.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kConnectMagic[4] = {'b', 'o', 'o', 't'};
constexpr std::uint8_t kWorkMagic[4] = {'w', 'o', 'r', 'k'};
constexpr std::uint16_t kKeepAlive = cmd::kKeepAlive;
constexpr int kAttempts = 3;
constexpr std::size_t kSector = 1024;

std::string hex2(std::uint16_t v) { return hexDigits(v, 2); }

// Puts command and payload into the transmit buffer behind "work" and the model code.
void setUdpFrame(FrameBuffers& frames, std::uint16_t command, std::span<const std::uint8_t> payload) {
  putU16(frames.tx.data() + 8, static_cast<std::uint16_t>(payload.size()));
  putU16(frames.tx.data() + 10, command);
  if (!payload.empty()) std::memcpy(frames.tx.data() + 12, payload.data(), payload.size());
  frames.txLength = static_cast<std::uint16_t>(payload.size() + 14);
}

// "... Попытка N" before the second and third attempt.
void attemptText(UdpContext& ctx, const std::string& text, int attempt) {
  ctx.state.setStatusText(attempt == 0 ? text : text + " Попытка " + std::to_string(attempt + 1));
}

std::uint32_t serialFieldValue(const LinkSettings& link) {
  // The S/N field as the window holds it: a decimal number; "-1" (not given) wraps to
  // 0xFFFFFFFF like any other value taken as 32 bits.
  try {
    return static_cast<std::uint32_t>(std::stoll(link.serialNumberText));
  } catch (const std::exception&) {
    return 0xFFFFFFFFu;
  }
}

}  // namespace

std::array<std::uint8_t, kUdpConnectRequestSize> udpConnectRequest(std::uint32_t modelCode,
                                                                   std::uint32_t serial, Ipv4 ip,
                                                                   std::string_view password) {
  std::array<std::uint8_t, kUdpConnectRequestSize> r{};
  std::memcpy(r.data(), kConnectMagic, 4);
  putU32(r.data() + 4, modelCode);
  putU32(r.data() + 8, serial);
  r[12] = static_cast<std::uint8_t>(ip >> 24);
  r[13] = static_cast<std::uint8_t>(ip >> 16);
  r[14] = static_cast<std::uint8_t>(ip >> 8);
  r[15] = static_cast<std::uint8_t>(ip);
  const std::size_t n = std::min(password.size(), kUdpPasswordField);
  std::memcpy(r.data() + 16, password.data(), n);
  return r;
}

bool sendUdpFrame(UdpContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  const std::size_t size = finishUdpFrame(frames.tx.data());
  if (size != 0 && ctx.socket.send(frames.tx.data(), size)) return true;
  failSession(ctx, "error: fail to send UDP data");
  return false;
}

bool receiveUdpFrame(UdpContext& ctx, int polls) {
  FrameBuffers& frames = ctx.frames;
  for (int pass = 0; pass < 16; ++pass) {
    if (polls <= 0) return false;
    if (!frames.waitForCount(12, milliseconds(10) * polls)) {
      if (ctx.socket.failed()) failSession(ctx, "error: fail to read UDP data");
      return false;
    }
    const std::size_t count = firstUdpDatagram(frames.rx.data(), frames.count());
    const std::uint32_t modelCode = getU32(frames.tx.data() + 4);
    if (checkUdpFrame(frames.rx.data(), count, modelCode) != FrameCheck::Ok) return false;
    if (getU16(frames.rx.data() + 10) != cmd::kIdentity || getU16(frames.rx.data() + 8) != 4)
      return true;
    // Identity challenge: answer it in a frame of our own; "work" and the model code stay.
    const std::uint32_t challenge = getU32(frames.rx.data() + 12);
    std::uint8_t answer[4];
    putU32(answer, identityAnswerFor(ctx, challenge));
    setUdpFrame(frames, cmd::kIdentity, answer);
    frames.resetReceive();
    if (!sendUdpFrame(ctx)) return false;
  }
  failSession(ctx, "не совпадает hash");
  return false;
}

namespace {

// Datagrams of an earlier exchange that one request passes over at the most.
constexpr int kStaleRepliesPerRequest = 8;

// The reply to a request of `command`: a late reply to an earlier request of another command
// (not a refusal) that stands in front of it is passed over.
bool receiveReplyTo(UdpContext& ctx, std::uint16_t command, int polls) {
  if (!receiveUdpFrame(ctx, polls)) return false;
  for (int stale = 0; stale < kStaleRepliesPerRequest; ++stale) {
    const std::uint16_t replied = udpReplyCommand(ctx);
    if (ctx.requests == nullptr || replied == command || replied == cmd::kRefused ||
        !ctx.requests->has(replied))
      return true;
    ctx.frames.consume(firstUdpDatagram(ctx.frames.rx.data(), ctx.frames.count()));
    if (!receiveUdpFrame(ctx, polls)) return false;
  }
  return false;
}

}  // namespace

bool udpExchange(UdpContext& ctx, std::uint16_t command, std::span<const std::uint8_t> payload,
                 int polls) {
  setUdpFrame(ctx.frames, command, payload);
  ctx.frames.resetReceive();
  if (!sendUdpFrame(ctx)) return false;
  if (ctx.requests != nullptr) ctx.requests->add(command);
  return receiveReplyTo(ctx, command, polls);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr milliseconds kConnectPass{500};  // 50 polls of 10 ms

// Where the next datagram may begin behind the first received one, which was no valid frame:
// the next "work" (the received bytes keep no datagram boundaries), else the end.
std::size_t nextMagic(const FrameBuffers& frames) {
  const std::size_t count = frames.count();
  for (std::size_t at = 1; at + 4 <= count; ++at)
    if (std::memcmp(frames.rx.data() + at, kWorkMagic, 4) == 0) return at;
  return count;
}

// The reply to one connect request, awaited for the whole of its pass: a datagram that is no
// valid frame of the device is passed over, so that a stream of junk does not drive the loop
// into sending request after request.
bool receiveConnectReply(UdpContext& ctx) {
  const auto passEnd = Clock::now() + kConnectPass;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(passEnd - Clock::now());
    if (receiveUdpFrame(ctx, std::max(1, static_cast<int>(left.count() / 10)))) return true;
    if (sessionEnded(ctx) || ctx.frames.count() < 12 || Clock::now() >= passEnd) return false;
    ctx.frames.consume(nextMagic(ctx.frames));
  }
}

}  // namespace

bool udpConnect(UdpContext& ctx, std::uint32_t modelCode) {
  if (sessionEnded(ctx)) return false;
  const std::optional<Ipv4> ip = deviceIpv4(ctx.link.ipAddress);
  if (!ip) {
    failSession(ctx, "Некорректный IP адрес");
    return false;
  }
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  ctx.frames.resetReceive();

  const std::optional<Credentials> login = ctx.hooks.awaitLogin();
  if (!login) {
    endSession(ctx);
    return false;
  }
  const std::string password = ansiTextBytes(login->password, ctx.settings.passwordCodePage, kUdpPasswordField);
  const auto direct = udpConnectRequest(modelCode, 0xFFFFFFFFu, *ip, password);
  const auto bySerial = udpConnectRequest(modelCode, serialFieldValue(ctx.link), *ip, password);
  std::memcpy(ctx.frames.tx.data(), kWorkMagic, 4);
  putU32(ctx.frames.tx.data() + 4, modelCode);
  const bool broadcast = ctx.link.connectBySerial;

  if (!ctx.socket.open(*ip, ctx.settings.udpPort)) {
    failSession(ctx, "error: fail to send UDP data");
    return false;
  }
  BroadcastSocket broadcastSocket;
  const Ipv4 destination = parseIpv4(ctx.settings.broadcast).value_or(0xFFFFFFFFu);
  if (broadcast) broadcastSocket.open(findLocalAddress(ctx.link.ipAddress));

  int pass = 0;
  while (!sessionEnded(ctx)) {
    ctx.state.setStatusText("Соединение с устройством" + std::string(static_cast<std::size_t>(pass), '.'));
    if (++pass > 5) pass = 0;
    if (broadcast)
      broadcastSocket.sendTo(destination, ctx.settings.udpPort, bySerial.data(), bySerial.size());
    ctx.frames.resetReceive();
    if (!ctx.socket.send(direct.data(), direct.size())) {
      failSession(ctx, "error: fail to send UDP data");
      break;
    }
    if (ctx.requests != nullptr) ctx.requests->add(cmd::kAccepted);
    if (receiveConnectReply(ctx)) {
      broadcastSocket.close();
      if (udpReplyCommand(ctx) != cmd::kAccepted || udpReplyLength(ctx) != 0) {
        failSession(ctx, "Команда установки соединения не принята!");
        return false;
      }
      if (!udpReadSerialNumber(ctx) || sessionEnded(ctx)) return false;
      ctx.state.connected.store(true);
      if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
      ctx.state.setStatusText("");
      return true;
    }
    if (sessionEnded(ctx)) break;
    if (stopRequested(ctx)) {
      broadcastSocket.close();
      endSession(ctx);
      return false;
    }
  }
  broadcastSocket.close();
  return false;
}

bool udpReadSerialNumber(UdpContext& ctx) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    attemptText(ctx, "Чтение серийного номера...", attempt);
    if (udpExchange(ctx, cmd::kReadSerial, {})) {
      if (udpReplyCommand(ctx) != cmd::kReadSerial || udpReplyLength(ctx) != 4) {
        failSession(ctx, "Не удалось прочитать серийный номер (некорректный ответ)");
        return false;
      }
      ctx.state.deviceSerial.store(getU32(ctx.frames.rx.data() + 12));
      return true;
    }
    if (sessionEnded(ctx)) return false;
  }
  failSession(ctx, "Не удалось прочитать серийный номер (истекло время ожидания)");
  return false;
}

bool udpWriteSerialNumber(UdpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  std::uint8_t payload[4];
  putU32(payload, ctx.state.deviceSerial.load());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    attemptText(ctx, "Запись серийного номера...", attempt);
    if (!udpExchange(ctx, cmd::kWriteSerial, payload)) {
      if (sessionEnded(ctx)) return false;
      continue;
    }
    ctx.state.serialButtonAllowed.store(false);
    ctx.state.serialEditAllowed.store(false);
    ctx.hooks.hideSerialButton();
    ctx.hooks.disableSerialField();
    ctx.state.setStatusText("");
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kWriteSerial) {
      ctx.hooks.reportError("не удалось записать серийный номер (Некорректный ответ. Код функции: 0x" +
                            hex2(command) + ")");
    } else if (length != 1) {
      ctx.hooks.reportError("не удалось записать серийный номер (Некорректная длина ответа: " +
                            std::to_string(length) + ")");
    } else if (ctx.frames.rx[12] != 0) {
      ctx.hooks.reportError(
          "Не удалось записать серийный номер (Ответ устройства: серийный номер уже записан)");
    } else {
      ctx.hooks.showInformationBox("Серийный номер записан", "ZQBootLoader");
      return true;
    }
    return false;
  }
  // No answer at all: said plainly rather than left in silence; the session goes on.
  ctx.state.setStatusText("");
  ctx.hooks.reportError("Не удалось записать серийный номер (истекло время ожидания)");
  return false;
}

namespace {

// The exchange of a request for sector (or erase step) `index`. A reply of the same command to
// an earlier index is a repeated or late datagram of an earlier exchange: it is passed over and
// the reply to this request awaited within the request's own time limit.
bool udpExchangeAt(UdpContext& ctx, std::uint16_t command, std::span<const std::uint8_t> payload,
                   std::uint32_t index, bool shortIndex) {
  if (!udpExchange(ctx, command, payload)) return false;
  for (int stale = 0; stale < kStaleRepliesPerRequest; ++stale) {
    if (udpReplyCommand(ctx) != command) return true;
    const std::uint8_t* at = ctx.frames.rx.data() + 12;
    const std::uint32_t answered = shortIndex ? getU16(at) : getU32(at);
    if (answered >= index) return true;
    // The reply to this request may already stand behind the stale one.
    ctx.frames.consume(firstUdpDatagram(ctx.frames.rx.data(), ctx.frames.count()));
    if (!receiveReplyTo(ctx, command, kUdpReplyPolls)) return false;
  }
  return false;
}

// The exchange of request `index`, up to kAttempts times until it is answered; without an answer
// the session ends with "Превышено время ожидания ответа".
bool udpExchangeWithin(UdpContext& ctx, std::uint16_t command, std::span<const std::uint8_t> payload,
                       std::uint32_t index, bool shortIndex) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (udpExchangeAt(ctx, command, payload, index, shortIndex)) return true;
    if (sessionEnded(ctx)) return false;
  }
  failSession(ctx, "Превышено время ожидания ответа");
  return false;
}

// "Некорректный ответ на команду <name>. (Код функции: 0x..; Длина команды: ..)"
std::string wrongReplyText(const char* name, std::uint16_t command, std::uint16_t length) {
  return std::string("Некорректный ответ на команду ") + name + ". (Код функции: 0x" + hex2(command) +
         "; Длина команды: " + std::to_string(length) + ")";
}

}  // namespace

bool udpErase(UdpContext& ctx) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(true);
  std::uint32_t count = 0;
  bool stopped = false;
  for (std::uint32_t i = 0; i == 0 || i < count; ++i) {
    std::uint8_t payload[2];
    putU16(payload, static_cast<std::uint16_t>(i));
    if (!udpExchangeWithin(ctx, cmd::kErase, payload, i, true)) return false;
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kErase || length != 4) {
      failSession(ctx, wrongReplyText("Erase", command, length));
      return false;
    }
    count = getU16(ctx.frames.rx.data() + 14);
    if (count == 0) {
      failSession(ctx, "Не удалось определить размер flash");
      return false;
    }
    if (getU16(ctx.frames.rx.data() + 12) != i) {
      failSession(ctx, "Индекс стертого сектора не совпадает с запрошенным");
      return false;
    }
    setProgress(ctx, i + 1, count);
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kErase);
  endProgress(ctx);
  return !stopped;
}

namespace {

constexpr WalkRules kProgramWalk{.caption = "Programming...", .countPrefix = "Programming... ",
                                 .ownBit = mask::kProgram, .resetProgress = true,
                                 .countBeforeBlock = true};
constexpr WalkRules kVerifyWalk{.caption = "Verify...", .countPrefix = "Verify... ", .ownBit = mask::kVerify,
                                .resetProgress = true, .readyAtStart = true};

std::size_t walkEnd(const FirmwareImage& image, int n) {
  const auto held = static_cast<int>(std::min(image.size() / kSector, kSectorMapSize));
  return static_cast<std::size_t>(std::clamp(n, 0, held));
}

// A reply that is not the echo of sector k's request: the refusal or the wrong reply is reported
// and the session ends.
BlockOutcome wrongBlockReply(UdpContext& ctx, const char* name, std::uint16_t command,
                             std::uint16_t length) {
  ctx.state.setStatusText("");
  failSession(ctx, command == cmd::kRefused ? std::string("Команда не принята")
                                            : wrongReplyText(name, command, length));
  return BlockOutcome::Failed;
}

BlockOutcome wrongSectorEcho(UdpContext& ctx) {
  ctx.state.setStatusText("");
  failSession(ctx, "Некоретное подтверждение адреса сектора");
  return BlockOutcome::Failed;
}

}  // namespace

bool udpProgram(UdpContext& ctx, int n) {
  if (!sessionImageForStep(ctx, mask::kProgram)) return false;
  const FirmwareImage& image = *ctx.state.image;
  std::array<std::uint8_t, 4 + kSector> payload;
  return walkBlocks(ctx, kProgramWalk, 0, walkEnd(image, n), [&](std::size_t k) {
    const auto index = static_cast<std::uint32_t>(k);
    putU32(payload.data(), index);
    std::memcpy(payload.data() + 4, image.data() + k * kSector, kSector);
    if (!udpExchangeWithin(ctx, cmd::kProgram, payload, index, false)) return BlockOutcome::Failed;
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kProgram || length != 4) return wrongBlockReply(ctx, "Programm", command, length);
    if (getU32(ctx.frames.rx.data() + 12) != index) return wrongSectorEcho(ctx);
    return BlockOutcome::Next;
  });
}

bool udpVerify(UdpContext& ctx, int n) {
  if (!sessionImageForStep(ctx, mask::kVerify)) return false;
  const FirmwareImage& image = *ctx.state.image;
  return walkBlocks(ctx, kVerifyWalk, 0, walkEnd(image, n), [&](std::size_t k) {
    const auto index = static_cast<std::uint32_t>(k);
    std::uint8_t payload[4];
    putU32(payload, index);
    if (!udpExchangeWithin(ctx, cmd::kVerify, payload, index, false)) return BlockOutcome::Failed;
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kVerify || length != 4 + kSector) return wrongBlockReply(ctx, "Verify", command, length);
    if (getU32(ctx.frames.rx.data() + 12) != index) return wrongSectorEcho(ctx);
    const std::size_t i = firstDifference(ctx.frames.rx.data() + 16, kSector, image.data() + k * kSector);
    if (i == kSector) return BlockOutcome::Next;
    verifyDifference(ctx, static_cast<std::uint32_t>(k * kSector + i), 8);
    return BlockOutcome::Failed;
  });
}

bool udpReset(UdpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    attemptText(ctx, "Reset...", attempt);
    if (udpExchange(ctx, cmd::kRun, {})) {
      const std::uint16_t command = udpReplyCommand(ctx);
      const std::uint16_t length = udpReplyLength(ctx);
      if (command == cmd::kRun && length == 0) return true;
      ctx.state.setStatusText("");
      ctx.hooks.reportError("Некорректный ответ на команду Reset. (Код функции: 0x" + hex2(command) +
                            "; Длина команды: " + std::to_string(length) + ")");
      return false;
    }
    if (sessionEnded(ctx)) return false;
  }
  ctx.state.setStatusText("");
  ctx.hooks.reportError("Не удалось отправить команду Reset");
  return false;
}

bool udpKeepAlive(UdpContext& ctx) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (udpExchange(ctx, kKeepAlive, {})) {
      const std::uint16_t command = udpReplyCommand(ctx);
      const std::uint16_t length = udpReplyLength(ctx);
      if (command != kKeepAlive) {
        failSession(ctx, "Соединение разорвано (Некорректный ответ. Код функции: 0x" + hex2(command) + ")");
        return false;
      }
      if (length != 0) {
        failSession(ctx, "Соединение разорвано (Некорректная длина ответа: " + std::to_string(length) + ")");
        return false;
      }
      return true;
    }
    if (sessionEnded(ctx)) return false;
  }
  failSession(ctx, "Соединение разорвано (Превышено время ожидания ответа)");
  return false;
}

}  // namespace zq
