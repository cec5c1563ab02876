// What a step works on: the shared session state, the hooks into the engine and the front-end,
// the link record and the user's connection settings. The engine owns the instances and passes
// a StepContext into every step.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/device_settings.h"
#include "image/firmware_image.h"
#include "image/report.h"
#include "link/com_port.h"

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

// Shared between the window (or console) thread and the worker: every flag and number is an
// atomic word, every text is replaced as a whole behind a mutex.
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
  std::atomic<bool> loginRequested{false};
  std::atomic<bool> loginCancelled{false};
  SharedText loginUser;
  SharedText loginPassword;
  std::atomic<bool> dialogPending{false};
  std::atomic<bool> dialogAccepted{false};
  SharedText dialogFile;
  SharedText dialogFileName;    // suggested name for the save dialog
  SharedText dialogFilter;      // filter for the save dialog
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

 private:
  SharedText statusText_;
  SharedText lastError_;
};

// What steps ask of the engine and of the front-end (window or console).
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual void reportError(const std::string& text) = 0;
  virtual void finishSession() = 0;
  virtual void postUiState(std::uint16_t code) = 0;
  // A system-modal information box with an empty title.
  virtual void showInformation(const std::string& text) = 0;
  // Posts the file-dialog request (1 save, 2 open); the caller does the flag handshake.
  virtual void requestFileDialog(int kind) = 0;
  virtual void hideSerialNumberField() = 0;  // the field, its label and "задать"
  virtual void hideSerialButton() = 0;       // "задать" only
  virtual void disableSerialField() = 0;
  virtual void enableResetCfg() = 0;
  virtual bool consoleMode() const = 0;
  virtual void consolePrint(const std::string& text) = 0;
};

// The user's settings of the connection panel.
struct LinkSettings {
  int portNumber = 1;
  std::uint32_t userBaud = 19200;  // speed of the device's own protocol
  int parityIndex = 0;             // 0 None, 1 Even, 2 Odd
  int protocolIndex = 0;           // 0 ft3, 1 modbus
  int address = 0;                 // 0..255
  std::filesystem::path firmwarePath;
  int usbKind = -1;                // UsbKind of the selected USB device
};

struct StepContext {
  SessionState& state;
  SessionHooks& hooks;
  ComPort& port;
  SectorMap& sectors;
  const DeviceSettings& settings;
  const LinkSettings& link;

  ConnectionType connection() const {
    return static_cast<ConnectionType>(state.connectionType.load());
  }
  DeviceIndex device() const { return state.currentDevice.load(); }
  std::uint16_t maskValue() const { return state.commandMask.load(); }
};

// Read time-out that goes with a user speed (16 ms up to 19200 baud ... 200 ms at 600).
std::uint32_t readTimeoutForSpeed(std::uint32_t baud);

}  // namespace zq
