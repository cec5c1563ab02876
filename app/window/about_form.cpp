#include "app/window/about_form.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include "app/version.h"
#include "app/window/centring.h"
#include "app/window/field_rules.h"

namespace zq::window {
namespace {

constexpr int kWidth = 422, kHeight = 270;
constexpr const char* kMakerSite = "https://zq-devices.example/";
constexpr const char* kProductSite = "https://zq-devices.example/bootloader/";
// The maker's postal address, telephone and e-mail (placeholders of the example domain).
constexpr const char* kMakerAddress = "Адрес: 000000, г. Примерск, ул. Образцовая, д. 1";
constexpr const char* kMakerTelephone = "Телефон: +7 (000) 000-00-00";
constexpr const char* kMakerMail = "E-mail: info@zq-devices.example";

struct DrawnText {
  QString text;
  QRect where;
  int pointSize;
};

}  // namespace

std::string aboutVersionText(const std::string& fileVersion, const std::string& compilerDate) {
  return versionDisplayText(fileVersion) + "    " + buildDateText(compilerDate);
}

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("About"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kWidth, kHeight);
  setModal(true);
  new CentreOnOwner(this);

  const QString version =
      QString::fromStdString(aboutVersionText(programVersion(), programBuildDate()));
  const DrawnText texts[] = {
      {QStringLiteral("ZQ BootLoader"), {20, 16, 380, 30}, 16},
      {QStringLiteral("Программа для обновления микрокода устройств"), {20, 50, 380, 20}, 9},
      {QStringLiteral("Версия"), {20, 80, 60, 18}, 8},
      {version, {80, 80, 320, 18}, 8},
      {QStringLiteral("ZQ Devices"), {20, 110, 380, 16}, 8},
      {QStringLiteral("Все права защищены"), {20, 126, 380, 16}, 8},
      {QString::fromUtf8(kMakerAddress), {20, 142, 380, 16}, 8},
      {QString::fromUtf8(kMakerTelephone), {20, 158, 380, 16}, 8},
      {QString::fromUtf8(kMakerMail), {20, 174, 380, 16}, 8},
  };

  // The background picture with the texts drawn onto it, transparent, in bold Tahoma.
  QPixmap picture(kWidth, kHeight);
  {
    QPainter p(&picture);
    QLinearGradient g(0, 0, 0, kHeight);
    g.setColorAt(0, QColor(232, 240, 250));
    g.setColorAt(1, QColor(180, 200, 228));
    p.fillRect(picture.rect(), g);
    p.setPen(QColor(20, 40, 80));
    for (const DrawnText& t : texts) {
      QFont font(QStringLiteral("Tahoma"));
      font.setBold(true);
      font.setPointSize(t.pointSize);
      p.setFont(font);
      p.drawText(t.where, Qt::AlignLeft | Qt::AlignVCenter, t.text);
      drawn_ << t.text;
    }
  }
  auto* background = new QLabel(this);
  background->setObjectName(QStringLiteral("Image1"));
  background->setGeometry(0, 0, kWidth, kHeight);
  background->setPixmap(picture);

  auto link = [this](const char* name, const char* url, int top) {
    auto* l = new QLabel(this);
    l->setObjectName(QString::fromLatin1(name));
    l->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(QString::fromLatin1(url)));
    l->setGeometry(20, top, 300, 18);
    l->setCursor(Qt::PointingHandCursor);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(l, &QLabel::linkActivated, this,
            [](const QString& href) { QDesktopServices::openUrl(QUrl(href)); });
  };
  link("Label8", kMakerSite, 198);
  link("Label9", kProductSite, 216);

  auto* close = new QPushButton(QStringLiteral("закрыть"), this);
  close->setObjectName(QStringLiteral("Button1"));
  close->setGeometry(kWidth - 100, kHeight - 40, 85, 28);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace zq::window
