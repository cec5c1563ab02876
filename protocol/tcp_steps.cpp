#include "protocol/tcp_steps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link/local_address.h"
#include "protocol/frames.h"
#include "protocol/step_contract.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kSector = 1024;
constexpr milliseconds kFrameWait{1000};    // 100 polls of 10 ms
constexpr milliseconds kTextWait{400};      // 40 polls of 10 ms
constexpr milliseconds kQuietStep{200};     // the end of a text: no growth for 200 ms
constexpr milliseconds kFirstConnect{5000};  // 100 tries 50 ms apart
constexpr milliseconds kReconnect{3200};    // 80 tries 40 ms apart
constexpr milliseconds kRestartPause{200};

bool connectionLost(TcpContext& ctx) {
  failSession(ctx, "Соединение прервано");
  return false;
}

bool sendText(TcpContext& ctx, std::string_view text) {
  // One byte per character, the low 8 bits of its code; no line end.
  if (ctx.client.send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return true;
  failSession(ctx, "error: fail to send TCP data");
  return false;
}

bool holdsAt(const FrameBuffers& frames, std::size_t at, std::string_view text) {
  if (frames.count() < at + text.size()) return false;
  return std::memcmp(frames.rx.data() + at, text.data(), text.size()) == 0;
}

// Waits for n received bytes; a receive that failed meanwhile ends the session.
bool awaitBytes(TcpContext& ctx, std::size_t n, milliseconds limit) {
  if (ctx.frames.waitForCount(n, limit)) return true;
  if (ctx.client.failed()) failSession(ctx, "error: fail to read TCP data");
  return false;
}

// Waits for the first byte, then until the count stops growing for 200 ms.
bool waitForText(TcpContext& ctx) {
  if (!awaitBytes(ctx, 1, kTextWait)) return false;
  for (std::size_t seen = ctx.frames.count();;) {
    awaitBytes(ctx, seen + 1, kQuietStep);
    const std::size_t now = ctx.frames.count();
    if (now == seen) return true;
    seen = now;
  }
}

// Sleeps up to `d`, ending early when the session ends.
void pause(TcpContext& ctx, milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!sessionEnded(ctx) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min(milliseconds(10), d));
}

std::uint32_t usedIn(const StepContext& ctx, int from, int to) {
  std::uint32_t total = 0;
  for (int k = from; k < to; ++k)
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 1) ++total;
  return total;
}

}  // namespace

bool sendTcpFrame(TcpContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  const std::size_t size = finishSerialFrame(frames.tx.data(), frames.txLength);
  if (size != 0 && ctx.client.send(frames.tx.data(), size)) return true;
  failSession(ctx, "error: fail to send TCP data");
  return false;
}

bool receiveTcpFrame(TcpContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  for (int pass = 0; pass < 16; ++pass) {
    if (!awaitBytes(ctx, 4, kFrameWait)) return false;
    if (frames.rx[0] != kMarker || frames.rx[1] != kMarkerDevice) return false;
    const std::uint16_t n = getU16(frames.rx.data() + 2);
    if (n == 0 || n > kMaxSerialLength) return false;
    const std::size_t size = static_cast<std::size_t>(n) + 6;
    if (!awaitBytes(ctx, size, kFrameWait)) return false;
    // More than the frame (two frames in one segment) is refused as well.
    if (frames.count() != size || BootCrc16(frames.rx.data(), size) != 0) return false;
    if (n != 5 || frames.rx[4] != cmd::kIdentity) return true;
    buildIdentityAnswerFrame(frames.answer.data(), identityAnswerFor(ctx, getU32(frames.rx.data() + 5)));
    std::memcpy(frames.tx.data(), frames.answer.data(), frames.answer.size());
    frames.txLength = 11;
    frames.resetReceive();
    if (!ctx.client.send(frames.answer.data(), frames.answer.size())) {
      failSession(ctx, "error: fail to send TCP data");
      return false;
    }
  }
  failSession(ctx, "не совпадает hash");
  return false;
}

bool tcpExchange(TcpContext& ctx) {
  ctx.frames.resetReceive();
  if (!sendTcpFrame(ctx)) return false;
  return receiveTcpFrame(ctx);
}

bool tcpConnect(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  const std::optional<Ipv4> ip = parseIpv4(ctx.link.ipAddress);
  if (!ip) {
    failSession(ctx, "Некорректный IP адрес");
    return false;
  }
  FrameBuffers& frames = ctx.frames;
  const std::uint16_t port = ctx.settings.tcpPort;
  ctx.state.setStatusText("Попытка соединения...");
  frames.resetReceive();
  ctx.client.startConnect(*ip, port);
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  if (!ctx.client.waitConnected(kFirstConnect)) {
    if (!sessionEnded(ctx)) failSession(ctx, "Не удалось установить соединение");
    return false;
  }

  // The application firmware: its greeting, the login, the switch into the TCP bootloader.
  ctx.client.startReceive();
  if (awaitBytes(ctx, 1, kTextWait)) {
    if (holdsAt(frames, 2, "login")) {
      const std::optional<Credentials> login = ctx.hooks.awaitLogin();
      if (!login) {
        ctx.hooks.finishSession();
        return false;
      }
      frames.resetReceive();
      if (!sendText(ctx, login->user)) return false;
      if (!awaitBytes(ctx, 1, kTextWait)) {
        failSession(ctx, "Неудачная попытка авторизации");
        return false;
      }
      if (holdsAt(frames, 0, "passw")) {
        frames.resetReceive();
        if (!sendText(ctx, login->password)) return false;
      }
    } else if (holdsAt(frames, 0, "passw")) {
      frames.resetReceive();
      const std::optional<Credentials> login = ctx.hooks.awaitLogin();
      if (!login) {
        ctx.hooks.finishSession();
        return false;
      }
      if (!sendText(ctx, login->password)) return false;
    }
    if (!waitForText(ctx)) {
      failSession(ctx, "Неудачная попытка авторизации");
      return false;
    }
    frames.resetReceive();
  }
  if (sessionEnded(ctx)) return false;

  if (!sendText(ctx, "boottcp")) return false;
  if (!awaitBytes(ctx, 1, kTextWait)) return connectionLost(ctx);
  awaitBytes(ctx, 2, kTextWait);
  if (!holdsAt(frames, 0, "ok")) {
    failSession(ctx, "Данная версия микрокода не поддерживает обновление по TCP/IP");
    return false;
  }

  // The device restarts into its TCP bootloader, which listens silently.
  ctx.client.close();
  pause(ctx, kRestartPause);
  if (sessionEnded(ctx)) return false;
  frames.resetReceive();
  ctx.client.startConnect(*ip, port);
  if (!ctx.client.waitConnected(kReconnect)) {
    if (!sessionEnded(ctx)) failSession(ctx, "Не удалось установить соединение");
    return false;
  }
  ctx.client.startReceive();
  if (awaitBytes(ctx, 1, kTextWait)) {
    failSession(ctx, "Не удалось перевести устройство в режим TCP BootLoader");
    return false;
  }
  if (sessionEnded(ctx)) return false;
  if (!sendText(ctx, "startup")) return false;
  if (!receiveTcpFrame(ctx)) return connectionLost(ctx);
  ctx.state.connected.store(true);
  tcpReadSerialNumber(ctx);
  if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
  ctx.state.setStatusText("");
  return true;
}

bool tcpReadSerialNumber(TcpContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kReadSerial, 5);
  if (!tcpExchange(ctx)) return false;
  ctx.state.deviceSerial.store(getU32(ctx.frames.rx.data() + 5));
  return true;
}

bool tcpWriteSerialNumber(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  beginBootFrame(ctx.frames, cmd::kWriteSerial, 9);
  putU32(ctx.frames.tx.data() + 5, ctx.state.deviceSerial.load());
  if (!tcpExchange(ctx)) return connectionLost(ctx);
  ctx.state.serialButtonAllowed.store(false);
  ctx.state.serialEditAllowed.store(false);
  if (ctx.frames.rx[5] != 0) {
    ctx.hooks.reportError("не удалось записать серийник");
    return false;
  }
  ctx.hooks.hideSerialButton();
  ctx.hooks.disableSerialField();
  ctx.hooks.showInformation("Серийный номер записан");
  return true;
}

namespace {

bool eraseSectors(TcpContext& ctx, int m) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  bool stopped = false;
  for (int i = 0; i < m; ++i) {
    beginBootFrame(ctx.frames, cmd::kErase, 6);
    ctx.frames.tx[5] = static_cast<std::uint8_t>(i);
    if (!tcpExchange(ctx)) return connectionLost(ctx);
    setProgress(ctx, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(m));
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kErase);
  endProgress(ctx);
  return !stopped;
}

// The step's own copy of the image, read anew for `size` KiB; reports when it cannot be read.
std::unique_ptr<FirmwareImage> stepImage(TcpContext& ctx, int size, std::uint16_t ownBit) {
  auto image = readImage(ctx, ImageSource{ReaderKind::General, size});
  if (image) return image;
  ctx.hooks.reportError(ctx.state.lastError());
  postReadyIf(ctx, ownBit);
  return nullptr;
}

// The sectors first..end-1 that an image of `image` bytes holds.
int sectorEnd(const FirmwareImage& image, int end) {
  return std::min<int>(end, static_cast<int>(std::min(image.size() / kSector, kSectorMapSize)));
}

}  // namespace

bool tcpEraseAutomatic(TcpContext& ctx, int n) {
  if (sessionEnded(ctx)) return false;
  int m = 0;
  for (int k = std::min<int>(n, static_cast<int>(kSectorMapSize)); k-- > 0;) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) != 0) {
      m = k + 1;
      break;
    }
  }
  if (m <= 1) m = n;
  return eraseSectors(ctx, m);
}

bool tcpErasePlain(TcpContext& ctx, int n) {
  if (sessionEnded(ctx)) return false;
  return eraseSectors(ctx, n);
}

bool tcpProgram(TcpContext& ctx, int size, int first, int end) {
  if (sessionEnded(ctx)) return false;
  const std::unique_ptr<FirmwareImage> image = stepImage(ctx, size, mask::kProgram);
  if (!image) return false;
  for (int s = 0; s < first; ++s) {
    if (ctx.sectors.flag(static_cast<std::size_t>(s)) != 0) {
      ctx.state.setLastError("попытка записи в защищенный сектор памяти 0x" +
                             hexDigits(static_cast<std::uint32_t>(s), 4));
      ctx.hooks.reportError(ctx.state.lastError());
      postReadyIf(ctx, mask::kProgram);
      return false;
    }
  }
  const int to = sectorEnd(*image, end);
  ctx.state.setStatusText("Programming...");
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedIn(ctx, first, to);
  std::uint32_t done = 0;
  bool stopped = false;
  FrameBuffers& frames = ctx.frames;
  for (int k = first; k < to; ++k) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 0) continue;
    beginBootFrame(frames, cmd::kProgram, 1032);
    putU24(frames.tx.data() + 5, static_cast<std::uint32_t>(k - first) * kSector);
    std::memcpy(frames.tx.data() + 8, image->data() + static_cast<std::size_t>(k) * kSector, kSector);
    if (!tcpExchange(ctx)) return connectionLost(ctx);
    if (frames.rx[4] == cmd::kRefused) {
      failSession(ctx, "ошибка записи в память");
      return false;
    }
    ++done;
    setProgress(ctx, done, total);
    ctx.state.setStatusText("Programming..." + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kProgram);
  endProgress(ctx);
  return !stopped;
}

bool tcpVerify(TcpContext& ctx, int size, int first, int end) {
  const std::unique_ptr<FirmwareImage> image = stepImage(ctx, size, mask::kVerify);
  if (!image) return false;
  if (sessionEnded(ctx)) return false;
  const int to = sectorEnd(*image, end);
  ctx.state.setStatusText("Verify...");
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedIn(ctx, first, to);
  std::uint32_t done = 0;
  bool stopped = false;
  FrameBuffers& frames = ctx.frames;
  for (int k = first; k < to; ++k) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) == 0) continue;
    beginBootFrame(frames, cmd::kVerify, 8);
    putU24(frames.tx.data() + 5, static_cast<std::uint32_t>(k - first) * kSector);
    if (!tcpExchange(ctx)) return connectionLost(ctx);
    // Bytes the reply does not carry count as different: a short reply is no proof.
    const std::size_t carried = static_cast<std::size_t>(getU16(frames.rx.data() + 2)) + 4;
    const std::uint8_t* expected = image->data() + static_cast<std::size_t>(k) * kSector;
    for (std::size_t i = 0; i < kSector; ++i) {
      if (8 + i < carried && frames.rx[8 + i] == expected[i]) continue;
      return verifyDifference(ctx, static_cast<std::uint32_t>(k * kSector + i), 6);
    }
    ++done;
    setProgress(ctx, done, total);
    ctx.state.setStatusText("Verify..." + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kVerify);
  endProgress(ctx);
  return !stopped;
}

bool tcpRun(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  beginBootFrame(ctx.frames, cmd::kRun, 5);
  if (!tcpExchange(ctx)) return connectionLost(ctx);
  ctx.client.close();
  return true;
}

}  // namespace zq
