#include "app/window/settings_form.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "app/window/centring.h"
#include "app/window/file_association.h"

namespace zq::window {

TForm4::TForm4(bool noCloseQuestion, std::string programPath, QWidget* parent)
    : QDialog(parent), programPath_(std::move(programPath)), noCloseQuestion_(noCloseQuestion),
      CheckBox1(new QCheckBox(QStringLiteral("Не подтверждать выход из программы"), this)),
      CheckBox3(new QCheckBox(QStringLiteral("Связать с файлами .mhx"), this)) {
  setObjectName(QStringLiteral("Form4"));
  setWindowTitle(QStringLiteral("Настройки"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(338, 193);
  setModal(true);
  new CentreOnOwner(this);

  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(24, 24, 290, 22);
  CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
  CheckBox3->setGeometry(24, 60, 290, 22);
  auto* ok = new QPushButton(QStringLiteral("ОК"), this);
  ok->setObjectName(QStringLiteral("Button1"));
  ok->setGeometry(80, 144, 85, 28);
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("Button2"));
  cancel->setGeometry(176, 144, 85, 28);

  connect(ok, &QPushButton::clicked, this, [this] {
    cancelled_ = false;
    noCloseQuestion_ = CheckBox1->isChecked();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    cancelled_ = true;
    reject();
  });
  connect(CheckBox3, &QCheckBox::clicked, this, [this](bool want) { associationClicked(want); });
}

void TForm4::showEvent(QShowEvent* event) {
  cancelled_ = true;
  CheckBox1->setChecked(noCloseQuestion_);
  CheckBox3->setChecked(isAssociated(programPath_));
  QDialog::showEvent(event);
}

void TForm4::associationClicked(bool want) {
  const std::string failure = setAssociation(want, programPath_);
  // The box shows what is in effect now, also after a change that did not take.
  CheckBox3->setChecked(isAssociated(programPath_));
  if (!failure.empty())
    QMessageBox::warning(this, QStringLiteral("Настройки"), QString::fromStdString(failure));
}

}  // namespace zq::window
