#include "protocol/serial_steps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "image/readers.h"
#include "protocol/block_walk.h"
#include "protocol/frame_transport.h"
#include "protocol/frames.h"
#include "protocol/serial_entry.h"
#include "protocol/step_contract.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kBurst[9] = {0xAD, 0xEA, 0xEE, 0xA0, 0xA4, 0xA7, 0xB3, 0x93, 0x47};
constexpr int kBurstRepeats = 425;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kIdentityFrameSize = 11;  // 48 65 05 00 0A, challenge, CRC

// The standard commands: transmit length (bytes before the CRC) and receive calls per reply.
struct CommandShape {
  std::uint16_t txLength;
  int receives;
};
constexpr CommandShape kReadSerialShape{5, 10};
constexpr CommandShape kWriteSerialShape{9, 10};
constexpr CommandShape kResetSettingsShape{5, 30};
constexpr CommandShape kEraseAutomaticShape{7, 15};  // per progress reply
constexpr CommandShape kErasePlainShape{5, 25};      // per progress reply
constexpr int kEraseUnitReceives = 15;               // sector and page erase
constexpr std::uint16_t kEraseSectorTxLength = 7;
constexpr std::uint16_t kErasePageTxLength = 6;
constexpr CommandShape kProgramShape{1032, 10};
constexpr CommandShape kVerifyShape{8, 3};
constexpr int kVerifySends = 3;
constexpr CommandShape kRunShape{5, 10};
// Sectors the automatic erase looks at for the last used one.
constexpr std::size_t kAutomaticEraseSectors = 512;
// Sectors the sector erase walks.
constexpr int kEraseSectorFirst = 7;
constexpr int kEraseSectorLast = 28;

void sleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sectors first..end-1 that a step may touch: inside the image and the sector map.
std::size_t clampEnd(const SerialContext& ctx, int end) {
  std::size_t limit = kSectorMapSize;
  if (ctx.state.image) limit = std::min(limit, ctx.state.image->sizeKiB());
  return end < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(end), limit);
}

std::size_t clampFirst(int first) { return first < 0 ? 0 : static_cast<std::size_t>(first); }

// Reply to the erase command: progress from a progress reply, else from the reply count.
// True when the device reports the erase complete.
bool eraseProgress(SerialContext& ctx, int i, int n) {
  FrameBuffers& frames = ctx.frames;
  if (getU16(frames.rx.data() + 2) == 3) {
    const std::uint32_t done = frames.rx[5];
    const std::uint32_t total = frames.rx[6];
    // A total of 0 carries no progress information: count the reply like any other.
    if (total != 0) {
      setProgress(ctx, done, total);
      return done == total;
    }
  }
  setProgress(ctx, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(n));
  return false;
}

bool eraseWithReplies(SerialContext& ctx, int n, int attempts) {
  sendSerialFrame(ctx);
  for (int i = 0; i < n; ++i) {
    if (!receiveReply(ctx, attempts)) return transferFailure(ctx);
    if (eraseProgress(ctx, i, n)) break;
  }
  postReadyIf(ctx, mask::kErase);
  endProgress(ctx);
  return true;
}

// Erases one unit (sector or page) per frame; byte 5 is the unit number.
bool eraseUnits(SerialContext& ctx, const std::vector<int>& units, std::uint16_t txLength,
                UnitStop stop) {
  return walkUnits(ctx, units, {stop, true}, [&](int unit) {
    beginBootFrame(ctx.frames, cmd::kErase, txLength);
    ctx.frames.tx[5] = static_cast<std::uint8_t>(unit);
    sendSerialFrame(ctx);
    if (receiveReply(ctx, kEraseUnitReceives)) return BlockOutcome::Next;
    transferFailure(ctx);
    return BlockOutcome::Failed;
  });
}

void runEntryPlan(SerialContext& ctx, const EntryPlan& plan) {
  ComPort& port = ctx.port;
  if (plan.prereset) ctx.state.setStatusText("Prereset");
  for (const EntryStage& stage : plan.stages) {
    if (sessionEnded(ctx)) return;
    port.close();
    port.parityChoice.store(stage.parity);
    port.open(stage.baud, stage.readTimeoutMs, ctx.state);
    if (sessionEnded(ctx)) {
      port.close();
      return;
    }
    for (const EntryFrame& frame : stage.frames) {
      port.write(frame.bytes.data(), frame.bytes.size());
      // The frame has to be on the wire at these settings before the pause, the echo and the
      // close that changes them.
      port.drain();
      if (frame.pauseAfterMs != 0) sleepMs(frame.pauseAfterMs);
    }
    if (stage.readEcho) {
      std::uint8_t echo[8];
      port.read(echo, sizeof echo);
    }
  }
  if (plan.reopen) {
    port.close();
    if (sessionEnded(ctx)) return;  // finished meanwhile: leave the port closed
    port.open(plan.bootBaud, plan.bootReadTimeoutMs, ctx.state);
    if (sessionEnded(ctx)) port.close();
  }
}

}  // namespace

void sendSerialFrame(SerialContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  ComPort& port = ctx.port;
  frames.answerSent = false;
  const std::size_t size = finishSerialFrame(frames.tx.data(), frames.txLength);
  if (size != 0) port.write(frames.tx.data(), size);
}

bool receiveReply(SerialContext& ctx, int attempts) {
  return receiveWithin(ctx, attempts, [&ctx] { return receiveSerialFrame(ctx); });
}

bool receiveReplyAt(SerialContext& ctx, int attempts, std::uint8_t command, std::uint32_t offset,
                    ReplyMatch match) {
  FrameBuffers& frames = ctx.frames;
  return receiveWithin(ctx, attempts, [&] {
    if (!receiveSerialFrame(ctx)) return false;
    const bool sameCommand = frames.rx[4] == command;
    if (!sameCommand) {
      if (match == ReplyMatch::OffsetOfSameCommand) return true;
      ctx.state.setLastError("Устройство не отвечает");
      return false;
    }
    // Offsets 5 to 7 of a reply that carries them echo the request's offset.
    const bool carriesOffset = getU16(frames.rx.data() + 2) >= 4;
    if (!carriesOffset) return match == ReplyMatch::OffsetOfSameCommand;
    if (getU24(frames.rx.data() + 5) == offset) return true;
    ctx.state.setLastError("Устройство не отвечает");
    return false;
  });
}

// The serial link's frame transport: hunts for the device marker at the port's read time-out,
// repeats the answer or the frame after a refusal.
using SerialTransport = LinkTransport<SerialContext>;

template <>
SerialTransport::LinkTransport(SerialContext& ctx)
    : FrameTransport(ctx, {RefusalRule::Repeat, "Не совпадает ID, возможно неверно выбрано устройство"}),
      link_(ctx) {}

template <>
bool SerialTransport::send() {
  sendSerialFrame(link_);
  return true;
}

template <>
bool SerialTransport::takeFrame(Limit) {
  FrameBuffers& frames = link_.frames;
  ComPort& port = link_.port;
  auto fail = [this](const char* text) {
    link_.state.setLastError(text);
    return false;
  };
  // Hunt for the device marker, at most one buffer's worth of bytes.
  frames.rxTotal = 0;
  std::size_t examined = 0;
  for (;;) {
    std::uint8_t byte = 0;
    if (port.read(&byte, 1) <= 0)
      return fail(examined == 0 ? "Устройство не отвечает" : "Не найден заголовок пакета");
    if (++examined > kFrameBufferSize) return fail("Не найден заголовок пакета");
    frames.rx[0] = byte;
    if (byte == kMarkerDevice) break;
  }
  frames.rx[0] = kMarker;
  frames.rx[1] = kMarkerDevice;
  frames.rxTotal = 2;

  for (std::size_t i = 2; i < 4; ++i) {
    if (port.read(&frames.rx[i], 1) <= 0) return fail("Передача прервана");
    ++frames.rxTotal;
  }
  const std::uint16_t n = getU16(frames.rx.data() + 2);
  if (n > kMaxSerialLength) return fail("Некорректная длина пакета");

  // Command, payload and CRC in at most three reads.
  const std::size_t need = static_cast<std::size_t>(n) + 2;
  std::size_t got = 0;
  for (int r = 0; r < 3 && got < need; ++r) {
    const int count = port.read(frames.rx.data() + 4 + got, need - got);
    if (count > 0) {
      got += static_cast<std::size_t>(count);
      frames.rxTotal += static_cast<std::uint32_t>(count);
    }
  }
  if (got < need) return fail("Некорректная длина пакета");
  if (BootCrc16(frames.rx.data(), static_cast<std::size_t>(n) + 6) != 0) return fail("ошибка CRC");
  return true;
}

template <>
bool SerialTransport::answerDue() {
  sleepMs(10);
  // A whole frame already waiting behind a challenge is a newer challenge: the device sends one
  // for every answer it did not take, so this one is left from an earlier exchange, and
  // answering it would keep the tool one challenge behind for good.
  return link_.port.pending() < kIdentityFrameSize;
}

template <>
bool SerialTransport::sendAnswer() {
  FrameBuffers& frames = link_.frames;
  link_.port.write(frames.answer.data(), frames.answer.size());
  frames.answerSent = true;
  return true;
}

template <>
void SerialTransport::giveUp(const std::string& text) { failSession(link_, text); }

bool receiveSerialFrame(SerialContext& ctx) { return SerialTransport(ctx).receive(); }

namespace {

// Frames that a device may still send from an earlier exchange (a cancelled run's erase
// progress, say) before it answers the burst; more than this many is no bootloader.
constexpr int kStaleFramesBeforeAcceptance = 256;

// Replies that only answer a request of an earlier exchange (memory, serial number, settings,
// FRAM and clock commands): a bootloader never answers the burst with one of them.
bool answersEarlierRequest(std::uint8_t command) {
  switch (command) {
    case cmd::kVerify:
    case cmd::kProgram:
    case cmd::kReadSerial:
    case cmd::kFramRead:
    case cmd::kFramFill:
    case cmd::kFramWrite:
    case cmd::kWriteSerial:
    case cmd::kClockRead:
    case cmd::kClockSet:
    case cmd::kErase:
    case cmd::kResetSettings:
      return true;
    default:
      return false;
  }
}

// The bootloader's answer to the burst. A reply left over from an earlier exchange is passed
// over, so that the session does not start one reply behind.
bool receiveAcceptance(SerialContext& ctx) {
  for (int i = 0; i < kStaleFramesBeforeAcceptance; ++i) {
    if (!receiveSerialFrame(ctx)) return false;
    if (!answersEarlierRequest(ctx.frames.rx[4])) return true;
    if (sessionEnded(ctx)) return false;
  }
  return false;
}

}  // namespace

bool serialConnect(SerialContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  ComPort& port = ctx.port;
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  int pass = 0;
  while (!sessionEnded(ctx)) {
    if (pass == 0) enterBootloader(ctx);
    port.clearErrors();
    std::memcpy(frames.tx.data(), kBurst, sizeof kBurst);
    const auto t0 = Clock::now();
    ctx.state.setStatusText("Ожидание сброса устройства" +
                            std::string(static_cast<std::size_t>(pass), '.'));
    if (++pass > 5) pass = 0;
    for (int i = 0; i < kBurstRepeats; ++i) port.write(frames.tx.data(), sizeof kBurst);

    // The burst takes the reset-wait time on the wire; a cancel ends the wait early.
    const auto waitUntil = t0 + std::chrono::milliseconds(port.resetWaitMs.load());
    for (;;) {
      const auto now = Clock::now();
      if (now >= waitUntil || stopRequested(ctx) || sessionEnded(ctx)) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - now);
      std::this_thread::sleep_for(
          std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(10)));
    }
    if (stopRequested(ctx)) {
      endSession(ctx);
      return false;
    }
    if (sessionEnded(ctx)) return false;

    if (receiveAcceptance(ctx)) {
      if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
      ctx.state.setStatusText("");
      ctx.state.connected.store(true);
      sleepMs(50);
      serialReadSerialNumber(ctx);
      return true;
    }
  }
  return false;
}

void enterBootloader(SerialContext& ctx) {
  const SerialModelRow* row = serialModelRow(ctx.device());
  if (row == nullptr) {
    ctx.hooks.reportError("Prereset. Не задан тип устройства");
    return;
  }
  runEntryPlan(ctx, planEntry(*row, ctx.settings, ctx.link));
}

bool serialReadSerialNumber(SerialContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kReadSerial, kReadSerialShape.txLength);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, kReadSerialShape.receives)) return false;
  ctx.state.deviceSerial.store(getU32(ctx.frames.rx.data() + 5));
  ctx.hooks.hideSerialNumberField();
  return true;
}

bool serialWriteSerialNumber(SerialContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kWriteSerial, kWriteSerialShape.txLength);
  putU32(ctx.frames.tx.data() + 5, ctx.state.deviceSerial.load());
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, kWriteSerialShape.receives)) return transferFailure(ctx);
  if (!serialNumberAnswer(ctx, ctx.frames.rx[5], "Не удалось записать серийный номер")) return false;
  postReadyIf(ctx, mask::kWriteSerial);
  return true;
}

bool serialResetSettings(SerialContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kResetSettings, kResetSettingsShape.txLength);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, kResetSettingsShape.receives)) return transferFailure(ctx);
  ctx.hooks.showInformation("настройки сброшены");
  ctx.hooks.enableResetCfg();
  postReadyIf(ctx, mask::kResetCfg);
  return true;
}

bool serialEraseAutomatic(SerialContext& ctx, int n) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  std::uint16_t used = 0;
  for (std::size_t s = kAutomaticEraseSectors; s-- > 0;) {
    if (ctx.sectors.flag(s) != 0) {
      used = static_cast<std::uint16_t>(s + 1);
      break;
    }
  }
  beginBootFrame(ctx.frames, cmd::kErase, kEraseAutomaticShape.txLength);
  putU16(ctx.frames.tx.data() + 5, used);
  return eraseWithReplies(ctx, n, kEraseAutomaticShape.receives);
}

bool serialErasePlain(SerialContext& ctx, int n) {
  ctx.state.setStatusText("Erase...");
  ctx.state.progressVisible.store(true);
  beginBootFrame(ctx.frames, cmd::kErase, kErasePlainShape.txLength);
  return eraseWithReplies(ctx, n, kErasePlainShape.receives);
}

bool serialEraseSectors(SerialContext& ctx) {
  const bool automatic = ctx.maskValue() == mask::kAuto;
  std::vector<int> sectors;
  for (int s = kEraseSectorFirst; s <= kEraseSectorLast; ++s)
    if (!automatic || ctx.sectors.flag(static_cast<std::size_t>(s)) != 0) sectors.push_back(s);
  // Byte 6 (inside the length of 3) is not set here: it goes out as the buffer holds it.
  return eraseUnits(ctx, sectors, kEraseSectorTxLength, UnitStop::Never);
}

bool serialErasePages(SerialContext& ctx) {
  const bool automatic = ctx.maskValue() == mask::kAuto;
  std::vector<int> pages;
  for (int p = 2; p <= 127; ++p) {
    const auto s = static_cast<std::size_t>(2 * p);
    if (!automatic || ctx.sectors.flag(s) != 0 || ctx.sectors.flag(s + 1) != 0) pages.push_back(p);
  }
  return eraseUnits(ctx, pages, kErasePageTxLength, UnitStop::OnRestart);
}

bool serialProgramBlock(SerialContext& ctx, const std::uint8_t* data, std::uint32_t offset) {
  putProgramFrame(ctx.frames, offset, data);
  sendSerialFrame(ctx);
  if (receiveReplyAt(ctx, kProgramShape.receives, cmd::kProgram, offset, ReplyMatch::OffsetOfSameCommand))
    return true;
  return transferFailure(ctx);
}

bool serialVerifyBlock(SerialContext& ctx, std::uint32_t offset, int sends, int receives,
                       const char* failureTail) {
  for (int send = 0; send < sends; ++send) {
    putVerifyFrame(ctx.frames, offset);
    sendSerialFrame(ctx);
    if (receiveReplyAt(ctx, receives, cmd::kVerify, offset, ReplyMatch::CommandAndOffset)) return true;
    if (sessionEnded(ctx)) return false;
  }
  return transferFailure(ctx, failureTail);
}

namespace {

constexpr WalkRules kProgramWalk{
    .caption = "Programming...", .countPrefix = "Programming...", .ownBit = mask::kProgram};
constexpr WalkRules kVerifyWalk{.caption = "Verify...", .countPrefix = "Verify...",
                                .ownBit = mask::kVerify, .consoleLines = true};

}  // namespace

bool serialProgram(SerialContext& ctx, int first, int end) {
  if (!sessionImageForStep(ctx, mask::kProgram)) return false;
  const std::size_t from = clampFirst(first);
  if (protectedSectorsRefused(ctx, from)) return false;
  const FirmwareImage& image = *ctx.state.image;
  return walkBlocks(ctx, kProgramWalk, from, clampEnd(ctx, end), [&](std::size_t k) {
    const auto offset = static_cast<std::uint32_t>((k - from) * kBlock);
    if (!serialProgramBlock(ctx, image.data() + k * kBlock, offset)) return BlockOutcome::Failed;
    if (ctx.frames.rx[4] == cmd::kProgram) return BlockOutcome::Next;
    failSession(ctx, "Ошибка записи в память.\r\nКод функции: " + std::to_string(ctx.frames.rx[4]) +
                         ".\r\nАдрес: 0x" + hexDigits(static_cast<std::uint32_t>((k + 1) * kBlock), 8) + ".");
    return BlockOutcome::Failed;
  });
}

bool serialVerify(SerialContext& ctx, int first, int end) {
  if (!sessionImageForStep(ctx, mask::kVerify)) return false;
  const FirmwareImage& image = *ctx.state.image;
  const std::size_t from = clampFirst(first);
  const SerialModelRow* row = serialModelRow(ctx.device());
  const std::uint32_t base =
      (row != nullptr && ctx.connection() == ConnectionType::Serial) ? row->verifyBase : 0;
  return walkBlocks(ctx, kVerifyWalk, from, clampEnd(ctx, end), [&](std::size_t k) {
    if (!serialVerifyBlock(ctx, static_cast<std::uint32_t>((k - from) * kBlock), kVerifySends,
                           kVerifyShape.receives, " ,3 pass)"))
      return BlockOutcome::Failed;
    const std::size_t i =
        firstDifference(ctx.frames.rx.data() + 8, verifyBytesIn(ctx.frames), image.data() + k * kBlock);
    if (i == kBlock) return BlockOutcome::Next;
    verifyDifference(ctx, static_cast<std::uint32_t>(k * kBlock + base + i), 8);
    return BlockOutcome::Failed;
  });
}

bool serialRun(SerialContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kRun, kRunShape.txLength);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, kRunShape.receives)) return transferFailure(ctx);
  return true;
}

}  // namespace zq
