#include "engine/session.h"

#include <chrono>
#include <exception>

#include "engine/procedure_tables.h"
#include "engine/serial_procedures.h"

namespace zq {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Session::Session(FrontEnd& frontEnd, ComPort& port, SectorMap& sectors,
                 const DeviceSettings& settings, GlobalLock* globalLock)
    : frontEnd_(frontEnd), port_(port), sectors_(sectors), settings_(settings),
      globalLock_(globalLock) {}

Session::~Session() { retireWorker(); }

// ---- Button protocol ------------------------------------------------------------------------

void Session::pressAuto() {
  frontEnd_.setEnabled(Control::Auto, false);
  frontEnd_.setEnabled(Control::OpenFile, false);
  frontEnd_.setEnabled(Control::FileList, false);
  frontEnd_.setEnabled(Control::Connect, false);
  if (state_.commandMask.load() == mask::kAuto) {
    setMask(0);  // "Cancel"
    return;
  }
  // Only one worker ever drives the link: a session left open (an automatic pass cancelled
  // after its connect step) is finished and its worker joined before the new one starts.
  retireWorker();
  state_.startMode = ui::kAuto;
  setMask(mask::kAuto);
  startSession();
}

void Session::pressConnect() {
  frontEnd_.setEnabled(Control::Connect, false);
  frontEnd_.setEnabled(Control::Auto, false);
  try {
    if (!state_.sessionActive.load()) {
      retireWorker();
      state_.startMode = ui::kConnecting;
      setMask(mask::kConnect);
      startSession();
    } else if (state_.connected.load()) {
      setMask(mask::kRun);  // "Reset"
    } else {
      setMask(0);  // "Cancel" before the device answered
      finishSession();
    }
  } catch (const std::exception&) {
    reportError("error: fail to process Button3");
    finishSession();
  }
}

void Session::pressErase() {
  if (state_.commandMask.load() == mask::kErase) {
    setMask(0);
  } else {
    postUiState(ui::kErasing);
    setMask(mask::kErase);
  }
  frontEnd_.setEnabled(Control::Erase, false);
}

void Session::pressProgram() {
  if (state_.commandMask.load() == mask::kProgram) {
    setMask(0);
    frontEnd_.setEnabled(Control::Program, false);
  } else {
    postUiState(ui::kProgramming);
    setMask(mask::kProgram);
  }
}

void Session::pressVerify() {
  if (state_.commandMask.load() == mask::kVerify) {
    setMask(0);
    frontEnd_.setEnabled(Control::Verify, false);
  } else {
    postUiState(ui::kVerifying);
    setMask(mask::kVerify);
  }
}

void Session::pressResetCfg() {
  if (state_.commandMask.load() == mask::kResetCfg) return;
  setMask(mask::kResetCfg);
  frontEnd_.setEnabled(Control::ResetCfg, false);
}

void Session::pressSetSerial() {
  if (state_.deviceSerial.load() == 0xFFFFFFFFu) return;
  if (state_.commandMask.load() == mask::kWriteSerial) return;
  setMask(mask::kWriteSerial);
  frontEnd_.setEnabled(Control::SetSerial, false);
}

void Session::pressService(std::uint16_t bit) {
  if (state_.commandMask.load() == bit) return;
  setMask(bit);
  postUiState(ui::kService);
}

void Session::setMask(std::uint16_t value) {
  {
    std::lock_guard lock(wakeMutex_);
    state_.commandMask.store(value);
  }
  wake_.notify_all();
}

// ---- Start and worker -----------------------------------------------------------------------

void Session::startSession() {
  state_.setStatusText("");
  state_.sessionActive = true;
  state_.progressPercent = 0;
  state_.progressVisible = false;
  state_.deviceSerial = 0;

  frontEnd_.setEnabled(Control::DeviceList, false);
  frontEnd_.setEnabled(Control::IpField, false);
  frontEnd_.setEnabled(Control::ConnectionSettings, false);

  inputs_ = frontEnd_.sessionInputs();
  state_.currentDevice = inputs_.device;
  state_.connectionType = static_cast<int>(inputs_.connection);

  if (inputs_.connection != ConnectionType::Usb && globalLock_ != nullptr) {
    // Held already by this program, or taken now; another holder does not stop the session.
    globalLock_->take();
  }

  switch (inputs_.connection) {
    case ConnectionType::Serial: startSerial(); break;
    case ConnectionType::Ethernet: startEthernet(); break;
    case ConnectionType::Usb: startUsb(); break;
  }
}

void Session::startSerial() {
  const DeviceIndex index = inputs_.device;
  if (index < 0 || index >= kSerialDeviceCount) {
    refuse(std::string(kSerialUnsupportedText));
    return;
  }
  const SerialProcedure* row = serialLookup_(index);
  if (row == nullptr) {
    refuse(std::string(kSerialNotBuiltText));
    return;
  }
  startWorker([row, dispatch = serialDispatch_](Session& session) {
    runSerialProcedure(session, *row, dispatch);
  });
}

void Session::startEthernet() {
  const std::int64_t now = steadyMilliseconds();
  state_.lastCommandTime = now;
  state_.lastKeepAliveTime = now;
  if (ethernetProcedureId(inputs_.device).empty()) {
    refuse(std::string(kEthernetUnsupportedText));
    return;
  }
  refuse(std::string(kEthernetNotBuiltText));
}

void Session::startUsb() {
  state_.usbSessionActive = true;
  if (usbProcedureId(inputs_.link.usbKind).empty()) {
    refuse(std::string(kUsbUnsupportedText));
    return;
  }
  refuse(std::string(kUsbNotBuiltText));
}

void Session::refuse(const std::string& text) {
  reportError(text);
  setMask(0);
  finishSession();
}

void Session::startWorker(std::function<void(Session&)> procedure) {
  state_.workerRun = true;
  worker_ = std::thread([this, body = std::move(procedure)] {
    try {
      body(*this);
    } catch (const std::exception& e) {
      reportError(std::string("error: ") + e.what());
      finishSession();
    }
    passRunning_ = false;
  });
}

void Session::retireWorker() {
  if (!worker_.joinable()) return;
  if (state_.sessionActive.load() || state_.workerRun.load()) finishSession();
  worker_.join();
}

void Session::waitForRequest() {
  std::unique_lock lock(wakeMutex_);
  wake_.wait_for(lock, kPoll, [this] {
    return state_.commandMask.load() != 0 || !state_.workerRun.load();
  });
}

void Session::handshakeAnswered() {
  { std::lock_guard lock(wakeMutex_); }
  wake_.notify_all();
}

bool Session::awaitLogin() {
  state_.loginCancelled = false;
  {
    std::lock_guard lock(wakeMutex_);
    state_.loginRequested = true;
  }
  frontEnd_.requestLogin();
  std::unique_lock lock(wakeMutex_);
  while (state_.loginRequested.load() && state_.workerRun.load())
    wake_.wait_for(lock, kPoll);
  return !state_.loginRequested.load() && !state_.loginCancelled.load();
}

bool Session::awaitFileDialog(int kind) {
  {
    std::lock_guard lock(wakeMutex_);
    state_.dialogAccepted = false;
    state_.dialogPending = true;
  }
  requestFileDialog(kind);
  std::unique_lock lock(wakeMutex_);
  while (state_.dialogPending.load() && state_.workerRun.load()) wake_.wait_for(lock, kPoll);
  return !state_.dialogPending.load() && state_.dialogAccepted.load();
}

StepContext Session::stepContext() {
  return StepContext{state_, *this, port_, sectors_, settings_, inputs_.link};
}

void Session::releaseLockWhenIdle() {
  if (globalLock_ == nullptr || state_.sessionActive.load()) return;
  if (state_.connectionType.load() == static_cast<int>(ConnectionType::Usb)) return;
  if (globalLock_->held()) globalLock_->release();
}

// ---- Hooks ----------------------------------------------------------------------------------

void Session::reportError(const std::string& text) {
  if (frontEnd_.consoleMode()) {
    frontEnd_.consolePrint(text + "\r\n");
    exitCode_ = -1;
    state_.closeRequest = true;
  } else {
    frontEnd_.showErrorBox(text);
  }
}

void Session::finishSession() {
  std::lock_guard lock(finishMutex_);
  frontEnd_.hideSerialNumberField();
  state_.sessionActive = false;
  state_.connected = false;
  state_.setStatusText("");
  port_.close();
  state_.usbSessionActive = false;
  state_.workerRun = false;
  state_.appliedUiState = ui::kConnecting;
  postUiState(ui::kIdle);
  setMask(0);
}

void Session::postUiState(std::uint16_t code) { frontEnd_.postUiState(code); }

void Session::applyStateMessage(std::uint16_t code) {
  state_.postedUiState = code;
  if (code == ui::kReady) {
    frontEnd_.setEnabled(Control::ServicePanel, true);
  } else if (code == ui::kService) {
    for (Control c : {Control::Auto, Control::Connect, Control::Erase, Control::Program,
                      Control::Verify, Control::ResetCfg, Control::OpenFile, Control::FileList,
                      Control::SetSerial, Control::SerialField, Control::ServicePanel})
      frontEnd_.setEnabled(c, false);
  } else {
    frontEnd_.setEnabled(Control::ServicePanel, false);
  }
}

void Session::showInformation(const std::string& text) { frontEnd_.showInformation(text); }
void Session::requestFileDialog(int kind) { frontEnd_.requestFileDialog(kind); }
void Session::hideSerialNumberField() { frontEnd_.hideSerialNumberField(); }
void Session::hideSerialButton() { frontEnd_.hideSerialButton(); }
void Session::disableSerialField() { frontEnd_.setEnabled(Control::SerialField, false); }
void Session::enableResetCfg() { frontEnd_.setEnabled(Control::ResetCfg, true); }
bool Session::consoleMode() const { return frontEnd_.consoleMode(); }
void Session::consolePrint(const std::string& text) { frontEnd_.consolePrint(text); }

}  // namespace zq
