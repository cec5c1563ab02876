// The console side of a run: the output routine, the front-end that a console run gives the
// session engine, and the status lines of the 10-ms tick.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/front_end.h"

namespace zq {

class Session;
class JsonLines;

// Writes the text to standard output as it is (UTF-8) and flushes; adds no line end.
void consolePrint(std::string_view text);

// The first `count` characters (not bytes) of a UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

// The console lines for a changing status text. A status of a new kind (other first five
// characters) starts a new line; statuses that repeat with growing dots or counters
// overwrite one line.
class ConsoleStatusPrinter {
 public:
  // What to print for the status text of this tick; empty when it did not change.
  std::string update(const std::string& statusText);

 private:
  std::string lastStatus_;
  std::string lastPrefix_;
};

// The front-end of a console run: no controls, no boxes; messages go to the console.
class ConsoleFrontEnd final : public FrontEnd {
 public:
  ConsoleFrontEnd(SessionInputs inputs, std::string password);
  // The session whose state messages and handshakes this front-end answers.
  void attach(Session& session) { session_ = &session; }

  bool consoleMode() const override { return true; }
  void consolePrint(const std::string& text) override;
  void postUiState(std::uint16_t code) override;
  void showError(const std::string& text) override;
  void showInformation(const std::string& text) override;
  void requestFileDialog(const FileDialogRequest& request) override;
  void requestLogin() override;
  SessionInputs sessionInputs() const override { return inputs_; }
  // The device search of a USB run: the list entry found becomes the selected device.
  void selectDevice(DeviceIndex index) { inputs_.device = index; }
  // A --json run: messages and steps become events, and nothing else is printed.
  void useJson(JsonLines* json) { json_ = json; }
  void stepEvent(std::string_view name, bool begin, bool ok) override;

 private:
  SessionInputs inputs_;
  std::string password_;
  Session* session_ = nullptr;
  JsonLines* json_ = nullptr;
};

}  // namespace zq
