#include "protocol/usb_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/block_walk.h"
#include "protocol/frame_transport.h"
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

// Waits `pause`, ending early once the session ended or stop was pressed.
void pauseUnlessStopped(UsbContext& ctx, milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!sessionEnded(ctx) && !stopRequested(ctx)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, milliseconds(10)));
  }
}

// Shows the text and ends the session; with readyOnFailure the layout of a connected device is
// posted and the mask cleared first, so that the window applies them before the idle layout.
bool fail(UsbContext& ctx, const std::string& text) {
  StepResult ending = StepResult::failed(text);
  ending.readyFirst = ctx.readyOnFailure;
  endStep(ctx, std::move(ending));
  return false;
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
    if (!ctx.usb.writeReport(r)) return fail(ctx, "Не удалось отправить данные в устройство");
  }
  return true;
}

}  // namespace

bool sendUsbFrame(UsbContext& ctx) {
  std::this_thread::sleep_for(kFramePause);
  FrameBuffers& frames = ctx.frames;
  const std::size_t count = finishSerialFrame(frames.tx.data(), frames.txLength);
  return writeFrameReports(ctx, frames.tx.data(), count);
}

// The USB link's frame transport: a frame cut into reports, each awaited within the limit (1 s
// unless the step gives one); a refusal is fatal. Every failure is reported and ends the session.
using UsbTransport = LinkTransport<UsbContext>;

template <>
UsbTransport::LinkTransport(UsbContext& ctx)
    : FrameTransport(ctx, {RefusalRule::Fatal, "Не совпадает ID, подключение невозможно"}), link_(ctx) {}

template <>
bool UsbTransport::send() { return sendUsbFrame(link_); }

template <>
bool UsbTransport::takeFrame(Limit limit) {
  FrameBuffers& frames = link_.frames;
  const milliseconds wait = limit.value_or(kBlockLimit);
  HidReport r{};
  if (!link_.usb.readReport(r, wait)) return fail(link_, "Устройство не отвечает");
  if (r[1] != 0) return fail(link_, "Некорректный заголовочный пакет");
  const std::size_t total = r[2] | (static_cast<std::size_t>(r[3]) << 8);
  if (total > FrameBuffers::kSize || total < 5) return fail(link_, "Некорректная длина данных (usb)");
  frames.resetReceive();
  std::size_t have = std::min(total, kFirstReportBytes);
  std::memcpy(frames.rx.data(), r.data() + 4, have);
  for (std::uint8_t number = 1; have < total; ++number) {
    if (!link_.usb.readReport(r, wait)) return fail(link_, "Устройство не отвечает");
    if (r[1] != number) return fail(link_, "Некорректный номер пакета");
    const std::size_t take = std::min(total - have, kNextReportBytes);
    std::memcpy(frames.rx.data() + have, r.data() + 2, take);
    have += take;
  }
  frames.setCount(static_cast<std::uint16_t>(total));
  const std::uint8_t* f = frames.rx.data();
  if (f[0] != kMarker || f[1] != kMarkerDevice) return fail(link_, "Не найден заголовок пакета");
  if (static_cast<std::size_t>(getU16(f + 2)) + 6 != total)
    return fail(link_, "Некорректная длина данных (boot)");
  if (BootCrc16(f, total) != 0) return fail(link_, "Ошибка CRC");
  return true;
}

template <>
bool UsbTransport::answerDue() {
  // The identity answer goes out from its own buffer: the pending frame stays as it is. Like
  // every frame it waits 10 ms first.
  std::this_thread::sleep_for(kFramePause);
  return true;
}

template <>
bool UsbTransport::sendAnswer() {
  FrameBuffers& frames = link_.frames;
  if (!writeFrameReports(link_, frames.answer.data(), frames.answer.size())) return false;
  frames.answerSent = true;
  return true;
}

template <>
void UsbTransport::giveUp(const std::string& text) { fail(link_, text); }

bool receiveUsbFrame(UsbContext& ctx, milliseconds limit) { return UsbTransport(ctx).receive(limit); }

bool usbCommand(UsbContext& ctx, std::uint8_t code, std::uint16_t dataLength, milliseconds limit) {
  beginBootFrame(ctx.frames, code, static_cast<std::uint16_t>(dataLength + 5));
  return UsbTransport(ctx).exchange(limit);
}

bool usbConnect(UsbContext& ctx) {
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  int attempt = 0;
  while (!sessionEnded(ctx)) {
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
      endSession(ctx);
      return false;
    }
    // Never a silent wait for a device that does not come back from the switch.
    if (const auto since = ctx.usb.sinceSwitch(); since && *since >= kUsbSwitchLimit && !sessionEnded(ctx))
      return fail(ctx, ctx.usb.switchWaitText());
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
  return eraseByBlocks(ctx, [&ctx] { return UsbTransport(ctx).exchange(kEraseLimit); });
}

bool usbResetSettings(UsbContext& ctx) {
  std::memset(ctx.frames.tx.data() + 5, 0, 4);
  if (!usbCommand(ctx, cmd::kResetSettings, 4, kBlockLimit)) return false;
  ctx.hooks.showInformation("настройки сброшены");
  ctx.hooks.enableResetCfg();
  postReadyIf(ctx, mask::kResetCfg);
  return true;
}

namespace {

constexpr WalkRules kProgramWalk{.caption = "Programming...", .countPrefix = "Programming... ",
                                 .ownBit = mask::kProgram, .resetProgress = true,
                                 .countBeforeBlock = true, .stoppedIsDone = true};
constexpr WalkRules kVerifyWalk{.caption = "Verify...", .countPrefix = "Verify... ", .ownBit = mask::kVerify,
                                .resetProgress = true, .stoppedIsDone = true};

std::size_t walkEnd(const FirmwareImage& image, int sectors) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::max(sectors, 0)), image.sizeKiB());
}

}  // namespace

bool usbProgram(UsbContext& ctx, int sectors) {
  if (!sessionImageForStep(ctx, mask::kProgram)) return false;
  const FirmwareImage* image = ctx.state.image.get();
  return walkBlocks(ctx, kProgramWalk, 0, walkEnd(*image, sectors), [&](std::size_t k) {
    putProgramFrame(ctx.frames, static_cast<std::uint32_t>(k * kSectorSize), image->data() + k * kSectorSize);
    return UsbTransport(ctx).exchange(kBlockLimit) ? BlockOutcome::Next : BlockOutcome::Failed;
  });
}

bool usbVerify(UsbContext& ctx, int sectors) {
  if (!sessionImageForStep(ctx, mask::kVerify)) return false;
  const FirmwareImage* image = ctx.state.image.get();
  return walkBlocks(ctx, kVerifyWalk, 0, walkEnd(*image, sectors), [&](std::size_t k) {
    putVerifyFrame(ctx.frames, static_cast<std::uint32_t>(k * kSectorSize));
    ctx.readyOnFailure = true;
    const bool replied = UsbTransport(ctx).exchange(kBlockLimit);
    ctx.readyOnFailure = false;
    if (!replied) return BlockOutcome::Failed;
    const std::size_t i = firstDifference(ctx.frames.rx.data() + 8, verifyBytesIn(ctx.frames),
                                          image->data() + k * kSectorSize);
    if (i == kSectorSize) return BlockOutcome::Next;
    verifyDifference(ctx, static_cast<std::uint32_t>(kFlashBase + k * kSectorSize + i), 8);
    return BlockOutcome::Failed;
  });
}

bool usbRun(UsbContext& ctx) { return usbCommand(ctx, cmd::kRun, 0, kShortLimit); }

bool usbReadMetrologyBlock(UsbContext& ctx, int block, std::uint8_t* out) {
  putU24(ctx.frames.tx.data() + 5, static_cast<std::uint32_t>(block) * kSectorSize);
  ctx.readyOnFailure = true;
  const bool replied = usbCommand(ctx, kUsbMetrologyRead, 3, kBlockLimit);
  if (replied && ctx.frames.count() < 8 + kSectorSize + 2) {
    // Code, offset, 1024 data bytes and the CRC: a shorter reply has no whole block.
    const std::uint8_t* f = ctx.frames.rx.data();
    char code[3];
    std::snprintf(code, sizeof code, "%02X", f[4]);
    fail(ctx, std::string("Некорректный ответ на команду ReadMeterData.\r\n (Код функции: 0x") + code +
                  "; Длина команды: " + std::to_string(getU16(f + 2)) + ")");
  }
  ctx.readyOnFailure = false;
  if (!replied || sessionEnded(ctx)) return false;
  std::memcpy(out, ctx.frames.rx.data() + 8, kSectorSize);
  return true;
}

}  // namespace zq
