/*
 * Builds the login dialog at fixed positions and hands back what its two fields hold. The
 * constructor fills the fields and ties the buttons to the dialog's accept and reject. The caller
 * runs the dialog and, once it is accepted, reads the fields through credentials().
 */
#include "app/window/login_form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/window/centring.h"

namespace zq::window {

TForm3::TForm3(const std::string& user, const std::string& password, QWidget* parent)
    : QDialog(parent), LabeledEdit2(new QLineEdit(this)), LabeledEdit1(new QLineEdit(this)) {
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QStringLiteral("Авторизация"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(304, 118);
  setModal(true);
  new CentreOnOwner(this);

  auto* loginLabel = new QLabel(QStringLiteral("Login"), this);
  loginLabel->setGeometry(16, 8, 130, 16);
  LabeledEdit2->setObjectName(QStringLiteral("LabeledEdit2"));
  LabeledEdit2->setGeometry(16, 26, 130, 22);
  LabeledEdit2->setText(QString::fromStdString(user));
  // A disabled field takes neither input nor focus, so credentials() returns the login just as the
  // constructor received it.
  LabeledEdit2->setEnabled(false);

  auto* passwordLabel = new QLabel(QStringLiteral("Password"), this);
  passwordLabel->setGeometry(158, 8, 130, 16);
  LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
  LabeledEdit1->setGeometry(158, 26, 130, 22);
  LabeledEdit1->setEchoMode(QLineEdit::Password);
  LabeledEdit1->setText(QString::fromStdString(password));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("Button1"));
  ok->setGeometry(60, 72, 85, 28);
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("Button2"));
  cancel->setGeometry(158, 72, 85, 28);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(LabeledEdit1, &QLineEdit::returnPressed, this, &QDialog::accept);
  // The login field cannot take the focus, so typing starts in the password field.
  LabeledEdit1->setFocus();
}

// Reads the fields at the moment of the call, whether or not the dialog was accepted, so the
// caller has to look at the dialog's result first.
Credentials TForm3::credentials() const {
  return Credentials{LabeledEdit2->text().toStdString(), LabeledEdit1->text().toStdString()};
}

}  // namespace zq::window
