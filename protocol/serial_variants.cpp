// Model records of the serial variants, image loading, the local clock and the helpers that the
// variant and service steps share.
#include "protocol/serial_variants.h"

#include <array>
#include <ctime>
#include <mutex>

#include "image/readers.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"

namespace zq {

// ---------------------------------------------------------------------------------------------
// Local clock

namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

LocalClock& injectedClock() {
  static LocalClock clock;
  return clock;
}

}  // namespace

LocalDateTime systemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  return t;
}

LocalDateTime localNow() {
  LocalClock clock;
  {
    std::lock_guard lock(clockMutex());
    clock = injectedClock();
  }
  return clock ? clock() : systemLocalTime();
}

void setLocalClock(LocalClock clock) {
  std::lock_guard lock(clockMutex());
  injectedClock() = std::move(clock);
}

// ---------------------------------------------------------------------------------------------
// Model records

namespace {

constexpr ImageSource kSrecord512{VariantReader::Srecord, 512};
constexpr ImageSource kGeneral512{VariantReader::General, 512};

// One record per serial model with its own steps, by list index. The image source is the one
// the model's update procedure reads at start.
constexpr std::array<SerialVariant, 22> kVariants{{
    {1, VariantKind::A, 512, kSrecord512},                          // KARDO-1-16/3
    {2, VariantKind::A, 512, kSrecord512},                          // KARDO-1-16/6
    {5, VariantKind::A, 512, kSrecord512},                          // KARDO-1-24/0 (V2)
    {6, VariantKind::A, 512, kSrecord512},                          // KARDO-1-0/22
    {8, VariantKind::A, 512, kGeneral512},                          // KARDO-1-1W
    {9, VariantKind::A, 512, {VariantReader::General, 256}},          // KARDO-2
    {10, VariantKind::A, 512, kGeneral512},                         // LOMAR-2 PINDO
    {11, VariantKind::D, 128, {VariantReader::General, 128}},         // LOMAR-3
    {12, VariantKind::A, 512, kGeneral512},                         // LOMAR-3М
    {13, VariantKind::A, 384, {VariantReader::General, 384}},         // LOMAR-3М (V2)
    {14, VariantKind::D, 128, {VariantReader::General, 128}, true},   // LOMAR-3 QOR
    {19, VariantKind::A, 512, kGeneral512},                         // TIBOR-3.1
    {22, VariantKind::F, 512, {VariantReader::Halda5, 512}},          // HALDA-5
    {24, VariantKind::B, 512, kGeneral512},                         // ORVEL-2 (V1) 2-Ethernet
    {25, VariantKind::C, 512, {VariantReader::CpuBoard, 342}},        // ORVEL-2 (V1) CPU
    {26, VariantKind::A, 512, kSrecord512},                         // ORVEL-2 (V2)
    {27, VariantKind::A, 2048, {VariantReader::Srecord, 2048}},       // ORVEL-2 (V2) 2-Ethernet
    {28, VariantKind::A, 512, kSrecord512},                         // ORVEL-2-КП
    {29, VariantKind::E, 0, {VariantReader::General, 64}, false, 6, 59},  // DARV120
    {30, VariantKind::C, 512, {VariantReader::Felk120, 342}},         // FELK120
    {31, VariantKind::B, 512, kGeneral512},                         // FELK120 Ethernet
    {32, VariantKind::A, 512, kSrecord512},                         // BRIX
}};

}  // namespace

const SerialVariant* serialVariant(DeviceIndex device) {
  for (const auto& v : kVariants)
    if (v.device == device) return &v;
  return nullptr;
}

std::span<const SerialVariant> serialVariants() { return kVariants; }

bool runVariantStep(StepContext& ctx, VariantStep step) {
  const SerialVariant* v = serialVariant(ctx.device());
  if (!v) {
    failSession(ctx, "Устройство не поддержано!");
    return false;
  }
  switch (step) {
    case VariantStep::BlockErase: return blockErase(ctx);
    case VariantStep::SectorErase: return sectorEraseE(ctx, *v);
    case VariantStep::Program: return variantProgram(ctx, *v);
    case VariantStep::Verify: return variantVerify(ctx, *v);
    case VariantStep::Halda5FlashTest: return halda5FlashTest(ctx);
    case VariantStep::Halda5Erase: return halda5Erase(ctx);
    case VariantStep::Halda5Program: return halda5Program(ctx, *v);
    case VariantStep::Halda5Verify: return halda5Verify(ctx, *v);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Images

std::unique_ptr<FirmwareImage> readImage(StepContext& ctx, const ImageSource& source) {
  const auto& path = ctx.link.firmwarePath;
  const auto size = static_cast<std::size_t>(source.sizeKiB);
  switch (source.reader) {
    case VariantReader::General: {
      ReaderTarget target;
      target.connection = ctx.connection();
      target.device = ctx.device();
      target.usbKind = ctx.link.usbKind;
      return readGeneral(path, size, target, ctx.sectors, ctx.state);
    }
    case VariantReader::Srecord:
      return readSrecord(path, size, ctx.link.usbKind, ctx.sectors, ctx.state);
    case VariantReader::Halda5: {
      bool picture = false;
      return readHalda5(path, size, picture, ctx.sectors, ctx.state);
    }
    case VariantReader::Felk120:
      return readFelk120(path, size, ctx.sectors, ctx.state);
    case VariantReader::CpuBoard:
      return readCpuBoard(path, size, ctx.sectors, ctx.state);
  }
  return nullptr;
}

bool loadSessionImage(StepContext& ctx, const ImageSource& source) {
  if (ctx.state.image) return true;
  auto image = readImage(ctx, source);
  if (!image) return false;
  ctx.state.image = std::move(image);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers

void beginSerialFrame(ComPort& port, std::uint8_t command, std::uint16_t txLength) {
  port.tx[0] = kMarker;
  port.tx[1] = kMarkerTool;
  port.tx[4] = command;
  port.txLength = txLength;
}

bool receiveReply(StepContext& ctx, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (receiveSerialFrame(ctx)) return true;
    if (!ctx.state.workerRun.load()) return false;  // the receiver ended the session
  }
  return false;
}

void failSession(StepContext& ctx, const std::string& text) {
  ctx.hooks.reportError(text);
  ctx.hooks.finishSession();
}

void transferFailure(StepContext& ctx) {
  if (!ctx.state.workerRun.load()) return;
  failSession(ctx, "Ошибка передачи (" + ctx.state.lastError() + ")");
}

std::string hexDigits(std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace zq
