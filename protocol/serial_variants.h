// The device-specific versions of the serial erase, program and verify steps. What differs per
// model is one record of the table below (variant, sector count); what differs per variant is
// one rule record; one routine per step reads them. The image comes from the procedure's row. All steps follow the step
// contract of the standard serial steps and return false when they failed or were stopped.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "protocol/serial_steps.h"

namespace zq {

// ---------------------------------------------------------------------------------------------
// Local time, taken from an injectable clock so that tests can fix it.

struct LocalDateTime {
  int year = 2000;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 6;  // 1 Monday .. 7 Sunday
};

using LocalClock = std::function<LocalDateTime()>;

// The injected clock's time, or the system's local time when none is set.
LocalDateTime localNow();
// Replaces the clock (an empty function restores the system clock).
void setLocalClock(LocalClock clock);
// The system's local time.
LocalDateTime systemLocalTime();

// ---------------------------------------------------------------------------------------------
// Model records.

enum class VariantKind {
  A,  // block erase, Program A, Verify A
  B,  // block erase, Program A, Verify B
  C,  // standard erase-all, Program A, Verify C (three bytes of every word kept)
  D,  // standard erase-all, Program D, Verify D (upper address window)
  E,  // sector erase E, standard program and verify
  F,  // HALDA-5: flash self-test, erase-all F, two-stage program F, verify F
};

struct SerialVariant {
  DeviceIndex device;   // serial list index (COM n)
  VariantKind kind;
  int sectors;          // C: sectors walked by program and verify (0 = standard steps)
  bool qor = false;     // LOMAR-3 QOR: date stamp, sectors 96..111 left out
  int eraseFirst = 0;   // sector erase E: first and last sector
  int eraseLast = -1;
};

// The record of a serial model, or nullptr when the model uses only the standard steps.
const SerialVariant* serialVariant(DeviceIndex device);
std::span<const SerialVariant> serialVariants();

// ---------------------------------------------------------------------------------------------
// Steps. `variant` is the record of the session's model.

bool blockErase(SerialContext& ctx);                                      // 0x0002, A and B
bool sectorEraseE(SerialContext& ctx, const SerialVariant& variant);      // 0x0002, DARV120
bool variantProgram(SerialContext& ctx, const SerialVariant& variant);    // 0x0004, A to D
bool variantVerify(SerialContext& ctx, const SerialVariant& variant);     // 0x0008, A to D

// HALDA-5.
bool halda5FlashTest(SerialContext& ctx);                                 // after connect
bool halda5Erase(SerialContext& ctx);                                     // 0x0002
// 0x0004: stage 1 (controller flash) then stage 2 (NAND stream); afterwards UiState 2 when the
// mask is 0 or 4 and the worker still runs.
bool halda5Program(SerialContext& ctx, const SerialVariant& variant);
bool halda5ProgramFlash(SerialContext& ctx, const SerialVariant& variant);  // stage 1
bool halda5ProgramNand(SerialContext& ctx);                                 // stage 2
// Why the NAND part of the session's file cannot be streamed (the file cannot be read, a record
// is malformed or its checksum is wrong), or "" when it can. Sends nothing.
std::string halda5NandRefusal(const StepContext& ctx);
bool halda5Verify(SerialContext& ctx, const SerialVariant& variant);        // 0x0008

// The steps by name, for procedure tables: each looks up the record of the session's model
// (currentDevice) and runs its routine. A model without a record is refused.
enum class VariantStep : int {
  BlockErase,
  SectorErase,
  Program,
  Verify,
  Halda5FlashTest,
  Halda5Erase,
  Halda5Program,
  Halda5Verify,
};
bool runVariantStep(SerialContext& ctx, VariantStep step);

}  // namespace zq
