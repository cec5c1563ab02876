// The Windows window driven through one automatic update, for the end-to-end tests under Wine
// (tests/wine/wine_window_test.cpp starts the simulator, maps the COM port and compares the
// flash): the window starts over the stored settings that the options give, "Auto" is pressed,
// the login window (when the device asks for one) gets the password typed in and "OK", and the
// run ends with the completion notice and the idle layout. Exit code 0 then; else 1 with what
// the window showed.
//   zq_window_driver --firmware FILE --connection COM7|TCP/IP --device NAME [--ip ADDRESS]
//                    [--password TEXT] [--picture FILE]
// --picture grabs the window while the update runs.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <cstdio>
#include <map>
#include <string>

#include "app/window/login_form.h"
#include "app/window/main_window.h"
#include "app/window/window_front_end.h"
#include "catalogue/device_settings.h"
#include "engine/session.h"

using namespace zq;
using namespace zq::window;

namespace {

constexpr qint64 kUpdateTimeoutMs = 240000;  // hang guard only

int fail(const char* what, TForm1* w = nullptr) {
  std::fprintf(stderr, "zq_window_driver: %s\n", what);
  if (w != nullptr) {
    std::fprintf(stderr, "status: %s\n",
                 qPrintable(w->findChild<QLabel*>(QStringLiteral("Label1"))->text()));
    for (QWidget* open : w->frontEnd().openWindows())
      if (auto* box = dynamic_cast<QMessageBox*>(open))
        std::fprintf(stderr, "message box: %s\n", qPrintable(box->text()));
  }
  return 1;
}

TForm3* openLogin(TForm1& w) {
  for (QWidget* o : w.frontEnd().openWindows())
    if (auto* f = dynamic_cast<TForm3*>(o)) return f;
  return nullptr;
}

// The window's client area as the screen shows it.
bool savePicture(TForm1& w, const QString& file) {
  QScreen* screen = w.screen();
  return screen != nullptr && screen->grabWindow(w.winId()).save(file);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::map<QString, QString> option;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) option[args[i]] = args[i + 1];
  for (const char* needed : {"--firmware", "--connection", "--device"})
    if (option[QString::fromLatin1(needed)].isEmpty()) {
      std::fprintf(stderr, "zq_window_driver: %s is missing\n", needed);
      return 2;
    }

  {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
    s.clear();
    s.setValue("NoReqClose", 1);
    s.setValue("Connection", option["--connection"]);
    s.setValue("Speed", "19200");
    s.setValue("Protocol", "ft3");
    s.setValue("Address", "0");
    s.setValue("Device", option["--device"]);
    s.setValue("EthBroadcast", false);
    if (!option["--ip"].isEmpty()) s.setValue("IP", option["--ip"]);
    s.sync();
  }
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "zq_window_driver: %s\n", e.what());
    return 1;
  }
  static NoUsbDevices noUsb;
  WindowStart start;
  start.openFile = option["--firmware"].toStdString();
  start.programPath = QCoreApplication::applicationFilePath().toStdString();
  start.usb = &noUsb;
  TForm1 w(*settings, start);
  w.show();
  SessionState& st = w.session().state();
  QElapsedTimer guard;
  guard.start();
  while (st.appliedUiState.load() != 0 && guard.elapsed() < 30000) QTest::qWait(5);
  if (!w.firmwareField().recognised()) return fail("the firmware file is not recognised", &w);

  auto* autoButton = w.findChild<QPushButton*>(QStringLiteral("Button1"));
  if (!autoButton->isEnabled()) return fail("\"Auto\" is disabled", &w);
  autoButton->click();
  bool loginSeen = false, pictureTaken = false, sawAutoLayout = false;
  const QString picture = option["--picture"];
  const bool wantsLogin = !option["--password"].isEmpty();
  while (guard.elapsed() < kUpdateTimeoutMs) {
    QTest::qWait(5);
    if (st.appliedUiState.load() == 3) sawAutoLayout = true;
    if (TForm3* login = openLogin(w)) {
      if (!wantsLogin) return fail("the login window opened, but no password was given", &w);
      if (login->windowTitle() != QStringLiteral("Авторизация"))
        return fail("the login window has another caption", &w);
      login->findChild<QLineEdit*>(QStringLiteral("LabeledEdit1"))->setText(option["--password"]);
      login->findChild<QPushButton*>(QStringLiteral("Button1"))->click();
      loginSeen = true;
    }
    if (!picture.isEmpty() && !pictureTaken &&
        w.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"))->isVisible() &&
        w.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"))->value() >= 30) {
      pictureTaken = savePicture(w, picture);
      if (!pictureTaken) return fail("the picture could not be written", &w);
    }
    if (w.noticeCountdown() > 0 && !st.sessionActive.load() && st.appliedUiState.load() == 0) break;
    if (!st.sessionActive.load() && !w.session().passRunning() && st.appliedUiState.load() == 0 &&
        w.noticeCountdown() == 0 && sawAutoLayout)
      return fail("the session ended without the completion notice", &w);
  }
  if (w.noticeCountdown() == 0) return fail("no completion notice before the time limit", &w);
  if (!w.frontEnd().openWindows().empty()) return fail("a window is still open", &w);
  if (wantsLogin && !loginSeen) return fail("the login window never opened", &w);
  if (!sawAutoLayout) return fail("the automatic layout was never shown", &w);
  if (!picture.isEmpty() && !pictureTaken) return fail("no picture was taken", &w);
  std::printf("zq_window_driver: updated%s\n", loginSeen ? " after the login window" : "");
  w.close();
  return 0;
}
