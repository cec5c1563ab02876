#include "app/console.h"

#include <array>

#include "app/console_output.h"
#include "app/json_events.h"
#include "engine/session.h"

namespace zq {
namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// Statuses that repeat with growing dots or counters and overwrite one console line.
constexpr std::array<std::string_view, 6> kOverwritePrefixes = {
    "Parse", "Перев", "Ожида", "Соеди", "Progr", "Verif"};

}  // namespace

void consolePrint(std::string_view text) {
  std::lock_guard lock(outputMutex());
  console_output::write(text);
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;  // lead byte, then its continuation bytes 10xxxxxx
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string ConsoleStatusPrinter::update(const std::string& statusText) {
  if (statusText == lastStatus_) return {};
  lastStatus_ = statusText;
  std::string out;
  const std::string prefix = firstCharacters(statusText, 5);
  if (prefix != lastPrefix_) {
    lastPrefix_ = prefix;
    out += "\r\n";
  }
  out += statusText;
  bool overwrite = false;
  for (std::string_view p : kOverwritePrefixes) overwrite = overwrite || prefix == p;
  out += overwrite ? "         \r" : "\r\n";
  return out;
}

ConsoleFrontEnd::ConsoleFrontEnd(SessionInputs inputs, std::string password)
    : inputs_(std::move(inputs)), password_(std::move(password)) {}

// The progress lines the steps print are progress events in a --json run.
void ConsoleFrontEnd::consolePrint(const std::string& text) {
  if (json_ == nullptr) zq::consolePrint(text);
}

void ConsoleFrontEnd::stepEvent(std::string_view name, bool begin, bool ok) {
  if (json_ != nullptr) json_->step(name, begin, ok);
}

void ConsoleFrontEnd::postUiState(std::uint16_t code) {
  if (session_ != nullptr) session_->applyStateMessage(code);
}

// Console runs report through the console; a box is never shown.
void ConsoleFrontEnd::showError(const std::string& text) {
  if (json_ != nullptr)
    json_->message(text, "error");
  else
    zq::consolePrint(text + "\r\n");
}

void ConsoleFrontEnd::showInformation(const std::string& text) {
  if (json_ != nullptr)
    json_->message(text, "info");
  else
    zq::consolePrint(text + "\r\n");
}

// A console run has no file dialogs: the request is declined at once.
void ConsoleFrontEnd::requestFileDialog(const FileDialogRequest&) {
  if (session_ != nullptr) session_->answerFileDialog(std::nullopt);
}

// The password of the command line stands in for the login window.
void ConsoleFrontEnd::requestLogin() {
  if (session_ == nullptr) return;
  session_->answerLogin(Credentials{session_->settings().loginUser, password_});
}

}  // namespace zq
