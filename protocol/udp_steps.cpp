#include "protocol/udp_steps.h"

#include <chrono>
#include <cstring>
#include <string>

#include "link/local_address.h"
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

bool udpExchange(UdpContext& ctx, std::uint16_t command, std::span<const std::uint8_t> payload,
                 int polls) {
  setUdpFrame(ctx.frames, command, payload);
  ctx.frames.resetReceive();
  if (!sendUdpFrame(ctx)) return false;
  return receiveUdpFrame(ctx, polls);
}

bool udpConnect(UdpContext& ctx, std::uint32_t modelCode) {
  if (sessionEnded(ctx)) return false;
  const std::optional<Ipv4> ip = parseIpv4(ctx.link.ipAddress);
  if (!ip) {
    failSession(ctx, "Некорректный IP адрес");
    return false;
  }
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  ctx.frames.resetReceive();

  const std::optional<Credentials> login = ctx.hooks.awaitLogin();
  if (!login) {
    ctx.hooks.finishSession();
    return false;
  }
  const auto direct = udpConnectRequest(modelCode, 0xFFFFFFFFu, *ip, login->password);
  const auto bySerial = udpConnectRequest(modelCode, serialFieldValue(ctx.link), *ip, login->password);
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
    if (receiveUdpFrame(ctx, 50)) {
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
      ctx.hooks.finishSession();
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
      ctx.hooks.showInformation("Серийный номер записан");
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

// Datagrams of an earlier exchange that one request passes over at the most.
constexpr int kStaleRepliesPerRequest = 8;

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
    if (!receiveUdpFrame(ctx, kUdpReplyPolls)) return false;
  }
  return false;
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
    bool replied = false;
    for (int attempt = 0; attempt < kAttempts && !replied; ++attempt) {
      replied = udpExchangeAt(ctx, cmd::kErase, payload, i, true);
      if (!replied && sessionEnded(ctx)) return false;
    }
    if (!replied) {
      failSession(ctx, "Превышено время ожидания ответа");
      return false;
    }
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kErase || length != 4) {
      failSession(ctx, "Некорректный ответ на команду Erase. (Код функции: 0x" + hex2(command) +
                           "; Длина команды: " + std::to_string(length) + ")");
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

// The session image for a UDP program or verify of n sectors; reports and lays the window out
// as connected when it cannot be read.
bool udpImage(UdpContext& ctx, std::uint16_t ownBit) {
  if (ctx.state.image) return true;
  if (loadSessionImage(ctx)) return true;
  ctx.hooks.reportError(ctx.state.lastError());
  postReadyIf(ctx, ownBit);
  return false;
}

std::uint32_t usedBelow(const StepContext& ctx, int n) {
  std::uint32_t total = 0;
  for (int k = 0; k < n && k < static_cast<int>(kSectorMapSize); ++k)
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 1) ++total;
  return total;
}

}  // namespace

bool udpProgram(UdpContext& ctx, int n) {
  if (!udpImage(ctx, mask::kProgram)) return false;
  const FirmwareImage& image = *ctx.state.image;
  const int sectors = std::min<int>(n, static_cast<int>(std::min(image.size() / kSector, kSectorMapSize)));
  ctx.state.setStatusText("Programming...");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedBelow(ctx, sectors);
  std::uint32_t done = 0;
  bool stopped = false;
  std::array<std::uint8_t, 4 + kSector> payload;
  for (int k = 0; k < sectors; ++k) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 0) continue;
    ctx.state.setStatusText("Programming... " + std::to_string(done) + "/" + std::to_string(total));
    putU32(payload.data(), static_cast<std::uint32_t>(k));
    std::memcpy(payload.data() + 4, image.data() + static_cast<std::size_t>(k) * kSector, kSector);
    bool replied = false;
    for (int attempt = 0; attempt < kAttempts && !replied; ++attempt) {
      replied = udpExchangeAt(ctx, cmd::kProgram, payload, static_cast<std::uint32_t>(k), false);
      if (!replied && sessionEnded(ctx)) return false;
    }
    if (!replied) {
      failSession(ctx, "Превышено время ожидания ответа");
      return false;
    }
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command == cmd::kProgram && length == 4) {
      if (getU32(ctx.frames.rx.data() + 12) != static_cast<std::uint32_t>(k)) {
        ctx.state.setStatusText("");
        failSession(ctx, "Некоретное подтверждение адреса сектора");
        return false;
      }
    } else {
      ctx.state.setStatusText("");
      failSession(ctx, command == cmd::kRefused
                           ? std::string("Команда не принята")
                           : "Некорректный ответ на команду Programm. (Код функции: 0x" + hex2(command) +
                                 "; Длина команды: " + std::to_string(length) + ")");
      return false;
    }
    setProgress(ctx, done + 1, total);
    ++done;
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kProgram);
  endProgress(ctx);
  return !stopped;
}

bool udpVerify(UdpContext& ctx, int n) {
  if (!udpImage(ctx, mask::kVerify)) return false;
  const FirmwareImage& image = *ctx.state.image;
  const int sectors = std::min<int>(n, static_cast<int>(std::min(image.size() / kSector, kSectorMapSize)));
  ctx.state.setStatusText("Verify...");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedBelow(ctx, sectors);
  postReadyIf(ctx, mask::kVerify);
  std::uint32_t done = 0;
  bool stopped = false;
  for (int k = 0; k < sectors; ++k) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 0) continue;
    std::uint8_t payload[4];
    putU32(payload, static_cast<std::uint32_t>(k));
    bool replied = false;
    for (int attempt = 0; attempt < kAttempts && !replied; ++attempt) {
      replied = udpExchangeAt(ctx, cmd::kVerify, payload, static_cast<std::uint32_t>(k), false);
      if (!replied && sessionEnded(ctx)) return false;
    }
    if (!replied) {
      failSession(ctx, "Превышено время ожидания ответа");
      return false;
    }
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != cmd::kVerify || length != 4 + kSector) {
      ctx.state.setStatusText("");
      failSession(ctx, command == cmd::kRefused
                           ? std::string("Команда не принята")
                           : "Некорректный ответ на команду Verify. (Код функции: 0x" + hex2(command) +
                                 "; Длина команды: " + std::to_string(length) + ")");
      return false;
    }
    if (getU32(ctx.frames.rx.data() + 12) != static_cast<std::uint32_t>(k)) {
      ctx.state.setStatusText("");
      failSession(ctx, "Некоретное подтверждение адреса сектора");
      return false;
    }
    const std::uint8_t* device = ctx.frames.rx.data() + 16;
    const std::uint8_t* expected = image.data() + static_cast<std::size_t>(k) * kSector;
    for (std::size_t i = 0; i < kSector; ++i) {
      if (device[i] == expected[i]) continue;
      return verifyDifference(ctx, static_cast<std::uint32_t>(k * kSector + i), 8);
    }
    ++done;
    setProgress(ctx, done, total);
    ctx.state.setStatusText("Verify... " + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kVerify);
  endProgress(ctx);
  return !stopped;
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
