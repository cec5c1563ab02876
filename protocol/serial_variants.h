// The device-specific versions of the serial erase, program and verify steps. What differs per
// model is one record of the table below (variant, sector count, reader); what differs per
// variant is one rule record; one routine per step reads them. All steps follow the step
// contract of the standard serial steps and return false when they failed or were stopped.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "protocol/session.h"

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

enum class VariantReader { General, Srecord, Halda5, Felk120, CpuBoard };

// Which reader loads a model's image and with what size.
struct ImageSource {
  VariantReader reader = VariantReader::General;
  int sizeKiB = 0;
};

struct SerialVariant {
  DeviceIndex device;   // serial list index (COM n)
  VariantKind kind;
  int sectors;          // C: sectors walked by program and verify (0 = standard steps)
  ImageSource image;    // used when the session has no image yet
  bool qor = false;     // LOMAR-3 QOR: date stamp, sectors 96..111 left out
  int eraseFirst = 0;   // sector erase E: first and last sector
  int eraseLast = -1;
};

// The record of a serial model, or nullptr when the model uses only the standard steps.
const SerialVariant* serialVariant(DeviceIndex device);
std::span<const SerialVariant> serialVariants();

// Loads the session image with the given reader unless one is loaded. False with the reader's
// text in lastError.
bool loadSessionImage(StepContext& ctx, const ImageSource& source);
// Reads the firmware file with the given reader into a new image (the session image is left
// alone); nullptr with the reader's text in lastError.
std::unique_ptr<FirmwareImage> readImage(StepContext& ctx, const ImageSource& source);

// ---------------------------------------------------------------------------------------------
// Steps. `variant` is the record of the session's model.

bool blockErase(StepContext& ctx);                                      // 0x0002, A and B
bool sectorEraseE(StepContext& ctx, const SerialVariant& variant);      // 0x0002, DARV120
bool variantProgram(StepContext& ctx, const SerialVariant& variant);    // 0x0004, A to D
bool variantVerify(StepContext& ctx, const SerialVariant& variant);     // 0x0008, A to D

// HALDA-5.
bool halda5FlashTest(StepContext& ctx);                                 // after connect
bool halda5Erase(StepContext& ctx);                                     // 0x0002
// 0x0004: stage 1 (controller flash) then stage 2 (NAND stream); afterwards UiState 2 when the
// mask is 0 or 4 and the worker still runs.
bool halda5Program(StepContext& ctx, const SerialVariant& variant);
bool halda5ProgramFlash(StepContext& ctx, const SerialVariant& variant);  // stage 1
bool halda5ProgramNand(StepContext& ctx);                                 // stage 2
bool halda5Verify(StepContext& ctx, const SerialVariant& variant);        // 0x0008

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
bool runVariantStep(StepContext& ctx, VariantStep step);

// ---------------------------------------------------------------------------------------------
// Helpers shared with the service steps.

// Starts a tool frame in the transmit buffer: markers and command; sets the transmit length.
void beginSerialFrame(ComPort& port, std::uint8_t command, std::uint16_t txLength);
// Up to `attempts` receive calls until one succeeds.
bool receiveReply(StepContext& ctx, int attempts);
// "Ошибка передачи (" + lastError + ")" and the end of the session (nothing when the session
// has already been ended, for example by a failed identity exchange).
void transferFailure(StepContext& ctx);
// reportError(text) and finishSession().
void failSession(StepContext& ctx, const std::string& text);
// Upper-case hexadecimal with the given number of digits.
std::string hexDigits(std::uint32_t value, int digits);

}  // namespace zq
