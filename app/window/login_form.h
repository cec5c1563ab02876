// The login window, TForm3: the configured login name (not editable) and the password,
// prefilled with the configured default; "OK" (or Enter) accepts, "Отмена" (or Escape, or the
// title bar) cancels.
#pragma once

#include <QDialog>

#include <string>

#include "protocol/step_context.h"

class QLineEdit;

namespace zq::window {

class TForm3 final : public QDialog {
 public:
  TForm3(const std::string& user, const std::string& password, QWidget* parent = nullptr);
  Credentials credentials() const;

 private:
  QLineEdit* LabeledEdit2;  // Login
  QLineEdit* LabeledEdit1;  // Password
};

}  // namespace zq::window
