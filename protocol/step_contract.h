// The step contract, written once for the steps of every link: status text and progress while a
// step works, a mask check between blocks (0 cancels, 16 asks for a restart), UiState 2 at the
// normal end of a manual step. A fatal failure is not reported by the step: failSession keeps it
// as the step's ending, the step winds down as if the session had ended, and the runner reports
// it and finishes the session, once (concludeStep).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "link/frame_buffers.h"
#include "protocol/step_context.h"

namespace zq {

// The mask value with which the user asks for a restart of the device ("Reset").
inline constexpr std::uint16_t kRestartMask = mask::kRun;

enum class StepEnd : std::uint8_t {
  Done,     // the step did its work
  Stopped,  // it ended early without a failure of its own: the mask, or the session ended
  Failed,   // it failed
};

// How a step ended, as the runner reports it.
struct StepResult {
  StepEnd end = StepEnd::Done;
  std::string text;         // Failed: the text the runner reports (empty: nothing to show)
  bool finishes = false;    // the session ends with the step
  bool readyFirst = false;  // before the end, the layout of a connected device and mask 0

  bool done() const { return end == StepEnd::Done; }
  static StepResult stopped(bool finishes = false) {
    StepResult r;
    r.end = StepEnd::Stopped;
    r.finishes = finishes;
    return r;
  }
  static StepResult failed(std::string text, bool finishes = true) {
    StepResult r;
    r.end = StepEnd::Failed;
    r.text = std::move(text);
    r.finishes = finishes;
    return r;
  }
};

// The session was finished meanwhile (a cancel, or a failure that ends it), or the running step
// has a failure that will end it.
inline bool sessionEnded(const StepContext& ctx) {
  return !ctx.state.workerRun.load() || (ctx.ending != nullptr && ctx.ending->finishes);
}

// The mask says stop: 0, or (when the step stops on it) the restart request 16.
inline bool stopRequested(const StepContext& ctx, bool onRestart = true) {
  const auto m = ctx.maskValue();
  return m == 0 || (onRestart && m == kRestartMask);
}

// Clears the status text and hides the progress bar.
void endProgress(StepContext& ctx);
// Shows done/total as a percentage (0..100); nothing when total is 0.
void setProgress(StepContext& ctx, std::uint32_t done, std::uint32_t total);
// Posts UiState 2 when the mask is 0 or the step's own bit (a manual step ended).
void postReadyIf(StepContext& ctx, std::uint16_t ownBit);

// Ends the running step with `ending` when it finishes the session: kept for the runner in
// ctx.ending (at once through concludeStep without one). Nothing once the session is ended: a
// cancel reports nothing, and the first failure of a step is the one reported.
void endStep(StepContext& ctx, StepResult ending);
// A fatal failure: `text` is reported and the session finished, as endStep.
void failSession(StepContext& ctx, const std::string& text);
// The session ends with the step and nothing is reported (a login declined, a cancel while
// connecting), as endStep.
void endSession(StepContext& ctx);
// The one place where a step's end reaches the user: the text reported, the connected layout and
// mask 0 when asked for, and the finish of the session.
void concludeStep(StepContext& ctx, const StepResult& result);
// A step left on the mask returns false; one whose callers take it as done (`returnsTrue`)
// returns true, and keeps Stopped as its ending for the runner.
bool stoppedButDone(StepContext& ctx, bool returnsTrue);
// The result of a step that returned `ok`, once it has returned: the ending it kept in
// ctx.ending (a failure that ends the session, or a stop), else Done when ok, Stopped when the
// session was ended meanwhile or the mask says stop, else Failed without a text of its own (a
// failure the step has shown; the session goes on).
StepResult stepResult(const StepContext& ctx, bool ok);
// "Ошибка передачи (" + lastError + tail and the end of the session, as failSession. Returns
// false for the step to return.
bool transferFailure(StepContext& ctx, const char* tail = ")");

// A verify found device data that differ from the image at `address` (`digits` hex digits):
// "данные по адресу 0x… отличаются от исходных" goes to lastError and is reported; a manual
// verify lays the window out as connected and clears the mask, an automatic pass goes on to
// start the device and finish (mask 16). Returns false for the step to return.
bool verifyDifference(StepContext& ctx, std::uint32_t address, int digits);

// Starts a tool frame of the serial/TCP form in the transmit buffer: markers and command; sets
// the transmit length. The payload is the caller's.
void beginBootFrame(FrameBuffers& frames, std::uint8_t command, std::uint16_t txLength);

// Up to `attempts` calls of receive() until one succeeds; stops early once the session ended.
template <class Receive>
bool receiveWithin(StepContext& ctx, int attempts, Receive&& receive) {
  for (int i = 0; i < attempts; ++i) {
    if (receive()) return true;
    if (sessionEnded(ctx)) return false;
  }
  return false;
}

// The selected model as the tables of its link name it (keys, file names, identification
// headers): on USB the USB kind of the selected device, on the other links the list index. Both
// are taken when the session starts; on USB the list index names a position in the list of
// connected devices, not a model.
inline int selectedModel(const StepContext& ctx) {
  return ctx.connection() == ConnectionType::Usb ? ctx.link.usbKind : ctx.device();
}

// IdentityAnswer to a device's challenge with the key of the selected model (selectedModel);
// without a key reports "Не задан Key" and answers with key 0, which the device refuses.
std::uint32_t identityAnswerFor(StepContext& ctx, std::uint32_t challenge);

// Upper-case hexadecimal with the given number of digits ("0x" is the caller's).
std::string hexDigits(std::uint32_t value, int digits);

// The device's answer to the serial-number write (0: written). Either way the number can no
// longer be set from the window; a written number is announced, a refused one reported with
// `refusedText`. True when written.
bool serialNumberAnswer(StepContext& ctx, std::uint8_t answer, const char* refusedText);

// Program refuses an image with data below `first`: "попытка записи в защищенный сектор памяти
// 0x" and the lowest such sector go to lastError and are reported, UiState 2 when the mask is 0
// or the program bit. True when refused.
bool protectedSectorsRefused(StepContext& ctx, std::size_t first);

// Reads the firmware file with the given reader into a new image (the session image is left
// alone); nullptr with the reader's text in lastError.
std::unique_ptr<FirmwareImage> readImage(StepContext& ctx, const ImageSource& source);
// Loads the session image with the procedure's reader (ctx.image) unless one is loaded. False
// with the reader's text in lastError.
bool loadSessionImage(StepContext& ctx);
// The image of a program or verify step that fails without one: the session image loaded as by
// loadSessionImage, or (readImage) a new one of its own from `source`. On failure the reader's
// text is reported and UiState 2 posted when the mask is 0 or `ownBit`.
bool sessionImageForStep(StepContext& ctx, std::uint16_t ownBit);
std::unique_ptr<FirmwareImage> stepImage(StepContext& ctx, const ImageSource& source, std::uint16_t ownBit);

}  // namespace zq
