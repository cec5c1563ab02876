// What a step works on: the shared session state, the hooks into the engine and the front-end,
// the frame buffers, the sector map and the user's connection settings. The engine owns the
// instances and passes a StepContext into every step; a link's steps get the link's own context,
// which adds its transport (for example SerialContext in protocol/serial_steps.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/device_settings.h"
#include "image/firmware_image.h"
#include "image/readers.h"
#include "link/frame_buffers.h"
#include "protocol/session_state.h"

namespace zq {

inline constexpr int kSaveDialog = 1;
inline constexpr int kOpenDialog = 2;

// A file the worker asks the user for.
struct FileDialogRequest {
  int kind = kSaveDialog;
  std::optional<std::string> fileName;  // save dialog: the proposed name
  std::optional<std::string> filter;    // save dialog: the filter
  // Called on the worker about every 10 ms while the user chooses (the UDP readout keeps its
  // link alive here).
  std::function<void()> onPoll;
};

// Login name and password for a device's text login. Never printed or logged.
struct Credentials {
  std::string user;
  std::string password;
};

// What steps ask of the engine and of the front-end (window or console). Called on the worker
// thread unless a method says otherwise.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // The one error reporter: the front-end shows the text (console line or box, blocking until
  // closed); in console mode the exit code becomes -1.
  virtual void reportError(const std::string& text) = 0;
  // The one way a session ends; any thread, any number of times.
  virtual void finishSession() = 0;
  virtual void postUiState(std::uint16_t code) = 0;
  // A system-modal information box with an empty title (a console line in console mode).
  virtual void showInformation(const std::string& text) = 0;
  // The same box with its own title.
  virtual void showInformationBox(const std::string& text, const std::string& /*title*/) {
    showInformation(text);
  }
  // Asks the front-end for a file and waits until it answered or the session ended; calls
  // request.onPoll about every 10 ms meanwhile. The chosen path, or nothing (declined, or the
  // session ended). The path is also left in SessionState::dialogFile.
  virtual std::optional<std::filesystem::path> awaitFileDialog(const FileDialogRequest& request) = 0;
  // Asks for the login and waits likewise; in console mode answers at once with the "-p"
  // password and an empty user. Nothing when cancelled or the session ended.
  virtual std::optional<Credentials> awaitLogin() = 0;
  virtual void hideSerialNumberField() = 0;  // the field, its label and "задать"
  virtual void hideSerialButton() = 0;       // "задать" only
  virtual void disableSerialField() = 0;
  virtual void enableResetCfg() = 0;
  virtual bool consoleMode() const = 0;
  virtual void consolePrint(const std::string& text) = 0;
};

// The user's settings of the connection panel.
struct LinkSettings {
  // Serial.
  int portNumber = 1;
  std::uint32_t userBaud = 19200;  // speed of the device's own protocol
  int parityIndex = 0;             // 0 None, 1 Even, 2 Odd
  int protocolIndex = 0;           // 0 ft3, 1 modbus
  int address = 0;                 // 0..255
  // All links.
  std::filesystem::path firmwarePath;
  // Ethernet.
  std::string ipAddress;           // the IP field
  std::string password;            // "-p" in a console run; empty in the window
  bool connectBySerial = false;    // "Подключение по S/N"
  std::string serialNumberText = "1";  // the S/N field
  // USB.
  int usbKind = -1;                // UsbKind of the selected USB device
  std::int64_t usbSerial = -1;     // "-s" of a console USB run; -1 = not given
};

// Which reader loads a procedure's image and at what size: one value per procedure row.
struct ImageSource {
  ReaderKind reader = ReaderKind::General;
  int sizeKiB = 0;  // 0: the procedure reads no image
  bool none() const { return sizeKiB == 0; }
};

struct StepResult;  // protocol/step_contract.h

struct StepContext {
  SessionState& state;
  SessionHooks& hooks;
  FrameBuffers& frames;
  SectorMap& sectors;
  const DeviceSettings& settings;
  const LinkSettings& link;
  ImageSource image{};  // the running procedure's image source
  // Where the running step's end is kept until the runner reports it (runTrackedStep sets it
  // for each step). Without one, as for a step called outside a procedure, a failure is
  // reported at once.
  StepResult* ending = nullptr;

  ConnectionType connection() const {
    return static_cast<ConnectionType>(state.connectionType.load());
  }
  DeviceIndex device() const { return state.currentDevice.load(); }
  std::uint16_t maskValue() const { return state.commandMask.load(); }
};

}  // namespace zq
