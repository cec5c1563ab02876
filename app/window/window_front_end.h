// The window's side of the session engine. Calls from the worker are carried onto the window's
// thread; an error or information box holds the calling worker until the user closes it, file
// dialogs and the login window answer through the session's handshakes.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/front_end.h"

class QDialog;
class QWidget;

namespace zq {

class Session;

namespace window {

class TForm1;

inline constexpr const char* kErrorCaption = "ZQBootLoader";

// Names the application as its boxes are captioned: a box without a caption of its own (the
// information boxes) is titled with the application's name by the window system, which is then
// "ZQBootLoader" as on the error boxes, not the program file's name. No name is appended to the
// windows' own captions.
void nameApplication();

// "Intel HEX|*.hex" (the VCL form, alternating names and patterns) as a Qt name filter list.
QStringList nameFilters(const std::string& vclFilter);
// The save dialog's answer for the FRAM read: ".hex" appended unless the name ends with it.
std::string withHexExtension(const std::string& path);
// The name a save dialog answers with: a name without an extension gets the filter's (the
// first pattern's, "*.mhx" -> ".mhx"), so the file is found again by the dialogs that read it.
// The FRAM dump (the dialog's own filter "Intel HEX|*.hex", or none) gets ".hex" unless it
// ends with it; a metrology readout named with another extension keeps its name.
std::string savedFileName(const std::string& chosen, const std::optional<std::string>& filter);

class WindowFrontEnd final : public FrontEnd {
 public:
  explicit WindowFrontEnd(TForm1& form);
  void attach(Session& session) { session_ = &session; }

  void postUiState(std::uint16_t code) override;
  void showError(const std::string& text) override;
  void showInformation(const std::string& text) override;
  void showInformationBox(const std::string& text, const std::string& title) override;
  void requestFileDialog(const FileDialogRequest& request) override;
  void requestLogin() override;
  void setEnabled(Control control, bool enabled) override;
  void hideSerialNumberField() override;
  void hideSerialButton() override;
  SessionInputs sessionInputs() const override;

  // The window is closing: open boxes and dialogs are closed (their answers are "no"), and
  // boxes asked for from now on are not shown.
  void closeAll();
  bool closing() const { return closing_.load(); }

  // Boxes and dialogs open now (window thread), for the window and for tests.
  std::vector<QWidget*> openWindows() const;

 private:
  bool onWindowThread() const;
  void onWindow(std::function<void()> call);
  void box(QMessageBox::Icon icon, const std::string& title, const std::string& text);
  void openBox(QMessageBox::Icon icon, const QString& title, const QString& text,
               std::function<void()> closed);
  void runFileDialog(const FileDialogRequest& request);
  void runLogin();
  void track(QWidget* w);

  TForm1& form_;
  Session* session_ = nullptr;
  std::atomic<bool> closing_{false};
  std::vector<QPointer<QWidget>> open_;  // window thread only
};

}  // namespace window
}  // namespace zq
