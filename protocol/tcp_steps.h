// Frames on the Ethernet link's TCP side and the TCP bootloader steps: the connect with the
// device's text login and its switch into the TCP bootloader, serial number, erase, program,
// verify and run. Every step follows the step contract and returns false when it failed or was
// stopped.
#pragma once

#include <string_view>

#include "link/tcp_client.h"
#include "protocol/session.h"
#include "protocol/step_contract.h"

namespace zq {

// The context of a TCP step: the session's context and the session's TCP client.
struct TcpContext : StepContext {
  TcpClient& client;
};

// Completes the frame in the transmit buffer like the serial form and writes it in one piece.
// A failure reports "error: fail to send TCP data" and ends the session.
bool sendTcpFrame(TcpContext& ctx);
// Checks the frame the receive thread collects, waiting up to 1 s for its header and 1 s for
// the rest and answering identity challenges; true when a valid frame that is no challenge is
// in rx. False leaves no text.
bool receiveTcpFrame(TcpContext& ctx);
// One exchange of the frame built in the transmit buffer. The receive buffer is emptied before
// the frame goes out, so that a reply faster than the worker is not lost.
bool tcpExchange(TcpContext& ctx);

bool tcpConnect(TcpContext& ctx);  // 0x0001
bool tcpReadSerialNumber(TcpContext& ctx);
bool tcpWriteSerialNumber(TcpContext& ctx);                   // 0x0040
bool tcpEraseAutomatic(TcpContext& ctx, int n);               // 0x0002 when the mask is 31
bool tcpErasePlain(TcpContext& ctx, int n);                   // 0x0002 otherwise
bool tcpProgram(TcpContext& ctx, int size, int first, int end);  // 0x0004
bool tcpVerify(TcpContext& ctx, int size, int first, int end);   // 0x0008
bool tcpRun(TcpContext& ctx);                                 // 0x0010

}  // namespace zq
