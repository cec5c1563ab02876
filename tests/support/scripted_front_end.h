// A front-end for tests that drive a Session as the window or the console does: it applies the
// posted states at once, records what the session shows, and answers file dialogs and logins
// from what the test queued. In console mode errors become console lines, as the console
// front-end prints them.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/front_end.h"
#include "engine/session.h"

namespace zq::testing {

class ScriptedFrontEnd : public FrontEnd {
 public:
  explicit ScriptedFrontEnd(SessionInputs inputs = {}, bool console = false)
      : inputs_(std::move(inputs)), console_(console) {}
  void attach(Session& session) { session_ = &session; }

  // What the next file dialog answers (a path), in order; an empty queue declines.
  void answerWith(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(path);
  }
  // What a login request answers; nothing cancels it.
  void answerLoginWith(std::optional<Credentials> credentials) {
    std::lock_guard lock(mutex_);
    login_ = std::move(credentials);
  }
  void setInputs(SessionInputs inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }

  std::vector<std::string> errors() const { return locked(errors_); }
  std::vector<std::string> information() const { return locked(information_); }
  // "kind name filter" of each file dialog asked for.
  std::vector<std::string> dialogs() const { return locked(dialogs_); }
  std::vector<std::uint16_t> posted() const { return locked(posted_); }
  std::string consoleText() const { return locked(console_text_); }
  int logins() const { return locked(logins_); }
  std::optional<bool> enabled(Control c) const {
    std::lock_guard lock(mutex_);
    auto it = enabled_.find(c);
    return it == enabled_.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  int serialFieldHidden() const { return locked(serialFieldHidden_); }

  bool consoleMode() const override { return console_; }
  void consolePrint(const std::string& text) override {
    std::lock_guard lock(mutex_);
    console_text_ += text;
  }
  void postUiState(std::uint16_t code) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(code);
    }
    if (session_ != nullptr) session_->applyStateMessage(code);
  }
  void showError(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (console_)
      console_text_ += text + "\r\n";
    else
      errors_.push_back(text);
  }
  void showInformation(const std::string& text) override {
    std::lock_guard lock(mutex_);
    information_.push_back(text);
  }
  void requestFileDialog(const FileDialogRequest& request) override {
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(std::to_string(request.kind) + " " + request.fileName.value_or("") + " " +
                         request.filter.value_or(""));
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (session_ != nullptr) session_->answerFileDialog(answer);
  }
  void requestLogin() override {
    std::optional<Credentials> answer;
    {
      std::lock_guard lock(mutex_);
      ++logins_;
      answer = login_;
    }
    if (session_ != nullptr) session_->answerLogin(answer);
  }
  void setEnabled(Control c, bool on) override {
    std::lock_guard lock(mutex_);
    enabled_[c] = on;
  }
  void hideSerialNumberField() override {
    std::lock_guard lock(mutex_);
    ++serialFieldHidden_;
  }
  SessionInputs sessionInputs() const override {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  SessionInputs inputs_;
  const bool console_;
  Session* session_ = nullptr;
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> answers_;
  std::optional<Credentials> login_;
  std::vector<std::string> errors_;
  std::vector<std::string> information_;
  std::vector<std::string> dialogs_;
  std::vector<std::uint16_t> posted_;
  std::string console_text_;
  int logins_ = 0;
  int serialFieldHidden_ = 0;
  std::map<Control, bool> enabled_;
};

}  // namespace zq::testing
