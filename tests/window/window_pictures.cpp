// Pictures of the window for the documentation, grabbed from the offscreen window: the serial,
// Ethernet and USB links, a model's service panel, an automatic update running against the
// simulated serial device, and the settings and About windows. `zq_window_pictures OUTDIR` writes the PNG files.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdio>

#include "app/window/about_form.h"
#include "app/window/main_window.h"
#include "app/window/settings_form.h"
#include "catalogue/device_settings.h"
#include "engine/session.h"

using namespace zq;
using namespace zq::window;

namespace {

// Grabs the widget into one PNG and reports the result on stdout. The wait runs the event loop, so
// the window's timer gets its turn before the grab. A failed write gives false and does not end
// the program; main carries it on to the exit code.
bool save(QWidget& w, const QString& dir, const char* name) {
  QTest::qWait(30);  // let the tick draw
  const QString file = QDir(dir).filePath(QString::fromLatin1(name));
  const bool ok = w.grab().save(file);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(file));
  return ok;
}

// Gives null when no control has that name and type; main uses the result unchecked, so a renamed
// control crashes the program at its first use.
template <class T>
T* child(QWidget& w, const char* name) { return w.findChild<T*>(QString::fromLatin1(name)); }

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is constructed, because Qt picks its platform plugin there.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_window_pictures OUTDIR\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QTemporaryDir dir;
  // Settings and runtime directory move into the temporary directory before the first QSettings is
  // opened, so the user's stored settings are neither read nor changed.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));
  qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
  QDir().mkpath(dir.filePath("run"));
  {
    // Stored values the window starts from. The block ends before the window is built, and the
    // QSettings destructor writes them out.
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
    s.setValue("NoReqClose", 1);
    s.setValue("Connection", "COM3");
    s.setValue("Speed", "19200");
    s.setValue("IP", "10.0.0.21");
  }
  const QString firmware = dir.filePath("kardo1-12_v1.2.3.mhx");
  QProcess::execute(QStringLiteral(ZQSIM_EXE), {"make-firmware", "--model", "kardo1-12", "--link",
                                                "com", "--version", "1.2.3", "--size", "64", "-o", firmware});
  DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  // COM3 in the stored settings leads to this path, the same one the simulator gets as --link
  // below; the two must stay equal for the update to find its device.
  settings.ports[3] = dir.filePath("com3").toStdString();

  bool ok = true;
  WindowStart start;
  start.openFile = firmware.toStdString();
  TForm1 w(settings, start);
  w.show();
  // The call stands left of && so that a picture is still taken after an earlier one failed.
  ok = save(w, out, "window-serial.png") && ok;
  child<QRadioButton>(w, "rbETH")->click();
  {
    // A model reached by serial number as well.
    auto* devices = child<QComboBox>(w, "cbCurrentDev");
    const int orvel = devices->findText(QStringLiteral("ORVEL-2 (V2)"));
    devices->setCurrentIndex(orvel);
    // setCurrentIndex does not emit activated, which Qt sends for a user's choice, so it is
    // emitted by hand to have the window react.
    emit devices->activated(orvel);
  }
  ok = save(w, out, "window-ethernet.png") && ok;
  child<QRadioButton>(w, "rbUSB")->click();
  ok = save(w, out, "window-usb.png") && ok;
  child<QRadioButton>(w, "rbCOM")->click();
  // A model with a service panel, the panel open.
  auto* devices = child<QComboBox>(w, "cbCurrentDev");
  const int meter = devices->findText(QStringLiteral("ORVEL-2 (V2)"));
  devices->setCurrentIndex(meter);
  emit devices->activated(meter);
  child<QToolButton>(w, "SpeedButton3")->click();
  ok = save(w, out, "window-service.png") && ok;
  child<QToolButton>(w, "SpeedButton4")->click();
  devices->setCurrentIndex(0);
  emit devices->activated(0);
  QTest::qWait(30);  // the next tick lays the buttons out for the serial link

  // An automatic update, grabbed while it programs.
  QProcess sim;
  sim.setProcessChannelMode(QProcess::MergedChannels);
  sim.start(QStringLiteral(ZQSIM_EXE),
            {"serial", "--model", "kardo1-12", "--link", dir.filePath("com3"), "--speed", "19200",
             "--parity", "none", "--protocol", "ft3", "--pace"});
  // Collects the simulator's output until it reports ready; 30 seconds of silence or its exit also
  // end the loop.
  QByteArray said;
  while (!said.contains("zqsim: ready") && sim.waitForReadyRead(30000)) said += sim.readAll();
  child<QPushButton>(w, "Button1")->click();
  QElapsedTimer guard;
  guard.start();
  // Waits up to 60 seconds for a visible bar at 30 percent or more, then takes the picture
  // whatever the bar shows.
  while (guard.elapsed() < 60000 &&
         !(child<QProgressBar>(w, "ProgressBar1")->isVisible() &&
           child<QProgressBar>(w, "ProgressBar1")->value() >= 30))
    QTest::qWait(5);
  ok = save(w, out, "window-update.png") && ok;
  while (guard.elapsed() < 120000 && w.session().state().sessionActive.load()) QTest::qWait(10);
  // The simulator stays up until the session ends, or until 120 seconds after the guard started,
  // so the update is not cut off from its device.
  sim.terminate();
  sim.waitForFinished();

  TForm4 settingsWindow(false, "/usr/local/bin/zqbootloader");
  settingsWindow.show();
  ok = save(settingsWindow, out, "settings-window.png") && ok;
  TForm2 about;
  about.show();
  ok = save(about, out, "about-window.png") && ok;
  w.close();
  return ok ? 0 : 1;
}
