// Frames on the serial link and the standard serial bootloader steps. Every step follows the
// step contract: status text and progress while it works, a mask check between blocks, UiState 2
// at a normal manual end, and on a transfer failure reportError + finishSession. Each returns
// false when it failed or was stopped.
#pragma once

#include "protocol/session.h"

namespace zq {

// Completes the frame in port.tx (N from txLength, CRC) and writes it; clears answerSent.
void sendSerialFrame(StepContext& ctx);
// Takes one reply into port.rx, answering identity challenges and refusals on the way.
bool receiveSerialFrame(StepContext& ctx);
// IdentityAnswer with the key of the selected list entry (the USB kind on USB); without a key
// reports "Не задан Key" and answers with key 0.
std::uint32_t identityAnswerFor(StepContext& ctx, std::uint32_t challenge);

bool serialConnect(StepContext& ctx);    // 0x0001
void enterBootloader(StepContext& ctx);  // entry frames of the selected model
bool serialReadSerialNumber(StepContext& ctx);
bool serialWriteSerialNumber(StepContext& ctx);  // 0x0040
bool serialResetSettings(StepContext& ctx);      // 0x0020
bool serialEraseAutomatic(StepContext& ctx, int n);  // 0x0002 when the mask is 31
bool serialErasePlain(StepContext& ctx, int n);      // 0x0002 otherwise
bool serialEraseSectors(StepContext& ctx);           // TIBOR-2-AR
bool serialErasePages(StepContext& ctx);             // TIBOR-3(Q24), TIBOR-3(W228)
bool serialProgram(StepContext& ctx, int sizeKiB, int first, int end);  // 0x0004
bool serialVerify(StepContext& ctx, int sizeKiB, int first, int end);   // 0x0008
bool serialRun(StepContext& ctx);                                        // 0x0010

// Loads the session image with the general reader when none is loaded; false with the reader's
// message in lastError.
bool ensureSessionImage(StepContext& ctx, int sizeKiB);

}  // namespace zq
