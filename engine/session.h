// The update session: start, worker thread, finish, error reporting and the button protocol.
// One Session lives for the whole run; it owns the shared SessionState and the frame buffers,
// and implements the hooks that steps call, forwarding what concerns the user to the FrontEnd.
//
// Lifetime: the link objects (a LinkSet) are built before the session and go after it. What a
// link opens for a procedure, and so everything that refers to the frame buffers, is made and
// destroyed on the worker inside that procedure; when the worker is joined nothing refers to
// them any more, and a link may be closed from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalogue/device_settings.h"
#include "engine/front_end.h"
#include "engine/link_session.h"
#include "engine/procedure.h"
#include "image/firmware_image.h"
#include "link/frame_buffers.h"
#include "protocol/session.h"

namespace zq {

// The machine-wide lock that keeps other programs off USB while a serial or Ethernet session
// runs or "Блокировать USB" is ticked.
class GlobalLock {
 public:
  virtual ~GlobalLock() = default;
  // Takes the lock unless this program holds it already; false when another program holds it.
  virtual bool take() = 0;
  virtual void release() = 0;
  virtual bool held() const = 0;
};

class Session final : public SessionHooks {
 public:
  // `links` names the link objects this program carries; they must outlive the session (its
  // worker drives them until retireWorker returns).
  Session(FrontEnd& frontEnd, const Links& links, SectorMap& sectors,
          const DeviceSettings& settings, GlobalLock* globalLock = nullptr);
  // Finishes a running session and joins the worker.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionState& state() { return state_; }
  const SessionState& state() const { return state_; }
  FrameBuffers& frames() { return frames_; }
  SectorMap& sectors() { return sectors_; }
  const DeviceSettings& settings() const { return settings_; }
  const SessionInputs& inputs() const { return inputs_; }
  FrontEnd& frontEnd() { return frontEnd_; }

  // The button protocol (front-end thread).
  void pressAuto();
  void pressConnect();
  void pressErase();
  void pressProgram();
  void pressVerify();
  void pressResetCfg();
  void pressSetSerial();                   // "задать"
  void pressService(std::uint16_t bit);    // FRAM, clock and metrology buttons

  // Writes the command mask and wakes an idle worker.
  void setMask(std::uint16_t value);

  // Session start and its worker (front-end thread).
  void startSession();
  void startWorker(std::function<void(Session&)> procedure);
  // Finishes the running session (if any) and waits for its worker to end.
  void retireWorker();

  // The state message as the front-end's handler applies it.
  void applyStateMessage(std::uint16_t code);

  // Worker side: waits up to 10 ms for a request (mask not 0) or the end of the worker loop.
  void waitForRequest();
  // True while the worker runs the steps of one pass.
  bool passRunning() const { return passRunning_.load(); }
  void setPassRunning(bool running) { passRunning_.store(running); }
  StepContext stepContext();
  // Worker: the link that the running procedure has opened (finishSession closes it), or
  // nullptr once the procedure has released it.
  void setActiveLink(LinkSession* link);

  // Process exit code: 0, or -1 once an error was reported in console mode.
  int exitCode() const { return exitCode_.load(); }

  // SessionHooks.
  void reportError(const std::string& text) override;
  void finishSession() override;
  void postUiState(std::uint16_t code) override;
  void showInformation(const std::string& text) override;
  void showInformationBox(const std::string& text, const std::string& title) override;
  std::optional<std::filesystem::path> awaitFileDialog(const FileDialogRequest& request) override;
  std::optional<Credentials> awaitLogin() override;
  void hideSerialNumberField() override;
  void hideSerialButton() override;
  void disableSerialField() override;
  void enableResetCfg() override;
  bool consoleMode() const override;
  void consolePrint(const std::string& text) override;

  // Front-end thread (any thread): the answer to the pending file dialog, a path or nothing.
  void answerFileDialog(std::optional<std::filesystem::path> path);
  // Front-end thread (any thread): the answer to the pending login, credentials or nothing.
  void answerLogin(std::optional<Credentials> credentials);

  // Where sessions find their procedures: (connection, list index, USB kind) -> row, nullptr
  // when this build has none. Tests put their own table here.
  using ProcedureLookup = const Procedure* (*)(ConnectionType, DeviceIndex, int usbKind);
  void useProcedures(ProcedureLookup lookup) { lookup_ = lookup; }

  // Window timer: releases the global lock taken by a session whose link asks for it, once the
  // session is over.
  void releaseLockWhenIdle();

 private:
  void refuse(const std::string& text);  // report, mask 0, finish
  void startProcedure(const Procedure& row);

  FrontEnd& frontEnd_;
  Links links_;
  SectorMap& sectors_;
  const DeviceSettings& settings_;
  GlobalLock* globalLock_;
  ProcedureLookup lookup_;
  FrameBuffers frames_;
  std::atomic<LinkSession*> activeLink_{nullptr};
  std::atomic<bool> lockTaken_{false};  // the last session start took the global lock

  // Handshakes: one pending request of each kind at a time, answered by the front-end.
  std::atomic<bool> dialogPending_{false};
  std::optional<std::filesystem::path> dialogAnswer_;  // under wakeMutex_
  std::atomic<bool> loginPending_{false};
  std::optional<Credentials> loginAnswer_;  // under wakeMutex_

  SessionState state_;
  SessionInputs inputs_;  // written by startSession before the worker starts, then read only
  std::atomic<int> exitCode_{0};
  std::atomic<bool> passRunning_{false};

  std::mutex finishMutex_;  // one finishSession at a time
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread worker_;
};

}  // namespace zq
