#include "engine/session.h"

#include <chrono>
#include <exception>

#include "engine/procedure_runner.h"
#include "engine/procedure_tables.h"

namespace zq {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

Session::Session(FrontEnd& frontEnd, const Links& links, SectorMap& sectors,
                 const DeviceSettings& settings, GlobalLock* globalLock)
    : frontEnd_(frontEnd), links_(links), sectors_(sectors), settings_(settings),
      globalLock_(globalLock), lookup_(procedureFor) {}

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

  // Which procedure serves the selection: a model the link does not update is refused, and
  // so is one whose procedure or link this build does not carry.
  std::string_view unsupported;
  std::string_view notBuilt;
  switch (inputs_.connection) {
    case ConnectionType::Serial:
      if (inputs_.device < 0 || inputs_.device >= kSerialDeviceCount)
        unsupported = kSerialUnsupportedText;
      notBuilt = kSerialNotBuiltText;
      break;
    case ConnectionType::Ethernet:
      if (ethernetProcedureId(inputs_.device).empty()) unsupported = kEthernetUnsupportedText;
      notBuilt = kEthernetNotBuiltText;
      break;
    case ConnectionType::Usb:
      if (usbProcedureId(inputs_.link.usbKind).empty()) unsupported = kUsbUnsupportedText;
      notBuilt = kUsbNotBuiltText;
      break;
  }
  if (!unsupported.empty()) {
    refuse(std::string(unsupported));
    return;
  }
  const Procedure* row = lookup_(inputs_.connection, inputs_.device, inputs_.link.usbKind);
  LinkSession* link = row != nullptr ? links_.of(row->link) : nullptr;
  if (link == nullptr) {
    refuse(std::string(notBuilt));
    return;
  }
  // What the link itself asks of a session start. The global lock: held already by this
  // program, or taken now; another holder does not stop the session.
  lockTaken_ = link->takesGlobalLock() && globalLock_ != nullptr;
  if (lockTaken_.load()) globalLock_->take();
  link->starting(state_);
  startWorker([row, link](Session& session) { runProcedure(session, *row, *link); });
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

std::optional<std::filesystem::path> Session::awaitFileDialog(const FileDialogRequest& request) {
  {
    std::lock_guard lock(wakeMutex_);
    dialogAnswer_.reset();
    dialogPending_ = true;
  }
  frontEnd_.requestFileDialog(request);
  std::unique_lock lock(wakeMutex_);
  while (dialogPending_.load() && state_.workerRun.load()) {
    if (request.onPoll) {
      lock.unlock();
      request.onPoll();
      lock.lock();
      if (!dialogPending_.load()) break;
    }
    wake_.wait_for(lock, kPoll);
  }
  dialogPending_ = false;
  std::optional<std::filesystem::path> answer = std::move(dialogAnswer_);
  dialogAnswer_.reset();
  if (!state_.workerRun.load()) answer.reset();
  state_.dialogFile.set(answer ? answer->string() : std::string());
  return answer;
}

void Session::answerFileDialog(std::optional<std::filesystem::path> path) {
  {
    std::lock_guard lock(wakeMutex_);
    if (!dialogPending_.load()) return;  // nobody waits for it (the session ended)
    dialogAnswer_ = std::move(path);
    dialogPending_ = false;
  }
  wake_.notify_all();
}

std::optional<Credentials> Session::awaitLogin() {
  {
    std::lock_guard lock(wakeMutex_);
    loginAnswer_.reset();
    loginPending_ = true;
  }
  frontEnd_.requestLogin();
  std::unique_lock lock(wakeMutex_);
  while (loginPending_.load() && state_.workerRun.load()) wake_.wait_for(lock, kPoll);
  loginPending_ = false;
  std::optional<Credentials> answer = std::move(loginAnswer_);
  loginAnswer_.reset();
  if (!state_.workerRun.load()) answer.reset();
  if (answer) {
    state_.loginUser.set(answer->user);
    state_.loginPassword.set(answer->password);
  }
  return answer;
}

void Session::answerLogin(std::optional<Credentials> credentials) {
  {
    std::lock_guard lock(wakeMutex_);
    if (!loginPending_.load()) return;
    loginAnswer_ = std::move(credentials);
    loginPending_ = false;
  }
  wake_.notify_all();
}

StepContext Session::stepContext() {
  return StepContext{state_, *this, frames_, sectors_, settings_, inputs_.link};
}

void Session::setActiveLink(LinkSession* link) { activeLink_.store(link); }

void Session::releaseLockWhenIdle() {
  if (globalLock_ == nullptr || state_.sessionActive.load()) return;
  if (!lockTaken_.load()) return;
  if (globalLock_->held()) globalLock_->release();
}

// ---- Hooks ----------------------------------------------------------------------------------

void Session::reportError(const std::string& text) {
  frontEnd_.showError(text);
  if (frontEnd_.consoleMode()) {
    exitCode_ = -1;
    state_.closeRequest = true;
  }
}

void Session::finishSession() {
  std::lock_guard lock(finishMutex_);
  // The worker sees the end before its link closes under it, so that a read cut short by the
  // close is taken for the end of the session and not reported as a transfer failure.
  state_.workerRun = false;
  frontEnd_.hideSerialNumberField();
  state_.sessionActive = false;
  state_.connected = false;
  state_.setStatusText("");
  if (LinkSession* link = activeLink_.load()) link->close();
  frames_.wake();
  wake_.notify_all();
  state_.usbSessionActive = false;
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
void Session::showInformationBox(const std::string& text, const std::string& title) {
  frontEnd_.showInformationBox(text, title);
}
void Session::hideSerialNumberField() { frontEnd_.hideSerialNumberField(); }
void Session::hideSerialButton() { frontEnd_.hideSerialButton(); }
void Session::disableSerialField() { frontEnd_.setEnabled(Control::SerialField, false); }
void Session::enableResetCfg() { frontEnd_.setEnabled(Control::ResetCfg, true); }
bool Session::consoleMode() const { return frontEnd_.consoleMode(); }
void Session::consolePrint(const std::string& text) { frontEnd_.consolePrint(text); }

}  // namespace zq
