// Bootloader frames over USB HID and the USB bootloader steps. A frame goes out cut into 64-byte
// reports (the first carries the total length, each further one its number) and comes back the
// same way; the receiver checks length, numbering, header, frame length and CRC, answers
// identity challenges (at most 16 per reply) and takes a refusal as a failure. Every failure ends
// the session (failSession: the runner reports it); the steps only stop their loops.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/usb_device.h"
#include "protocol/step_contract.h"

namespace zq {

// The context of a USB step: the session's context and the USB link object.
struct UsbContext : StepContext {
  Tusb& usb;
  // A transfer failure posts UiState 2 and clears the mask before the session finishes (the
  // verify and the metrology readout ask for it).
  bool readyOnFailure = false;
};

inline constexpr int kUsbMaxIdentityAnswers = 16;  // as on every link of this frame form
inline constexpr std::uint8_t kUsbFirstCommand = 0xAA;
inline constexpr std::uint8_t kUsbMetrologyRead = 0x04;

// Sends the frame in the transmit buffer (code and data set, txLength = N + 4): waits 10 ms,
// writes N and the CRC, and writes the reports.
bool sendUsbFrame(UsbContext& ctx);
// Receives one reply into the receive buffer; `limit` is the time for each report.
bool receiveUsbFrame(UsbContext& ctx, std::chrono::milliseconds limit);
// One command: code and the first `dataLength` data bytes already in the transmit buffer from
// offset 5 (N = dataLength + 1); sends it and receives the reply.
bool usbCommand(UsbContext& ctx, std::uint8_t code, std::uint16_t dataLength,
                std::chrono::milliseconds limit);

bool usbConnect(UsbContext& ctx);                // 0x0001
bool usbReadSerialNumber(UsbContext& ctx);
bool usbWriteSerialNumber(UsbContext& ctx);      // 0x0040
bool usbErase(UsbContext& ctx);                  // 0x0002
bool usbResetSettings(UsbContext& ctx);          // 0x0020
bool usbProgram(UsbContext& ctx, int sectors);   // 0x0004
bool usbVerify(UsbContext& ctx, int sectors);    // 0x0008
bool usbRun(UsbContext& ctx);                    // 0x0010
// One block of the metrology area (0..31) into out[0, 1024); on failure UiState 2, mask 0 and
// the end of the session.
bool usbReadMetrologyBlock(UsbContext& ctx, int block, std::uint8_t* out);

}  // namespace zq
