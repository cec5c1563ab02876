// Model records of the serial variants, image loading, the local clock and the helpers that the
// variant and service steps share.
#include "protocol/serial_variants.h"

#include <array>
#include <ctime>
#include <mutex>

#include "protocol/step_contract.h"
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

// One record per serial model with its own steps, by list index.
constexpr std::array<SerialVariant, 22> kVariants{{
    {.device = 1, .kind = VariantKind::A, .sectors = 512},    // KARDO-1-16/3
    {.device = 2, .kind = VariantKind::A, .sectors = 512},    // KARDO-1-16/6
    {.device = 5, .kind = VariantKind::A, .sectors = 512},    // KARDO-1-24/0 (V2)
    {.device = 6, .kind = VariantKind::A, .sectors = 512},    // KARDO-1-0/22
    {.device = 8, .kind = VariantKind::A, .sectors = 512},    // KARDO-1-1W
    {.device = 9, .kind = VariantKind::A, .sectors = 512},    // KARDO-2
    {.device = 10, .kind = VariantKind::A, .sectors = 512},   // LOMAR-2 PINDO
    {.device = 11, .kind = VariantKind::D, .sectors = 128},   // LOMAR-3
    {.device = 12, .kind = VariantKind::A, .sectors = 512},   // LOMAR-3М
    {.device = 13, .kind = VariantKind::A, .sectors = 384},   // LOMAR-3М (V2)
    {.device = 14, .kind = VariantKind::D, .sectors = 128, .qor = true},  // LOMAR-3 QOR
    {.device = 19, .kind = VariantKind::A, .sectors = 512},   // TIBOR-3.1
    {.device = 22, .kind = VariantKind::F, .sectors = 512},   // HALDA-5
    {.device = 24, .kind = VariantKind::B, .sectors = 512},   // ORVEL-2 (V1) 2-Ethernet
    {.device = 25, .kind = VariantKind::C, .sectors = 512},   // ORVEL-2 (V1) CPU
    {.device = 26, .kind = VariantKind::A, .sectors = 512},   // ORVEL-2 (V2)
    {.device = 27, .kind = VariantKind::A, .sectors = 2048},  // ORVEL-2 (V2) 2-Ethernet
    {.device = 28, .kind = VariantKind::A, .sectors = 512},   // ORVEL-2-КП
    {.device = 29, .kind = VariantKind::E, .sectors = 0, .eraseFirst = 6, .eraseLast = 59},  // DARV120
    {.device = 30, .kind = VariantKind::C, .sectors = 512},   // FELK120
    {.device = 31, .kind = VariantKind::B, .sectors = 512},   // FELK120 Ethernet
    {.device = 32, .kind = VariantKind::A, .sectors = 512},   // BRIX
}};

}  // namespace

const SerialVariant* serialVariant(DeviceIndex device) {
  for (const auto& v : kVariants)
    if (v.device == device) return &v;
  return nullptr;
}

std::span<const SerialVariant> serialVariants() { return kVariants; }

bool runVariantStep(SerialContext& ctx, VariantStep step) {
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

}  // namespace zq
