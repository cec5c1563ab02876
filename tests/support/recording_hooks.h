// Session hooks for step tests: record what the steps ask of the engine and the front-end;
// finishSession does to the shared state what the engine's does (the worker loop ends, the mask
// is cleared, the link is closed through onFinish).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/step_context.h"

namespace zq::testing {

class RecordingHooks : public SessionHooks {
 public:
  explicit RecordingHooks(SessionState& state, std::function<void()> onFinish = {})
      : state_(state), onFinish_(std::move(onFinish)) {}

  void reportError(const std::string& text) override { errors.push_back(text); }
  void finishSession() override {
    ++finished;
    state_.workerRun.store(false);
    state_.sessionActive.store(false);
    state_.connected.store(false);
    state_.setStatusText("");
    if (onFinish_) onFinish_();
    state_.commandMask.store(0);
    posted.push_back(ui::kIdle);
  }
  void postUiState(std::uint16_t code) override {
    posted.push_back(code);
    state_.postedUiState.store(code);
  }
  void showInformation(const std::string& text) override { information.push_back(text); }
  std::optional<std::filesystem::path> awaitFileDialog(const FileDialogRequest& request) override {
    dialogs.push_back(request.kind);
    dialogFileName = request.fileName.value_or("");
    dialogFilter = request.filter.value_or("");
    if (onDialog) onDialog();
    std::optional<std::filesystem::path> answer;
    if (acceptDialog && state_.workerRun.load()) answer = dialogPath;
    state_.dialogFile.set(answer ? answer->string() : std::string());
    return answer;
  }
  std::optional<Credentials> awaitLogin() override {
    ++logins;
    return login;
  }
  void hideSerialNumberField() override { ++serialFieldHidden; }
  void hideSerialButton() override { ++serialButtonHidden; }
  void disableSerialField() override { ++serialFieldDisabled; }
  void enableResetCfg() override { ++resetCfgEnabled; }
  bool consoleMode() const override { return console; }
  void consolePrint(const std::string& text) override { printed += text; }

  std::vector<std::string> errors;
  std::vector<std::string> information;
  std::vector<std::uint16_t> posted;
  std::vector<int> dialogs;
  // The proposed name and filter of the last dialog asked for ("" when it had none).
  std::string dialogFileName;
  std::string dialogFilter;
  int finished = 0;
  int serialFieldHidden = 0;
  int serialButtonHidden = 0;
  int serialFieldDisabled = 0;
  int resetCfgEnabled = 0;
  int logins = 0;
  bool console = false;
  std::string printed;

  // How the front-end answers a file dialog: accepted with this path, or declined.
  bool acceptDialog = true;
  std::string dialogPath;
  // Called while a dialog is answered (for example to press stop).
  std::function<void()> onDialog;
  // The answer to a login request.
  std::optional<Credentials> login;

 private:
  SessionState& state_;
  std::function<void()> onFinish_;
};

}  // namespace zq::testing
