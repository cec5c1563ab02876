// What the worker and the front-end share: the command mask bits, the button layout codes and
// the session state. Every flag and number is an atomic word; every text is replaced as a whole
// behind a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "image/firmware_image.h"
#include "image/report.h"
#include "protocol/run_record.h"

namespace zq {

// Bits of the command mask.
namespace mask {
inline constexpr std::uint16_t kConnect = 0x0001;
inline constexpr std::uint16_t kErase = 0x0002;
inline constexpr std::uint16_t kProgram = 0x0004;
inline constexpr std::uint16_t kVerify = 0x0008;
inline constexpr std::uint16_t kRun = 0x0010;
inline constexpr std::uint16_t kResetCfg = 0x0020;
inline constexpr std::uint16_t kWriteSerial = 0x0040;
inline constexpr std::uint16_t kFramRead = 0x0080;
inline constexpr std::uint16_t kFramWrite = 0x0100;
inline constexpr std::uint16_t kFramFill = 0x0200;
inline constexpr std::uint16_t kClockSet = 0x0400;
inline constexpr std::uint16_t kClockRead = 0x0800;
inline constexpr std::uint16_t kMetrology = 0x1000;
inline constexpr std::uint16_t kAuto = 0x001F;
}  // namespace mask

// Button layout codes posted to the window.
namespace ui {
inline constexpr std::uint16_t kIdle = 0;
inline constexpr std::uint16_t kConnecting = 1;
inline constexpr std::uint16_t kReady = 2;
inline constexpr std::uint16_t kAuto = 3;
inline constexpr std::uint16_t kErasing = 4;
inline constexpr std::uint16_t kProgramming = 5;
inline constexpr std::uint16_t kVerifying = 6;
inline constexpr std::uint16_t kService = 8;
}  // namespace ui

// Shared between the window (or console) thread and the worker.
class SessionState : public Report {
 public:
  void setStatusText(std::string text) override { statusText_.set(std::move(text)); }
  std::string statusText() const override { return statusText_.get(); }
  void setLastError(std::string text) override { lastError_.set(std::move(text)); }
  std::string lastError() const override { return lastError_.get(); }

  std::atomic<std::uint16_t> commandMask{0};  // CommandMask

  std::atomic<bool> sessionActive{false};
  std::atomic<bool> workerRun{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> progressVisible{false};
  std::atomic<std::uint16_t> progressPercent{0};
  std::atomic<bool> autoDone{false};
  std::atomic<bool> closeRequest{false};
  std::atomic<std::uint16_t> startMode{0};
  std::atomic<std::uint16_t> postedUiState{0};
  std::atomic<std::uint16_t> appliedUiState{0};
  std::atomic<bool> usbSessionActive{false};
  std::atomic<std::uint32_t> deviceSerial{0};
  std::atomic<bool> serialButtonAllowed{false};
  std::atomic<bool> serialEditAllowed{false};
  std::atomic<bool> identifyRequest{false};
  // What the last login and file-dialog handshakes brought (written by the session when the
  // front-end answers, read by the worker after its wait).
  SharedText loginUser;
  SharedText loginPassword;
  SharedText dialogFile;
  // The fill-byte field of the service panel: its text, and whether the window shows it as
  // valid (white). The FRAM fill step reads both.
  SharedText fillByteText;
  std::atomic<bool> fillByteValid{false};
  std::atomic<std::int64_t> lastCommandTime{0};    // steady-clock milliseconds
  std::atomic<std::int64_t> lastKeepAliveTime{0};
  std::atomic<int> currentDevice{0};
  std::atomic<int> connectionType{0};

  // The session image; touched only by the worker (and by the window only while no session runs).
  std::unique_ptr<FirmwareImage> image;

  // What the run did, for its machine-readable report.
  RunRecord record;

 private:
  SharedText statusText_;
  SharedText lastError_;
};

}  // namespace zq
