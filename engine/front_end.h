// What the session engine needs of a front-end (the console run, the window). Each method says
// which thread calls it. A window marshals worker calls onto its own thread; the console applies
// them at once. Every method has a no-op default, so a front-end (or a test's fake) overrides
// only what it shows or records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "engine/controls.h"
#include "protocol/step_context.h"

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

  // Any thread.
  virtual bool consoleMode() const { return false; }
  // Any thread. Writes the text as it is (UTF-8); callers add "\r\n" or "\r" themselves.
  virtual void consolePrint(const std::string&) {}

  // Worker or front-end thread. The state message: the front-end applies it on its own thread
  // (Session::applyStateMessage) and lays out the buttons on its next tick.
  virtual void postUiState(std::uint16_t) {}

  // Worker or front-end thread. Shows an error: a console line in console mode, else a modal box
  // with the caption "ZQBootLoader" that blocks the caller until the user closes it.
  virtual void showError(const std::string&) {}
  // Worker thread. A system-modal information box with an empty title (console: a line).
  virtual void showInformation(const std::string&) {}
  // Worker thread. The same box with its own title.
  virtual void showInformationBox(const std::string& text, const std::string& /*title*/) {
    showInformation(text);
  }

  // Worker thread. Asks for a file; the front-end runs the dialog on its own thread and answers
  // with Session::answerFileDialog (a path, or nothing when declined). Until it answers the
  // worker waits. A front-end without dialogs answers nothing at once.
  virtual void requestFileDialog(const FileDialogRequest&) {}
  // Worker thread. Asks for the device login; the front-end answers with Session::answerLogin
  // (credentials, or nothing when cancelled).
  virtual void requestLogin() {}

  // Front-end or worker thread. Control changes that sessions and steps ask for.
  virtual void setEnabled(Control, bool) {}
  virtual void hideSerialNumberField() {}  // the field, its label and "задать"
  virtual void hideSerialButton() {}       // "задать" only

  // Worker thread: a step of a pass begins (begin = true) or ends; `ok` says at its end whether
  // it went through. For the machine-readable report of a console run.
  virtual void stepEvent(std::string_view /*name*/, bool /*begin*/, bool /*ok*/) {}

  // Front-end thread, at the session start: the selection of the connection panel.
  virtual SessionInputs sessionInputs() const { return {}; }
};

}  // namespace zq
