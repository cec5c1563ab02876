#include "protocol/usb_steps.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "protocol/frames.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

constexpr auto kFramePause = milliseconds(10);
constexpr auto kReconnectPause = milliseconds(200);
constexpr auto kShortLimit = milliseconds(500);
constexpr auto kBlockLimit = milliseconds(1000);
constexpr auto kEraseLimit = milliseconds(2000);
constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::size_t kFirstReportBytes = 60;
constexpr std::size_t kNextReportBytes = 62;
constexpr int kMaxEraseBlocks = 256;

// Waits `pause`, ending early once the session ended or stop was pressed.
void pauseUnlessStopped(UsbContext& ctx, milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!sessionEnded(ctx) && !stopRequested(ctx)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, milliseconds(10)));
  }
}

// Writes `count` frame bytes in reports numbered from 0.
bool writeFrameReports(UsbContext& ctx, const std::uint8_t* frame, std::size_t count) {
  std::size_t at = 0;
  for (std::uint8_t number = 0; at < count || number == 0; ++number) {
    HidReport r{};
    r[0] = 0x01;
    r[1] = number;
    std::size_t k = 2;
    if (number == 0) {
      r[2] = static_cast<std::uint8_t>(count);
      r[3] = static_cast<std::uint8_t>(count >> 8);
      k = 4;
    }
    const std::size_t take = std::min(count - at, r.size() - k);
    std::memcpy(r.data() + k, frame + at, take);
    at += take;
    if (!ctx.usb.writeReport(r)) {
      failSession(ctx, "Не удалось отправить данные в устройство");
      return false;
    }
  }
  return true;
}

bool fail(UsbContext& ctx, const char* text) {
  failSession(ctx, text);
  return false;
}

const FirmwareImage* imageFor(UsbContext& ctx, std::uint16_t ownBit) {
  if (!ctx.state.image && !loadSessionImage(ctx)) {
    ctx.hooks.reportError(ctx.state.lastError());
    postReadyIf(ctx, ownBit);
    return nullptr;
  }
  return ctx.state.image.get();
}

// Sectors below `sectors` (and inside the image) that hold data.
std::uint32_t usedSectors(const UsbContext& ctx, const FirmwareImage& image, int sectors) {
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(std::max(sectors, 0)), image.sizeKiB());
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < end; ++k)
    if (ctx.sectors.flag(k) != 0) ++n;
  return n;
}

}  // namespace

bool sendUsbFrame(UsbContext& ctx) {
  std::this_thread::sleep_for(kFramePause);
  FrameBuffers& frames = ctx.frames;
  const std::size_t count = finishSerialFrame(frames.tx.data(), frames.txLength);
  return writeFrameReports(ctx, frames.tx.data(), count);
}

bool receiveUsbFrame(UsbContext& ctx, milliseconds limit) {
  FrameBuffers& frames = ctx.frames;
  int answers = 0;
  for (;;) {
    HidReport r{};
    if (!ctx.usb.readReport(r, limit)) return fail(ctx, "Устройство не отвечает");
    if (r[1] != 0) return fail(ctx, "Некорректный заголовочный пакет");
    const std::size_t total = r[2] | (static_cast<std::size_t>(r[3]) << 8);
    if (total > FrameBuffers::kSize || total < 5) return fail(ctx, "Некорректная длина данных (usb)");
    frames.resetReceive();
    std::size_t have = std::min(total, kFirstReportBytes);
    std::memcpy(frames.rx.data(), r.data() + 4, have);
    for (std::uint8_t number = 1; have < total; ++number) {
      if (!ctx.usb.readReport(r, limit)) return fail(ctx, "Устройство не отвечает");
      if (r[1] != number) return fail(ctx, "Некорректный номер пакета");
      const std::size_t take = std::min(total - have, kNextReportBytes);
      std::memcpy(frames.rx.data() + have, r.data() + 2, take);
      have += take;
    }
    frames.setCount(static_cast<std::uint16_t>(total));
    const std::uint8_t* f = frames.rx.data();
    if (f[0] != kMarker || f[1] != kMarkerDevice) return fail(ctx, "Не найден заголовок пакета");
    if (static_cast<std::size_t>(getU16(f + 2)) + 6 != total)
      return fail(ctx, "Некорректная длина данных (boot)");
    if (BootCrc16(f, total) != 0) return fail(ctx, "Ошибка CRC");
    if (total == 11 && f[4] == cmd::kIdentity) {
      // The identity answer goes out from its own buffer: the pending frame stays as it is.
      buildIdentityAnswerFrame(frames.answer.data(), identityAnswerFor(ctx, getU32(f + 5)));
      if (!writeFrameReports(ctx, frames.answer.data(), frames.answer.size())) return false;
      frames.answerSent = true;
      if (++answers >= kUsbMaxIdentityAnswers)
        return fail(ctx, "Не совпадает ID, подключение невозможно");
      continue;
    }
    if (f[4] == cmd::kRefused) return fail(ctx, "Команда не принята");
    return true;
  }
}

bool usbCommand(UsbContext& ctx, std::uint8_t code, std::uint16_t dataLength, milliseconds limit) {
  beginBootFrame(ctx.frames, code, static_cast<std::uint16_t>(dataLength + 5));
  return sendUsbFrame(ctx) && receiveUsbFrame(ctx, limit);
}

bool usbConnect(UsbContext& ctx) {
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  int attempt = 0;
  while (ctx.state.workerRun.load()) {
    ctx.state.setStatusText("Перевод устройства в режим загрузчика" +
                            std::string(static_cast<std::size_t>(attempt), '.'));
    if (++attempt > 5) {
      ctx.usb.sendSwitchToBootloader();
      attempt = 0;
    }
    ctx.usb.closeDevice();
    pauseUnlessStopped(ctx, kReconnectPause);
    if (!stopRequested(ctx) && !sessionEnded(ctx) && ctx.usb.probeBootloader()) {
      if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
      ctx.state.setStatusText("");
      if (!usbCommand(ctx, kUsbFirstCommand, 0, kShortLimit)) return false;
      ctx.state.connected.store(true);
      return usbReadSerialNumber(ctx);
    }
    if (stopRequested(ctx)) {
      ctx.hooks.finishSession();
      return false;
    }
  }
  return false;
}

bool usbReadSerialNumber(UsbContext& ctx) {
  std::memset(ctx.frames.tx.data() + 5, 0, 4);
  if (!usbCommand(ctx, cmd::kReadSerial, 4, kShortLimit)) return false;
  ctx.state.deviceSerial.store(getU32(ctx.frames.rx.data() + 5));
  ctx.hooks.hideSerialNumberField();
  return true;
}

bool usbWriteSerialNumber(UsbContext& ctx) {
  putU32(ctx.frames.tx.data() + 5, ctx.state.deviceSerial.load());
  std::memset(ctx.frames.tx.data() + 9, 0, 4);
  const bool replied = usbCommand(ctx, cmd::kWriteSerial, 8, kShortLimit);
  ctx.state.serialButtonAllowed.store(false);
  ctx.state.serialEditAllowed.store(false);
  if (replied && ctx.frames.rx[5] == 0) {
    ctx.hooks.hideSerialButton();
    ctx.hooks.disableSerialField();
    ctx.hooks.showInformation("Серийный номер записан");
    postReadyIf(ctx, mask::kWriteSerial);
    return true;
  }
  if (!sessionEnded(ctx)) ctx.hooks.reportError("Не удалось записать серийный номер");
  return false;
}

bool usbErase(UsbContext& ctx) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  for (int b = 0; b < kMaxEraseBlocks; ++b) {
    ctx.frames.tx[5] = static_cast<std::uint8_t>(b);
    if (!usbCommand(ctx, cmd::kErase, 1, kEraseLimit)) return false;
    const int erased = ctx.frames.rx[5];
    const int blocks = ctx.frames.rx[6];
    if (blocks != 0) setProgress(ctx, static_cast<std::uint32_t>(erased + 1), static_cast<std::uint32_t>(blocks));
    if (erased + 1 >= blocks) {
      postReadyIf(ctx, mask::kErase);
      endProgress(ctx);
      return true;
    }
  }
  failSession(ctx, "Превышен счетчик стираемых блоков");
  return false;
}

bool usbResetSettings(UsbContext& ctx) {
  std::memset(ctx.frames.tx.data() + 5, 0, 4);
  if (!usbCommand(ctx, cmd::kResetSettings, 4, kBlockLimit)) return false;
  ctx.hooks.showInformation("настройки сброшены");
  ctx.hooks.enableResetCfg();
  postReadyIf(ctx, mask::kResetCfg);
  return true;
}

bool usbProgram(UsbContext& ctx, int sectors) {
  const FirmwareImage* image = imageFor(ctx, mask::kProgram);
  if (image == nullptr) return false;
  ctx.state.setStatusText("Programming...");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedSectors(ctx, *image, sectors);
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(std::max(sectors, 0)), image->sizeKiB());
  std::uint32_t done = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (ctx.sectors.flag(k) == 0) continue;
    ctx.state.setStatusText("Programming... " + std::to_string(done) + "/" + std::to_string(total));
    putU24(ctx.frames.tx.data() + 5, static_cast<std::uint32_t>(k * kSectorSize));
    std::memcpy(ctx.frames.tx.data() + 8, image->data() + k * kSectorSize, kSectorSize);
    if (!usbCommand(ctx, cmd::kProgram, 3 + kSectorSize, kBlockLimit)) return false;
    setProgress(ctx, done + 1, total);
    if (stopRequested(ctx)) break;
    ++done;
  }
  postReadyIf(ctx, mask::kProgram);
  endProgress(ctx);
  return true;
}

bool usbVerify(UsbContext& ctx, int sectors) {
  const FirmwareImage* image = imageFor(ctx, mask::kVerify);
  if (image == nullptr) return false;
  ctx.state.setStatusText("Verify...");
  ctx.state.progressPercent.store(0);
  ctx.state.progressVisible.store(true);
  const std::uint32_t total = usedSectors(ctx, *image, sectors);
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(std::max(sectors, 0)), image->sizeKiB());
  std::uint32_t done = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (ctx.sectors.flag(k) == 0) continue;
    putU24(ctx.frames.tx.data() + 5, static_cast<std::uint32_t>(k * kSectorSize));
    if (!usbCommand(ctx, cmd::kVerify, 3, kBlockLimit)) {
      ctx.hooks.postUiState(ui::kReady);
      ctx.state.commandMask.store(0);
      return false;
    }
    // A reply too short for the sector differs where its data ends.
    const std::size_t received = ctx.frames.count() > 10 ? ctx.frames.count() - 10 : 0;
    const std::size_t have = std::min(received, kSectorSize);
    const std::uint8_t* got = ctx.frames.rx.data() + 8;
    const std::uint8_t* want = image->data() + k * kSectorSize;
    const std::size_t differs = static_cast<std::size_t>(std::mismatch(got, got + have, want).first - got);
    if (differs < kSectorSize) {
      return verifyDifference(ctx, static_cast<std::uint32_t>(kFlashBase + k * kSectorSize + differs), 8);
    }
    ++done;
    setProgress(ctx, done, total);
    ctx.state.setStatusText("Verify... " + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx)) break;
  }
  postReadyIf(ctx, mask::kVerify);
  endProgress(ctx);
  return true;
}

bool usbRun(UsbContext& ctx) { return usbCommand(ctx, cmd::kRun, 0, kShortLimit); }

bool usbReadMetrologyBlock(UsbContext& ctx, int block, std::uint8_t* out) {
  putU24(ctx.frames.tx.data() + 5, static_cast<std::uint32_t>(block) * kSectorSize);
  if (!usbCommand(ctx, kUsbMetrologyRead, 3, kBlockLimit) || ctx.frames.count() < 8 + kSectorSize) {
    ctx.hooks.postUiState(ui::kReady);
    ctx.state.commandMask.store(0);
    ctx.hooks.finishSession();
    return false;
  }
  std::memcpy(out, ctx.frames.rx.data() + 8, kSectorSize);
  return true;
}

}  // namespace zq
