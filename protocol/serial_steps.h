// Frames on the serial link and the standard serial bootloader steps. Every step follows the
// step contract: status text and progress while it works, a mask check between blocks, UiState 2
// at a normal manual end, and a transfer failure kept for the runner, which reports it and ends
// the session (failSession). Each returns false when it failed or was stopped.
#pragma once

#include "link/com_port.h"
#include "protocol/session.h"
#include "protocol/step_contract.h"

namespace zq {

// The context of a serial step: the session's context and the port.
struct SerialContext : StepContext {
  ComPort& port;
};

// Completes the frame in the transmit buffer (N from txLength, CRC) and writes it; clears
// answerSent.
void sendSerialFrame(SerialContext& ctx);
// Takes one reply into the receive buffer, answering identity challenges and refusals on the way.
bool receiveSerialFrame(SerialContext& ctx);
// Up to `attempts` receive calls until one succeeds.
bool receiveReply(SerialContext& ctx, int attempts);
// Which replies answer a request that names a block offset (program, verify).
enum class ReplyMatch : std::uint8_t {
  OffsetOfSameCommand,  // a reply of the request's command must carry its offset
  CommandAndOffset,     // the reply must be of the request's command and carry its offset
};
// As receiveReply, for a request of `command` at `offset`: a reply that does not match (one
// left over from an earlier, re-sent request) is passed over and counts as one of the attempts,
// so the time limits stay those of the request.
bool receiveReplyAt(SerialContext& ctx, int attempts, std::uint8_t command, std::uint32_t offset,
                    ReplyMatch match);

// Sends `data` (1024 bytes) as the program frame at `offset` and awaits the reply (10 receive
// calls, a reply of the request's command must carry its offset); a transfer failure ends the
// session. True with the reply in rx.
bool serialProgramBlock(SerialContext& ctx, const std::uint8_t* data, std::uint32_t offset);
// Sends the verify request for `offset` up to `sends` times, `receives` receive calls each, until
// the reply of the request's command and offset is in rx; else a transfer failure with
// `failureTail` ends the session.
bool serialVerifyBlock(SerialContext& ctx, std::uint32_t offset, int sends, int receives,
                       const char* failureTail);

bool serialConnect(SerialContext& ctx);    // 0x0001
void enterBootloader(SerialContext& ctx);  // entry frames of the selected model
bool serialReadSerialNumber(SerialContext& ctx);
bool serialWriteSerialNumber(SerialContext& ctx);  // 0x0040
bool serialResetSettings(SerialContext& ctx);      // 0x0020
bool serialEraseAutomatic(SerialContext& ctx, int n);  // 0x0002 when the mask is 31
bool serialErasePlain(SerialContext& ctx, int n);      // 0x0002 otherwise
bool serialEraseSectors(SerialContext& ctx);           // TIBOR-2-AR
bool serialErasePages(SerialContext& ctx);             // TIBOR-3(Q24), TIBOR-3(W228)
bool serialProgram(SerialContext& ctx, int first, int end);    // 0x0004
bool serialVerify(SerialContext& ctx, int first, int end);  // 0x0008
bool serialRun(SerialContext& ctx);                                        // 0x0010

}  // namespace zq
