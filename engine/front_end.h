// What the session engine needs of a front-end (the console run now, the window later). The
// engine calls these from the worker thread as well as from the front-end's own thread; a
// window marshals them onto its thread, the console applies them at once.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/catalogue.h"
#include "engine/controls.h"
#include "protocol/session.h"

namespace zq {

// What the connection panel holds when a session starts.
struct SessionInputs {
  ConnectionType connection = ConnectionType::Serial;
  DeviceIndex device = 0;  // list index; for USB the index into the enumerated list
  LinkSettings link;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  virtual bool consoleMode() const = 0;
  // Writes the text as it is (UTF-8); callers add "\r\n" or "\r" themselves.
  virtual void consolePrint(const std::string& text) = 0;

  // The state message: the front-end stores the code in postedUiState on its own thread
  // (Session::applyStateMessage) and lays out the buttons on its next tick.
  virtual void postUiState(std::uint16_t code) = 0;

  // A modal error box with the caption "ZQBootLoader" (window mode only); blocks the caller
  // until the user closes it.
  virtual void showErrorBox(const std::string& text) = 0;
  // A system-modal information box with an empty title.
  virtual void showInformation(const std::string& text) = 0;

  // File-dialog handshake: 1 save, 2 open. The front-end runs the dialog and completes the
  // handshake flags of SessionState (dialogFile, dialogAccepted, then dialogPending = false).
  virtual void requestFileDialog(int kind) = 0;
  // Login handshake: loginRequested is set; the front-end fills loginUser and loginPassword
  // (or sets loginCancelled) and clears loginRequested.
  virtual void requestLogin() = 0;

  // Control changes that sessions and steps ask for.
  virtual void setEnabled(Control control, bool enabled) = 0;
  virtual void hideSerialNumberField() = 0;  // the field, its label and "задать"
  virtual void hideSerialButton() = 0;       // "задать" only

  // The selection of the connection panel, read by the session start on the front-end's thread.
  virtual SessionInputs sessionInputs() const = 0;
};

}  // namespace zq
